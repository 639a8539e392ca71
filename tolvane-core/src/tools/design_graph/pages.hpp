// The design-graph answers' detail tables, paged within one text budget.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

#include "tolvane_core/graph/design_graph.hpp"
#include "tolvane_core/graph/frame.hpp"
#include "tolvane_core/tool/json.hpp"

namespace tolvane::core::design_graph {

// The byte budget of one answer's compact JSON text.
inline constexpr std::size_t kAnswerTextBudget = 6000;

// Bytes of the value's compact JSON text with sorted keys, as the client
// receives it.
std::size_t json_compact_text(const json& value);

// Pages rows `offset`..`total` into answer[key]: the estimate starts at the
// answer as it stands plus the key plus 31, each row adds its size plus 1,
// and a row that brings it above the budget ends the page unless it is the
// first. "next_offset" is set while rows remain. Rows after the page are
// never built.
using PageRowBuilder = std::function<Result<json>(std::size_t index)>;
Status page_rows(json& answer, std::string_view key, std::size_t total, std::size_t offset,
                 const PageRowBuilder& row_at);

// The general pager over a caller's items (the board-net table).
template <typename Item, typename MakeRow>
Status detail_page(json& answer, std::string_view key, const std::vector<Item>& items, std::size_t offset,
                   MakeRow make_row) {
  return page_rows(answer, key, items.size(), offset,
                   [&](std::size_t i) -> Result<json> { return make_row(items[i]); });
}

// Rows [quantity, references, value, footprint|null, (dnp), (off_board
// references|null), part number|null per column] under "lines".
void page_component_lines(json& answer, std::size_t offset, const std::vector<ComponentLine>& lines,
                          const ComponentLineColumns& columns);

// Rows {"name", "class", "pins", "members"} under "nets" for the nets at the
// given positions; "members" only for nets of at most 40 pins.
Status net_rows_page(json& answer, std::size_t offset, const DesignGraph& graph,
                     const std::vector<std::size_t>& net_positions, const std::optional<std::string>& variant);

}  // namespace tolvane::core::design_graph
