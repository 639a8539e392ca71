// The one grammar of reference designators (R12, U3, #PWR01): a prefix and an
// optional number. A designator without a number is unannotated: it ends in
// "?", has no trailing digits, or its digits do not fit 32 bits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::core {

struct ReferenceDesignator {
  std::string prefix;
  std::optional<std::uint32_t> number;
  friend bool operator==(const ReferenceDesignator&, const ReferenceDesignator&) = default;
};

// The prefix is the text without its trailing "?"s and then without its
// trailing ASCII digits, whether or not a number results. Leading zeros of
// the number are dropped (R007 is R, 7). Never fails.
ReferenceDesignator split_reference_designator(std::string_view text);

// Prefix and number; a prefix beginning with "#" gets a "0" before the
// number, as KiCad numbers its power symbols and flags (#PWR, 1 is #PWR01).
std::string format_reference_designator(std::string_view prefix, std::uint32_t number);

}  // namespace tolvane::core
