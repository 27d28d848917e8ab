# The BPF event source of stacktally-run -p: attach_bpf.bpf.c compiled with
# clang -target bpf at build time and built into the program, with libbpf to
# load it. x86-64 only, as attaching is (the programs sit on the x86-64
# system call wrappers). Without clang or libbpf the tool is built with the
# perf tracepoints alone, and says so when asked for BPF.
if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  return()
endif()
find_program(STACKTALLY_BPF_CLANG NAMES clang-14 clang)
find_path(LIBBPF_INCLUDE_DIR bpf/libbpf.h)
find_library(LIBBPF_LIBRARY bpf)
if(NOT STACKTALLY_BPF_CLANG OR NOT LIBBPF_INCLUDE_DIR OR NOT LIBBPF_LIBRARY)
  message(STATUS "stacktally-run -p: no clang or libbpf, attaching with perf tracepoints only")
  return()
endif()
# The uapi headers (linux/bpf.h) need the multiarch directory for asm/.
set(bpf_arch_include /usr/include/${CMAKE_LIBRARY_ARCHITECTURE})
if(NOT CMAKE_LIBRARY_ARCHITECTURE)
  set(bpf_arch_include /usr/include/x86_64-linux-gnu)
endif()
set(bpf_object ${CMAKE_CURRENT_BINARY_DIR}/attach_bpf.bpf.o)
# No vmlinux.h: the few kernel structures read are declared in the source and
# relocated against the running kernel's BTF when loaded, so the build does
# not depend on the build machine's kernel.
add_custom_command(OUTPUT ${bpf_object}
  COMMAND ${STACKTALLY_BPF_CLANG} -g -O2 -target bpf -D__TARGET_ARCH_x86
          -I${CMAKE_CURRENT_SOURCE_DIR} -I${LIBBPF_INCLUDE_DIR} -I${bpf_arch_include}
          -c ${CMAKE_CURRENT_SOURCE_DIR}/attach_bpf.bpf.c -o ${bpf_object}
  DEPENDS attach_bpf.bpf.c attach_bpf_record.h
  COMMENT "Compiling the attach BPF programs"
  VERBATIM)
add_custom_target(stacktally_attach_bpf_object DEPENDS ${bpf_object})
add_dependencies(stacktally_run_attach stacktally_attach_bpf_object)
set_source_files_properties(attach_bpf.cpp PROPERTIES OBJECT_DEPENDS ${bpf_object})
target_compile_definitions(stacktally_run_attach PRIVATE STACKTALLY_HAVE_BPF
                           STACKTALLY_ATTACH_BPF_OBJECT="${bpf_object}")
target_include_directories(stacktally_run_attach SYSTEM PRIVATE ${LIBBPF_INCLUDE_DIR})
target_link_libraries(stacktally_run_attach PRIVATE ${LIBBPF_LIBRARY})
