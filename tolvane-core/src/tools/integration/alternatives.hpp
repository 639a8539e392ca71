// suggest_jlcpcb_alternatives inside: the whole-value match and the ranking,
// apart from the database so that they can be checked on their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_core/tool/json.hpp"

namespace tolvane::core::integration {

struct AlternativeCandidate {
  std::string mfr_part;
  std::string description;
  std::string lcsc;
  std::string library_type;
  json record;         // the row's part record
  double price = 0;    // known when above 0
  std::int64_t stock = 0;
};

struct AlternativesOptions {
  std::uint64_t min_stock_count = 100;
  bool prefer_basic = true;
  std::optional<double> max_price_usd;
  std::uint64_t limit = 5;
};

struct RankedAlternatives {
  std::vector<AlternativeCandidate> kept;  // in rank order, at most `limit`
  std::size_t matched = 0;
  std::size_t below_min_stock = 0;
  std::size_t unknown_price = 0;
  std::size_t above_max_price = 0;
};

// Whether `value` occurs in `text`, ignoring ASCII case, with no digit or '.'
// touching it on either side: 10k is in "RES 10kOhm" but not in "110k".
bool contains_whole_value(std::string_view text, std::string_view value);

// Drops parts short of stock or outside the price limit (counting why), sorts
// the rest by class (when preferred), known price, price, stock and LCSC
// number, and keeps the first `limit`.
RankedAlternatives rank_alternatives(std::vector<AlternativeCandidate> candidates, const AlternativesOptions& options);

}  // namespace tolvane::core::integration
