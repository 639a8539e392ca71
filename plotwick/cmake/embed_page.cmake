# Writes a C++ source holding the brotli-compressed page (as bytes), the size
# of the page it decompresses to, and the page-side bridge script (as text).
#   cmake -DPAGE=<index.html> -DCOMPRESSED=<index.html.br> -DBRIDGE=<bridge.js> -DOUTPUT=<page_data.cpp> -P embed_page.cmake
file(SIZE "${PAGE}" page_size)
file(READ "${COMPRESSED}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR byte_count "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Sixteen bytes a line keeps the generated file readable in a diff tool.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n" bytes "${bytes}")
file(READ "${BRIDGE}" bridge)
# The bridge goes in as a raw string; its delimiter must not occur in it.
string(FIND "${bridge}" ")plotwick-bridge\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "bridge.js holds the raw-string delimiter")
endif()
file(WRITE "${OUTPUT}.tmp"
"// Generated from plotwick/index.html and plotwick/src/main/bridge.js; do not edit.
#include <cstddef>
#include <cstdint>

namespace tolvane::plotwick::page_data {
extern const std::uint8_t kCompressedPage[];
extern const std::size_t kCompressedPageSize;
extern const std::size_t kPageSize;
extern const char kBridgeScript[];
const std::uint8_t kCompressedPage[] = {
${bytes}
};
const std::size_t kCompressedPageSize = ${byte_count};
const std::size_t kPageSize = ${page_size};
const char kBridgeScript[] = R\"plotwick-bridge(${bridge})plotwick-bridge\";
}  // namespace tolvane::plotwick::page_data
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
