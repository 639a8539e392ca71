// The physical stackup of the board open in KiCad, read over KiCad's IPC API
// (the saved file stands in only for the values a KiCad that sends its stackup
// sparsely leaves out), and its report: the board thickness and copper count
// worked out from its layers, every fabrication value it leaves unspecified,
// and the differences from a stackup the client expects. Nothing here asks
// KiCad to change the stackup: KiCad declares a stackup update but does not
// implement it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tolvane_core/board/board_session.hpp"
#include "tolvane_ipc/board_records.hpp"
#include "tolvane_ipc/errors.hpp"

namespace tolvane::core::board {

// ---- the expectation ----

struct ExpectedLayer {
  std::string name;
  std::optional<double> thickness_mm;
  std::optional<std::string> material;
  std::optional<double> epsilon_r;
  std::optional<double> loss_tangent;
};

struct ExpectedStackup {
  std::optional<double> board_thickness_mm;
  std::optional<std::uint64_t> copper_layer_count;
  std::optional<std::string> finish;
  std::optional<bool> impedance_controlled;
  std::vector<ExpectedLayer> layers;
};

// ---- the report ----

// "dielectric <rank>" for dielectrics, else the board-layer name, else the type.
std::vector<std::string> stackup_layer_names(const std::vector<ipc::IpcStackupLayer>& layers);
// A dielectric's sub-layers together, or its own thickness without any.
std::int64_t dielectric_thickness_nm(const ipc::IpcStackupLayer& layer);
// Enabled copper, soldermask and dielectric layers.
std::int64_t computed_board_thickness_nm(const std::vector<ipc::IpcStackupLayer>& layers);
// Empty, or "not specified" in any ASCII letter case, once trimmed.
bool is_unspecified_text(std::string_view text);
// Trimmed of Unicode white space, ASCII letters folded.
bool stackup_texts_match(std::string_view a, std::string_view b);

// One finding of the report: what is missing, not comparable, unknown or
// different, about the board or one layer (a dielectric's sub-layer counted
// from 1 when it has several).
struct StackupFinding {
  // A compared value as the client gave it and as the stackup holds it.
  using Value = std::variant<double, std::uint64_t, std::string, bool>;
  std::string name;   // "board" or the layer's name
  std::string field;  // "finish", "thickness_mm", ...
  std::string kind;   // "missing", "not_supplied", "not_reported", "unknown_layer" or "mismatch"
  std::string detail;
  std::optional<std::size_t> sublayer;
  std::optional<Value> expected;  // a mismatch's two values
  std::optional<Value> actual;
};

StackupFinding stackup_finding(std::string name, std::string field, std::string kind, std::string detail);

// The missing-value findings, then the comparison findings.
void append_missing_findings(std::vector<StackupFinding>& findings, const std::vector<std::string>& names,
                             const ipc::IpcBoardStackup& stackup);
void append_comparison_findings(std::vector<StackupFinding>& findings, const std::vector<std::string>& names,
                                const ipc::IpcBoardStackup& stackup, const ExpectedStackup& expected);
struct StackupCompletion;
// Whether KiCad sent every layer's `enabled` (or the saved board stood in).
bool enabled_known(const std::vector<ipc::IpcStackupLayer>& layers);

// What the report says of a stackup beside its layers: each layer's name,
// the copper count and board thickness worked out from the enabled layers
// (none unless KiCad sent every layer's `enabled`), the findings, and the
// note on values KiCad did not send (none when it sent everything).
struct StackupReport {
  std::vector<std::string> names;
  std::optional<std::uint64_t> copper_layer_count;
  std::optional<std::int64_t> board_thickness_nm;
  std::vector<StackupFinding> findings;
  std::optional<std::string> completion_note;
};
StackupReport stackup_report(const ipc::IpcBoardStackup& stackup, const ExpectedStackup& expected,
                             const StackupCompletion& completion);

// ---- the saved board's stackup ----

struct SavedStackupLayer {
  struct Sub {
    std::optional<double> thickness_mm;
    std::optional<std::string> material;
    std::optional<double> epsilon_r;
    std::optional<double> loss_tangent;
  };
  std::string name;  // "F.Cu", "dielectric 1"
  std::string type;  // "copper", "core", "prepreg", "Top Solder Mask", ...
  std::vector<Sub> subs;  // at least one
};

struct SavedStackup {
  std::vector<SavedStackupLayer> layers;
  std::optional<std::string> finish;
  std::optional<bool> impedance_controlled;
  std::string edge_connector = "none";
  bool has_edge_plating = false;
};

std::vector<std::string> saved_copper_names(const SavedStackup& saved);
std::vector<std::string> sent_copper_names(const ipc::IpcBoardStackup& stackup);
// The values KiCad did not send, in words: "finish", "each layer's enabled", ...
std::vector<std::string> not_sent_fields(const ipc::IpcBoardStackup& stackup);

struct StackupCompletion {
  std::vector<std::string> not_sent;  // empty: KiCad sent everything
  bool from_saved_board = false;      // the saved board's stackup stood in
  std::string why_not;                // else, why it could not
};
// Fills what KiCad did not send from the saved board at `board` when its
// copper layer names and count equal KiCad's; the file is read only when KiCad
// left something out, and parsed again only once it has changed.
StackupCompletion complete_from_saved_board(ipc::IpcBoardStackup& stackup, const std::filesystem::path& board);

// ---- the live read ----

struct StackupReadOutcome {
  struct Read {
    ipc::IpcBoardStackup stackup;
  };
  // Bound, but the stackup request failed.
  struct ReadFailed {
    std::string text;  // every cause
  };
  // Binding answered AS_UNHANDLED or AS_UNIMPLEMENTED.
  struct NotServed {
    std::string text;
  };
  std::variant<Read, ReadFailed, NotServed, ipc::IpcFailureClass> value;
};

// Blocking: binds the exact board, remembers it as seen live, reads its stackup.
StackupReadOutcome stackup_read_job(std::string ipc_address, std::string board, BoardSession* session);

}  // namespace tolvane::core::board
