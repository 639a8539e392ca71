// The reading rules every library-footprint converter shares: what counts as
// a number and a length, how a value is shown in a refusal, and the override
// and yes/no readers. A refusal is a short phrase naming what the API cannot
// carry; the footprint is refused with it, never converted without the item.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_platform/error.hpp"
#include "tolvane_sexp/node.hpp"

namespace tolvane::core::footprint {

// Files before this version wrote 0 for "no override"; from it a written 0 is
// an override of 0.
inline constexpr std::int64_t kZeroOverrideVersion = 20240202;

std::vector<sexp::SexpNode> elements_of(sexp::SexpNode node);
// A non-empty list whose head is text (an atom or a string).
bool is_headed_list(sexp::SexpNode node);

// The whole text read as a finite decimal number; none for a list, for text
// that is not a number, and for infinities and NaN.
std::optional<double> finite_number(sexp::SexpNode node);
std::optional<double> finite_number(const std::optional<sexp::SexpNode>& node);
// A length in millimetres as whole nanometres (half away from zero, clamped).
std::optional<std::int64_t> length_nm(const std::optional<sexp::SexpNode>& node);

// The value as it is shown in a refusal: None for a missing or list element,
// otherwise Some("<text>") with the text escaped.
std::string shown_value(const std::optional<sexp::SexpNode>& element);
// The plain text between single quotes; '?' stands for a missing or list element.
std::string plain_text(const std::optional<sexp::SexpNode>& element);

// Element 1 as an override: unset when it is 0 in a file older than
// kZeroOverrideVersion. Refused with "a '<key>' that is not a number".
Result<std::optional<std::int64_t>> read_length_override(sexp::SexpNode item, std::int64_t file_version);
Result<std::optional<double>> read_ratio_override(sexp::SexpNode item, std::int64_t file_version);
// Element 1 yes or no; a bare key (or a list in its place) means yes.
Result<bool> read_yes_no(sexp::SexpNode item, std::string_view key);

}  // namespace tolvane::core::footprint
