# Refuses a program source under a module's bench/ or fuzz/ folder that no
# target of the build compiles: a bench nobody builds stops compiling unseen.
#
# Included by the top-level CMakeLists with TOLVANE_PROGRAMS_ROOT and
# TOLVANE_PROGRAMS_BUILT (the sources tolvane_bench and tolvane_fuzzer took),
# or run as a script (`cmake -DTOLVANE_PROGRAMS_ROOT=... -P`) on a fixture tree.
cmake_policy(SET CMP0057 NEW)  # IN_LIST, also when run as a script
file(GLOB found_programs
     ${TOLVANE_PROGRAMS_ROOT}/*/bench/*.cpp ${TOLVANE_PROGRAMS_ROOT}/*/fuzz/*.cpp)
set(unbuilt_programs "")
foreach(source IN LISTS found_programs)
  if(NOT source IN_LIST TOLVANE_PROGRAMS_BUILT)
    file(RELATIVE_PATH shown ${TOLVANE_PROGRAMS_ROOT} ${source})
    list(APPEND unbuilt_programs ${shown})
  endif()
endforeach()
if(unbuilt_programs)
  list(JOIN unbuilt_programs ", " listed)
  message(FATAL_ERROR "No target builds ${listed}: add it with tolvane_bench() or tolvane_fuzzer() in its "
                      "module's CMakeLists.txt, or remove it")
endif()
