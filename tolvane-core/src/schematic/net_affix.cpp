/*
 * Tests whether a word begins or ends a run of ASCII letters and digits in a net name, and
 * collects the references on such nets.
 */
#include "tolvane_core/schematic/net_affix.hpp"

#include "tolvane_platform/text.hpp"

namespace tolvane::core {
namespace {

bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

using text::ascii_upper;

}  // namespace

// "USB_DP" has the runs "USB" and "DP", so "DP" matches; "XDPY" is one run with it inside, so it
// does not.
bool word_has_affix(std::string_view text, std::string_view word) {
  if (word.empty()) return false;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_alnum(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && is_alnum(text[end])) ++end;
    const std::string_view run = text.substr(i, end - i);
    if (run.starts_with(word) || run.ends_with(word)) return true;
    i = end;
  }
  return false;
}

// Only the net name is upper-cased, so word must already be in upper case.
void collect_refs_on_affix_nets(std::string_view word, std::set<std::string>& references, std::string_view reference,
                                const std::optional<std::string>& net_name) {
  if (net_name && word_has_affix(ascii_upper(*net_name), word)) references.emplace(reference);
}

}  // namespace tolvane::core
