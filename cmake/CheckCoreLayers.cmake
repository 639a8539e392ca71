# Refuses an include in tolvane-core that runs against its layers (see
# ARCHITECTURE.md and the layers file): an engine folder may use only the
# folders below it, a toolset (src/tools/<toolset>/ and its public headers in
# include/tolvane_core/tools/<toolset>/) any engine and itself but never
# another toolset, and nothing below the router may use the router or the
# protocol. Every source and header counts (.cpp, .hpp, .h, .inc), whether it
# names its target in quotes, in angle brackets or through a macro defined in
# the same file. Run by `cmake -P` at build time, before the module compiles.
#   -DROOT=<tolvane-core folder> -DSTAMP=<file written when all is well>
#   [-DLAYERS=<layers file>, else ROOT/layers.txt]
#   [-DENGINE_RULE=ON: an engine's header may not speak MCP either (name a
#    tool's answer or its binder, take the tool's json arguments, include the
#    tool framework's answer headers)]
cmake_minimum_required(VERSION 3.25)

# What each folder may include besides itself: the layers file, one line a
# folder, "folder: what it may use" ("tools/*" for every toolset), and the
# line "engines = …" naming the folders that speak KiCad rather than MCP.
if(NOT LAYERS)
  set(LAYERS "${ROOT}/layers.txt")
endif()
file(STRINGS "${LAYERS}" layer_lines REGEX "^[^#].*:")
file(STRINGS "${LAYERS}" engine_line REGEX "^[ \t]*engines[ \t]*=")
string(REGEX REPLACE "^[ \t]*engines[ \t]*=" "" engine_folders "${engine_line}")
separate_arguments(engine_folders UNIX_COMMAND "${engine_folders}")
set(src_folders tools)
set(layer_keys "")
foreach(line IN LISTS layer_lines)
  string(REGEX MATCH "^[ \t]*([^: \t]+)[ \t]*:(.*)$" found "${line}")
  set(key "${CMAKE_MATCH_1}")
  string(STRIP "${CMAKE_MATCH_2}" uses)
  separate_arguments(uses UNIX_COMMAND "${uses}")
  string(REPLACE "/" "_" var "${key}")
  string(REPLACE "*" "any" var "${var}")
  set(allow_${var} ${uses})
  list(APPEND layer_keys "${key}")
  if(NOT key MATCHES "^tools")
    list(APPEND src_folders "${key}")
  endif()
endforeach()

# The folder a path below ROOT belongs to: a folder of the layers file,
# "tools/<toolset>" (its sources, or its public headers under
# include/tolvane_core/tools/<toolset>/), "tools" (the list of toolset
# builders, the files directly in include/tolvane_core/tools/); empty outside.
function(folder_of relative out)
  string(REGEX MATCH "^(src|include/tolvane_core)/([^/]+)(/([^/]+))?(/.*)?$" found "${relative}")
  if(NOT found)
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  set(first "${CMAKE_MATCH_2}")
  if(first STREQUAL "tools" AND CMAKE_MATCH_5)
    set(${out} "tools/${CMAKE_MATCH_4}" PARENT_SCOPE)
  elseif(first MATCHES "\\.")
    set(${out} "" PARENT_SCOPE)  # a file directly in src/ or include/tolvane_core/
  else()
    set(${out} "${first}" PARENT_SCOPE)
  endif()
endfunction()

function(may_use from to out)
  set(ok FALSE)
  if(from STREQUAL to OR to STREQUAL "")
    set(ok TRUE)
  else()
    if(from MATCHES "^tools/")
      set(var tools_any)
    else()
      string(REPLACE "/" "_" var "${from}")
    endif()
    if(to IN_LIST allow_${var})
      set(ok TRUE)
    elseif(to MATCHES "^tools/" AND "tools/*" IN_LIST allow_${var})
      set(ok TRUE)
    endif()
  endif()
  set(${out} ${ok} PARENT_SCOPE)
endfunction()

# The tool framework's headers that carry a tool's answer, its arguments and
# its binders: an engine returns domain values and Errors, and a tool turns
# them into an answer at its table.
set(tool_answer_headers tool_result.hpp args.hpp binding.hpp tool.hpp)

# Every file the compiler may read as a source or include as a header. Only
# the sources (.cpp, .cc, .cxx) are held to the layers alone; every other
# file is a header to the engine rule.
set(suffixes cpp cc cxx hpp hh hxx h inc ipp inl tcc)
set(patterns "")
foreach(suffix IN LISTS suffixes)
  list(APPEND patterns "${ROOT}/src/*.${suffix}" "${ROOT}/include/*.${suffix}")
endforeach()
set(source_suffix "\\.(cpp|cc|cxx)$")
file(GLOB_RECURSE files RELATIVE "${ROOT}" ${patterns})

# The include lines of a file as the preprocessor sees them: its block
# comments gone (`#/**/include`) and its continued lines joined (an include
# split by a backslash-newline).
function(include_lines file out)
  file(READ "${ROOT}/${file}" text)
  string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" " " text "${text}")
  string(REGEX REPLACE "\\\\\r?\n" "" text "${text}")
  string(REGEX MATCHALL "\n[ \t]*#[ \t]*include[^\n]*" found "\n${text}")
  set(lines "")
  foreach(line IN LISTS found)
    string(REGEX REPLACE "^\n" "" line "${line}")
    list(APPEND lines "${line}")
  endforeach()
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

set(problems "")
foreach(file IN LISTS files)
  string(MAKE_C_IDENTIFIER "${file}" key)
  set(includes_${key} "")
  folder_of("${file}" from)
  if(from STREQUAL "")
    continue()
  endif()
  get_filename_component(dir "${file}" DIRECTORY)
  include_lines("${file}" lines)
  foreach(line IN LISTS lines)
    set(through "")
    if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
      set(target "${CMAKE_MATCH_1}")
      set(spelt "\"${target}\"")
    elseif(line MATCHES "^[ \t]*#[ \t]*include[ \t]*<([^>]+)>")
      set(target "${CMAKE_MATCH_1}")
      set(spelt "<${target}>")
      if(NOT target MATCHES "^tolvane_core/")
        continue()  # the standard library's or another module's: no folder of this one
      endif()
    elseif(line MATCHES "^[ \t]*#[ \t]*include[ \t]+([A-Za-z_][A-Za-z0-9_]*)")
      # The preprocessor expands the macro first; only a definition in the
      # same file can be followed, so any other is refused rather than passed.
      set(macro "${CMAKE_MATCH_1}")
      file(STRINGS "${ROOT}/${file}" definition REGEX "^[ \t]*#[ \t]*define[ \t]+${macro}[ \t]+[\"<]")
      list(LENGTH definition defined)
      if(NOT defined EQUAL 1)
        string(APPEND problems
               "\n  ${file}: includes through the macro ${macro}, which the layer check cannot follow")
        continue()
      endif()
      if(definition MATCHES "[ \t]\"([^\"]+)\"")
        set(target "${CMAKE_MATCH_1}")
        set(spelt "\"${target}\"")
      elseif(definition MATCHES "[ \t]<([^>]+)>")
        set(target "${CMAKE_MATCH_1}")
        set(spelt "<${target}>")
        if(NOT target MATCHES "^tolvane_core/")
          continue()
        endif()
      else()
        string(APPEND problems
               "\n  ${file}: includes through the macro ${macro}, which the layer check cannot follow")
        continue()
      endif()
      set(through " through the macro ${macro}")
    else()
      continue()  # not an include line after all (#include_next and the like are not used here)
    endif()
    set(to "")
    if(target MATCHES "^tolvane_core/")
      folder_of("include/${target}" to)
    elseif(target MATCHES "^\\.")
      get_filename_component(resolved "${ROOT}/${dir}/${target}" ABSOLUTE)
      file(RELATIVE_PATH resolved_rel "${ROOT}" "${resolved}")
      folder_of("${resolved_rel}" to)
    elseif(target MATCHES "/")
      string(REGEX MATCH "^[^/]+" head "${target}")
      if(head IN_LIST src_folders)
        folder_of("src/${target}" to)
      endif()
    else()
      set(to "${from}")  # beside the file
    endif()
    # The file the include reads, where it is one of this tree's, for the
    # engine rule's walk through the headers a header includes.
    set(read "")
    if(target MATCHES "^tolvane_core/")
      set(read "include/${target}")
    elseif(target MATCHES "/" AND NOT target MATCHES "^\\.")
      set(read "src/${target}")
    else()
      get_filename_component(resolved "${ROOT}/${dir}/${target}" ABSOLUTE)
      file(RELATIVE_PATH read "${ROOT}" "${resolved}")
    endif()
    if(read IN_LIST files)
      list(APPEND includes_${key} "${read}")
    endif()
    may_use("${from}" "${to}" ok)
    if(NOT ok)
      string(APPEND problems "\n  ${file}: includes ${spelt}${through} (${to}), which ${from} may not use")
    endif()
    if(ENGINE_RULE AND from IN_LIST engine_folders AND NOT file MATCHES "\\.cpp$")
      foreach(header IN LISTS tool_answer_headers)
        if(target STREQUAL "tolvane_core/tool/${header}")
          string(APPEND problems "\n  ${file}: includes ${spelt}, which an engine header may not "
                                 "(engines return domain values and Errors)")
        endif()
      endforeach()
    endif()
  endforeach()

  # What a header names of a tool's answer, for the engine rule here and for
  # the headers that reach it through this one.
  set(names_answer_${key} "")
  if(ENGINE_RULE AND NOT file MATCHES "${source_suffix}")
    file(READ "${ROOT}/${file}" text)
    string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" " " text "${text}")
    string(REGEX REPLACE "//[^\n]*" "" text " ${text} ")
    if(text MATCHES "[^A-Za-z0-9_](CallToolResult|ToolHandler|ToolAnswer)[^A-Za-z0-9_]")
      set(names_answer_${key} "${CMAKE_MATCH_1}")
    endif()
    get_filename_component(name "${file}" NAME)
    if(file MATCHES "^include/tolvane_core/tool/" AND name IN_LIST tool_answer_headers AND NOT names_answer_${key})
      set(names_answer_${key} "a tool's answer")
    endif()
  endif()
  if(ENGINE_RULE AND from IN_LIST engine_folders AND NOT file MATCHES "${source_suffix}")
    if(names_answer_${key})
      string(APPEND problems "\n  ${file}: names ${names_answer_${key}}, which an engine header may not "
                             "(engines return domain values and Errors)")
    endif()
    # A tool's arguments, however the json type and the parameter are spelt.
    set(json_type "(nlohmann::)?(ordered_)?json")
    set(arguments_name "([A-Za-z0-9_]*_)?(args|arguments|arg|argument)")
    if(text MATCHES "[^A-Za-z0-9_:](const[ \t]+)?${json_type}([ \t]+const)?[ \t]*[&*]*[ \t]*${arguments_name}[^A-Za-z0-9_]")
      string(APPEND problems "\n  ${file}: takes the tool's json arguments, which an engine header may not "
                             "(a tool reads them at its table)")
    endif()
    list(APPEND engine_headers "${file}")
  endif()
endforeach()

# An engine header that reaches a tool's answer through the headers it
# includes, however many lie between, speaks MCP as surely as one that
# names it. The walk stops at nothing: the framework headers engines use (a
# Refusal, the server's counters, the server context) keep what answers for
# a tool in headers of their own.
foreach(file IN LISTS engine_headers)
  string(MAKE_C_IDENTIFIER "${file}" key)
  set(seen "${file}")
  set(todo ${includes_${key}})
  set(via_${key} "")
  while(todo)
    list(POP_FRONT todo next)
    if(next IN_LIST seen)
      continue()
    endif()
    list(APPEND seen "${next}")
    string(MAKE_C_IDENTIFIER "${next}" next_key)
    get_filename_component(next_name "${next}" NAME)
    if(next IN_LIST includes_${key} AND next MATCHES "^include/tolvane_core/tool/" AND next_name IN_LIST tool_answer_headers)
      continue()  # included directly: refused above by its name
    endif()
    if(names_answer_${next_key})
      string(APPEND problems "\n  ${file}: reaches ${names_answer_${next_key}} through ${next}, which an engine "
                             "header may not (engines return domain values and Errors)")
      break()
    endif()
    list(APPEND todo ${includes_${next_key}})
  endwhile()
endforeach()
if(problems)
  message(FATAL_ERROR "tolvane-core: sources against the layers (see ARCHITECTURE.md):${problems}")
endif()
file(WRITE "${STAMP}" "")
