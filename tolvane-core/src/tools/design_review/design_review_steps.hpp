// The steps of the full design review that read the saved files themselves:
// the sheet hierarchy's scope, the per-sheet symbol census, the board's
// counts, the manufacturing audit and KiCad's DRC folded into the review.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_core/schematic/sheet_hierarchy.hpp"
#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/tool.hpp"
#include "tolvane_core/tool/tool_result.hpp"
#include "design_review.hpp"
#include "tolvane_platform/error.hpp"
#include "tolvane_sexp/node.hpp"

namespace tolvane::core {
struct ServerContext;
}
namespace tolvane::core::cli {
struct DrcReport;
}

namespace tolvane::core::design_review {

// Every sheet instance reachable from the root schematic, the distinct files
// behind them, and each place where the hierarchy could not be followed.
// Paths are kept as reached; canonical forms only tell files apart.
struct ReviewScope {
  std::vector<std::filesystem::path> files;
  std::vector<std::filesystem::path> instances;
  std::vector<json> diagnostics;  // "hierarchy_error" diagnostics, in the order raised
  std::set<std::filesystem::path> seen;
  std::size_t sheet_instances = 0;
  // The trees the hierarchy's walk parsed, which the census reads.
  WalkedTrees trees;
};

ReviewScope build_review_scope(const std::filesystem::path& schematic);
// Counts the file at `path`, reached under `instance_path`, and the sheets
// below it, as the walk found them: a file the walk could not follow (its
// `error`) is a diagnostic, not an instance.
void visit_scope_node(const std::filesystem::path& path, const std::string& instance_path,
                      const std::optional<std::string>& error, const std::vector<SheetHierarchyEntry>& children,
                      ReviewScope& scope);

// What the sheets hold, summed over every sheet instance of the scope.
struct SymbolCensus {
  std::size_t symbol_instances = 0;
  std::size_t resolved_symbols = 0;
  std::size_t unresolved_symbols = 0;
  std::size_t named_nets = 0;
  std::size_t multi_unit_symbols = 0;
};

// One sheet instance's file; problems become diagnostics. Never fails. A
// file whose text is that of its tree among `trees` is read from the tree.
void census_sheet_symbols(const std::filesystem::path& path, SymbolCensus& census, std::vector<json>& diagnostics,
                          const WalkedTrees* trees = nullptr);

struct BoardCounts {
  std::size_t footprints = 0;
  std::size_t pads = 0;
  std::size_t named_nets = 0;
};
Result<BoardCounts> read_board_counts(const std::filesystem::path& board);

std::vector<AuditFinding> dfm_spacing_findings(sexp::SexpNode root);
// The whole audit of a saved board's text; `board` is where the text was
// read, whose sibling project may hold the minimum track width.
Result<json> audit_manufacturing_document(std::string_view board_text, const std::string& fab_house,
                                          const std::filesystem::path& board);

// KiCad's DRC folded into the review: the findings of the "drc" tally (none
// when DRC did not produce a report), the counts block and the diagnostics.
struct ReviewDrcStep {
  std::optional<std::vector<json>> findings;
  std::optional<json> block;
  std::vector<json> diagnostics;
};
ReviewDrcStep fold_drc_report(const std::string& board, const Result<cli::DrcReport>& report);
ReviewDrcStep review_drc_step(const std::string& board, const ServerContext& context);

// The five schematic audits of a review, in the order they run and are
// reported: decoupling, connections, power_rails, bom_health,
// single_pin_nets.
struct ReviewAudit {
  const char* name;
  AuditRoutine routine;
};
using ReviewAudits = std::array<ReviewAudit, 5>;
const ReviewAudits& review_audits();

// audit_manufacturing's request: a fab house that is no text is the
// default one.
struct ManufacturingAuditRequest {
  std::string board;
  std::string fab_house = "jlcpcb";
};
Result<ManufacturingAuditRequest> read_manufacturing_audit(const json& args);
ToolAnswer audit_manufacturing(const ManufacturingAuditRequest& request, const ServerContext& context);

// run_design_review's request. A severity filter or a board that is no text
// is not given, and so is a variant; the fab house, read as
// audit_manufacturing reads it, is the one the board's audit runs for.
struct DesignReviewRequest {
  std::string schematic;
  std::optional<std::string> board;
  std::string severity_filter = "warning";
  std::optional<std::string> variant;
  ManufacturingAuditRequest manufacturing;
};
Result<DesignReviewRequest> read_design_review(const json& args);
ToolAnswer run_design_review_with(const DesignReviewRequest& request, const ServerContext& context,
                                  const ReviewAudits& audits);
// The review with the five audits of review_audits().
ToolAnswer run_design_review(const DesignReviewRequest& request, const ServerContext& context);

}  // namespace tolvane::core::design_review
