# Installs the crash library as a CMake package with components:
#
#   find_package(FRCrash REQUIRED COMPONENTS symbolicator vigil)
#   target_link_libraries(app PRIVATE FRCrash::frcrash FRCrash::symbolicator FRCrash::vigil)
#
#   FRCrash::frcrash       crash capture, the report store and the facade (always found); needs
#                          libc, libstdc++ and libcrypto (the system monitor's SHA-1) only
#   FRCrash::symbolicator  names and source lines of stored reports' frames at read time (libdw)
#   FRCrash::delivery      HTTP posts, gzip, reachability (libcurl, zlib, libuuid)
#   FRCrash::vigil         the Vigil client (brings delivery)
#
# Layout under the prefix: headers in include/FRCrash/ (so "FRCrash/Recording/FRCrash.h",
# "Vigil/Vigil.h" and "platform/foundation/Value.h" resolve with include/FRCrash on the include
# path), static libraries in lib/FRCrash/, the package files in lib/cmake/FRCrash/. Nothing else
# lands at the top of the prefix.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(_frcrash_include_root ${CMAKE_INSTALL_INCLUDEDIR}/FRCrash)
set(_frcrash_lib_dir ${CMAKE_INSTALL_LIBDIR}/FRCrash)
set(_frcrash_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/FRCrash)

# Component -> its libraries (each exported once, in its component's file).
set(_frcrash_core_targets frcrash frcrash_crashtime platform_foundation
  platform_foundation_crashtime)
foreach(layer mach dyld objrt)
  if(TARGET platform_${layer})
    list(APPEND _frcrash_core_targets platform_${layer})
  endif()
endforeach()
set(_frcrash_components core)
set(_frcrash_core_export FRCrashTargets)
set(_frcrash_symbolicator_targets frsymbolicator)
set(_frcrash_symbolicator_export FRCrashSymbolicatorTargets)
set(_frcrash_delivery_targets frcrash_delivery platform_foundation_net)
set(_frcrash_delivery_export FRCrashDeliveryTargets)
list(APPEND _frcrash_components symbolicator delivery)
if(TARGET vigil)
  set(_frcrash_vigil_targets vigil vigil_crashtime)
  set(_frcrash_vigil_export FRCrashVigilTargets)
  list(APPEND _frcrash_components vigil)
endif()
set_target_properties(frsymbolicator PROPERTIES EXPORT_NAME symbolicator)
set_target_properties(frcrash_delivery PROPERTIES EXPORT_NAME delivery)

foreach(component ${_frcrash_components})
  foreach(target ${_frcrash_${component}_targets})
    set_property(TARGET ${target} PROPERTY INTERFACE_INCLUDE_DIRECTORIES
      "$<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>" "$<INSTALL_INTERFACE:${_frcrash_include_root}>")
  endforeach()
  install(TARGETS ${_frcrash_${component}_targets} EXPORT ${_frcrash_${component}_export}
    ARCHIVE DESTINATION ${_frcrash_lib_dir})
  install(EXPORT ${_frcrash_${component}_export} NAMESPACE FRCrash::
    DESTINATION ${_frcrash_cmake_dir})
endforeach()

# What the tree's own programs get from its top-level settings, a program that embeds the package
# gets from the library: every symbol bound at start-up (a crash handler's first call must not go
# through lazy binding) and its own functions in the dynamic symbol table (so reports name them).
# README.md, "Embedding the crash library", says what each costs.
target_link_options(frcrash INTERFACE "$<INSTALL_INTERFACE:LINKER:-z,now>"
  "$<INSTALL_INTERFACE:LINKER:--export-dynamic>")

# Every header of the installed libraries, in the tree's own folders under include/FRCrash/. The
# Qt alert presenter (FRCrash/Reporting/Filters/AppKit) belongs to the installer's build only.
foreach(dir FRCrash Vigil platform/foundation platform/mach platform/dyld platform/objrt)
  if(EXISTS ${PROJECT_SOURCE_DIR}/${dir})
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/${dir}/ DESTINATION ${_frcrash_include_root}/${dir}
      FILES_MATCHING PATTERN "*.h" PATTERN "AppKit" EXCLUDE)
  endif()
endforeach()

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/FRCrashConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/FRCrashConfig.cmake INSTALL_DESTINATION ${_frcrash_cmake_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/FRCrashConfigVersion.cmake
  VERSION 1.0.0 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/FRCrashConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/FRCrashConfigVersion.cmake DESTINATION ${_frcrash_cmake_dir})
