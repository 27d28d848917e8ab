# The manual page against the tool: every long option that --help lists is
# described in the page and every one the page describes is in --help, each is
# one the tool accepts, and the page renders without a warning where groff is
# installed.
# -DTOOL=path -DPAGE=path [-DEMULATOR=command] [-DGROFF=path]
set(run_tool ${TOOL})
if(EMULATOR)
  set(run_tool ${EMULATOR} ${TOOL})
endif()

execute_process(COMMAND ${run_tool} --help RESULT_VARIABLE status OUTPUT_VARIABLE help
                ERROR_VARIABLE help_err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "--help exited with ${status}: ${help_err}")
endif()
string(REGEX MATCHALL "--[a-z][a-z-]*[a-z]" help_options "${help}")
list(REMOVE_DUPLICATES help_options)

file(READ ${PAGE} page)
# roff writes a minus sign as \-; the page's option names are written that way.
string(REGEX MATCHALL "\\\\-\\\\-[a-z][a-z\\\\-]*[a-z]" page_words "${page}")
set(page_options "")
foreach(word ${page_words})
  string(REPLACE "\\-" "-" word "${word}")
  list(APPEND page_options "${word}")
endforeach()
list(REMOVE_DUPLICATES page_options)

list(LENGTH help_options help_count)
if(help_count LESS 5)
  message(FATAL_ERROR "found only ${help_count} long options in --help:\n${help}")
endif()
set(only_help ${help_options})
list(REMOVE_ITEM only_help ${page_options})
set(only_page ${page_options})
list(REMOVE_ITEM only_page ${help_options})
if(only_help OR only_page)
  message(FATAL_ERROR "the manual page and --help differ: only in --help: ${only_help}; "
                      "only in the page: ${only_page}")
endif()

# An option that the help names and the parser does not know is a promise
# broken in both places.
foreach(option ${help_options})
  execute_process(COMMAND ${run_tool} ${option} RESULT_VARIABLE status OUTPUT_QUIET
                  ERROR_VARIABLE err)
  if(err MATCHES "unrecognized option")
    message(FATAL_ERROR "--help lists ${option}, which the tool refuses: ${err}")
  endif()
endforeach()

if(GROFF)
  execute_process(COMMAND ${GROFF} -man -ww -z ${PAGE} RESULT_VARIABLE status
                  OUTPUT_VARIABLE out ERROR_VARIABLE warnings)
  if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
    message(FATAL_ERROR "groff -man -ww -z ${PAGE} exited with ${status}:\n${warnings}")
  endif()
else()
  message(STATUS "groff is not installed: the page's rendering is not checked")
endif()
message(STATUS "${help_count} long options, the same in --help and the page: ${help_options}")
