// Reading the pad-centre placement of every placed footprint from KiCad: the
// footprints come from one listing, the pads of all of them are measured in
// one box request, and the whole reading is bracketed by two captures of the
// board text, so that a board edited meanwhile gives no result at all.
#include <limits>
#include <map>
#include <unordered_map>

#include "kiapi/board/types.pb.h"
#include "tolvane_core/board/jlcpcb_midpoints.hpp"
#include "tolvane_ipc/document_commands.hpp"
#include "tolvane_ipc/items.hpp"

namespace tolvane::core::board {

namespace {

namespace types = kiapi::common::types;
using Wide = __int128;

constexpr std::string_view kPadType = "kiapi.board.types.Pad";

double mm(std::int64_t nm) { return static_cast<double>(nm) / 1'000'000.0; }

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

Result<std::vector<std::string>> pad_ids(const kiapi::board::types::Footprint& definition) {
  std::vector<std::string> ids;
  for (const auto& item : definition.items()) {
    if (!ends_with(item.type_url(), kPadType)) continue;
    kiapi::board::types::Pad pad;
    if (!pad.ParseFromString(item.value())) return fail("could not decode a pad of a footprint from KiCad");
    if (!pad.has_id()) return fail("pad missing UUID");
    if (pad.id().value().empty()) return fail("pad has empty UUID");
    ids.push_back(pad.id().value());
  }
  return ids;
}

}  // namespace

Result<std::pair<std::int64_t, std::int64_t>> box_union_center(const std::vector<const types::Box2*>& boxes) {
  if (boxes.empty()) return fail("empty box union");
  Wide min_x = std::numeric_limits<Wide>::max(), min_y = min_x;
  Wide max_x = std::numeric_limits<Wide>::min(), max_y = max_x;
  for (const types::Box2* box : boxes) {
    if (!box->has_position()) return fail("box missing position");
    if (!box->has_size()) return fail("box missing size");
    if (box->size().x_nm() < 0 || box->size().y_nm() < 0) return fail("negative box size");
    const Wide x = box->position().x_nm(), y = box->position().y_nm();
    min_x = std::min(min_x, x);
    min_y = std::min(min_y, y);
    max_x = std::max(max_x, x + Wide(box->size().x_nm()));
    max_y = std::max(max_y, y + Wide(box->size().y_nm()));
  }
  // Every box lies within the 64-bit range, so the centre of their union does too.
  return std::pair{static_cast<std::int64_t>(min_x + (max_x - min_x) / 2),
                   static_cast<std::int64_t>(min_y + (max_y - min_y) / 2)};
}

Result<JlcpcbMidpointSnapshot> read_jlcpcb_midpoints(const ipc::IpcClient& client,
                                                     const types::DocumentSpecifier& board) {
  TOLVANE_ASSIGN_OR_RETURN(auto before, ipc::capture_board_snapshot(client, board));
  TOLVANE_ASSIGN_OR_RETURN(auto footprints, ipc::get_items_of_type(client, board, ipc::object_type::footprint));

  // Every pad of every footprint measured in one box request, the answer
  // split by footprint afterwards: a request per footprint would cost one
  // round trip to KiCad each.
  struct Placed {
    std::string designator;
    std::int64_t x = 0, y = 0;
    std::vector<std::string> pads;
  };
  std::vector<Placed> placed;
  std::vector<std::string> asked;
  std::unordered_map<std::string, std::size_t> asked_by;  // pad id -> the footprint that first named it
  for (const auto& item : footprints) {
    kiapi::board::types::FootprintInstance fp;
    if (!fp.ParseFromString(item.value())) return fail("could not decode a footprint from KiCad");
    if (fp.has_attributes() && (fp.attributes().do_not_populate() || fp.attributes().exclude_from_position_files()))
      continue;
    if (!fp.has_reference_field() || !fp.reference_field().has_text() || !fp.reference_field().text().has_text())
      return fail("footprint missing reference text");
    const std::string& designator = fp.reference_field().text().text().text();
    if (designator.empty()) return fail("footprint has empty designator");
    if (!fp.has_position()) return fail("footprint missing anchor");
    if (!fp.has_definition()) return fail("footprint missing definition");
    TOLVANE_ASSIGN_OR_RETURN(auto ids, pad_ids(fp.definition()));
    // A pad named twice by one footprint is asked twice, which KiCad's box
    // request refuses; one shared with another footprint is asked once.
    for (const auto& id : ids) {
      auto [at, fresh] = asked_by.emplace(id, placed.size());
      if (fresh || at->second == placed.size()) asked.push_back(id);
    }
    placed.push_back(Placed{designator, fp.position().x_nm(), fp.position().y_nm(), std::move(ids)});
  }
  std::map<std::string, types::Box2> boxes;
  if (!asked.empty()) {
    TOLVANE_ASSIGN_OR_RETURN(auto measured, ipc::get_bounding_box(client, board, asked));
    boxes = std::move(measured);
  }

  MidpointsByDesignator midpoints;
  for (const Placed& p : placed) {
    JlcpcbMidpoint m;
    m.designator = p.designator;
    m.anchor_x_mm = mm(p.x);
    m.anchor_y_mm = mm(p.y);
    m.midpoint_x_mm = m.anchor_x_mm;
    m.midpoint_y_mm = m.anchor_y_mm;
    std::vector<const types::Box2*> measured;
    measured.reserve(p.pads.size());
    for (const auto& id : p.pads)
      if (auto box = boxes.find(id); box != boxes.end()) measured.push_back(&box->second);
    if (!measured.empty()) {
      TOLVANE_ASSIGN_OR_RETURN(auto centre, box_union_center(measured));
      m.midpoint_x_mm = mm(centre.first);
      m.midpoint_y_mm = mm(centre.second);
    }
    m.algorithm = std::string(p.pads.empty() ? kNoPadsObservedAnchor : kPadBoxesUnionCenter);
    if (!midpoints.emplace(p.designator, std::move(m)).second) return fail("duplicate footprint designator");
  }

  TOLVANE_ASSIGN_OR_RETURN(auto after, ipc::capture_board_snapshot(client, board));
  if (after != before)
    return fail("board changed while reading JLCPCB midpoint geometry; retry after edits stop");
  return JlcpcbMidpointSnapshot{std::move(before), std::move(midpoints)};
}

}  // namespace tolvane::core::board
