// Read-only questions the board tools ask of a parsed .kicad_pcb tree:
// footprints and their pads, references, sides and placements, item
// identifiers (uuid, or the legacy tstamp), nets in both clause generations,
// track segments, the pad and net index and the item identifier index.
// Nothing here fails: an answer that cannot be read is absent, skipped or
// counted. Node results refer into the caller's tree; texts are copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tolvane_sexp/board_layers.hpp"
#include "tolvane_sexp/board_tables.hpp"
#include "tolvane_sexp/geometry.hpp"
#include "tolvane_sexp/node.hpp"

namespace tolvane::sexp {

// Copper side of a footprint.
inline constexpr std::uint8_t kSideFront = 0;
inline constexpr std::uint8_t kSideBack = 1;
inline constexpr std::uint8_t kSideUnknown = 2;

// A placed footprint: (footprint ...), or (module ...) as KiCad 4 and 5
// wrote it, which KiCad loads alike in every format.
bool is_footprint_node(SexpNode node);
// The root's footprints, (footprint ...) and (module ...), in file order.
std::vector<SexpNode> footprint_nodes(SexpNode root);
std::size_t board_pad_count(SexpNode root);
// A (property "Reference" V) wins over a legacy (fp_text reference V).
std::optional<std::string> footprint_reference(SexpNode footprint);
// By the layer's KiCad name alone, F.Cu or B.Cu.
std::uint8_t footprint_side(SexpNode footprint);
// By the board's layer table, which also knows the names KiCad 4 and 5
// boards gave their outer copper layers, (layer Top).
std::uint8_t footprint_side(SexpNode footprint, const BoardLayerTable& layers);
std::optional<ItemAt> item_at(SexpNode item);
// The uuid, or a legacy tstamp normalised to a lower-case UUID.
std::optional<std::string> item_uuid(SexpNode item);
NetNameTable board_nets(SexpNode root);
// The net of an item in either clause form; net 0 and empty names are absent.
std::optional<std::string> item_net_name(SexpNode item, const NetNameTable& nets);

// One top-level straight track.
struct TrackSegment {
  std::string layer;
  std::optional<std::string> net;
  std::optional<std::string> uuid;
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  double width = 0;  // finite and greater than zero
};

struct TrackSegments {
  std::vector<TrackSegment> segments;
  std::size_t skipped = 0;
};

// (NAME X Y) of the first child NAME, both finite.
std::optional<Point> child_point(SexpNode node, std::string_view name);
TrackSegments read_board_segments(SexpNode root);

// One pad placed on the board, in board coordinates.
struct PadRecord {
  std::string reference;
  std::string pad;
  double x = 0;
  double y = 0;
  bool back = false;
  bool through_hole = false;
};

struct PadKeyHash {
  std::size_t operator()(const std::pair<std::string, std::string>& k) const noexcept;
};

struct PadNetIndex {
  std::vector<PadRecord> unconnected_pads;
  std::unordered_map<std::pair<std::string, std::string>, std::string, PadKeyHash> net_by_pad;
  std::map<std::string, std::vector<PadRecord>, std::less<>> pads_by_net;
  std::map<std::string, std::vector<TrackSegment>, std::less<>> segments_by_net;
  std::size_t skipped_pads = 0;
  std::size_t skipped_segments = 0;
};

PadNetIndex footprint_pad_nets(SexpNode root);
std::span<const PadRecord> pads_of_net(const PadNetIndex& index, std::string_view net);
// Every net of pads or segments, ascending by bytes, each once.
std::vector<std::string_view> pad_index_net_names(const PadNetIndex& index);

struct FootprintOwner {
  std::optional<std::string> reference;
  std::optional<std::string> uuid;
  friend bool operator==(const FootprintOwner&, const FootprintOwner&) = default;
};

struct ItemUuidInfo {
  std::string kind;
  std::optional<std::string> layer;
  std::optional<FootprintOwner> owner;
};

// Identifier to its item; an absent value marks an identifier that two or
// more items carry.
using ItemUuidIndex = std::unordered_map<std::string, std::optional<ItemUuidInfo>>;

ItemUuidIndex board_item_uuid_index(SexpNode root);
void collect_item_uuids(SexpNode node, const std::optional<FootprintOwner>& owner, ItemUuidIndex& index);

}  // namespace tolvane::sexp
