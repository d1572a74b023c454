# Read by cpack before it builds a package. Where SOURCE_DATE_EPOCH is not set, the time of the source tree's last
# commit stands for it: every file of the package gets that time, so two packages built from one commit are the same
# bytes. Outside a git checkout (or without git) cpack keeps to the present time.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git -C "${CPACK_KELVOR_SOURCE_DIR}" log -1 --format=%ct
                  OUTPUT_VARIABLE kelvor_commit_time OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE kelvor_git_failed ERROR_QUIET)
  if(kelvor_git_failed EQUAL 0 AND kelvor_commit_time MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} "${kelvor_commit_time}")
  endif()
endif()
