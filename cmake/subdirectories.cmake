# stacktally_add_subdirectories([FIRST dir...])
# Adds every folder below the current one that has a CMakeLists.txt, so a new
# test, tool or benchmark folder plugs in by itself. The FIRST folders come
# before the rest: they hold what the others link.
function(stacktally_add_subdirectories)
  cmake_parse_arguments(ARG "" "" "FIRST" ${ARGN})
  file(GLOB dirs LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} *)
  if(ARG_FIRST)
    list(REMOVE_ITEM dirs ${ARG_FIRST})
  endif()
  foreach(dir IN LISTS ARG_FIRST dirs)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()
