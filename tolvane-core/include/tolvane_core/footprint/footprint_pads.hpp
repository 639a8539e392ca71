// Editing the pads of a library footprint as text: number, shape, size,
// position, drill, zone connection and fabrication property, each written
// only when the pad does not already hold it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_platform/error.hpp"
#include "tolvane_sexp/node.hpp"
#include "tolvane_core/footprint/pad_text.hpp"

namespace tolvane::core {

// Millimetres as whole nanometres, rounded half away from zero, saturating;
// NaN gives 0.
std::int64_t mm_to_nm(double mm);

// A pad number in a message: quoted, with quotes, backslashes and control
// characters escaped.
std::string quoted_pad_number(std::string_view number);

struct PadEditArgs {
  bool match_all = false;
  std::optional<std::string> new_number;
  std::optional<std::string> shape;
  std::optional<footprint::ZoneConnectMode> zone_connect;
  std::optional<std::string> fabrication_property;
  std::optional<std::int64_t> width, height, x, y, drill;  // nanometres
};

struct PadDrill {
  enum class Kind { None, Round, Slotted };
  Kind kind = Kind::None;
  std::int64_t width = 0;  // a round drill's diameter
  std::int64_t height = 0;
};

struct PadGeometry {
  std::string number, type, shape;
  std::int64_t x = 0, y = 0;
  std::optional<double> rotation;
  std::int64_t width = 0, height = 0;
  PadDrill drill;
  std::optional<double> roundrect_rratio;
  footprint::ZoneConnectMode zone_connect = footprint::ZoneConnectMode::Inherited;
  std::string fabrication_property = "none";
  // The tokens as the file writes them, kept when a value does not change.
  std::string x_text, y_text, width_text, height_text;
  std::optional<std::string> rotation_text;
};

std::optional<PadGeometry> read_pad_geometry(sexp::SexpNode pad, std::string_view pad_text);
Status check_pad_geometry(const PadEditArgs& args, const PadGeometry& pad);
std::string render_pad_edit(std::string_view pad_text, const PadGeometry& pad, const PadEditArgs& args);

// One pad edit of a library footprint file: what is asked (the file, the pad
// number, the edits) and, once planned, which pads it selected and changed.
struct PadEditContext {
  std::vector<std::size_t> selected;  // indices among the file's pads
  PadEditArgs args;
  std::string footprint_path;
  std::string pad_number;
  std::size_t matched_count = 0;
  std::size_t updated_count = 0;
};

struct PadEditOutcome {
  PadEditContext context;
  bool written = false;
  std::vector<PadGeometry> pads;  // the selected pads as the file now holds them
};

// The pads numbered `context.pad_number` of the file (all of them with
// match_all, else the first) edited in place: the path check, the locked
// read, each pad checked and rewritten, the guarded write, and the read-back
// that proves the pads hold the requested values. A refusal is an Error
// carrying its answer; nothing is written when no pad changes.
Result<PadEditOutcome> edit_library_footprint_pads(PadEditContext context);

}  // namespace tolvane::core
