# Installs the crash library as a CMake package: the static libraries it is made of, their headers
# under include/, and FRCrashConfig.cmake, so that any C++ program can
#
#   find_package(FRCrash REQUIRED)
#   target_link_libraries(app PRIVATE FRCrash::frcrash)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(_frcrash_package_targets frcrash frcrash_crashtime platform_foundation
  platform_foundation_crashtime)
foreach(layer mach dyld)
  if(TARGET platform_${layer})
    list(APPEND _frcrash_package_targets platform_${layer})
  endif()
endforeach()
foreach(target ${_frcrash_package_targets})
  set_property(TARGET ${target} PROPERTY INTERFACE_INCLUDE_DIRECTORIES
    "$<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>" "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>")
endforeach()
# What the tree's own programs get from its top-level settings, a program that embeds the package
# gets from the library: every symbol bound at start-up (a crash handler's first call must not go
# through lazy binding) and its own functions in the dynamic symbol table (so reports name them).
target_link_options(frcrash INTERFACE "$<INSTALL_INTERFACE:LINKER:-z,now>"
  "$<INSTALL_INTERFACE:LINKER:--export-dynamic>")

install(TARGETS ${_frcrash_package_targets} EXPORT FRCrashTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
foreach(dir FRCrash platform/foundation platform/mach platform/dyld)
  if(EXISTS ${PROJECT_SOURCE_DIR}/${dir})
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/${dir}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${dir}
      FILES_MATCHING PATTERN "*.h")
  endif()
endforeach()

set(_frcrash_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/FRCrash)
install(EXPORT FRCrashTargets NAMESPACE FRCrash:: DESTINATION ${_frcrash_cmake_dir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/FRCrashConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/FRCrashConfig.cmake INSTALL_DESTINATION ${_frcrash_cmake_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/FRCrashConfigVersion.cmake
  VERSION 1.0.0 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/FRCrashConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/FRCrashConfigVersion.cmake DESTINATION ${_frcrash_cmake_dir})
