// Reading the saved board beside a design's root into its facts, once per
// design graph: footprints, copper by net and by layer, the owner of each item
// by UUID, and the project's net classes.
#include <algorithm>
#include <cmath>
#include <limits>

#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/graph/board_facts.hpp"
#include "tolvane_core/kicad/project_settings.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_sexp/board_text.hpp"
#include "tolvane_sexp/board_items.hpp"
#include "tolvane_sexp/board_layers.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/path_text.hpp"
#include "tolvane_sexp/query.hpp"

namespace fs = std::filesystem;

namespace tolvane::core {
namespace {

constexpr double kTwoPi = 6.283185307179586;

struct Xy {
  double x = 0;
  double y = 0;
};

// A point with one coordinate missing or unreadable counts as no point at all.
std::optional<Xy> point_child(sexp::SexpNode item, std::string_view name) {
  auto child = sexp::sexp_find_child(item, name);
  if (!child) return std::nullopt;
  auto x = sexp::sexp_item_f64(*child, 1);
  auto y = sexp::sexp_item_f64(*child, 2);
  if (!x || !y) return std::nullopt;
  return Xy{*x, *y};
}

double distance(Xy a, Xy b) { return std::hypot(b.x - a.x, b.y - a.y); }

// fmod keeps the sign of the value, so a negative remainder is moved up by one modulus: -90 by 360
// gives 270.
double positive_remainder(double value, double modulus) {
  double r = std::fmod(value, modulus);
  return r < 0 ? r + modulus : r;
}

// The length of the arc from s through m to e; three collinear points give
// the straight distance.
double arc_length(Xy s, Xy m, Xy e) {
  // Four times the signed area of the triangle s, m, e. Near zero no usable circle passes through
  // the points, and the divisions below would blow up.
  const double d = 2 * (s.x * (m.y - e.y) + m.x * (e.y - s.y) + e.x * (s.y - m.y));
  if (std::abs(d) < 1e-9) return distance(s, e);
  const double ss = s.x * s.x + s.y * s.y;
  const double mm = m.x * m.x + m.y * m.y;
  const double ee = e.x * e.x + e.y * e.y;
  // The centre of the circle through the three points; its distance to s is the radius.
  const Xy q{(ss * (m.y - e.y) + mm * (e.y - s.y) + ee * (s.y - m.y)) / d,
             (ss * (e.x - m.x) + mm * (s.x - e.x) + ee * (m.x - s.x)) / d};
  const double as = std::atan2(s.y - q.y, s.x - q.x);
  const double am = std::atan2(m.y - q.y, m.x - q.x);
  const double ae = std::atan2(e.y - q.y, e.x - q.x);
  const double to_mid = positive_remainder(am - as, kTwoPi);
  const double to_end = positive_remainder(ae - as, kTwoPi);
  // Both angles are measured from s in the direction of growing angle. If m comes no later than e,
  // the arc runs that way, otherwise the other way round. On the unit circle with s at 0, m at 180
  // and e at 90 degrees, m lies past e, so the sweep is 270 degrees and the length about 4.712.
  const double sweep = to_mid <= to_end ? to_end : kTwoPi - to_end;
  return sweep * distance(s, q);
}

// Widths in units of 0.0001 mm: half away from zero, held at the ends of the
// range, not-a-number as 0.
std::int64_t width_units(double width) {
  // Whole units let equal widths compare equal in a set: 0.25 mm becomes 2500.
  const double v = width * 10000;
  if (std::isnan(v)) return 0;
  // The limits lie just inside the 64-bit range and are tested before rounding, because llround
  // has no defined result for a value that doesn't fit. Infinity ends up here too.
  if (v >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return std::llround(v);
}

// KiCad's name for an item's (layer NAME): a KiCad 5 board's items name a
// copper layer as the user renamed it, (layer Top), which pcbnew reads as F.Cu.
std::string kicad_layer_name(const sexp::BoardLayerTable& table, std::string_view name) {
  // A name the board's layer table doesn't know is passed on unchanged.
  const sexp::BoardLayer* row = table.find(name);
  return row ? row->kicad_name : std::string(name);
}

// Returns the text of an error, or nullopt when the track was read. The needed values are checked
// before anything is counted, so a faulty item adds nothing to the facts.
std::optional<std::string> read_track(BoardFacts& facts, const sexp::BoardLayerTable& table, sexp::SexpNode item,
                                      std::string_view kind, std::optional<std::string> net) {
  auto start = point_child(item, "start");
  auto end = point_child(item, "end");
  auto width = sexp::sexp_child_f64(item, "width");
  auto layer = sexp::sexp_child_value(item, "layer");
  if (!start || !end || !width || !layer) return "a " + std::string(kind) + " has no start, end, width or layer";
  auto mid = point_child(item, "mid");
  // Only an arc has a mid point; without one the length is the straight distance.
  const double length = mid ? arc_length(*start, *mid, *end) : distance(*start, *end);
  ++facts.tracks;
  const std::string layer_name = kicad_layer_name(table, *layer);
  BoardLayerCopper& on_layer = facts.layers[layer_name];
  ++on_layer.tracks;
  on_layer.length += length;
  insert_board_fact_entry(facts, item, std::nullopt, net);
  // Copper on no net still counts for the board, its layer and the item list; only the totals by
  // net leave it out.
  if (!net) {
    ++facts.tracks_without_net;
    return std::nullopt;
  }
  BoardNetCopper& copper = facts.nets[*net];
  ++copper.tracks;
  copper.length += length;
  copper.widths.insert(width_units(*width));
  copper.layers.insert(layer_name);
  return std::nullopt;
}

void read_zone(BoardFacts& facts, const sexp::BoardLayerTable& table, sexp::SexpNode item,
               std::optional<std::string> net) {
  // A zone on F.Cu and B.Cu adds one to the board's count and one to each of the two layers.
  ++facts.zones;
  if (auto layers = sexp::sexp_find_child(item, "layers")) {
    // The first element of the list is its head, the word "layers", and must not be counted as a
    // layer name.
    bool head = true;
    for (sexp::SexpNode name : *layers) {
      if (head) {
        head = false;
        continue;
      }
      if (name.is_text()) ++facts.layers[kicad_layer_name(table, name.text())].zones;
    }
  }
  // A zone on one layer may name it with (layer NAME) instead of the list, so both forms are read.
  if (auto layer = sexp::sexp_child_value(item, "layer")) ++facts.layers[kicad_layer_name(table, *layer)].zones;
  insert_board_fact_entry(facts, item, std::nullopt, net);
  if (net) ++facts.nets[*net].zones;
}

// Returns an error text or nullopt, as read_track does. Position and side are checked before the
// facts are touched.
std::optional<std::string> read_footprint(BoardFacts& facts, const sexp::BoardLayerTable& table, sexp::SexpNode item,
                                          const sexp::NetNameTable& nets) {
  const std::string reference = sexp::footprint_reference(item).value_or("");
  auto at = sexp::item_at(item);
  if (!at) return "footprint " + reference + " has no position";
  const std::uint8_t side = sexp::footprint_side(item, table);
  if (side == sexp::kSideUnknown) return "footprint " + reference + " isn't on F.Cu or B.Cu";
  BoardFootprint footprint;
  footprint.reference = reference;
  if (auto id = item.element(1); id && id->is_text()) footprint.footprint = std::string(id->text());
  footprint.x = at->x;
  footprint.y = at->y;
  footprint.back = side == sexp::kSideBack;
  insert_board_fact_entry(facts, item, reference, std::nullopt);
  // Each child with a UUID, such as a text, a line or a pad, is entered as belonging to this
  // footprint; children without one are passed over by insert_board_fact_entry. Only pads bring a
  // net.
  for (sexp::SexpNode element : item) {
    std::optional<std::string> pad_net;
    if (element.is_list() && element.has_head("pad")) {
      ++footprint.pads;
      pad_net = sexp::item_net_name(element, nets);
      // The bare lookup creates the net's entry, so a net that has pads but no copper yet still
      // appears, with its counts at zero.
      if (pad_net) facts.nets[*pad_net];
    }
    insert_board_fact_entry(facts, element, reference, std::move(pad_net));
  }
  double rotation = positive_remainder(at->angle, 360);
  // An angle of -360 leaves a remainder of -0, which compares equal to 0 and is replaced by a
  // plain zero.
  footprint.rotation = rotation == 0 ? 0 : rotation;  // never -0
  facts.footprints.push_back(std::move(footprint));
  return std::nullopt;
}

std::string board_read_error(const fs::path& path, std::string_view error) {
  return sexp::display_path(path) + " couldn't be read: " + std::string(error);
}

}  // namespace

// Records which footprint and net a UUID belongs to. An item without a UUID is left out, and the
// entry has no reference when the item lies outside a footprint.
void insert_board_fact_entry(BoardFacts& facts, sexp::SexpNode item, std::optional<std::string_view> reference,
                             std::optional<std::string> net) {
  auto uuid = sexp::item_uuid(item);
  if (!uuid) return;
  // The blanked entry of a shared UUID stays in the map, so a third item with that UUID finds it
  // there and can't claim it.
  auto [it, inserted] = facts.items.try_emplace(*uuid);
  if (inserted) {
    if (reference) it->second.reference = std::string(*reference);
    it->second.net = std::move(net);
  } else {
    // A UUID two items share names neither of them.
    it->second = BoardItemOwner{};
  }
}

// The net and layer tables are read first because each item below is resolved through them. The
// first faulty item ends the read, so no partial facts are returned.
Result<BoardFacts> read_board_facts(sexp::SexpNode root) {
  BoardFacts facts;
  const sexp::NetNameTable nets = sexp::board_nets(root);
  const sexp::BoardLayerTable table = sexp::read_board_layer_table(root);
  facts.copper_layers = table.copper_count();
  for (sexp::SexpNode item : root) {
    if (!item.is_list()) continue;
    auto head = item.head();
    if (!head) continue;
    std::optional<std::string> failure;
    if (*head == "segment" || *head == "arc") {
      failure = read_track(facts, table, item, *head, sexp::item_net_name(item, nets));
    } else if (*head == "via") {
      // A via counts for the board and, when it has one, for its net, but not for any layer.
      ++facts.vias;
      auto net = sexp::item_net_name(item, nets);
      insert_board_fact_entry(facts, item, std::nullopt, net);
      if (net) ++facts.nets[*net].vias;
    } else if (*head == "zone") {
      read_zone(facts, table, item, sexp::item_net_name(item, nets));
    } else if (*head == "footprint" || *head == "module") {
      // Boards up to KiCad 5 call a footprint "module"; both heads are read the same way.
      failure = read_footprint(facts, table, item, nets);
    }
    if (failure) return fail(std::move(*failure));
  }
  return facts;
}

// A missing project file, or valid JSON without a class list, gives an empty list. Only a file
// that can't be read or isn't JSON is an error.
Result<std::vector<ProjectNetClass>> read_project_netclasses(const fs::path& project) {
  if (!platform::is_regular_file(project)) return std::vector<ProjectNetClass>{};
  auto text = sexp::read_file_bytes(project);
  if (!text) return fail(text.error().message());
  json document;
  try {
    document = json::parse(*text);
  } catch (const json::exception& e) {
    return fail(parse_failure_text(*text, e));
  }
  std::vector<ProjectNetClass> classes;
  if (!document.is_object()) return classes;
  auto settings = document.find("net_settings");
  if (settings == document.end() || !settings->is_object()) return classes;
  auto list = settings->find("classes");
  if (list == settings->end() || !list->is_array()) return classes;
  for (const json& entry : *list) {
    // An entry that isn't an object still adds a class with default values, so the result has as
    // many classes as the file's list, in its order.
    ProjectNetClass c;
    if (entry.is_object()) {
      c.clearance = design_rules::netclass_length(entry, "clearance");
      c.track_width = design_rules::netclass_length(entry, "track_width");
      c.via_diameter = design_rules::netclass_length(entry, "via_diameter");
      c.via_drill = design_rules::netclass_length(entry, "via_drill");
      if (auto name = entry.find("name"); name != entry.end() && name->is_string()) c.name = name->get<std::string>();
      if (auto priority = entry.find("priority"); priority != entry.end()) {
        // The JSON library stores a parsed integer without a minus sign as unsigned, so -1 takes
        // this branch and 5 the next. A value above the signed 64-bit maximum, or one like 1.5,
        // leaves the default priority.
        if (priority->is_number_integer() && !priority->is_number_unsigned()) c.priority = priority->get<std::int64_t>();
        else if (priority->is_number_unsigned() &&
                 priority->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          c.priority = static_cast<std::int64_t>(priority->get<std::uint64_t>());
      }
    }
    classes.push_back(std::move(c));
  }
  return classes;
}

// A caller that has already parsed the board can pass its tree to save a second parse. *read is
// set only when the board is parsed here, so it must be expected to stay as it was.
Result<std::shared_ptr<const BoardFacts>> load_board_facts(const DesignGraph& graph, const sexp::SexpTree* parsed,
                                                           std::shared_ptr<const sexp::SexpTree>* read) {
  return graph.board_facts.get_or_fill([&]() -> Result<std::shared_ptr<const BoardFacts>> {
    fs::path board = graph.root;
    board.replace_extension("kicad_pcb");
    // The board takes the root's name, amp.kicad_sch giving amp.kicad_pcb, and must be among the
    // graph's own files; lying on disk isn't enough.
    if (std::find(graph.design_files.begin(), graph.design_files.end(), board) == graph.design_files.end()) {
      const std::string shown = sexp::display_path(board);
      return fail(refuse(ToolError::file_not_found(shown),
                                               "This design has no board beside its root: " + shown));
    }
    auto text = sexp::read_document(board);
    if (!text) return fail(refuse_text(board_read_error(board, text.error().message())));
    // Held outside the branch because parsed points into it while the facts are read.
    std::shared_ptr<const sexp::SexpTree> tree;
    // The caller's tree serves only while its text equals the file's text read just now.
    if (!parsed || parsed->text() != *text) {
      auto fresh = sexp::parse_board_text_owned(std::move(*text), board);
      if (!fresh) return fail(refuse_text(board_read_error(board, fresh.error().message())));
      tree = std::make_shared<const sexp::SexpTree>(std::move(*fresh));
      parsed = tree.get();
      if (read) *read = tree;
    }
    auto facts = read_board_facts(parsed->root());
    if (!facts) return fail(refuse_text(board_read_error(board, facts.error().message())));
    fs::path project = graph.root;
    project.replace_extension("kicad_pro");
    auto classes = read_project_netclasses(project);
    if (!classes) return fail(refuse_text(board_read_error(project, classes.error().message())));
    facts->net_classes = std::move(*classes);
    // Comes after both files are read, so that facts put together from files that changed in
    // between are refused instead of kept.
    TOLVANE_TRY(ensure_design_unchanged(graph, "the board was read"));
    return std::make_shared<const BoardFacts>(std::move(*facts));
  });
}

}  // namespace tolvane::core
