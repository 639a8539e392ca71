/*
 * Unpacks the items of a footprint's definition into typed lists and compares an old and a new
 * footprint instance to tell what a replacement preserved. preserved_flags drives the comparisons
 * and fills one flag from each; the pad net comparison goes through pad_net_map, which in turn
 * builds on decode_definition_items. The functions share no state and return fresh values. A
 * decoding failure is an error for callers of decode_definition_items, but pad_net_map turns it
 * into an empty map.
 */
#include "tolvane_core/footprint/refresh/definition_items.hpp"

#include <algorithm>
#include <cmath>

#include "tolvane_ipc/any.hpp"
#include "tolvane_ipc/client.hpp"

namespace tolvane::core::footprint {
namespace {

namespace bt = kiapi::board::types;
namespace names = ipc::message_names;

template <typename T>
Result<void> decode_into(const ipc::AnyItem& item, std::vector<T>& out) {
  T message;
  if (auto decoded = ipc::decode_any_into(item, message); !decoded)
    return fail("KiCad sent an unreadable " + item.type_url() + ": " + decoded.error().describe());
  out.push_back(std::move(message));
  return {};
}

// Orientations that KiCad's nanometre and angle rounding makes look apart.
constexpr double kAngleTolerance = 1e-5;

// A missing orientation counts as 0 degrees. Angles are compared modulo a full turn, so -90 and
// 270 match: the difference is -360 and its remainder is zero. For 0 and 90 the remainder is -90,
// lifted to 270, and they differ.
bool same_rotation(const bt::FootprintInstance& a, const bt::FootprintInstance& b) {
  const double old_deg = a.has_orientation() ? a.orientation().value_degrees() : 0.0;
  const double new_deg = b.has_orientation() ? b.orientation().value_degrees() : 0.0;
  double d = std::fmod(old_deg - new_deg, 360.0);
  if (d < 0) d += 360.0;
  // A difference just short of a full turn, such as 359.999999, is as close to zero as 0.000001
  // and is folded back to it.
  if (std::abs(360.0 - d) < kAngleTolerance) d = 0;
  return d < kAngleTolerance || 360.0 - d < kAngleTolerance;
}

// Paths match only with the same ids in the same order, and a path on one side alone is a
// difference. Sheet name and file are compared even when neither side has a path.
bool same_symbol_path(const bt::FootprintInstance& a, const bt::FootprintInstance& b) {
  if (a.has_symbol_path() != b.has_symbol_path()) return false;
  if (a.has_symbol_path()) {
    const auto& pa = a.symbol_path().path();
    const auto& pb = b.symbol_path().path();
    if (pa.size() != pb.size()) return false;
    for (int i = 0; i < pa.size(); ++i)
      if (pa[i].value() != pb[i].value()) return false;
  }
  return a.symbol_sheet_name() == b.symbol_sheet_name() && a.symbol_sheet_filename() == b.symbol_sheet_filename();
}

bool same_overrides(const bt::FootprintInstance& a, const bt::FootprintInstance& b) {
  // An absent message reads as all flags false.
  const bt::FootprintAttributes& x = a.attributes();
  const bt::FootprintAttributes& y = b.attributes();
  return x.not_in_schematic() == y.not_in_schematic() &&
         x.exclude_from_position_files() == y.exclude_from_position_files() &&
         x.exclude_from_bill_of_materials() == y.exclude_from_bill_of_materials() &&
         x.do_not_populate() == y.do_not_populate();
}

// Only pads whose id occurs on both sides are compared, so an added or removed pad does not clear
// the flag. With before {a: GND, b: VCC} and after {a: GND, c: VCC} the nets count as kept; with
// after {a: VCC} they do not.
bool same_pad_nets(const bt::FootprintInstance& a, const bt::FootprintInstance& b) {
  const PadNetMap after = pad_net_map(b);
  const PadNetMap before = pad_net_map(a);
  // A replacement without pads keeps nothing: it keeps the nets only when
  // the old footprint had none to lose.
  if (after.empty())
    return std::none_of(before.begin(), before.end(), [](const auto& entry) { return !entry.second.empty(); });
  for (const auto& [id, net] : before) {
    auto it = after.find(id);
    if (it != after.end() && it->second != net) return false;
  }
  return true;
}

}  // namespace

// The first item of a known type that fails to decode ends the call with its error, and the lists
// filled so far are dropped. Items of other types are just counted. A footprint without a
// definition gives empty lists, not an error.
Result<DefinitionItemLists> decode_definition_items(const bt::FootprintInstance& footprint) {
  DefinitionItemLists out;
  if (!footprint.has_definition()) return out;
  for (const ipc::AnyItem& item : footprint.definition().items()) {
    const std::string_view type = ipc::any_type_name(item);
    Result<void> decoded;
    if (type == names::pad) {
      decoded = decode_into(item, out.pads);
    } else if (type == names::zone) {
      decoded = decode_into(item, out.zones);
    } else if (type == names::field) {
      // The field goes through a temporary list because only its name is wanted; the packed item
      // itself is what gets stored. front() is valid here since a successful decode_into has
      // appended exactly one message.
      std::vector<bt::Field> field;
      decoded = decode_into(item, field);
      if (decoded) {
        out.field_names.insert(field.front().name());
        out.field_items.push_back(item);
      }
    } else if (type == names::text) {
      decoded = decode_into(item, out.texts);
      if (decoded) out.text_items.push_back(item);
    } else if (type == names::reference_point) {
      decoded = decode_into(item, out.reference_points);
    } else if (type == names::model) {
      decoded = decode_into(item, out.models);
    } else if (type == names::shape) {
      decoded = decode_into(item, out.graphic_shapes);
    } else {
      ++out.other_count;
    }
    TOLVANE_TRY(decoded);
  }
  return out;
}

// Keyed by pad id rather than pad number, so pads that share a number stay apart. Pads without an
// id are left out, and a pad on no net maps to an empty name.
PadNetMap pad_net_map(const bt::FootprintInstance& footprint) {
  PadNetMap out;
  auto lists = decode_definition_items(footprint);
  if (!lists) return out;
  for (const bt::Pad& pad : lists->pads) {
    if (!pad.has_id()) continue;
    out[pad.id().value()] = pad.net().name();
  }
  return out;
}

Preserved preserved_flags(const bt::FootprintInstance& old_fp, const bt::FootprintInstance& new_fp) {
  Preserved p;
  // Position is kept when both sides lack one, or when both have one with equal coordinates;
  // unlike the rotation, it has no tolerance.
  p.position = old_fp.has_position() == new_fp.has_position() &&
               (!old_fp.has_position() || (old_fp.position().x_nm() == new_fp.position().x_nm() &&
                                           old_fp.position().y_nm() == new_fp.position().y_nm()));
  p.rotation = same_rotation(old_fp, new_fp);
  p.layer = old_fp.layer() == new_fp.layer();
  p.locked = old_fp.locked() == new_fp.locked();
  p.kiid = old_fp.id().value() == new_fp.id().value();
  p.symbol_path = same_symbol_path(old_fp, new_fp);
  p.pad_nets = same_pad_nets(old_fp, new_fp);
  p.instance_overrides = same_overrides(old_fp, new_fp);
  return p;
}

}  // namespace tolvane::core::footprint
