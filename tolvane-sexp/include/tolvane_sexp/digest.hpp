// SHA-256 digests, for document lock keys and the revisions that tools hand
// out so a client can prove it changes what it inspected.
#pragma once

#include <string>
#include <string_view>

namespace tolvane::sexp {

// The SHA-256 digest of the bytes as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view data);

}  // namespace tolvane::sexp
