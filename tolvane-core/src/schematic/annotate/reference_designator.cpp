/*
 * Splits a designator into prefix and number and joins the two again; a trailing '?' or a number
 * too large for 32 bits leaves the prefix alone.
 */
#include <charconv>

#include "tolvane_core/schematic/reference_designator.hpp"

namespace tolvane::core {

ReferenceDesignator split_reference_designator(std::string_view text) {
  // Taken before the marks are stripped: 'R12?' gives prefix 'R' and no number, although its
  // digits would parse.
  const bool unannotated = !text.empty() && text.back() == '?';
  std::string_view stem = text;
  while (!stem.empty() && stem.back() == '?') stem.remove_suffix(1);
  // Only the ten ASCII digits count, whatever other alphabets call digits.
  std::size_t digits_at = stem.size();
  while (digits_at > 0 && stem[digits_at - 1] >= '0' && stem[digits_at - 1] <= '9') --digits_at;
  ReferenceDesignator out{std::string(stem.substr(0, digits_at)), std::nullopt};
  if (unannotated || digits_at == stem.size()) return out;
  std::string_view digits = stem.substr(digits_at);
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Out of range leaves the designator unannotated.
  if (ec == std::errc() && end == digits.data() + digits.size()) out.number = value;
  return out;
}

std::string format_reference_designator(std::string_view prefix, std::uint32_t number) {
  std::string out(prefix);
  // The zero is added whatever the number's length: '#PWR' with 5 gives '#PWR05', with 12
  // '#PWR012'.
  if (!prefix.empty() && prefix.front() == '#') out += '0';
  out += std::to_string(number);
  return out;
}

}  // namespace tolvane::core
