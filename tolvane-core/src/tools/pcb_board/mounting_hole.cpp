// add_mounting_hole: one unplated mounting-hole footprint, always under the
// name stock KiCad ships for the drill, so that "update footprint from
// library" finds it later. KiCad's own footprint is placed when the
// MountingHole library resolves for the board's project; otherwise an
// equivalent hole built here goes in under the same name, and the result says
// so. The one placement record feeds both the live and the saved road.
#include <array>
#include <cmath>

#include "tolvane_core/tools/board_answer.hpp"
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/binding.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/board/closed_board.hpp"
#include "tolvane_core/board/closed_board_errors.hpp"
#include "tolvane_core/kicad/sexp_edit.hpp"
#include "tolvane_ipc/item_readers.hpp"
#include "tolvane_ipc/live_edits.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/board_text.hpp"
#include "tolvane_sexp/edit.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/text_format.hpp"
#include "tools/pcb_board/pcb_board_tools.hpp"
#include "tolvane_core/footprint/library_footprint.hpp"
#include "tolvane_core/footprint/sync/library_items.hpp"
#include "tolvane_ipc/client.hpp"
#include "tolvane_sexp/value_ranges.hpp"

namespace fs = std::filesystem;

namespace tolvane::core::pcb_board {
namespace {

using footprint::FootprintPlacement;

// `name` lacks the library prefix. `mounting_hole_spec` adds it, so 3.2 becomes
// "MountingHole:MountingHole_3.2mm_M3".
struct StockMountingHole {
  double drill;
  std::string_view name;
};

// The names are listed because they do not follow from the drill: 2.2 ends in _M2 while 2.1 has no
// such ending. The array size must equal the number of rows, since a larger size would add entries
// with drill 0 and an empty name. Refusals print the sizes in this order.
constexpr std::array<StockMountingHole, 19> kStockHoles{{
    {2, "MountingHole_2mm"},       {2.1, "MountingHole_2.1mm"},     {2.2, "MountingHole_2.2mm_M2"},
    {2.5, "MountingHole_2.5mm"},   {2.7, "MountingHole_2.7mm"},     {3, "MountingHole_3mm"},
    {3.2, "MountingHole_3.2mm_M3"}, {3.5, "MountingHole_3.5mm"},    {3.7, "MountingHole_3.7mm"},
    {4, "MountingHole_4mm"},       {4.3, "MountingHole_4.3mm_M4"},  {4.5, "MountingHole_4.5mm"},
    {5, "MountingHole_5mm"},       {5.3, "MountingHole_5.3mm_M5"},  {5.5, "MountingHole_5.5mm"},
    {6, "MountingHole_6mm"},       {6.4, "MountingHole_6.4mm_M6"},  {6.5, "MountingHole_6.5mm"},
    {8.4, "MountingHole_8.4mm_M8"},
}};

std::string shipped_drill_list() {
  std::string out;
  for (const auto& row : kStockHoles) {
    if (!out.empty()) out += ", ";
    out += sexp::shortest_decimal(row.drill);
  }
  return out;
}

// Pad and drill share one diameter, so no copper ring is left around the hole. The pad written by
// `inline_mounting_hole_text` says the same in board text, and the two must change together, or
// the live and saved roads would place different holes.
ipc::LibraryPad inline_npth_pad(double d) {
  ipc::LibraryPad pad;
  pad.pad_type = "np_thru_hole";
  pad.shape = "circle";
  pad.layers = {"*.Cu", "*.Mask"};
  pad.size = ipc::Point{d, d};
  pad.drill = ipc::LibraryPadDrill{d, std::nullopt, 0};
  return pad;
}

std::string error_chain(const Error& error) { return error.describe(": "); }

// Position, reference and footprint are passed separately from `spec` because the roads fill them
// differently: the live road with what KiCad returned, the saved road with what was asked for.
json success_json(const MountingHoleSpec& spec, std::string_view reference, double x, double y,
                  std::string_view footprint, bool library, std::string_view source) {
  json out{{"reference", reference},
           {"x", x},
           {"y", y},
           {"drill_diameter", spec.drill},
           {"footprint", footprint},
           {"geometry", library ? "library" : "inline"},
           {"source", source}};
  if (library) {
    out["geometry_note"] = nullptr;
  } else {
    out["geometry_note"] =
        "KiCad's MountingHole library was not resolvable from this machine, so Tolvane's own unplated-hole geometry "
        "was placed under the shipped name " +
        spec.library_id + "; KiCad may report lib_footprint_mismatch until the footprint is updated from the library";
  }
  return out;
}

}  // namespace

std::optional<MountingHoleSpec> mounting_hole_spec(double drill, std::string_view reference) {
  for (const auto& row : kStockHoles) {
    // Compares with a tolerance because decimal sizes such as 3.2 have no exact binary form.
    // 3.2000001 still matches 3.2, while 3.21 does not. Neighbouring rows are at least 0.1 apart,
    // so at most one can match.
    if (std::abs(row.drill - drill) < 0.000001) {
      return MountingHoleSpec{std::string(reference), "MountingHole:" + std::string(row.name), drill};
    }
  }
  return std::nullopt;
}

// Reached before a library or the board is touched, which is why the message can say that nothing
// was written.
CallToolResult unshipped_drill_refusal(double drill) {
  const std::string d = sexp::shortest_decimal(drill);
  const std::string list = shipped_drill_list();
  return tool_error_result(
      ToolError::invalid_argument("drill_diameter", "KiCad 10 ships no MountingHole footprint for a " + d +
                                                        " mm drill; shipped drills are " + list + " mm"),
      "No stock KiCad mounting hole has a " + d + " mm drill, so a footprint under that name would not resolve. "
      "Shipped drill sizes: " + list + " mm. Nothing was written.");
}

std::string inline_mounting_hole_text(double x, double y, const MountingHoleSpec& spec) {
  // Four separate identifiers, for the footprint (u1), the two properties (u2, u3) and the pad
  // (u4), made anew on each call so that two holes do not share any.
  const std::string u1 = sexp::new_uuid_string();
  const std::string u2 = sexp::new_uuid_string();
  const std::string u3 = sexp::new_uuid_string();
  const std::string u4 = sexp::new_uuid_string();
  const std::string d = sexp::resolution_decimal(spec.drill, sexp::kBoardResolution);
  // The distance of the two texts from the centre: a 3.2 mm drill gives 4.7, so the reference sits
  // at 0 4.7 and the value at 0 -4.7. `add_mounting_hole_in` computes the same sum for the live
  // road, and both must stay equal.
  const std::string e = sexp::resolution_decimal(spec.drill + 1.5, sexp::kBoardResolution);
  std::string out = "\n  (footprint " + sexp_quote_string(spec.library_id);
  out += "\n    (layer \"F.Cu\")";
  out += "\n    (at " + sexp::resolution_decimal(x, sexp::kBoardResolution) + " " +
         sexp::resolution_decimal(y, sexp::kBoardResolution) + ")";
  out += "\n    (attr exclude_from_pos_files)";
  // The reference is free text from the request, so it is quoted. A quotation mark in it would
  // otherwise end the string early and spoil the list.
  out += "\n    (property \"Reference\" " + sexp_quote_string(spec.reference);
  out += "\n      (at 0 " + e + " 0)\n      (layer \"F.SilkS\")\n      (uuid " + sexp_quote_string(u2) + ")\n    )";
  out += "\n    (property \"Value\" \"MountingHole\"";
  // The minus sign is simply put before the number. That works because the drill comes from the
  // stock sizes, so the distance is positive.
  out += "\n      (at 0 -" + e + " 0)\n      (layer \"F.Fab\")\n      (uuid " + sexp_quote_string(u3) + ")\n    )";
  out += "\n    (pad \"\" np_thru_hole circle (at 0 0) (size " + d + " " + d + ")";
  out += "\n      (drill " + d + ")\n      (layers \"*.Cu\" \"*.Mask\")\n      (uuid " + sexp_quote_string(u4) +
         ")\n    )";
  out += "\n    (uuid " + sexp_quote_string(u1) + ")\n  )";
  return out;
}

namespace {

// The saved road: the placement inserted, then the file read again to report
// what it now holds.
Result<CallToolResult> place_in_saved_board(const fs::path& board, const MountingHoleSpec& spec,
                                            const FootprintPlacement& placement, json success) {
  const std::string& ref = spec.reference;
  auto inserted = insert_footprint_into_saved_board(board, {placement.board_text});
  if (!inserted) {
    const ClosedBoardError error = closed_board_error_of(inserted.error());
    // An Io failure gets a message naming the hole and the file. Every other kind is turned into
    // the closed-board refusal.
    if (error.kind == ClosedBoardError::Kind::Io) {
      return error_text_result("Could not add mounting hole " + ref + " to " + platform::display_path(board) + ": " +
                               error.text);
    }
    return answered(std::unexpected(closed_board_edit_refusal(inserted.error())));
  }
  // From here on the file already holds the insertion. Each later message therefore begins by
  // saying that the hole was committed, so that the client does not take the error for "nothing
  // happened" and add a second one.
  const std::string committed = "Mounting hole " + ref + " was committed but ";
  auto text = sexp::read_file_string(board);
  if (!text) {
    return error_text_result(committed + platform::display_path(board) +
                             " could not be read back: " + text.error().message());
  }
  auto tree = sexp::parse_board_text(*text, board);
  if (!tree) {
    return error_text_result(committed + "readback from " + platform::display_path(board) +
                             " was ambiguous: " + error_chain(tree.error()));
  }
  // Holds one entry for each footprint with this reference, so its size tells absent, placed and
  // ambiguous apart. If another footprint on the board is also H1, two entries are found and the
  // call ends as ambiguous although the hole is in the file.
  std::vector<std::string> found;
  for (sexp::SexpNode footprint : sexp::sexp_children_named(tree->root(), "footprint")) {
    for (sexp::SexpNode property : sexp::sexp_children_named(footprint, "property")) {
      auto name = property.element(1);
      auto value = property.element(2);
      if (name && value && name->text() == "Reference" && value->text() == ref) {
        auto id = footprint.element(1);
        // A footprint without a name still adds an entry, an empty one, because the size of the
        // list matters as well as its content.
        found.push_back(id ? std::string(id->text()) : std::string());
        // Stops at the first matching property, so one footprint cannot be counted twice.
        break;
      }
    }
  }
  if (found.empty())
    return error_text_result(committed + "is absent from readback of " + platform::display_path(board));
  if (found.size() > 1) {
    return error_text_result(committed + "readback from " + platform::display_path(board) +
                             " was ambiguous: footprint reference '" + ref + "' is ambiguous after placement");
  }
  // Replaces the name put in beforehand with the one the file now holds.
  success["footprint"] = found.front();
  // The key appears only when the insertion reports something left out.
  if (!inserted->empty()) success["left_out"] = *inserted;
  return json_text_result(std::move(success));
}

}  // namespace

Result<MountingHoleRequest> read_mounting_hole(const json& arguments) {
  MountingHoleRequest r;
  TOLVANE_ASSIGN_OR_RETURN(r.board, text_arg(arguments, "board"));
  TOLVANE_ASSIGN_OR_RETURN(r.x, number_arg(arguments, "x"));
  TOLVANE_ASSIGN_OR_RETURN(r.y, number_arg(arguments, "y"));
  // The default of 3.2 is one of the stock sizes, so a request without a drill is not refused for
  // its size.
  TOLVANE_ASSIGN_OR_RETURN(r.drill, optional_value_arg(arguments, "drill_diameter", sexp::ValueKind::width, 3.2));
  TOLVANE_ASSIGN_OR_RETURN(const auto reference, optional_text_arg(arguments, "reference"));
  r.reference = reference.value_or("H1");
  return r;
}

Result<CallToolResult> add_mounting_hole_in(const MountingHoleRequest& request, const LiveBoardContext& live) {
  const fs::path board = platform::utf8_path(request.board);
  const double x = request.x;
  const double y = request.y;
  const double drill = request.drill;
  const std::string& reference = request.reference;

  auto spec = mounting_hole_spec(drill, reference);
  if (!spec) return unshipped_drill_refusal(drill);

  const double d = spec->drill;
  const double e = d + 1.5;
  bool library = false;
  // A placeholder, since the result must hold something. Each branch below either replaces it or
  // returns.
  Result<FootprintPlacement> placement = fail("no placement");
  // Only a footprint that cannot be loaded leads to the inline hole. One that loads but cannot be
  // turned into a placement ends the call with an error and does not fall back to other geometry.
  if (auto text = footprint::load_library_footprint_text(spec->library_id, board)) {
    library = true;
    std::optional<fs::path> folder;
    // A bare file name has no parent path, and `folder` then stays unset.
    if (board.has_parent_path()) folder = board.parent_path();
    placement = footprint::build_footprint_placement(*text, spec->library_id, reference, std::nullopt, x, y,
                                                     0, "F.Cu", folder);
    if (!placement) return error_text_result(placement.error().message());
  } else {
    // The hole is given twice, as pad and text positions for the live road and as board text for
    // the saved one. Both are built from the same spec, so they describe the same hole.
    placement = footprint::assemble_footprint_placement(
        "MountingHole", {inline_npth_pad(d)}, {},
        footprint::FootprintFields{ipc::TextPlacement{0, e, 0}, ipc::TextPlacement{0, -e, 0}},
        inline_mounting_hole_text(x, y, *spec));
    if (!placement) return error_text_result(error_chain(placement.error()));
  }

  const FootprintPlacement& p = *placement;
  auto road = board::run_live_board_edit<ipc::FootprintSummary>(
      live, board, "mounting hole",
      [&](const ipc::IpcClient& client, const ipc::DocumentSpecifier&) -> Result<ipc::FootprintSummary> {
        // The stock footprint is fetched again for the KiCad version that answers, and only the
        // value is taken from the placement. The inline hole has no library source, so it is built
        // below from the placement's pads, drawings and metadata.
        if (library) {
          // The stock footprint goes as every tool that places a library
          // footprint sends it.
          TOLVANE_ASSIGN_OR_RETURN(auto definition, (footprint::library_footprint_for_live_placement(spec->library_id, board, ipc::reported_version(client))));
          TOLVANE_ASSIGN_OR_RETURN(auto item, (footprint::live_placement_item(definition, spec->library_id, reference, p.value, {x, y}, 0)));
          return ipc::create_live_footprint(client, board, reference, std::move(item));
        }
        TOLVANE_ASSIGN_OR_RETURN(auto built, (ipc::footprint_instance_from_library(spec->library_id, reference, p.value, p.pads, p.drawings,
                                                          p.reference_at, p.value_at, ipc::Placement{x, y, 0},
                                                          "F.Cu")));
        TOLVANE_ASSIGN_OR_RETURN(auto item, footprint::footprint_instance_from_sexpr(p.metadata, std::move(built)));
        return ipc::create_live_footprint(client, board, reference, std::move(item));
      });
  using Kind = board::LiveEditContinuation<ipc::FootprintSummary>::Kind;
  switch (road.kind) {
    case Kind::Live: {
      // Reports what KiCad returned for the new footprint and not the values requested, so the
      // answer shows where the hole really is.
      const ipc::FootprintSummary& s = *road.payload;
      return json_text_result(
          success_json(*spec, s.reference, s.position.x, s.position.y, s.footprint, library, "ipc"));
    }
    case Kind::Saved: {
      // The library id is only a provisional name here. `place_in_saved_board` overwrites it after
      // the readback, and this object is dropped if that step fails.
      json out = success_json(*spec, reference, x, y, spec->library_id, library, "file");
      add_saved_road_keys(out, *road.authority);
      return place_in_saved_board(board, *spec, p, std::move(out));
    }
    // A refusal is turned into an answer to the client, while Failed leaves the switch and returns
    // its error.
    case Kind::Finished: return answered(std::unexpected(std::move(*road.refusal)));
    case Kind::Failed: break;
  }
  return std::unexpected(std::move(*road.error));
}

}  // namespace tolvane::core::pcb_board
