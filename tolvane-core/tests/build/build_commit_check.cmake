# The build's record of its commit: the checkout's HEAD for a build from a
# checkout, "unknown" for sources outside one, and a file left alone (not
# rewritten, so nothing recompiles) when the commit has not changed.
#   -DSOURCE=<the project's source folder> -DWORK=<a scratch folder>
set(script "${SOURCE}/cmake/WriteBuildCommit.cmake")
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/tarball")

execute_process(COMMAND "${CMAKE_COMMAND}" -DSOURCE=${WORK}/tarball -DOUT=${WORK}/outside.cpp -P "${script}"
                RESULT_VARIABLE failed)
file(READ "${WORK}/outside.cpp" outside)
if(failed OR NOT outside MATCHES "return \"unknown\";")
  message(FATAL_ERROR "sources outside a checkout: ${outside}")
endif()

find_program(GIT_PROGRAM git)
execute_process(COMMAND "${GIT_PROGRAM}" -C "${SOURCE}" rev-parse --show-toplevel
                OUTPUT_VARIABLE top RESULT_VARIABLE not_checkout OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT GIT_PROGRAM OR not_checkout)
  message(STATUS "the sources are not a git checkout: only the case outside one is checked")
  return()
endif()
execute_process(COMMAND "${GIT_PROGRAM}" -C "${SOURCE}" rev-parse HEAD OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND "${CMAKE_COMMAND}" -DSOURCE=${SOURCE} -DOUT=${WORK}/inside.cpp -P "${script}")
file(READ "${WORK}/inside.cpp" inside)
if(NOT inside MATCHES "return \"${head}\";")
  message(FATAL_ERROR "a build from the checkout at ${head}: ${inside}")
endif()
file(TIMESTAMP "${WORK}/inside.cpp" before "%s")
execute_process(COMMAND "${CMAKE_COMMAND}" -E sleep 1.1)
execute_process(COMMAND "${CMAKE_COMMAND}" -DSOURCE=${SOURCE} -DOUT=${WORK}/inside.cpp -P "${script}")
file(TIMESTAMP "${WORK}/inside.cpp" after "%s")
if(NOT before STREQUAL after)
  message(FATAL_ERROR "the unchanged commit rewrote its source")
endif()
