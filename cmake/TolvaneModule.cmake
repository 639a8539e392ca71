# tolvane_library(<target> [DEPS <public deps>...] [PRIVATE_DEPS <deps>...])
# A module's sources are every .cpp under src/ (platform-specific folders
# src/posix and src/windows are picked by the host); its public headers live
# under include/.
#
# UNITY_GROUPS n compiles the module's sources in n batches, as the test
# programs are (see tolvane_test_batches): most files are short and spend
# their compile time on the same headers and template instantiations.
function(tolvane_library name)
  cmake_parse_arguments(ARG "" "UNITY_GROUPS" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(WIN32)
    list(FILTER srcs EXCLUDE REGEX "/src/posix/")
  else()
    list(FILTER srcs EXCLUDE REGEX "/src/windows/")
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name}
    PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  tolvane_precompile(${name})
  if(ARG_UNITY_GROUPS AND TOLVANE_UNITY_LIBS)
    tolvane_test_batches(${name} ${ARG_UNITY_GROUPS})
  endif()
endfunction()

# tolvane_core_part(<folder> [DEPS ...] [PRIVATE_DEPS ...]): one folder of
# tolvane-core/src (tool, kicad, ..., tools/<toolset>, router, mcp) as the
# static library tolvane-core-<folder> ('/' becomes '-'). Every part sees the
# module's public headers and, privately, its src/ folder, and compiles after
# the layer check. The parts share the precompiled header of the first one.
function(tolvane_core_part folder)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  string(REPLACE "/" "-" suffix "${folder}")
  set(name tolvane-core-${suffix})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/${folder}/*.cpp)
  if(WIN32)
    list(FILTER srcs EXCLUDE REGEX "/src/[^/]+/posix/")
  else()
    list(FILTER srcs EXCLUDE REGEX "/src/[^/]+/windows/")
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name}
    PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  add_dependencies(${name} tolvane-core-layers)
  if(NOT TOLVANE_NO_PCH)
    get_property(first GLOBAL PROPERTY TOLVANE_CORE_PCH_TARGET)
    if(first)
      target_precompile_headers(${name} REUSE_FROM ${first})
    else()
      tolvane_precompile(${name})
      set_property(GLOBAL PROPERTY TOLVANE_CORE_PCH_TARGET ${name})
    endif()
  endif()
  if(TOLVANE_UNITY_LIBS)
    # about a dozen files to a batch
    list(LENGTH srcs count)
    math(EXPR groups "(${count} + 11) / 12")
    if(count GREATER 1)
      tolvane_test_batches(${name} ${groups})
    endif()
  endif()
endfunction()

# The JSON library and the standard headers dominate compile time: every
# module target precompiles them once.
set(TOLVANE_PCH_HEADERS
  <nlohmann/json.hpp> <algorithm> <chrono> <filesystem> <functional> <map> <memory>
  <optional> <string> <string_view> <unordered_map> <variant> <vector> <expected>)
function(tolvane_precompile name)
  if(NOT TOLVANE_NO_PCH)
    target_precompile_headers(${name} PRIVATE ${TOLVANE_PCH_HEADERS} ${ARGN})
  endif()
endfunction()

# Every test program (unit and real-KiCad alike) takes its precompiled
# headers from one object library, tolvane-test-pch, which is compiled as the
# test programs are but defines none of their own macros (a program's
# fixtures folder differs, and g++ refuses a header precompiled under another
# value): one file of about 140 MB instead of one per program.
# The real-KiCad programs are compiled at -O1 (see tolvane_kicad_tests), and
# g++ uses a precompiled header only under the optimisation it was made
# with: they share one of their own, tolvane-kicad-test-pch.
function(tolvane_test_precompile name)
  cmake_parse_arguments(ARG "" "HOLDER;LEVEL" "" ${ARGN})
  if(TOLVANE_NO_PCH)
    return()
  endif()
  if(NOT ARG_HOLDER)
    set(ARG_HOLDER tolvane-test-pch)
    set(ARG_LEVEL -O0)
  endif()
  if(NOT TARGET ${ARG_HOLDER})
    set(holder ${CMAKE_BINARY_DIR}/${ARG_HOLDER}.cpp)
    if(NOT EXISTS ${holder})
      file(WRITE ${holder} "// the test programs' precompiled headers are made with this file\n")
    endif()
    add_library(${ARG_HOLDER} OBJECT ${holder})
    target_link_libraries(${ARG_HOLDER} PRIVATE GTest::gtest GTest::gmock nlohmann_json::nlohmann_json)
    if(NOT TOLVANE_OPTIMISE_TESTS)
      target_compile_options(${ARG_HOLDER} PRIVATE ${ARG_LEVEL})
    endif()
    tolvane_precompile(${ARG_HOLDER} <gtest/gtest.h> <gmock/gmock.h>)
  endif()
  target_precompile_headers(${name} REUSE_FROM ${ARG_HOLDER})
endfunction()

# tolvane_tests(<target> LIBS <libs>...) builds every tests/*.cpp of the module
# into one GoogleTest program, registered with ctest, with the shared test
# helpers (tolvane_testing/support.hpp) on its include path. Fixtures are reachable
# through the TOLVANE_TEST_FIXTURES definition and the binary folder through
# TOLVANE_BIN_DIR. Each program starts on a machine of its own
# (testing/machine/unit_machine.cpp): what KiCad set in the environment is
# removed, so a test passes the same with and without KiCad installed.
#
# Test files share most of their headers and instantiate the same templates at
# -O0, so each program compiles them in UNITY_GROUPS batches (default 4). A
# file's batch follows from a hash of its name alone: adding a file never moves
# another one, so a name clash between two files' local helpers can only show up
# in the batch of the file being added or changed. TOLVANE_UNITY_TESTS=OFF
# compiles every file on its own.
option(TOLVANE_UNITY_TESTS "Compile each test program's files in batches" ON)
option(TOLVANE_UNITY_LIBS "Compile the large modules' sources in batches" ON)
function(tolvane_test_batches name groups)
  get_target_property(srcs ${name} SOURCES)
  foreach(src IN LISTS srcs)
    get_filename_component(file ${src} NAME)
    string(MD5 digest "${file}")
    string(SUBSTRING "${digest}" 0 4 head)
    math(EXPR batch "0x${head} % ${groups}")
    set_source_files_properties(${src} TARGET_DIRECTORY ${name} PROPERTIES UNITY_GROUP "batch${batch}")
  endforeach()
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # A batch includes the test files, so g++ takes their fixtures in anonymous
  # namespaces for types of an included file.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

function(tolvane_tests name)
  cmake_parse_arguments(ARG "RECURSE" "UNITY_GROUPS" "LIBS;POSIX_ONLY;WINDOWS_ONLY;WINDOWS_SOURCES;POSIX_ONLY_CASES" ${ARGN})
  # RECURSE: the test files sit in folders below tests/ that mirror src/
  # (file names relative to tests/ then), all but the fixtures and the
  # real-KiCad cases (tests/real_kicad/).
  if(ARG_RECURSE)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    list(FILTER found EXCLUDE REGEX "/tests/(fixtures|real_kicad)/")
    # In file-name order, whatever the folder: a batch compiles its files in
    # the order of this list, and a file's fixtures may hide another's names.
    set(keyed "")
    foreach(src IN LISTS found)
      get_filename_component(file ${src} NAME)
      list(APPEND keyed "${file}|${src}")
    endforeach()
    list(SORT keyed)
    set(srcs "")
    foreach(entry IN LISTS keyed)
      string(REGEX REPLACE "^[^|]*\\|" "" src "${entry}")
      list(APPEND srcs ${src})
    endforeach()
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  endif()
  # A program whose tests are not yet ported to Windows as a whole names the
  # files its Windows build has (WINDOWS_SOURCES).
  if(WIN32 AND ARG_WINDOWS_SOURCES)
    list(TRANSFORM ARG_WINDOWS_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/tests/ OUTPUT_VARIABLE srcs)
  endif()
  # Files that drive POSIX itself (fork, raw pipes and sockets, shell
  # scripts) are left out of the Windows build, where the end-to-end runs of
  # the program cover what they test; files of Windows-only cases (the
  # registry, named pipes) are left out elsewhere.
  if(WIN32)
    set(others ${ARG_POSIX_ONLY})
  else()
    set(others ${ARG_WINDOWS_ONLY})
  endif()
  foreach(file IN LISTS others)
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/tests/${file})
  endforeach()
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} tolvane-test-support tolvane-test-machine
                        GTest::gtest GTest::gmock GTest::gtest_main)
  tolvane_test_precompile(${name})
  if(TOLVANE_UNITY_TESTS)
    if(NOT ARG_UNITY_GROUPS)
      set(ARG_UNITY_GROUPS 4)
    endif()
    tolvane_test_batches(${name} ${ARG_UNITY_GROUPS})
  endif()
  # Test programs are most of the code and run for seconds: optimising them
  # costs more build time than it ever saves.
  if(NOT TOLVANE_OPTIMISE_TESTS)
    target_compile_options(${name} PRIVATE -O0)
  endif()
  # The Windows tests run under Wine, whose drive Z: is the build machine's
  # root: there a folder of the tree is an absolute path only with it.
  set(drive "")
  if(WIN32)
    set(drive "Z:")
  endif()
  target_compile_definitions(${name} PRIVATE
    TOLVANE_TEST_FIXTURES="${drive}${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures"
    TOLVANE_BIN_DIR="${drive}${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # Cases that are POSIX-only by nature (GoogleTest patterns,
  # POSIX_ONLY_CASES) are left out of the Windows run.
  set(filter "")
  if(WIN32 AND ARG_POSIX_ONLY_CASES)
    list(JOIN ARG_POSIX_ONLY_CASES ":" patterns)
    set(filter "--gtest_filter=-${patterns}")
  endif()
  add_test(NAME ${name} COMMAND ${name} ${filter})
  # A serving program records its guidance check under the home folder: tests
  # get a home of their own, never the user's.
  # Under Wine the largest program runs for about five minutes.
  set(timeout 600)
  if(WIN32)
    set(timeout 1200)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${timeout} ENVIRONMENT "HOME=${TOLVANE_TEST_HOME}")
endfunction()

# tolvane_kicad_tests(<target> [SHARDS n] LIBS <libs>...) builds the module's
# tests/kicad/*.cpp, the cases judged by a real KiCad (tolvane_testing/kicad.hpp),
# into one program labelled `kicad` (`ctest -L kicad` runs them alone). KiCad's
# programs take seconds per case, so a program can be registered as SHARDS
# ctest entries (GoogleTest's own sharding) that ctest runs side by side.
# Where a KiCad is not installed its cases skip with one line saying so.
function(tolvane_kicad_tests name)
  cmake_parse_arguments(ARG "" "SHARDS;DIR" "LIBS" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR kicad)
  endif()
  # The judge is the Linux KiCad; the Windows build has none to run.
  if(WIN32)
    return()
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/${ARG_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} tolvane-kicad-kit tolvane-test-support
                        GTest::gtest GTest::gmock GTest::gtest_main)
  # -O1, not -O0: the linker keeps a program's own copy of every inline and
  # template function (std::string's members, the containers, the JSON
  # library), so the optimised libraries under test call unoptimised code
  # from these programs, and their cases spend most of their time in the
  # tools they call. At -O1 the cases of the demo-wide net checks take about
  # half the time, for about half again the compile time of these programs.
  tolvane_test_precompile(${name} HOLDER tolvane-kicad-test-pch LEVEL -O1)
  if(TOLVANE_UNITY_TESTS)
    tolvane_test_batches(${name} 2)
  endif()
  if(NOT TOLVANE_OPTIMISE_TESTS)
    target_compile_options(${name} PRIVATE -O1)
  endif()
  target_compile_definitions(${name} PRIVATE
    TOLVANE_TEST_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures"
    TOLVANE_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # What KiCad made of identical files is kept for the other programs of the
  # same ctest run (cli_output in the kit), in a folder emptied as the run
  # starts: several programs export the same demos' netlists.
  set(cache ${CMAKE_BINARY_DIR}/kicad-output-cache)
  get_property(emptied GLOBAL PROPERTY TOLVANE_KICAD_OUTPUT_CACHE_TEST)
  if(NOT emptied)
    add_test(NAME tolvane-kicad-output-cache COMMAND ${CMAKE_COMMAND} -E rm -rf ${cache})
    set_tests_properties(tolvane-kicad-output-cache PROPERTIES FIXTURES_SETUP tolvane-kicad-output-cache LABELS kicad)
    set_property(GLOBAL PROPERTY TOLVANE_KICAD_OUTPUT_CACHE_TEST ON)
  endif()
  set(env "HOME=${TOLVANE_TEST_HOME};TOLVANE_KICAD_OUTPUT_CACHE=${cache}")
  # Under the sanitizers (a Debug build, every access checked) a shard of the
  # largest program has taken 37 minutes on a busy machine.
  set(timeout 1800)
  if(TOLVANE_SANITIZE)
    set(timeout 5400)
  endif()
  if(NOT ARG_SHARDS OR ARG_SHARDS LESS 2)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${timeout} LABELS kicad ENVIRONMENT "${env}"
                         FIXTURES_REQUIRED tolvane-kicad-output-cache)
  else()
    # The shards of a program long enough to be split are started before
    # every other test (ctest starts the costliest first): on a few cores
    # the short programs then fill the end of the run, where otherwise the
    # last shard would run alone. A fresh build has no timings of its own
    # for ctest to go by, so the cost is given.
    math(EXPR last "${ARG_SHARDS} - 1")
    foreach(i RANGE ${last})
      add_test(NAME ${name}-${i} COMMAND ${name})
      set_tests_properties(${name}-${i} PROPERTIES TIMEOUT ${timeout} LABELS kicad COST 1000
        ENVIRONMENT "${env};GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${i}"
        FIXTURES_REQUIRED tolvane-kicad-output-cache)
    endforeach()
  endif()
endfunction()

# tolvane_bench(<target> <source>) adds a bench program. No test runs one,
# but the default build (`make build`, `make test`) compiles every bench, so
# a change that breaks one fails the build; the target `benches` builds them
# alone (`make benches`).
function(tolvane_bench name source)
  add_executable(${name} ${CMAKE_CURRENT_SOURCE_DIR}/${source})
  set_property(GLOBAL APPEND PROPERTY TOLVANE_BENCHES ${name})
  set_property(GLOBAL APPEND PROPERTY TOLVANE_BENCH_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${source})
endfunction()

# tolvane_fuzzer(<target> <source> <libs>...): one libFuzzer program from
# fuzz/<source> when TOLVANE_FUZZ is on (`make fuzz`). Otherwise, on Linux,
# the same target is compiled with a replay entry point as <target>-replay,
# so the default build keeps every fuzz target compiling.
function(tolvane_fuzzer name source)
  set_property(GLOBAL APPEND PROPERTY TOLVANE_FUZZ_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${source})
  if(NOT TOLVANE_FUZZ)
    if(NOT WIN32)
      add_executable(${name}-replay ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${source}
                                    ${PROJECT_SOURCE_DIR}/cmake/fuzz_replay_main.cpp)
      target_link_libraries(${name}-replay PRIVATE ${ARGN})
      set_property(GLOBAL APPEND PROPERTY TOLVANE_FUZZ_REPLAYS ${name}-replay)
    endif()
    return()
  endif()
  add_executable(${name} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${source})
  target_link_libraries(${name} PRIVATE ${ARGN})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY TOLVANE_FUZZERS ${name})
endfunction()
