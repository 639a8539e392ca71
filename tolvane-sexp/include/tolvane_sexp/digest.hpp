// Content digests of document texts: lock keys and the revision a routing
// export is bound to.
#pragma once

#include <string>
#include <string_view>

namespace tolvane::sexp {

// SHA-256 of the bytes, as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);

}  // namespace tolvane::sexp
