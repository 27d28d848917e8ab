# cmake --install: the library and its public headers, the descriptor probe, the
# stacktally-run wrapper and its manual page, a CMake package (find_package(stacktally) gives
# stacktally::stacktally) and a pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

target_include_directories(stacktally PUBLIC $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
# The library is C++20 inside; its public headers need C++17 only, and
# stacktally_c.h is plain C.
target_compile_features(stacktally PRIVATE cxx_std_20 INTERFACE cxx_std_17)
# A stack is walked through unwind tables, and gcc gives C code none on 32-bit
# ARM unless asked: a C program's frames would be missing from every record.
target_compile_options(stacktally INTERFACE -funwind-tables)

install(TARGETS stacktally EXPORT stacktallyTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${CMAKE_SOURCE_DIR}/async_safe/include/async_safe/log.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/async_safe)
install(FILES ${CMAKE_SOURCE_DIR}/unwind/include/unwindstack/android_unwinder.h
              ${CMAKE_SOURCE_DIR}/unwind/include/unwindstack/frame_reservation.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/unwindstack)
install(FILES ${CMAKE_SOURCE_DIR}/stacktally/include/stacktally/stacktally.h
              ${CMAKE_SOURCE_DIR}/stacktally/include/stacktally/stacktally_c.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/stacktally)

if(TARGET stacktally_probe)
  # The probe finds libstacktally.so beside itself wherever the tree is put.
  set_target_properties(stacktally_probe PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS stacktally_probe LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()
if(TARGET stacktally-run)
  install(TARGETS stacktally-run RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(TARGETS stacktally-janitor RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/stacktally)
  install(FILES ${CMAKE_SOURCE_DIR}/tools/stacktally-run/stacktally-run.1
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  # The layout of --json, for readers that validate what they are given.
  # The built-in suppressions: the tool finds them beside its own prefix.
  install(FILES ${CMAKE_SOURCE_DIR}/tools/stacktally-run/default.supp
          DESTINATION ${CMAKE_INSTALL_DATADIR}/stacktally)
  install(FILES ${CMAKE_SOURCE_DIR}/tools/stacktally-run/report.schema.json
                ${CMAKE_SOURCE_DIR}/docs/report-json.md
          DESTINATION ${CMAKE_INSTALL_DATADIR}/stacktally)
endif()

set(package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/stacktally)
install(EXPORT stacktallyTargets NAMESPACE stacktally:: DESTINATION ${package_dir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/stacktallyConfig.cmake.in
  ${CMAKE_BINARY_DIR}/stacktallyConfig.cmake INSTALL_DESTINATION ${package_dir})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/stacktallyConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/stacktallyConfig.cmake
              ${CMAKE_BINARY_DIR}/stacktallyConfigVersion.cmake
        DESTINATION ${package_dir})

# The prefix is found from the .pc file's own place, so that
# `cmake --install --prefix` anywhere gives a working file.
file(RELATIVE_PATH pc_to_prefix /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/stacktally.pc.in ${CMAKE_BINARY_DIR}/stacktally.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/stacktally.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
