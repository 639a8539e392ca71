// Detail tables paged within the answer's text budget. Sizes are measured on
// the compact text with sorted keys, which is what the client reads.
#include "tolvane_core/graph/rules.hpp"
#include "tools/design_graph/pages.hpp"

namespace tolvane::core::design_graph {
namespace {

// The fixed part of every page's estimate beside the answer and the key.
constexpr std::size_t kPageOverhead = 31;
// Beyond this many pins a net row gives its count alone.
constexpr std::size_t kMaxListedMembers = 40;

}  // namespace

std::size_t json_compact_text(const json& value) {
  // Texts that are not UTF-8 are measured as the client will get them.
  return value.dump(-1, ' ', false, json::error_handler_t::replace).size();
}

Status page_rows(json& answer, std::string_view key, std::size_t total, std::size_t offset,
                 const PageRowBuilder& row_at) {
  std::size_t estimate = json_compact_text(answer) + key.size() + kPageOverhead;
  json rows = json::array();
  for (std::size_t i = offset; i < total; ++i) {
    TOLVANE_ASSIGN_OR_RETURN(auto row, row_at(i));
    estimate += json_compact_text(row) + 1;
    if (estimate > kAnswerTextBudget && !rows.empty()) break;
    rows.push_back(std::move(row));
  }
  const std::size_t taken = rows.size();
  answer[std::string(key)] = std::move(rows);
  if (offset < total && offset + taken < total) answer["next_offset"] = offset + taken;
  else answer.erase("next_offset");
  return ok();
}

void page_component_lines(json& answer, std::size_t offset, const std::vector<ComponentLine>& lines,
                          const ComponentLineColumns& columns) {
  auto row_at = [&](std::size_t i) -> Result<json> {
    const ComponentLine& line = lines[i];
    json row = json::array({line.references.size(), reference_ranges_text(line.references), line.value,
                            line.footprint ? json(*line.footprint) : json(nullptr)});
    if (columns.dnp) row.push_back(line.dnp);
    if (columns.off_board) {
      std::vector<std::string> off;
      for (const auto& reference : line.references)
        if (columns.off_board_references.contains(reference)) off.push_back(reference);
      row.push_back(off.empty() ? json(nullptr) : json(reference_ranges_text(off)));
    }
    for (const auto& name : columns.part_number_columns) {
      auto it = line.part_numbers.find(name);
      row.push_back(it == line.part_numbers.end() ? json(nullptr) : json(it->second));
    }
    return row;
  };
  // The row builder cannot fail.
  (void)page_rows(answer, "lines", lines.size(), offset, row_at);
}

Status net_rows_page(json& answer, std::size_t offset, const DesignGraph& graph,
                     const std::vector<std::size_t>& net_positions, const std::optional<std::string>& variant) {
  auto row_at = [&](std::size_t i) -> Result<json> {
    TOLVANE_ASSIGN_OR_RETURN(auto net, net_at(graph, net_positions[i]));
    const DesignNet& n = *net;
    json row{{"name", n.name}, {"class", n.net_class ? json(*n.net_class) : json(nullptr)}, {"pins", n.nodes.size()}};
    if (n.nodes.size() <= kMaxListedMembers) {
      json members = json::array();
      for (const DesignPin& pin : n.nodes) {
        TOLVANE_ASSIGN_OR_RETURN(auto label, pin_label(graph, pin, variant));
        members.push_back(std::move(label));
      }
      row["members"] = std::move(members);
    }
    return row;
  };
  return page_rows(answer, "nets", net_positions.size(), offset, row_at);
}

}  // namespace tolvane::core::design_graph
