// Finding the parts on nets whose names carry a signal word, such as the
// pull-ups of a bus: "SDA" is found in "I2C_SDA", "SDA1" and "/SDA", never
// inside "ISDAX".
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tolvane::core {

// Whether `word` is a prefix or a suffix of one of the alphanumeric runs of
// `text` (its maximal runs of ASCII letters and digits). An empty word is
// never found.
bool word_has_affix(std::string_view text, std::string_view word);

// Adds the pin's component reference to `references` when the pin is on a
// net whose name, upper-cased, carries `word` (word_has_affix).
void collect_refs_on_affix_nets(std::string_view word, std::set<std::string>& references, std::string_view reference,
                                const std::optional<std::string>& net_name);

}  // namespace tolvane::core
