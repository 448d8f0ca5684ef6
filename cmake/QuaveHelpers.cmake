# quave_glob_sources(<target> <dir>): adds every .c/.cpp file of <dir> (not recursive) to <target>.
# Each source folder contributes its own files, so adding a unit needs no build-file edit.
function(quave_glob_sources target dir)
  file(GLOB _srcs CONFIGURE_DEPENDS ${dir}/*.c ${dir}/*.cpp)
  if(_srcs)
    target_sources(${target} PRIVATE ${_srcs})
  endif()
endfunction()
