// query_board and query_sheets: answers from what the saved board and the
// saved sheets hold, each read once per design graph.
#include <cmath>
#include <map>

#include "tolvane_core/graph/rules.hpp"
#include "tolvane_core/kicad/cli/args.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_platform/text.hpp"
#include "tools/design_graph/tools.hpp"

namespace tolvane::core::design_graph {
namespace {

// Goes out as notes_are with each notes answer, even one that gives only the count, so note text
// is read as the designer's claim and not as a checked fact.
constexpr const char* kNotesAre = "The designer's own words on the sheets. KiCad doesn't check them.";

using LabelEntry = std::pair<const std::pair<std::string, std::string>, std::map<std::string, std::size_t>>;
using NoteEntry = std::pair<const std::string, SheetNote>;

// Rounds to three decimals, halves away from zero: 12.34567 scales to 12345.67, rounds to 12346
// and comes back as 12.346.
double millimetres_3(double length) { return std::round(length * 1000) / 1000; }

// An unset rule becomes null instead of being left out, so the columns after it keep their places
// in the row.
json optional_number(const std::optional<double>& value) { return value ? json(*value) : json(nullptr); }

// [net, class, clearance, track_width, via_diameter, via_drill, tracks,
// length_mm, widths, layers, vias, zones].
json board_net_row(const BoardFacts& facts, std::string_view name, const DesignNet* net) {
  // net is null for a net that the board has and the schematic graph lacks. The rules lookup then
  // gets that null, and the class column is null.
  const BoardNetRules rules = board_net_rules(facts, net);
  // A net without copper on the board still gets a row, with the defaults of this entry. It is
  // static because the reference below may bind to it.
  static const BoardNetCopper kNoCopper;
  auto it = facts.nets.find(std::string(name));
  const BoardNetCopper& copper = it == facts.nets.end() ? kNoCopper : it->second;
  json widths = json::array();
  // Widths are held as integers scaled by 10000, so 2500 gives 0.25. The cast must come before the
  // division, or the fraction would be cut off.
  for (std::int64_t w : copper.widths) widths.push_back(static_cast<double>(w) / 10000);
  json layers = json::array();
  for (const auto& layer : copper.layers) layers.push_back(layer);
  // Rows carry no names, so this order must stay in step with the columns list that
  // board_facts_answer writes.
  return json::array({std::string(name), net && net->net_class ? json(*net->net_class) : json(nullptr),
                      optional_number(rules.clearance), optional_number(rules.track_width),
                      optional_number(rules.via_diameter), optional_number(rules.via_drill), copper.tracks,
                      millimetres_3(copper.length), std::move(widths), std::move(layers), copper.vias, copper.zones});
}

// Footprint rows [reference, x, y, rotation, side, footprint, pads] paged
// under the key.
void board_footprints_page(json& answer, std::string_view key, std::size_t offset,
                           const std::vector<const BoardFootprint*>& footprints) {
  (void)page_rows(answer, key, footprints.size(), offset, [&](std::size_t i) -> Result<json> {
    // The pointers lead into facts.footprints, which must stay unchanged until the page is built.
    // This builder has no failing path, so the pager's status is dropped.
    const BoardFootprint& f = *footprints[i];
    return json::array({f.reference, f.x, f.y, f.rotation, f.back ? "back" : "front", f.footprint, f.pads});
  });
}

// The answer when neither a reference nor a net is asked for. Only the back side is counted and
// the front is the remainder: 120 footprints with 15 on the back give 105 on the front.
json board_overview(const DesignGraph& graph, const BoardFacts& facts) {
  std::size_t back = 0;
  for (const auto& f : facts.footprints)
    if (f.back) ++back;
  json lines = json::array();
  for (const auto& [name, copper] : facts.layers)
    lines.push_back(json::array({name, copper.tracks, millimetres_3(copper.length), copper.zones}));
  json answer{{"copper_layers", facts.copper_layers},
              {"footprints", facts.footprints.size()},
              {"front", facts.footprints.size() - back},
              {"back", back},
              {"tracks", facts.tracks},
              {"vias", facts.vias},
              {"zones", facts.zones},
              {"columns", {"layer", "tracks", "length_mm", "zones"}},
              {"lines", std::move(lines)}};
  attach_graph_evidence(answer, graph);
  // The key appears only when there are such tracks, so its absence stands for zero.
  if (facts.tracks_without_net != 0) answer["tracks_saved_without_net"] = facts.tracks_without_net;
  return answer;
}

// Label rows [name, kind, {file: count}] and note rows [text, "kind,kind",
// [files]] paged under the key.
void label_rows_page(json& answer, std::string_view key, std::size_t offset, const std::vector<const LabelEntry*>& labels) {
  (void)page_rows(answer, key, labels.size(), offset, [&](std::size_t i) -> Result<json> {
    // The key is the name together with its kind, so one name used as two kinds gives two rows,
    // each with its own counts per file.
    const auto& [name_kind, per_file] = *labels[i];
    json files = json::object();
    for (const auto& [file, count] : per_file) files[file] = count;
    return json::array({name_kind.first, name_kind.second, std::move(files)});
  });
}

void note_rows_page(json& answer, std::string_view key, std::size_t offset, const std::vector<const NoteEntry*>& notes) {
  (void)page_rows(answer, key, notes.size(), offset, [&](std::size_t i) -> Result<json> {
    // Notes are keyed by their text, so the same wording on several sheets shares one row that
    // lists its kinds and files.
    const auto& [text, note] = *notes[i];
    const std::string kinds = text::joined(note.kinds, ",");
    json files = json::array();
    for (const auto& file : note.files) files.push_back(file);
    return json::array({text, kinds, std::move(files)});
  });
}

}  // namespace

// Chooses between the overview, a footprint search and a net search. Both searches always give
// match_count and add rows only when detail is set; no match is a count of 0, not an error.
Result<json> board_facts_answer(const DesignGraph& graph, const BoardFacts& facts, const BoardQuery& board_query) {
  const std::size_t offset = board_query.page.offset;
  const bool detail = board_query.page.detail;
  const auto& reference = board_query.reference;
  const auto& net = board_query.net;
  if (reference && net) return std::unexpected(refuse_argument("net", "ask for a reference or a net, not both"));
  if (!reference && !net) {
    // The overview has no rows to page, so detail without a filter is refused instead of being
    // ignored.
    if (detail) return std::unexpected(refuse_argument("detail", "needs a reference or a net; * lists them all"));
    return board_overview(graph, facts);
  }

  if (reference) {
    std::vector<const BoardFootprint*> matches;
    for (const auto& f : facts.footprints)
      if (name_matches_query(f.reference, *reference)) matches.push_back(&f);
    json answer{{"match_count", matches.size()}};
    // Evidence and columns go in before the rows because page_rows measures the answer as it
    // stands. Anything added afterwards would not count towards the budget.
    attach_graph_evidence(answer, graph);
    if (detail) {
      answer["columns"] = {"reference", "x", "y", "rotation", "side", "footprint", "pads"};
      board_footprints_page(answer, "footprints", offset, matches);
    }
    return answer;
  }

  // The query and each net name go through the same unescaping and lowercasing. Changing one side
  // alone would break matches.
  const std::string query = cli::unicode_lower(unescape_netlist_slash(*net));
  // Joins the nets of the board and of the schematic. Board names enter with null, then schematic
  // nets overwrite it, so null is left only for board-only nets. The map's sorted order keeps
  // offsets steady from one page to the next.
  std::map<std::string, const DesignNet*> candidates;
  for (const auto& [name, copper] : facts.nets) candidates.emplace(name, nullptr);
  for (const auto& n : graph.nets) candidates[n.name] = &n;
  // The views point at the keys in candidates, so that map must outlive kept.
  std::vector<std::pair<std::string_view, const DesignNet*>> kept;
  for (const auto& [name, design_net] : candidates)
    if (text_matches_pattern(cli::unicode_lower(unescape_netlist_slash(name)), query)) kept.emplace_back(name, design_net);
  json answer{{"match_count", kept.size()}};
  attach_graph_evidence(answer, graph);
  if (detail) {
    answer["columns"] = {"net",    "class",      "clearance", "track_width", "via_diameter", "via_drill",
                         "tracks", "length_mm",  "widths",    "layers",      "vias",         "zones"};
    (void)detail_page(answer, "nets", kept, offset, [&](const std::pair<std::string_view, const DesignNet*>& c) {
      // Rules and copper are looked up here, one row at a time, so nets beyond the page cost
      // nothing.
      return board_net_row(facts, c.first, c.second);
    });
  }
  return answer;
}

// Without what it gives counts only; with notes or labels it searches that list, and rows follow
// only when detail is set.
Result<json> sheet_items_answer(const DesignGraph& graph, const SheetItems& items, const SheetQuery& sheet_query) {
  const std::size_t offset = sheet_query.page.offset;
  const bool detail = sheet_query.page.detail;
  std::optional<std::string> query;
  if (sheet_query.text) query = cli::unicode_lower(*sheet_query.text);
  const auto& what = sheet_query.what;
  // Without a query everything passes. The query was lowercased once above, so only the text is
  // folded here.
  auto passes = [&](std::string_view text) { return !query || text_matches_pattern(cli::unicode_lower(text), *query); };

  if (!what) {
    if (detail || query)
      return std::unexpected(refuse_argument("what", "must be notes or labels when listing or searching"));
    // Adds up uses, not names: a label found 2 times in one file and 3 times in another adds 5 to
    // its kind. The notes figure counts distinct texts instead.
    std::map<std::string, std::size_t> by_kind;
    for (const auto& [name_kind, per_file] : items.labels)
      for (const auto& [file, count] : per_file) by_kind[name_kind.second] += count;
    json answer{{"sheets", items.sheets}, {"notes", items.notes.size()}, {"labels", json(by_kind)}};
    attach_graph_evidence(answer, graph);
    return answer;
  }
  if (*what == "notes") {
    std::vector<const NoteEntry*> rows;
    for (const auto& entry : items.notes)
      if (passes(entry.first)) rows.push_back(&entry);
    json answer{{"match_count", rows.size()}, {"notes_are", kNotesAre}};
    attach_graph_evidence(answer, graph);
    if (detail) {
      answer["columns"] = {"text", "kind", "files"};
      note_rows_page(answer, "lines", offset, rows);
    }
    return answer;
  }
  if (*what == "labels") {
    std::vector<const LabelEntry*> rows;
    // Only the label's name is searched, not its kind.
    for (const auto& entry : items.labels)
      if (passes(entry.first.first)) rows.push_back(&entry);
    json answer{{"match_count", rows.size()}};
    attach_graph_evidence(answer, graph);
    if (detail) {
      answer["columns"] = {"name", "kind", "files"};
      label_rows_page(answer, "lines", offset, rows);
    }
    return answer;
  }
  // The words are compared exactly, so a capitalised Notes ends up here as well.
  return std::unexpected(refuse_argument("what", "must be notes or labels"));
}


ToolAnswer query_board(const QueryBoardRequest& request, const ServerContext& context) {
  TOLVANE_ASSIGN_OR_RETURN(auto load, open_design_graph(context, request.schematic));
  // The graph and the board tree are reached through load, so it has to stay in scope until the
  // answer is built. A failure in any step returns at once.
  TOLVANE_ASSIGN_OR_RETURN(auto facts, load_board_facts(*load.graph, load.board_tree.get()));
  TOLVANE_ASSIGN_OR_RETURN(auto answer, board_facts_answer(*load.graph, *facts, request.query));
  return json_text_result(answer);
}

ToolAnswer query_sheets(const QuerySheetsRequest& request, const ServerContext& context) {
  TOLVANE_ASSIGN_OR_RETURN(auto load, open_design_graph(context, request.schematic));
  // The sheet items need the opened graph as well as the sheet trees, so this cannot move ahead of
  // the load.
  TOLVANE_ASSIGN_OR_RETURN(auto items, load_sheet_items(*load.graph, load.sheet_trees));
  TOLVANE_ASSIGN_OR_RETURN(auto answer, sheet_items_answer(*load.graph, *items, request.query));
  return json_text_result(answer);
}

}  // namespace tolvane::core::design_graph
