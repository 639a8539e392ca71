/*
 * Reads footprints, pads, tracks, vias, zones and graphics from KiCad and turns them into records
 * in millimetres; it also sets a footprint's value and measures the extent of the board. The usual
 * path is to fetch items, check the type, decode and convert. Pad and via reads in this code fail
 * on an unreadable item, while summaries, zones and graphics leave it out. Pads listed with their
 * footprints are trimmed to the board's enabled copper. For copper near a spot, read_copper_items
 * does the one fetch and copper_near then works on that result without asking KiCad again.
 */
#include "tolvane_ipc/item_readers.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include "tolvane_ipc/any.hpp"
#include "tolvane_ipc/board.hpp"
#include "tolvane_ipc/board_records.hpp"
#include "tolvane_ipc/documents.hpp"
#include "tolvane_ipc/footprint_polygons.hpp"
#include "tolvane_ipc/items.hpp"

namespace tolvane::ipc {
namespace {

namespace bt = kiapi::board::types;
namespace ct = kiapi::common::types;

// Numbers outside 1 to 4 give no name, so an unset type is not passed off as a real one.
std::optional<std::string> pad_type_name(int t) {
  switch (t) {
    case 1: return "thru_hole";
    case 2: return "smd";
    case 3: return "edge_connector";
    case 4: return "np_thru_hole";
    default: return std::nullopt;
  }
}

std::optional<std::string> drill_layer_name(int layer) {
  // Layer 0 means that no layer was given, so it must not reach the name lookup.
  if (layer == 0) return std::nullopt;
  return board_layer_name(layer);
}

Error unreadable(std::string text, const Error& cause) { return Error(std::move(text)).caused_by(cause); }

template <typename T>
bool decode_quiet(const AnyItem& any, T& out) {
  // Parses the bytes without looking at the type URL. Protobuf can accept the bytes of another
  // message type, so callers that fetch mixed kinds test the type first.
  return out.ParseFromString(any.value());
}

FootprintSummary summary_of(const bt::FootprintInstance& fp) {
  FootprintSummary s;
  s.reference = footprint_reference(fp);
  s.value = footprint_value(fp);
  // The footprint name is the library and entry joined by a colon, as in "Lib:Entry". Without a
  // definition id it stays unset.
  if (fp.has_definition() && fp.definition().has_id())
    s.footprint = fp.definition().id().library_nickname() + ":" + fp.definition().id().entry_name();
  s.layer = board_layer_name(fp.layer());
  if (fp.has_position()) s.position = mm_point(fp.position());
  if (fp.has_orientation()) s.orientation = fp.orientation().value_degrees();
  return s;
}

Result<std::vector<bt::FootprintInstance>> footprints_among(const std::vector<AnyItem>& items, bool strict) {
  std::vector<bt::FootprintInstance> out;
  for (const auto& item : items) {
    // With strict on, items of other types are passed over and an unreadable footprint fails the
    // whole read. With it off, the type is not tested and an unreadable item is dropped, so one
    // bad footprint does not hide the others.
    if (strict && !any_type_is(item, message_names::footprint)) continue;
    bt::FootprintInstance fp;
    if (!decode_quiet(item, fp)) {
      if (!strict) continue;
      // Decoded a second time just to get the reason, since decode_quiet reports no more than
      // success or failure.
      auto why = decode_any<bt::FootprintInstance>(item);
      return fail(unreadable("KiCad returned an unreadable footprint instance", why.error()));
    }
    out.push_back(std::move(fp));
  }
  return out;
}

Result<std::vector<bt::FootprintInstance>> decoded_footprints(const IpcClient& client,
                                                              const DocumentSpecifier& document,
                                                              bool strict) {
  TOLVANE_ASSIGN_OR_RETURN(auto items, get_items_of_type(client, document, object_type::footprint));
  return footprints_among(items, strict);
}

void widen(std::optional<Bounds>& b, double x0, double y0, double x1, double y1) {
  // The first box is taken as it stands, and later ones stretch it: (0, 0, 2, 2) with (1, -1, 5,
  // 1) gives (0, -1, 5, 2). The caller must pass the lower corner first, since the two are not
  // sorted here.
  if (!b) {
    b = Bounds{x0, y0, x1, y1};
    return;
  }
  b->min_x = std::min(b->min_x, x0);
  b->min_y = std::min(b->min_y, y0);
  b->max_x = std::max(b->max_x, x1);
  b->max_y = std::max(b->max_y, y1);
}

}  // namespace

std::optional<std::string> pad_shape_name(int shape) {
  switch (shape) {
    case 1: return "circle";
    case 2: return "rect";
    case 3: return "oval";
    case 4: return "trapezoid";
    case 5: return "roundrect";
    case 6: return "chamfered_rect";
    case 7: return "custom";
    default: return std::nullopt;
  }
}

std::vector<IpcPadStackLayer> pad_stack_layer_records(
    const google::protobuf::RepeatedPtrField<bt::PadStackLayer>& layers) {
  std::vector<IpcPadStackLayer> out;
  for (const auto& l : layers) {
    IpcPadStackLayer r;
    r.layer = board_layer_name(l.layer());
    r.shape = pad_shape_name(l.shape());
    if (l.has_size()) r.size = mm_point(l.size());
    if (l.has_offset()) r.offset = mm_point(l.offset());
    // A ratio of 0 is what protobuf gives for an unset number, so it is recorded as absent.
    if (l.corner_rounding_ratio() != 0) r.corner_rounding_ratio = l.corner_rounding_ratio();
    if (l.chamfer_ratio() != 0) r.chamfer_ratio = l.chamfer_ratio();
    out.push_back(std::move(r));
  }
  return out;
}

namespace {

std::string owner(const std::string& reference) {
  return reference.empty() ? std::string("a footprint") : "footprint '" + reference + "'";
}

// One pad as KiCad sent it; `reference` names its footprint in errors (a pad
// read alone names none).
Result<IpcPad> pad_record_of(const bt::Pad& decoded, const std::string& reference) {
  const bt::Pad* pad = &decoded;
  // A pad without a position is an error, because the getter would otherwise return (0, 0) and the
  // pad would appear at the origin.
  if (!pad->has_position()) return fail(owner(reference) + " pad '" + pad->number() + "' has no position");
  IpcPad r;
  if (pad->has_id() && !pad->id().value().empty()) r.uuid = pad->id().value();
  r.number = pad->number();
  r.x = nm_to_mm(pad->position().x_nm());
  r.y = nm_to_mm(pad->position().y_nm());
  // A pad with no net gets an empty name, not an error.
  r.net = pad->has_net() ? pad->net().name() : "";
  r.pad_type = pad_type_name(pad->type());
  if (pad->has_pad_stack()) {
    const auto& stack = pad->pad_stack();
    std::vector<int> numbers(stack.layers().begin(), stack.layers().end());
    r.layers = layer_name_list(numbers);
    if (stack.has_angle()) r.rotation_deg = stack.angle().value_degrees();
    r.copper_layers = pad_stack_layer_records(stack.copper_layers());
    // The pad's own shape and size are those of its first copper layer. Where layers differ, the
    // rest can be read from copper_layers.
    if (!r.copper_layers.empty()) {
      r.shape = r.copper_layers.front().shape;
      r.size = r.copper_layers.front().size;
    }
    if (stack.has_drill()) {
      const auto& d = stack.drill();
      IpcPadDrill drill;
      // Any other shape number leaves the drill's shape unset while its size and layers are still
      // filled in.
      if (d.shape() == 1) drill.shape = "circle";
      if (d.shape() == 2) drill.shape = "oval";
      if (d.has_diameter()) drill.size = mm_point(d.diameter());
      // A start or end layer of 0 becomes an absent name through drill_layer_name.
      drill.start_layer = drill_layer_name(d.start_layer());
      drill.end_layer = drill_layer_name(d.end_layer());
      r.drill = std::move(drill);
    }
  }
  return r;
}

Result<IpcPad> pad_record(const AnyItem& item, const std::string& reference) {
  auto pad = decode_any<bt::Pad>(item);
  if (!pad) return fail(unreadable(owner(reference) + " has an unreadable pad", pad.error()));
  return pad_record_of(*pad, reference);
}

}  // namespace

Result<std::vector<IpcPad>> placed_pad_records(const bt::FootprintInstance& footprint,
                                               const std::string& reference) {
  // A missing definition is an error, whereas a definition without pads gives an empty list. One
  // bad pad fails the whole call, so a caller never gets a partial pad list.
  if (!footprint.has_definition()) return fail("footprint '" + reference + "' has no definition");
  std::vector<IpcPad> out;
  for (const auto& item : footprint.definition().items()) {
    if (!any_type_is(item, message_names::pad)) continue;
    TOLVANE_ASSIGN_OR_RETURN(auto pad, pad_record(item, reference));
    out.push_back(std::move(pad));
  }
  return out;
}

std::string footprint_reference(const bt::FootprintInstance& fp) {
  // The field wraps a board text, which wraps a text, which holds the string. An inner message
  // that is absent reads as its default, so the result is then an empty string.
  return fp.has_reference_field() ? fp.reference_field().text().text().text() : std::string();
}

std::string footprint_value(const bt::FootprintInstance& fp) {
  return fp.has_value_field() ? fp.value_field().text().text().text() : std::string();
}

Result<std::vector<LiveTrack>> get_bound_board_tracks(const IpcClient& client,
                                                      const std::optional<std::string>& net,
                                                      const std::optional<std::string>& layer) {
  TOLVANE_ASSIGN_OR_RETURN(auto board, resolve_bound_board(client));
  return get_board_tracks(client, board, net, layer);
}

std::vector<std::string> enabled_copper_layer_names(const std::vector<EnabledLayer>& layers) {
  std::vector<std::string> out;
  for (const auto& l : layers)
    if (l.name.ends_with(".Cu")) out.push_back(l.name);
  return out;
}

void keep_enabled_copper(std::vector<IpcPad>& pads, const std::vector<std::string>& copper) {
  // An answer that names no copper layer is not a board's layer set: nothing
  // is trimmed by it.
  if (copper.empty()) return;
  auto off_board = [&](const std::string& name) {
    // Names without the ".Cu" ending are never off board here. With F.Cu and B.Cu enabled, a pad
    // on F.Cu, In1.Cu, B.Cu and F.Mask keeps F.Cu, B.Cu and F.Mask.
    return name.ends_with(".Cu") && std::find(copper.begin(), copper.end(), name) == copper.end();
  };
  // Both lists are trimmed so that they agree. The pad's shape and size were copied from its first
  // copper record earlier and are not worked out again.
  for (auto& pad : pads) {
    std::erase_if(pad.layers, off_board);
    std::erase_if(pad.copper_layers, [&](const IpcPadStackLayer& l) { return off_board(l.layer); });
  }
}

namespace {

// KiCad sends a through-hole pad's whole copper mask (F.Cu, In1.Cu to
// In30.Cu, B.Cu) whatever the board's copper count, so the pads are trimmed
// to the copper layers the board has.
Result<std::vector<std::string>> board_copper_layer_names(const IpcClient& client, const DocumentSpecifier& document) {
  TOLVANE_ASSIGN_OR_RETURN(auto enabled, get_board_enabled_layers(client, document));
  return enabled_copper_layer_names(enabled.layers);
}

}  // namespace

namespace {

// Each footprint's pads, trimmed to the board's enabled copper.
Result<std::vector<PlacedFootprintPads>> placed_pads_of(const IpcClient& client, const DocumentSpecifier& document,
                                                        const std::vector<bt::FootprintInstance>* fps) {
  // Asked once, before the loop, and used for every footprint. If KiCad cannot give the layers, no
  // pads are returned at all.
  TOLVANE_ASSIGN_OR_RETURN(auto copper, board_copper_layer_names(client, document));
  std::vector<PlacedFootprintPads> out;
  out.reserve(fps->size());
  for (const auto& fp : *fps) {
    const std::string ref = footprint_reference(fp);
    TOLVANE_ASSIGN_OR_RETURN(auto pads, placed_pad_records(fp, ref));
    keep_enabled_copper(pads, copper);
    out.push_back({ref, std::move(pads)});
  }
  return out;
}

}  // namespace

Result<BoardCopperListing> read_board_copper(const IpcClient& client, const DocumentSpecifier& document) {
  // One request brings the three kinds together, and the readers below pick out their own. The
  // enabled layers take a further request inside placed_pads_of.
  TOLVANE_ASSIGN_OR_RETURN(auto items, get_items(client, document, {object_type::footprint, object_type::track, object_type::via}));
  // Strict, so the tracks and vias in the same list are passed over and an unreadable footprint is
  // an error.
  TOLVANE_ASSIGN_OR_RETURN(auto fps, footprints_among(items, true));
  TOLVANE_ASSIGN_OR_RETURN(auto placed, placed_pads_of(client, document, &fps));
  TOLVANE_ASSIGN_OR_RETURN(auto vias, via_records(items));
  // The two empty filters ask for tracks of any net on any layer.
  return BoardCopperListing{board_pads_of(placed), track_records(items, std::nullopt, std::nullopt),
                            std::move(vias)};
}

std::vector<BoardPad> board_pads_of(const std::vector<PlacedFootprintPads>& footprints) {
  std::vector<BoardPad> out;
  for (const auto& fp : footprints)
    for (const auto& p : fp.pads) out.push_back({fp.reference, p});
  return out;
}

namespace {

namespace wire = google::protobuf::internal;
using google::protobuf::io::CodedInputStream;

// One length-delimited field read as a message of its own: `field` is
// called with each of its (number, value) varint fields; others are skipped.
template <typename Field>
bool read_nested(CodedInputStream& in, Field&& field) {
  std::uint32_t length = 0;
  if (!in.ReadVarint32(&length)) return false;
  // The limit makes ReadTag return 0 at the end of this field, so the loop cannot run on into the
  // fields that follow it.
  const auto limit = in.PushLimit(static_cast<int>(length));
  while (std::uint32_t tag = in.ReadTag()) {
    if (wire::WireFormatLite::GetTagWireType(tag) == wire::WireFormatLite::WIRETYPE_VARINT) {
      std::uint64_t value = 0;
      if (!in.ReadVarint64(&value)) return false;
      // Protobuf sends a negative int64 as its unsigned 64-bit pattern, and the cast brings the
      // sign back.
      field(wire::WireFormatLite::GetTagFieldNumber(tag), static_cast<std::int64_t>(value));
    } else if (!wire::WireFormatLite::SkipField(&in, tag)) {
      return false;
    }
  }
  // ReadTag also returns 0 for a broken tag, and this call tells that from a proper end. It must
  // come before PopLimit, which resets what it reports.
  if (!in.ConsumedEntireMessage()) return false;
  in.PopLimit(limit);
  return true;
}

// The KIID text of an item whose `id` field has the number given, read off
// the wire without decoding the rest: a footprint's encoding holds every pad
// and graphic of it, and the extents need only the identifier. As in a
// decoding, repeated occurrences merge and the last value stands; none when
// the bytes are no message.
std::optional<std::string> scan_item_kiid(std::string_view bytes, int id_number) {
  using W = wire::WireFormatLite;
  CodedInputStream in(reinterpret_cast<const std::uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
  // Stays empty when the bytes are a sound message without an identifier. The caller reports that
  // differently from nullopt, which means unreadable bytes.
  std::string id;
  while (std::uint32_t tag = in.ReadTag()) {
    // A field with the right number but another wire type is skipped like an unknown one, as a
    // protobuf parser would do.
    if (W::GetTagFieldNumber(tag) != id_number || W::GetTagWireType(tag) != W::WIRETYPE_LENGTH_DELIMITED) {
      if (!W::SkipField(&in, tag)) return std::nullopt;
      continue;
    }
    std::uint32_t length = 0;
    if (!in.ReadVarint32(&length)) return std::nullopt;
    // Works as in read_nested, but the field wanted inside is a string and not a varint.
    const auto limit = in.PushLimit(static_cast<int>(length));
    while (std::uint32_t inner = in.ReadTag()) {
      if (W::GetTagFieldNumber(inner) == ct::KIID::kValueFieldNumber &&
          W::GetTagWireType(inner) == W::WIRETYPE_LENGTH_DELIMITED) {
        if (!W::ReadString(&in, &id)) return std::nullopt;
      } else if (!W::SkipField(&in, inner)) {
        return std::nullopt;
      }
    }
    if (!in.ConsumedEntireMessage()) return std::nullopt;
    in.PopLimit(limit);
  }
  if (!in.ConsumedEntireMessage()) return std::nullopt;
  return id;
}

}  // namespace

// Repeated fields merge and the last value of a number stands, as in a
// decoding.
std::optional<SentTrack> scan_sent_track(std::string bytes) {
  SentTrack out;
  {
    // The stream reads straight from the buffer of bytes, so this inner block ends its life before
    // the buffer is moved into the result.
    CodedInputStream in(reinterpret_cast<const std::uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
    using W = wire::WireFormatLite;
    while (std::uint32_t tag = in.ReadTag()) {
      const int number = W::GetTagFieldNumber(tag);
      const auto type = W::GetTagWireType(tag);
      // Vector2 leaves a coordinate of 0 off the wire, so a field that is not seen keeps the value
      // out already holds.
      auto point = [&](std::int64_t& x, std::int64_t& y) {
        return read_nested(in, [&](int n, std::int64_t v) {
          if (n == ct::Vector2::kXNmFieldNumber) x = v;
          if (n == ct::Vector2::kYNmFieldNumber) y = v;
        });
      };
      bool read = true;
      if (type == W::WIRETYPE_LENGTH_DELIMITED && number == bt::Track::kStartFieldNumber) {
        read = point(out.start_x, out.start_y);
      } else if (type == W::WIRETYPE_LENGTH_DELIMITED && number == bt::Track::kEndFieldNumber) {
        read = point(out.end_x, out.end_y);
      } else if (type == W::WIRETYPE_LENGTH_DELIMITED && number == bt::Track::kWidthFieldNumber) {
        // A width message without a number means 0, because protobuf omits zeros. A track with no
        // width message keeps an empty width, and copper_near treats that case differently.
        if (!out.width) out.width = 0;
        read = read_nested(in, [&](int n, std::int64_t v) {
          if (n == ct::Distance::kValueNmFieldNumber) out.width = v;
        });
      } else if (type == W::WIRETYPE_VARINT && number == bt::Track::kLayerFieldNumber) {
        std::uint64_t value = 0;
        read = in.ReadVarint64(&value);
        out.layer = static_cast<std::int32_t>(value);
      } else {
        read = W::SkipField(&in, tag);
      }
      if (!read) return std::nullopt;
    }
    if (!in.ConsumedEntireMessage()) return std::nullopt;
  }
  // The bytes are kept so that the identifier and net can be decoded later, for just the tracks
  // that need them.
  out.bytes = std::move(bytes);
  return out;
}

Result<CopperItems> read_copper_items(const IpcClient& client, const DocumentSpecifier& document, PadSource source,
                                      bool pads_only) {
  // Pads are fetched either as items of their own or inside their footprints, never both, so one
  // pad is not counted twice. The source also decides which of out.pads and out.footprints gets
  // filled.
  const std::int32_t holders = source == PadSource::pads ? object_type::pad : object_type::footprint;
  std::vector<std::int32_t> kinds = {holders};
  // With pads_only set, tracks and vias are not requested and their lists stay empty.
  if (!pads_only) kinds.insert(kinds.end(), {object_type::track, object_type::via});
  TOLVANE_ASSIGN_OR_RETURN(auto items, get_items(client, document, kinds));
  CopperItems out;
  for (auto& item : items) {
    // The name is taken from the type URL, which stays in place when a track's value is moved out
    // below.
    const std::string_view name = message_name_of(item.type_url());
    if (name == message_names::track) {
      // An unreadable track is left out, as the track listings leave it.
      if (auto t = scan_sent_track(std::move(*item.mutable_value()))) out.tracks.push_back(std::move(*t));
    } else if (name == message_names::via) {
      // Checked here so that copper_near can build its via records without a case for a missing
      // position.
      bt::Via v;
      if (!v.ParseFromString(item.value()))
        return fail(Error("KiCad returned an unreadable via").caused_by(Error("invalid protobuf encoding")));
      if (!v.has_position()) return fail("KiCad returned a via with no position");
      out.vias.push_back(std::move(v));
    } else if (name == message_names::pad && source == PadSource::pads) {
      auto pad = decode_any<bt::Pad>(item);
      if (!pad) return fail(unreadable(owner("") + " has an unreadable pad", pad.error()));
      // Loose pads are checked for a position now. Pads inside footprints are still packed at this
      // stage and are checked in copper_near.
      if (!pad->has_position()) return fail(owner("") + " pad '" + pad->number() + "' has no position");
      out.pads.push_back(std::move(*pad));
    } else if (name == message_names::footprint && source == PadSource::footprints) {
      auto fp = decode_any<bt::FootprintInstance>(item);
      if (!fp) return fail(unreadable("KiCad returned an unreadable footprint instance", fp.error()));
      out.footprints.push_back(std::move(*fp));
    }
  }
  return out;
}

std::optional<std::int32_t> net_code_among(const CopperItems& items, const std::string& net) {
  auto code_of = [&](const bt::Net& n) -> std::optional<std::int32_t> {
    // The callers below test the optional and not the number, so a code of 0 still counts as
    // found.
    if (n.name() == net) return n.code().value();
    return std::nullopt;
  };
  // Searches pads, pads inside footprints, tracks and then vias, and stops at the first item on
  // the net. A child pad or track that does not parse is passed over. An empty result means that
  // no item looked at carries the name.
  for (const auto& p : items.pads)
    if (auto c = code_of(p.net())) return c;
  for (const auto& fp : items.footprints)
    for (const auto& child : fp.definition().items())
      if (bt::Pad p; any_type_is(child, message_names::pad) && p.ParseFromString(child.value()))
        if (auto c = code_of(p.net())) return c;
  for (const auto& t : items.tracks)
    if (bt::Track track; track.ParseFromString(t.bytes))
      if (auto c = code_of(track.net())) return c;
  for (const auto& v : items.vias)
    if (auto c = code_of(v.net())) return c;
  return std::nullopt;
}

namespace {

bool reaches(const Bounds& near, double x0, double y0, double x1, double y1) {
  // Edges that just touch count as reaching: a box from 10 to 12 reaches one from 0 to 10. Both
  // boxes need their lower corner first.
  return x0 <= near.max_x && x1 >= near.min_x && y0 <= near.max_y && y1 >= near.min_y;
}

// Whether any of a pad's copper, whatever its shape, turn and offset, can
// reach the box: the circle round its largest layer does.
bool pad_reaches(const bt::Pad& pad, const Bounds& near) {
  // Stays 0 for a pad without copper layers, which is then tested as a single point at its
  // position.
  double radius = 0;
  for (const auto& l : pad.pad_stack().copper_layers()) {
    // Half the diagonal covers the layer's size at any turn, and the length of the offset is added
    // since it may point any way. A 3 by 4 mm layer shifted by 1 mm gives 2.5 + 1 = 3.5 mm. The
    // circle is generous, so a pad may pass whose copper stops short of the box.
    const double half = std::hypot(nm_to_mm(l.size().x_nm()), nm_to_mm(l.size().y_nm())) * 0.5;
    radius = std::max(radius, half + std::hypot(nm_to_mm(l.offset().x_nm()), nm_to_mm(l.offset().y_nm())));
  }
  const double x = nm_to_mm(pad.position().x_nm()), y = nm_to_mm(pad.position().y_nm());
  return reaches(near, x - radius, y - radius, x + radius, y + radius);
}

}  // namespace

Result<BoardCopper> copper_near(const CopperItems& items, const std::string& layer, const Bounds& near,
                                const std::vector<std::string>& copper) {
  // The layer argument filters tracks alone. Pads and vias are chosen by position, so the caller
  // has to look at a pad's own layers.
  BoardCopper out;
  auto add_pads = [&](const std::string& reference, std::vector<IpcPad> pads) {
    keep_enabled_copper(pads, copper);
    for (auto& p : pads) out.pads.push_back({reference, std::move(p)});
  };
  std::vector<IpcPad> loose;
  for (const auto& pad : items.pads) {
    // The cheap distance test comes first, so that records are built just for pads that may
    // matter.
    if (!pad_reaches(pad, near)) continue;
    TOLVANE_ASSIGN_OR_RETURN(auto r, pad_record_of(pad, ""));
    loose.push_back(std::move(r));
  }
  // Pads fetched on their own do not name their footprint, so their reference is empty.
  add_pads("", std::move(loose));
  for (const auto& fp : items.footprints) {
    std::vector<IpcPad> pads;
    const std::string reference = footprint_reference(fp);
    for (const auto& child : fp.definition().items()) {
      if (!any_type_is(child, message_names::pad)) continue;
      // The pad must be decoded before its position can be tested. An unreadable pad therefore
      // fails the call even if it lies far from the box.
      auto pad = decode_any<bt::Pad>(child);
      if (!pad) return fail(unreadable(owner(reference) + " has an unreadable pad", pad.error()));
      if (!pad->has_position()) return fail(owner(reference) + " pad '" + pad->number() + "' has no position");
      if (!pad_reaches(*pad, near)) continue;
      TOLVANE_ASSIGN_OR_RETURN(auto r, pad_record_of(*pad, reference));
      pads.push_back(std::move(r));
    }
    add_pads(reference, std::move(pads));
  }
  // Turned into a number once, so that each track is compared by integer and not by name.
  const int wanted = parse_board_layer_name(layer);
  for (const auto& sent : items.tracks) {
    if (sent.layer != wanted) continue;
    // A track sent without a width is tested as if it were 0.25 mm wide. That figure serves the
    // test alone, and the record's width stays unset.
    const double half = sent.width ? nm_to_mm(*sent.width) * 0.5 : 0.125;
    const Point a{nm_to_mm(sent.start_x), nm_to_mm(sent.start_y)}, b{nm_to_mm(sent.end_x), nm_to_mm(sent.end_y)};
    // The box round both ends is grown by half the width. A 0.5 mm track from (0, 0) to (10, 0)
    // covers -0.25 to 10.25 in x and -0.25 to 0.25 in y. For a slanting track the box is larger
    // than the copper.
    if (!reaches(near, std::min(a.x, b.x) - half, std::min(a.y, b.y) - half, std::max(a.x, b.x) + half,
                 std::max(a.y, b.y) + half))
      continue;
    // The full decode waits until the layer and position tests have passed, because most of the
    // cost lies there and just the identifier, net and width are still needed.
    bt::Track t;
    if (!t.ParseFromString(sent.bytes)) continue;  // unreadable: left out, as the track listings leave it
    LiveTrack r;
    r.id = t.id().value();
    r.net = t.net().name();
    r.layer = layer;
    if (t.has_width()) r.width = nm_to_mm(t.width().value_nm());
    r.start = a;
    r.end = b;
    out.tracks.push_back(std::move(r));
  }
  for (const auto& v : items.vias) {
    LiveVia r = live_via_record(v);
    // A via without a known diameter is tested as a point at its centre.
    const double radius = r.diameter.value_or(0) * 0.5;
    if (!reaches(near, r.position.x - radius, r.position.y - radius, r.position.x + radius, r.position.y + radius))
      continue;
    out.vias.push_back(std::move(r));
  }
  return out;
}

Result<std::optional<std::vector<IpcPad>>> find_footprint_by_reference(const IpcClient& client,
                                                                        const DocumentSpecifier& document,
                                                                        const std::string& reference) {
  TOLVANE_ASSIGN_OR_RETURN(auto items, get_items_of_type(client, document, object_type::footprint));
  std::optional<std::vector<IpcPad>> found;
  for (const auto& item : items) {
    // Three outcomes are possible: the pads, an empty optional when no footprint has the
    // reference, or an error.
    if (!any_type_is(item, message_names::footprint)) continue;
    auto fp = decode_any<bt::FootprintInstance>(item);
    if (!fp) return fail(unreadable("KiCad returned an unreadable footprint instance", fp.error()));
    if (footprint_reference(*fp) != reference) continue;
    // The loop goes on after a match so that a second footprint with the same reference is
    // noticed. Picking the first would return pads of a part the caller may not mean.
    if (found)
      return fail("footprint reference '" + reference + "' appears more than once on the board");
    TOLVANE_ASSIGN_OR_RETURN(auto pads, placed_pad_records(*fp, reference));
    found = std::move(pads);
  }
  // The layer query is made after a match, so a search that finds nothing costs one request.
  if (found) {
    TOLVANE_ASSIGN_OR_RETURN(auto copper, board_copper_layer_names(client, document));
    keep_enabled_copper(*found, copper);
  }
  return found;
}

Result<std::vector<FootprintSummary>> read_footprint_summaries(const IpcClient& client,
                                                               const DocumentSpecifier& document) {
  // Not strict, so a footprint that cannot be decoded is missing from the list and the rest are
  // still returned.
  TOLVANE_ASSIGN_OR_RETURN(auto fps, decoded_footprints(client, document, false));
  std::vector<FootprintSummary> out;
  for (const auto& fp : fps) out.push_back(summary_of(fp));
  return out;
}

Result<std::vector<FootprintSummary>> read_bound_board_footprints(const IpcClient& client) {
  TOLVANE_ASSIGN_OR_RETURN(auto board, resolve_bound_board(client));
  return read_footprint_summaries(client, board);
}

Result<std::optional<FootprintSummary>> read_bound_board_footprint(const IpcClient& client,
                                                                   const std::string& reference) {
  TOLVANE_ASSIGN_OR_RETURN(auto all, read_bound_board_footprints(client));
  // Reads the summaries of the whole board and returns the first match. Unlike
  // find_footprint_by_reference, it does not look for a second holder.
  for (auto& s : all)
    if (s.reference == reference) return std::optional<FootprintSummary>(std::move(s));
  // No match is a success holding an empty optional, so the caller can tell it from a failed read.
  return std::optional<FootprintSummary>{};
}

std::vector<Point> zone_outline_points(const ct::PolySet& outline) {
  std::vector<Point> out;
  // The points of several polygons run together in one list without a mark between them. Holes and
  // arc nodes add nothing, so this list serves for extents and not for redrawing the zone.
  for (const auto& poly : outline.polygons()) {
    if (!poly.has_outline()) continue;
    for (const auto& node : poly.outline().nodes())
      if (node.has_point()) out.push_back(mm_point(node.point()));
  }
  return out;
}

Result<std::vector<LiveZone>> get_board_zones(const IpcClient& client, const DocumentSpecifier& document) {
  TOLVANE_ASSIGN_OR_RETURN(auto items, get_items_of_type(client, document, object_type::zone));
  std::vector<LiveZone> out;
  for (const auto& item : items) {
    if (!item.type_url().ends_with(message_names::zone)) continue;
    bt::Zone z;
    // Zones of other types, such as rule areas, are left out along with those that cannot be
    // decoded.
    if (!decode_quiet(item, z) || z.type() != bt::ZT_COPPER) continue;
    LiveZone r;
    r.id = z.id().value();
    r.name = z.name();
    r.layers = layer_names(std::vector<int>(z.layers().begin(), z.layers().end()));
    r.priority = z.priority();
    // Each point is passed as a box of no size. A zone whose outline has no plain points keeps its
    // bounds unset.
    for (const auto& p : zone_outline_points(z.outline())) widen(r.bounds, p.x, p.y, p.x, p.y);
    out.push_back(std::move(r));
  }
  return out;
}

Result<std::string> live_footprint_kiid(const IpcClient& client, const std::string& reference) {
  // Finds the bound board first, then leaves the search to the overload below.
  TOLVANE_ASSIGN_OR_RETURN(auto board, resolve_bound_board(client));
  return live_footprint_kiid(client, board, reference);
}

Result<std::string> live_footprint_kiid(const IpcClient& client, const DocumentSpecifier& board,
                                        const std::string& reference) {
  TOLVANE_ASSIGN_OR_RETURN(auto fps, decoded_footprints(client, board, false));
  // A reference held by two footprints names neither: deleting the first
  // KiCad lists would remove a footprint the caller may not have meant.
  std::size_t holders = 0;
  // Holds the first identifier met, while holders counts every footprint with the reference,
  // including those without an identifier.
  std::optional<std::string> found;
  for (const auto& fp : fps) {
    if (footprint_reference(fp) != reference) continue;
    ++holders;
    if (!found && fp.has_id()) found = fp.id().value();
  }
  // Tested before found, since found is already set when there are several holders.
  if (holders > 1)
    return fail(ipc_error(FootprintLookupError{FootprintLookupError::Ambiguous{reference, holders}}));
  // A single holder without an identifier falls through to the same error as a missing footprint.
  if (found) return std::move(*found);
  return fail("Footprint '" + reference + "' not found on board");
}

// Changes the value text in a decoded copy of the footprint and sends that whole copy back. The
// checks for a missing reference, a repeated one and a missing value field come before the update,
// so those errors mean that nothing was sent.
Result<FootprintSummary> set_live_footprint_value(const IpcClient& client, const DocumentSpecifier& board,
                                                  const std::string& reference, const std::string& value) {
  TOLVANE_ASSIGN_OR_RETURN(auto fps, decoded_footprints(client, board, false));
  auto it = std::find_if(fps.begin(), fps.end(),
                         [&](const bt::FootprintInstance& fp) { return footprint_reference(fp) == reference; });
  if (it == fps.end()) return fail("Footprint '" + reference + "' not found");
  // A reference held by two footprints is refused rather than editing
  // whichever KiCad happened to list first.
  auto count = std::count_if(fps.begin(), fps.end(),
                             [&](const bt::FootprintInstance& fp) { return footprint_reference(fp) == reference; });
  if (count > 1)
    return fail(ipc_error(FootprintLookupError{
        FootprintLookupError::Ambiguous{reference, static_cast<std::size_t>(count)}}));
  bt::FootprintInstance fp = std::move(*it);
  // The text is replaced inside an existing field. No field is made here, because a new one would
  // have no position, layer or style of its own.
  if (!fp.has_value_field() || !fp.value_field().has_text() || !fp.value_field().text().has_text())
    return fail("Footprint '" + reference + "' has no editable value field");
  fp.mutable_value_field()->mutable_text()->mutable_text()->set_text(value);
  // The definition may carry its own value field. It is changed too, so that the two copies sent
  // to KiCad do not disagree.
  if (fp.has_definition() && fp.definition().has_value_field() && fp.definition().value_field().has_text() &&
      fp.definition().value_field().text().has_text())
    fp.mutable_definition()->mutable_value_field()->mutable_text()->mutable_text()->set_text(value);
  // Sent back as read, a polygon that repeats its first point would lose it.
  keep_polygon_closing_points(fp, client);
  // Kept to check that the answer is about this footprint and not another.
  const std::string kiid = fp.id().value();
  TOLVANE_ASSIGN_OR_RETURN(auto updated, update_and_return_items(client, board, {pack_any(fp, message_names::footprint)}));
  // KiCad applies an update outside a commit before it answers, so its
  // answer is the footprint as the board now holds it: the read-back, with
  // no second listing of every footprint.
  bt::FootprintInstance held;
  // The answer must hold exactly one item, it must unpack as a footprint, and its identifier must
  // match. Failing here is reported as an unknown outcome, since the update was already accepted
  // and sending it again may not be right.
  if (updated.size() != 1 || !updated.front().UnpackTo(&held) || held.id().value() != kiid)
    return fail(ipc_error(IpcOutcomeUnknown{"UpdateItems", "KiCad accepted the new value of footprint '" +
                                                               reference +
                                                               "' but its answer does not carry the footprint; "
                                                               "the change may stand"}));
  return summary_of(held);
}

// ---- whole-board extent ----

Result<ItemListing> list_items_of_kind(const IpcClient& client, const DocumentSpecifier& document,
                                       std::int32_t type, std::string_view category) {
  // Separates a kind that KiCad will not list from a real failure. The first becomes a successful
  // listing with no items and the status attached; the second stays an error.
  auto items = get_items_of_type(client, document, type);
  if (items) return ItemListing{std::move(*items), std::nullopt};
  const Error& err = items.error();
  // The status may lie beneath errors that were wrapped round it, so the whole chain of causes is
  // searched for code 3.
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (const auto* status = e->payload<ApiStatusError>(); status && status->code == 3)
      return ItemListing{{}, *status};
  }
  return fail(err.context("KiCad did not list the board's " + std::string(category)));
}

Result<BoardItemExtents> read_item_bounding_boxes(const IpcClient& client, const DocumentSpecifier& document,
                                                  bool count_unmeasured) {
  struct Kind {
    const char* key;
    std::int32_t type;
    std::string_view message;
    int id_number;  // of the message's `id`
  };
  // The key names the kind in the counts, the skipped list and the error texts. The id number lets
  // scan_item_kiid find the identifier in each message, so a new kind needs its four values to
  // agree.
  static const Kind kinds[] = {
      {"footprints", object_type::footprint, message_names::footprint, bt::FootprintInstance::kIdFieldNumber},
      {"shapes", object_type::graphic_shape, message_names::shape, bt::BoardGraphicShape::kIdFieldNumber},
      {"text", object_type::text, message_names::text, bt::BoardText::kIdFieldNumber},
      {"text_boxes", object_type::text_box, message_names::text_box, bt::BoardTextBox::kIdFieldNumber},
      {"tracks", object_type::track, message_names::track, bt::Track::kIdFieldNumber},
      {"arcs", object_type::arc, message_names::arc, bt::Arc::kIdFieldNumber},
      {"vias", object_type::via, message_names::via, bt::Via::kIdFieldNumber},
      {"zones", object_type::zone, message_names::zone, bt::Zone::kIdFieldNumber},
      {"dimensions", object_type::dimension, message_names::dimension, bt::Dimension::kIdFieldNumber},
      {"barcodes", object_type::barcode, message_names::barcode, bt::Barcode::kIdFieldNumber},
      {"reference_images", object_type::reference_image, message_names::reference_image,
       bt::ReferenceImage::kIdFieldNumber},
  };
  BoardItemExtents out;
  // Shared by all kinds, so an identifier that turns up under two of them is measured once.
  std::unordered_set<std::string> seen;
  std::vector<std::string> ids;
  for (const auto& kind : kinds) {
    TOLVANE_ASSIGN_OR_RETURN(auto listing, list_items_of_kind(client, document, kind.type, kind.key));
    if (listing.unsupported) {
      // A kind that KiCad does not list is noted with its status and the measuring goes on, so the
      // caller can see that the extent leaves it out.
      out.skipped.push_back({kind.key, listing.unsupported->code_name, listing.unsupported->message, {}});
      continue;
    }
    for (const auto& item : listing.items) {
      // A wrong type is an error here and not skipped, since a missed item would make the extent
      // too small without any sign of it.
      if (any_type_name(item) != kind.message)
        return fail("KiCad answered a request for " + std::string(kind.key) + " with a " + item.type_url());
      auto id = scan_item_kiid(item.value(), kind.id_number);
      if (!id)
        return fail(Error("invalid protobuf encoding").context("KiCad sent an unreadable " + item.type_url()));
      if (id->empty()) return fail("KiCad sent a " + item.type_url() + " without a KIID");
      if (!seen.insert(*id).second) {
        // Repeats are counted for the caller and not sent again in the box request.
        ++out.duplicate_ids;
        continue;
      }
      ids.push_back(std::move(*id));
    }
    // The count is the length of the listing, repeats included. A kind with no items gets no
    // entry.
    if (!listing.items.empty()) out.counts[kind.key] = listing.items.size();
  }
  for (auto [key, type] : {std::pair<const char*, std::int32_t>{"tables", object_type::table},
                           {"generators", object_type::generator}}) {
    // Tables and generators are looked up when the caller wants to know what was not measured.
    // Their identifiers never join ids, so they do not affect the bounds.
    if (!count_unmeasured) break;
    TOLVANE_ASSIGN_OR_RETURN(auto listing, list_items_of_kind(client, document, type, key));
    if (listing.unsupported) {
      out.skipped.push_back({key, listing.unsupported->code_name, listing.unsupported->message, {}});
    } else if (!listing.items.empty()) {
      // Recorded with a number and no status, which marks items that exist but were not measured.
      // If there are none, nothing is noted.
      out.skipped.push_back({key, {}, {}, listing.items.size()});
    }
  }
  // One request covers the identifiers of all kinds, made after the last listing.
  TOLVANE_ASSIGN_OR_RETURN(auto boxes, get_bounding_box(client, document, ids));
  for (const auto& id : ids) {
    auto it = boxes.find(id);
    // An item for which KiCad returned no box adds nothing to the bounds and is not an error.
    if (it == boxes.end()) continue;
    const auto& box = it->second;
    if (!box.has_position() || !box.has_size())
      return fail("KiCad returned a bounding box without a position or size");
    const double x0 = nm_to_mm(box.position().x_nm());
    const double y0 = nm_to_mm(box.position().y_nm());
    // The far corner is summed in whole nanometres before conversion: position 1000000 and size
    // 500000 give 1.5 mm.
    const double x1 = nm_to_mm(box.position().x_nm() + box.size().x_nm());
    const double y1 = nm_to_mm(box.position().y_nm() + box.size().y_nm());
    widen(out.bounds, x0, y0, x1, y1);
  }
  // The bounds stay unset when no box came back, as on an empty board.
  return out;
}

Result<std::vector<BoardGraphicItem>> list_board_graphics(const IpcClient& client,
                                                          const DocumentSpecifier& document) {
  // The four kinds come in one request and are told apart by the end of their type URL. Each
  // record has one anchor point, chosen by kind.
  TOLVANE_ASSIGN_OR_RETURN(auto items, get_items(client, document,
                         {object_type::graphic_shape, object_type::text, object_type::text_box,
                          object_type::dimension}));
  std::vector<BoardGraphicItem> out;
  // Protobuf returns (0, 0) for a point that is not set, so the presence flag is passed along.
  // Without it, an item with no anchor would seem to sit at the origin.
  auto anchor_of = [](bool present, const ct::Vector2& v) -> std::optional<Point> {
    if (!present) return std::nullopt;
    return mm_point(v);
  };
  for (const auto& item : items) {
    const std::string& url = item.type_url();
    BoardGraphicItem r;
    if (url.ends_with(message_names::shape)) {
      bt::BoardGraphicShape s;
      if (!decode_quiet(item, s)) continue;
      r.id = s.id().value();
      r.layer = board_layer_name(s.layer());
      const auto& g = s.shape();
      // Remains the kind for a geometry that the switch does not name, which is still listed but
      // without an anchor.
      r.kind = "shape";
      switch (g.geometry_case()) {
        case ct::GraphicShape::kSegment:
          r.kind = "line";
          r.anchor = anchor_of(g.segment().has_start(), g.segment().start());
          break;
        case ct::GraphicShape::kRectangle:
          r.kind = "rect";
          r.anchor = anchor_of(g.rectangle().has_top_left(), g.rectangle().top_left());
          break;
        case ct::GraphicShape::kArc:
          r.kind = "arc";
          r.anchor = anchor_of(g.arc().has_start(), g.arc().start());
          break;
        case ct::GraphicShape::kCircle:
          r.kind = "circle";
          r.anchor = anchor_of(g.circle().has_center(), g.circle().center());
          break;
        case ct::GraphicShape::kPolygon: {
          r.kind = "poly";
          const auto& polys = g.polygon().polygons();
          // The anchor is the first node of the first polygon, or that node's start if it is an
          // arc. An empty polygon leaves the anchor unset and the item is still listed.
          if (!polys.empty() && polys[0].has_outline() && polys[0].outline().nodes_size() > 0) {
            const auto& node = polys[0].outline().nodes(0);
            if (node.has_point()) r.anchor = mm_point(node.point());
            else if (node.has_arc()) r.anchor = anchor_of(node.arc().has_start(), node.arc().start());
          }
          break;
        }
        case ct::GraphicShape::kBezier:
          r.kind = "curve";
          r.anchor = anchor_of(g.bezier().has_start(), g.bezier().start());
          break;
        default: break;
      }
    } else if (url.ends_with(message_names::text)) {
      bt::BoardText t;
      if (!decode_quiet(item, t)) continue;
      r.id = t.id().value();
      r.kind = "text";
      r.layer = board_layer_name(t.layer());
      r.anchor = anchor_of(t.text().has_position(), t.text().position());
    } else if (url.ends_with(message_names::text_box)) {
      bt::BoardTextBox t;
      if (!decode_quiet(item, t)) continue;
      r.id = t.id().value();
      r.kind = "textbox";
      r.layer = board_layer_name(t.layer());
      r.anchor = anchor_of(t.textbox().has_top_left(), t.textbox().top_left());
    } else if (url.ends_with(message_names::dimension)) {
      bt::Dimension d;
      if (!decode_quiet(item, d)) continue;
      r.id = d.id().value();
      r.kind = "dimension";
      r.layer = board_layer_name(d.layer());
      r.anchor = anchor_of(d.text().has_position(), d.text().position());
    } else {
      // Items of any other type are dropped before the push below, so no record without a kind is
      // returned.
      continue;
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace tolvane::ipc
