// The manufacturing (DFM) audit: a few problems a fab house would reject or
// charge for, read from the saved board text alone against the smallest
// trace width the fab house makes.
#include <algorithm>
#include <cmath>
#include <utility>

#include "tolvane_core/tool/args.hpp"
#include "design_review_steps.hpp"
#include "tolvane_core/routing/fab_rules.hpp"
#include "tolvane_platform/log.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/board_text.hpp"
#include "tolvane_sexp/board_items.hpp"
#include "tolvane_sexp/board_tables.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/text_format.hpp"

namespace tolvane::core::design_review {
namespace {

constexpr const char* kLogTarget = "tolvane_core::tools::design_review";

std::optional<double> node_number(sexp::SexpNode node) {
  if (!node.is_text()) return std::nullopt;
  return sexp::parse_sexp_number(node.text());
}

// The distance with as many decimals (two at least) as it takes to read below
// the limit it broke: 0.9999996 mm is "0.9999996", never "1.00".
std::string distance_below(double distance, double limit) {
  for (int decimals = 2; decimals <= 9; ++decimals) {
    std::string text = sexp::fixed_decimals(distance, decimals);
    if (auto shown = sexp::parse_sexp_number(text); shown && *shown < limit) return text;
  }
  return sexp::fixed_decimals(std::floor(distance * 1e9) / 1e9, 9);
}

}  // namespace

std::vector<AuditFinding> dfm_spacing_findings(sexp::SexpNode root) {
  constexpr double kLimit = 1.0;
  struct Placed {
    std::string reference;
    double x, y;
  };
  std::vector<Placed> parts;
  for (sexp::SexpNode footprint : sexp::footprint_nodes(root)) {
    // A footprint without pads (a logo, a graphic) is not assembled: it has
    // no spacing to keep.
    if (sexp::sexp_children_named(footprint, "pad").empty()) continue;
    // KiCad 4 to 7 name the part by (fp_text reference ...), KiCad 8 on by
    // its Reference property.
    auto reference = sexp::footprint_reference(footprint);
    if (!reference) continue;
    auto at = sexp::sexp_find_child(footprint, "at");
    if (!at) continue;
    auto xs = at->element(1);
    auto ys = at->element(2);
    std::optional<double> x = xs ? node_number(*xs) : std::nullopt;
    std::optional<double> y = ys ? node_number(*ys) : std::nullopt;
    if (!x || !y) continue;
    parts.push_back({std::move(*reference), *x, *y});
  }
  // A sweep along x finds the close pairs without trying every pair; the
  // findings then follow board order, first part then second.
  std::vector<std::size_t> by_x(parts.size());
  for (std::size_t i = 0; i < parts.size(); ++i) by_x[i] = i;
  std::stable_sort(by_x.begin(), by_x.end(), [&](std::size_t a, std::size_t b) { return parts[a].x < parts[b].x; });
  std::vector<std::pair<std::size_t, std::size_t>> close;
  for (std::size_t k = 0; k < by_x.size(); ++k) {
    for (std::size_t l = k + 1; l < by_x.size() && parts[by_x[l]].x - parts[by_x[k]].x < kLimit; ++l) {
      const Placed& a = parts[by_x[k]];
      const Placed& b = parts[by_x[l]];
      if (std::hypot(a.x - b.x, a.y - b.y) < kLimit)
        close.emplace_back(std::min(by_x[k], by_x[l]), std::max(by_x[k], by_x[l]));
    }
  }
  std::sort(close.begin(), close.end());
  std::vector<AuditFinding> findings;
  for (auto [i, j] : close) {
    double distance = std::hypot(parts[i].x - parts[j].x, parts[i].y - parts[j].y);
    findings.push_back({"warning", "dfm", parts[i].reference + ", " + parts[j].reference,
                        parts[i].reference + " and " + parts[j].reference + " are only " +
                            distance_below(distance, kLimit) +
                            "mm apart \u2014 possible silkscreen overlap or assembly issue",
                        "Increase spacing between components to at least 1mm for reliable assembly"});
  }
  return findings;
}

Result<json> audit_manufacturing_document(std::string_view board_text, const std::string& fab_house,
                                          const std::filesystem::path& board) {
  TOLVANE_ASSIGN_OR_RETURN(auto tree, sexp::parse_board_text(board_text, board));
  sexp::SexpNode root = tree.root();
  double minimum = routing::fab_min_trace_width_mm(fab_house);
  std::vector<AuditFinding> findings;

  if (!routing::has_edge_cuts_graphic(root, true)) {
    findings.push_back({"error", "dfm", std::nullopt, "No board outline found (Edge.Cuts layer is empty)",
                        "Add a board outline on the Edge.Cuts layer using add_board_outline"});
  }

  std::size_t front = 0, back = 0;
  // The side by the board's layer table: KiCad 4 and 5 boards name their outer
  // copper as the user renamed it, (layer Top).
  const sexp::BoardLayerTable layers = sexp::read_board_layer_table(root);
  for (sexp::SexpNode footprint : sexp::footprint_nodes(root)) {
    const std::uint8_t side = sexp::footprint_side(footprint, layers);
    if (side == sexp::kSideFront) ++front;
    else if (side == sexp::kSideBack) ++back;
  }
  if (front > 0 && back > 0) {
    findings.push_back({"info", "dfm", std::nullopt,
                        "Components on both sides: " + std::to_string(front) + " front, " + std::to_string(back) +
                            " back. This requires dual-side assembly.",
                        "Verify your fab house supports dual-side assembly. JLCPCB charges extra for back-side SMT."});
  }

  for (AuditFinding& finding : dfm_spacing_findings(root)) findings.push_back(std::move(finding));

  // KiCad writes no minimum track width into a board from version 6 on: the
  // board text is asked only when it has a setup list (KiCad 5 boards carry
  // (setup (trace_min ...))), then the sibling project's rule.
  const bool has_setup = sexp::sexp_find_child(root, "setup").has_value();
  auto board_minimum = routing::board_min_trace_width(has_setup ? board_text : std::string_view(), board);
  std::optional<double> width;
  if (board_minimum) width = board_minimum->millimetres;
  if (width && minimum > *width) {
    std::string fab_minimum = sexp::fixed_decimals(minimum, 3);
    findings.push_back({"error", "dfm", std::nullopt,
                        "Minimum trace width (" + sexp::fixed_decimals(*width, 3) + "mm) is below " + fab_house +
                            " capability (" + fab_minimum + "mm)",
                        "Increase minimum trace width to at least " + fab_minimum + "mm"});
  }

  return json{{"audit", "manufacturing"},
              {"fab_house", fab_house},
              {"components", {{"front", front}, {"back", back}}},
              {"findings", audit_findings_json(findings)},
              {"summary", std::to_string(findings.size()) + " DFM issues found for " + fab_house + "."}};
}

Result<ManufacturingAuditRequest> read_manufacturing_audit(const json& args) {
  ManufacturingAuditRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.board, text_arg(args, "board"));
  if (auto it = args.find("fab_house"); it != args.end() && it->is_string()) request.fab_house = it->get<std::string>();
  return request;
}

ToolAnswer audit_manufacturing(const ManufacturingAuditRequest& request, const ServerContext&) {
  const std::string& fab_house = request.fab_house;
  log::info(kLogTarget, "[BETA] Running DFM audit",
            {log::field("board", request.board), log::field("fab_house", fab_house)});
  TOLVANE_ASSIGN_OR_RETURN(auto text, sexp::read_file_string(platform::utf8_path(request.board)));
  TOLVANE_ASSIGN_OR_RETURN(auto document, audit_manufacturing_document(text, fab_house, platform::utf8_path(request.board)));
  return json_text_result(document);
}

Result<BoardCounts> read_board_counts(const std::filesystem::path& board) {
  TOLVANE_ASSIGN_OR_RETURN(auto text, sexp::read_file_string(board));
  TOLVANE_ASSIGN_OR_RETURN(auto tree, sexp::parse_board_text(text, board));
  BoardCounts counts;
  counts.footprints = sexp::footprint_nodes(tree.root()).size();
  counts.pads = sexp::board_pad_count(tree.root());
  counts.named_nets = sexp::board_net_count(tree.root());
  return counts;
}

}  // namespace tolvane::core::design_review
