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

set(patterns "${ROOT}/src/*.cpp" "${ROOT}/src/*.hpp" "${ROOT}/src/*.h" "${ROOT}/src/*.inc"
             "${ROOT}/include/*.hpp" "${ROOT}/include/*.h" "${ROOT}/include/*.inc")
file(GLOB_RECURSE files RELATIVE "${ROOT}" ${patterns})
set(problems "")
foreach(file IN LISTS files)
  folder_of("${file}" from)
  if(from STREQUAL "")
    continue()
  endif()
  get_filename_component(dir "${file}" DIRECTORY)
  file(STRINGS "${ROOT}/${file}" lines REGEX "^[ \t]*#[ \t]*include")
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

  if(ENGINE_RULE AND from IN_LIST engine_folders AND NOT file MATCHES "\\.cpp$")
    file(READ "${ROOT}/${file}" text)
    string(REGEX REPLACE "//[^\n]*" "" text " ${text} ")
    if(text MATCHES "[^A-Za-z0-9_](CallToolResult|ToolHandler|ToolAnswer)[^A-Za-z0-9_]")
      string(APPEND problems "\n  ${file}: names ${CMAKE_MATCH_1}, which an engine header may not "
                             "(engines return domain values and Errors)")
    endif()
    if(text MATCHES "json[ \t]*&[ \t]*(args|arguments)[^A-Za-z0-9_]")
      string(APPEND problems "\n  ${file}: takes the tool's json arguments, which an engine header may not "
                             "(a tool reads them at its table)")
    endif()
  endif()
endforeach()
if(problems)
  message(FATAL_ERROR "tolvane-core: sources against the layers (see ARCHITECTURE.md):${problems}")
endif()
file(WRITE "${STAMP}" "")
