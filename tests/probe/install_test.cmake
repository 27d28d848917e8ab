# Installs the build tree into a fresh prefix, then builds and runs a consumer
# against it twice: through find_package(stacktally) and through pkg-config.
# Variables: BUILD_DIR, SOURCE_DIR, WORK_DIR, CC, CXX, CXX_FLAGS, TOOLCHAIN, EMULATOR.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGN}\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

function(expect text haystack what)
  string(FIND "${haystack}" "${text}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${what}: no '${text}' in:\n${haystack}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

include(GNUInstallDirs)
foreach(file bin/stacktally-run ${CMAKE_INSTALL_LIBDIR}/libstacktally.so
        ${CMAKE_INSTALL_LIBDIR}/libfieldprobe.so include/stacktally/stacktally.h
        include/stacktally/stacktally_c.h
        include/async_safe/log.h include/unwindstack/android_unwinder.h
        ${CMAKE_INSTALL_LIBDIR}/cmake/stacktally/stacktallyConfig.cmake
        ${CMAKE_INSTALL_LIBDIR}/pkgconfig/stacktally.pc ${CMAKE_INSTALL_MANDIR}/man1/stacktally-run.1)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()

set(emulator)
if(EMULATOR)
  set(emulator ${EMULATOR})
endif()

# find_package
set(toolchain_arg)
if(TOOLCHAIN)
  set(toolchain_arg -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
endif()
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/cmake-build -G Ninja
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
    -DCMAKE_C_COMPILER=${CC} "-DCMAKE_C_FLAGS=${CXX_FLAGS}" ${toolchain_arg})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
run(${emulator} ${WORK_DIR}/cmake-build/consumer)
expect("1 bts allocated by:" "${err}" "find_package consumer")
expect("consumer: consumer 42" "${err}" "find_package consumer")
file(MAKE_DIRECTORY ${WORK_DIR}/records)
run(${emulator} ${WORK_DIR}/cmake-build/consumer_c ${WORK_DIR}/records)
expect("consumer_c: done 3" "${err}" "find_package C consumer")

# pkg-config
set(ENV{PKG_CONFIG_PATH} ${prefix}/${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(ENV{PKG_CONFIG_LIBDIR} ${prefix}/${CMAKE_INSTALL_LIBDIR}/pkgconfig)
run(pkg-config --cflags --libs stacktally)
string(STRIP "${out}" pc_flags)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
separate_arguments(extra UNIX_COMMAND "${CXX_FLAGS}")
# The public headers need C++17 only, and the .pc file's rpath finds the
# library at run time: neither is given here.
run(${CXX} -std=c++17 ${extra} ${SOURCE_DIR}/consumer.cpp ${pc_flags} -o ${WORK_DIR}/pc-consumer)
run(${emulator} ${WORK_DIR}/pc-consumer)
expect("1 bts allocated by:" "${err}" "pkg-config consumer")
run(${CC} -std=c99 -Wall -Wextra -Werror ${extra} ${SOURCE_DIR}/consumer_c.c ${pc_flags}
    -o ${WORK_DIR}/pc-consumer-c)
run(${emulator} ${WORK_DIR}/pc-consumer-c ${WORK_DIR}/records)
expect("consumer_c: done 3" "${err}" "pkg-config C consumer")

# The installed wrapper finds the installed probe beside it, not the build tree's.
if(RUN_WRAPPER)
  set(ENV{STACKTALLY_RUN_EMULATOR} "${EMULATOR}")
  run(${emulator} ${prefix}/bin/stacktally-run -o ${WORK_DIR}/out -- ${WORK_DIR}/pc-consumer)
  expect("closed every descriptor it made" "${err}" "installed stacktally-run")
  if(err MATCHES "built-in suppressions")
    message(FATAL_ERROR "the installed stacktally-run misses its suppressions: ${err}")
  endif()
  if(NOT EXISTS ${prefix}/share/stacktally/default.supp)
    message(FATAL_ERROR "default.supp is not installed in ${prefix}/share/stacktally")
  endif()
endif()
