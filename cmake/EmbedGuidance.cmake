# Writes a C++ source holding the bytes of every Markdown file under ROOT
# (paths relative to ROOT, sorted) as one table. Run by `cmake -P` at build
# time, only when a document (or this script) changed.
#   -DROOT=<folder> -DOUT=<file.cpp>
file(GLOB_RECURSE docs RELATIVE "${ROOT}" "${ROOT}/*.md")
list(SORT docs)
set(body "// Generated from the guidance documents; do not edit.\n#include <cstddef>\n\n")
string(APPEND body "namespace tolvane::install::embedded {\nnamespace {\n\n")
set(rows "")
set(index 0)
foreach(doc IN LISTS docs)
  file(READ "${ROOT}/${doc}" hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  # 32 bytes to a line keeps the generated source readable in a diff tool.
  string(REGEX REPLACE "(................................................................)" "\\1\n" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "const unsigned char doc_${index}[] = {\n${bytes}0};\n\n")
  string(APPEND rows "    {\"${doc}\", doc_${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND body "}  // namespace\n\nstruct File {\n  const char* path;\n  const unsigned char* data;\n  std::size_t size;\n};\n\n")
string(APPEND body "extern const File kFiles[] = {\n${rows}};\nextern const std::size_t kFileCount = ${index};\n\n}  // namespace tolvane::install::embedded\n")
file(WRITE "${OUT}" "${body}")
