#include <algorithm>
#include <cstddef>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>
#include <unordered_set>

#include "tolvane_core/schematic/connectivity.hpp"
#include "tolvane_core/schematic/net_naming.hpp"
#include "tolvane_core/schematic/sheet_hierarchy.hpp"
#include "tolvane_core/schematic/sheet_project.hpp"
#include "tolvane_core/tool/json.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_schematic_editor/project.hpp"
#include "tolvane_sexp/instance_patch.hpp"
#include "tolvane_sexp/library_pins.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"

namespace tolvane::core {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
// Sheets nested deeper than this are not read: a chain that long is a cycle
// in all but name.
constexpr std::size_t kMaxDepth = 20;

// The ranks of the items that can name a net, strongest last.
enum Rank : int { kSheetPin = 2, kHierarchical = 3, kLocal = 4, kLocalPower = 5, kPower = 6, kGlobal = 7 };

struct Driver {
  int rank = 0;
  // Among power entries a power symbol names the net before a hidden pin.
  int power_order = 0;
  std::string text;  // as KiCad reads it
  // A sheet pin: its sheet, by position in the file's list of sheets.
  std::size_t sheet = kNone;
  bool strong() const { return rank == kPower || rank == kGlobal; }
};

// The driver that names a piece of wire of one sheet rather than `b`.
bool drives_before(const Driver& a, const Driver& b) {
  if (a.rank != b.rank) return a.rank > b.rank;
  if (a.power_order != b.power_order) return a.power_order < b.power_order;
  return a.text < b.text;
}

Driver driver_of(const sexp::LabelItem& e) {
  Driver d;
  d.text = net_text_of(e.text);
  switch (e.kind) {
    case sexp::LabelKind::global: d.rank = kGlobal; break;
    case sexp::LabelKind::local: d.rank = kLocal; break;
    case sexp::LabelKind::hierarchical: d.rank = kHierarchical; break;
    case sexp::LabelKind::power:
      if (e.power == sexp::PowerSource::local_symbol) {
        d.rank = kLocalPower;
      } else {
        d.rank = kPower;
        d.power_order = e.power == sexp::PowerSource::hidden_pin ? 1 : 0;
      }
      break;
  }
  return d;
}

struct PlacedSheet {
  std::string uuid;
  std::string name;
  std::string file;
  std::vector<std::pair<std::string, sexp::Point>> pins;  // name as KiCad reads it, position
  // (instance path of the placing sheet, page number) of its instance records.
  std::vector<std::pair<std::string, std::string>> pages;
};

// A placed part of a sheet file whose pins stand on its pieces: the
// designator and unit of each use its records name (the last record of a
// path, as KiCad reads them), and its Reference field and own unit for a use
// none names.
struct PinPart {
  std::string uuid;
  std::string field;
  std::uint32_t unit = 1;
  struct Record {
    std::string path;
    std::string reference;
    std::optional<std::uint32_t> unit;
  };
  std::vector<Record> records;

  const std::string& reference_in(const std::string& path) const {
    for (auto it = records.rbegin(); it != records.rend(); ++it)
      if (it->path == path) return it->reference;
    return field;
  }
  std::uint32_t unit_in(const std::string& path) const {
    for (auto it = records.rbegin(); it != records.rend(); ++it)
      if (it->path == path && it->unit) return *it->unit;
    return unit;
  }
};

// A pin of such a part on a piece of its file.
struct PiecePin {
  std::size_t part = 0;
  std::string number;
  std::size_t nth = 0;
  std::size_t piece = 0;
};

// One net of one sheet file that carries a driver: a root of the file's model.
struct Piece {
  PointKey root;
  Driver driver;
  // The global names it carries, each once.
  std::vector<std::string> strong;
};

struct FileNets {
  FileNets(fs::path p, sexp::SexpNode r) : path(std::move(p)), root(r) {}
  fs::path path;
  // For the files read here; held by pointer, so the tree stays where its
  // nodes point.
  std::unique_ptr<sexp::LoadedSexpDocument> document;
  sexp::SexpNode root;
  std::vector<sexp::LabelItem> own_entries;
  std::span<const sexp::LabelItem> entries;
  std::optional<SchematicConnectivity> own_model;
  SchematicConnectivity* model = nullptr;
  std::string uuid;
  // The format version the file is written in.
  long version = 0;
  std::vector<PlacedSheet> sheets;
  std::vector<Piece> pieces;
  std::unordered_map<PointKey, std::size_t, PointKeyHash> piece_of_root;
  // For sheets[s].pins[k]: the piece of the pin.
  std::vector<std::vector<std::size_t>> sheet_pin_piece;
  // Hierarchical label text -> its piece (labels of one text are one net).
  std::unordered_map<std::string, std::size_t> hierarchical;
  // Every label text of the sheet (any kind) -> its piece.
  std::unordered_map<std::string, std::size_t> named;
  // The bus segments, and for each the texts of the labels standing on the
  // bus it belongs to (joined end to end).
  std::vector<sexp::SegmentItem> buses;
  std::vector<std::size_t> bus_group;
  std::vector<std::vector<std::string>> group_labels;
  // The rank of each of those labels.
  std::vector<std::vector<int>> group_label_ranks;
  // The file's bus aliases: name -> members as written.
  std::map<std::string, std::vector<std::string>> aliases;
  // Whether `piece_pins` were gathered (for a caller naming the whole
  // design's pins), and the parts' pins on the pieces, with each part's
  // designators.
  bool pins_known = false;
  std::vector<PiecePin> piece_pins;
  std::vector<PinPart> pin_parts;
  // The same for each use (by instance path) whose records show a part in
  // another unit than its own, whose pins then stand elsewhere.
  std::unordered_map<std::string, std::vector<PiecePin>> piece_pins_in;
};

struct Use {
  std::size_t file = 0;
  std::string sheet_path;
  std::string instance_path;
  std::size_t depth = 0;
  std::size_t parent = kNone;
  std::size_t sheet_in_parent = kNone;
  std::size_t base = 0;  // the first piece's number among all pieces
  std::vector<std::size_t> child_uses;  // by sheet position; kNone for a sheet not walked
};

// One sheet item as the walk reads it.
PlacedSheet placed_sheet(sexp::SexpNode sheet) {
  PlacedSheet s;
  s.uuid = std::string(sexp::sexp_child_value(sheet, "uuid").value_or(""));
  s.name = sexp::symbol_property_value(sheet, "Sheetname").value_or("");
  if (s.name.empty()) s.name = sexp::symbol_property_value(sheet, "Sheet name").value_or("");
  s.file = sexp::symbol_property_value(sheet, "Sheetfile").value_or("");
  if (s.file.empty()) s.file = sexp::symbol_property_value(sheet, "Sheet file").value_or("");
  for (sexp::SexpNode instances : sexp::sexp_children_named(sheet, "instances"))
    for (sexp::SexpNode project : sexp::sexp_children_named(instances, "project"))
      for (sexp::SexpNode path : sexp::sexp_children_named(project, "path")) {
        auto at = path.element(1);
        auto page = sexp::sexp_child_value(path, "page");
        if (at && at->is_text() && page) s.pages.emplace_back(std::string(at->text()), std::string(*page));
      }
  for (sexp::SexpNode pin : sexp::sexp_children_named(sheet, "pin")) {
    auto name = pin.element(1);
    auto at = sexp::node_point(pin);
    if (name && name->is_text() && at) s.pins.emplace_back(net_text_of(name->text()), *at);
  }
  return s;
}

std::vector<PlacedSheet> placed_sheets(sexp::SexpNode root) {
  std::vector<PlacedSheet> out;
  for (sexp::SexpNode sheet : sexp::sexp_children_named(root, "sheet")) out.push_back(placed_sheet(sheet));
  return out;
}

// A sheet's name in the path of the names below it: KiCad 10 trims the
// white space at its ends ("I2C " is /I2C/) and writes a '/' of it as
// {slash}, so that it does not read as a level of the path; KiCad 9
// writes the name as it stands.
std::string sheet_path_segment(const std::string& sheet_name, bool kicad10) {
  return kicad10 ? netlist_name_text(text::trim(sheet_name)) : sheet_name;
}

PointKey root_at(SchematicConnectivity& model, sexp::Point p) {
  return connectivity_find_root(model, schematic_point_key(p.x, p.y));
}

void gather_pieces(FileNets& f) {
  auto piece_at = [&](PointKey r) -> Piece& {
    auto [it, fresh] = f.piece_of_root.try_emplace(r, f.pieces.size());
    if (fresh) f.pieces.push_back(Piece{r, {}, {}});
    return f.pieces[it->second];
  };
  for (const sexp::LabelItem& e : f.entries) {
    const PointKey r = root_at(*f.model, {e.x, e.y});
    Piece& piece = piece_at(r);
    Driver d = driver_of(e);
    if (d.strong() && std::find(piece.strong.begin(), piece.strong.end(), d.text) == piece.strong.end())
      piece.strong.push_back(d.text);
    if (e.kind == sexp::LabelKind::hierarchical) f.hierarchical.try_emplace(d.text, f.piece_of_root[r]);
    f.named.try_emplace(d.text, f.piece_of_root[r]);
    if (piece.driver.rank == 0 || drives_before(d, piece.driver)) piece.driver = std::move(d);
  }
  f.sheet_pin_piece.assign(f.sheets.size(), {});
  for (std::size_t s = 0; s < f.sheets.size(); ++s) {
    for (const auto& [name, at] : f.sheets[s].pins) {
      const PointKey r = root_at(*f.model, at);
      Piece& piece = piece_at(r);
      f.sheet_pin_piece[s].push_back(f.piece_of_root[r]);
      Driver d{kSheetPin, 0, name, s};
      if (piece.driver.rank == 0 || drives_before(d, piece.driver)) piece.driver = std::move(d);
    }
  }
}

struct UnionFindLite {
  std::vector<std::size_t> parent;
  explicit UnionFindLite(std::size_t n) : parent(n) {
    for (std::size_t i = 0; i < n; ++i) parent[i] = i;
  }
  std::size_t find(std::size_t i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
  }
  void join(std::size_t a, std::size_t b) {
    a = find(a);
    b = find(b);
    if (a != b) parent[b] = a;
  }
};

// Whether the brace at `i` of `text` opens text markup: an overbar, a
// superscript or a subscript ("~{RESET}", "A^{x}", "D_{N}").
bool opens_markup(std::string_view text, std::size_t i) {
  return text[i] == '{' && i > 0 && (text[i - 1] == '~' || text[i - 1] == '^' || text[i - 1] == '_');
}

// How a KiCad spells the bus members it reads out of a bus's text: KiCad 10
// as written ("~{RST}0" of "~{RST}[0..1]"), KiCad 9 with the markup dropped
// ("RST0"), so that there a label "~{RST}0" is not the bus's member. The
// members of a bus alias are taken as written by both.
enum class MemberMarkup { kept, dropped };

// The text without its markup, each group's characters kept: "~{RESET}" is
// "RESET".
std::string without_markup(std::string_view text) {
  std::string out;
  std::vector<bool> open;  // for each brace open, whether it opens markup
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i + 1 < text.size() && opens_markup(text, i + 1)) continue;
    if (text[i] == '{') {
      open.push_back(opens_markup(text, i));
      if (open.back()) continue;
    } else if (text[i] == '}' && !open.empty()) {
      const bool markup = open.back();
      open.pop_back();
      if (markup) continue;
    }
    out += text[i];
  }
  return out;
}

std::string member_text(std::string text, MemberMarkup markup) {
  return markup == MemberMarkup::dropped ? without_markup(text) : text;
}

// The members of a vector bus "D[0..7]": D0 to D7, in the order written; none
// for any other text. Markup may close after the range ("~{CS[0..7]}" is
// "~{CS0}" to "~{CS7}"); no other text may follow it.
std::vector<std::string> vector_members(std::string_view bus, MemberMarkup markup) {
  std::vector<std::string> out;
  std::size_t closing = 0;
  while (closing < bus.size() && bus[bus.size() - 1 - closing] == '}') ++closing;
  const std::string_view suffix = bus.substr(bus.size() - closing);
  bus.remove_suffix(closing);
  const std::size_t open = bus.rfind('['), dots = bus.find("..", open == std::string_view::npos ? 0 : open);
  if (open == std::string_view::npos || dots == std::string_view::npos || bus.empty() || bus.back() != ']') return out;
  // The braces after the range close markup the stem leaves open.
  std::size_t unclosed = 0;
  for (std::size_t i = 0; i < open; ++i) {
    if (opens_markup(bus, i)) ++unclosed;
    if (bus[i] == '}' && unclosed > 0) --unclosed;
  }
  if (unclosed != closing) return out;
  auto number = [](std::string_view t) -> std::optional<long> {
    if (t.empty() || t.size() > 6) return std::nullopt;
    long v = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    return v;
  };
  const auto a = number(bus.substr(open + 1, dots - open - 1));
  const auto b = number(bus.substr(dots + 2, bus.size() - dots - 3));
  if (!a || !b) return out;
  const std::string stem(bus.substr(0, open));
  for (long i = *a;; i += *a <= *b ? 1 : -1) {
    out.push_back(member_text(stem + std::to_string(i) + std::string(suffix), markup));
    if (i == *b) break;
  }
  return out;
}

// Bus segments joined end to end, with the labels that stand on each bus.
void gather_buses(FileNets& f) {
  for (sexp::SexpNode alias : sexp::sexp_children_named(f.root, "bus_alias")) {
    auto name = alias.element(1);
    auto members = sexp::sexp_find_child(alias, "members");
    if (!name || !name->is_text() || !members) continue;
    std::vector<std::string>& list = f.aliases[net_text_of(name->text())];
    bool head = true;
    for (sexp::SexpNode m : *members)
      if (!std::exchange(head, false) && m.is_text()) list.push_back(net_text_of(m.text()));
  }
  f.buses = sexp::read_buses(f.root);
  UnionFindLite groups(f.buses.size());
  std::unordered_map<PointKey, std::size_t, PointKeyHash> end_of;
  for (std::size_t i = 0; i < f.buses.size(); ++i)
    for (const PointKey k : {schematic_point_key(f.buses[i].x1, f.buses[i].y1), schematic_point_key(f.buses[i].x2, f.buses[i].y2)}) {
      auto [it, fresh] = end_of.try_emplace(k, i);
      if (!fresh) groups.join(it->second, i);
    }
  f.bus_group.resize(f.buses.size());
  for (std::size_t i = 0; i < f.buses.size(); ++i) f.bus_group[i] = groups.find(i);
  f.group_labels.assign(f.buses.size(), {});
  f.group_label_ranks.assign(f.buses.size(), {});
  if (f.buses.empty()) return;
  const SegmentIndex index = *build_segment_index(f.buses, 0.01);
  for (const sexp::LabelItem& e : f.entries) {
    if (e.kind == sexp::LabelKind::power) continue;
    visit_segment_hits(index, e.x, e.y, [&](std::size_t i) {
      f.group_labels[f.bus_group[i]].push_back(net_text_of(e.text));
      f.group_label_ranks[f.bus_group[i]].push_back(driver_of(e).rank);
      return false;
    });
  }
}

// The member names of the bus at a point of the sheet: those of the first
// vector bus label on it, else none.
std::vector<std::string> bus_members_at(const FileNets& f, sexp::Point at, MemberMarkup markup) {
  for (std::size_t i = 0; i < f.buses.size(); ++i) {
    if (!segment_passes_through(f.buses[i], at.x, at.y, 0.01)) continue;
    for (const std::string& text : f.group_labels[f.bus_group[i]])
      if (auto members = vector_members(text, markup); !members.empty()) return members;
  }
  return {};
}

// The position of the brace that opens the members of a group bus
// "UART{TX, RX}", "{VMEF}": the last character is its closing brace, and a
// brace after "~", "^" or "_" is text markup ("~{RESET}"), not a group.
std::optional<std::size_t> group_open(std::string_view text) {
  if (text.size() < 2 || text.back() != '}') return std::nullopt;
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '}') {
      if (depth > 0) --depth;
      continue;
    }
    if (text[i] != '{') continue;
    if (!opens_markup(text, i) && depth == 0) return i;
    ++depth;
  }
  return std::nullopt;
}

// One member net of a group bus: its name ("UART.TX"), and what it is matched
// by through a sheet pin, the member's name without the group's prefix
// ("TX").
struct GroupMember {
  std::string full;
  std::string key;
};

// The member nets of a group bus text, vectors and aliases expanded; none for
// any other text.
std::vector<GroupMember> group_members(std::string_view text,
                                       const std::function<const std::vector<std::string>*(const std::string&)>& alias,
                                       MemberMarkup markup) {
  std::vector<GroupMember> out;
  const std::optional<std::size_t> open = group_open(text);
  if (!open) return out;
  const std::string prefix(text.substr(0, *open));
  const std::string_view inner = text.substr(*open + 1, text.size() - *open - 2);
  std::vector<std::string> names;
  std::string current;
  int depth = 0;
  auto flush = [&] {
    if (!current.empty()) names.push_back(std::move(current));
    current.clear();
  };
  for (char c : inner) {
    if (c == '{') ++depth;
    if (c == '}') --depth;
    if (depth == 0 && (c == ' ' || c == ',')) {
      flush();
      continue;
    }
    current += c;
  }
  flush();
  auto add = [&](const std::string& key) {
    out.push_back(GroupMember{prefix.empty() ? key : prefix + "." + key, key});
  };
  auto add_expanded = [&](const std::string& name, MemberMarkup plain) {
    std::vector<std::string> members = vector_members(name, markup);
    if (members.empty()) members.push_back(member_text(name, plain));
    for (const std::string& m : members) add(m);
  };
  for (const std::string& name : names) {
    if (const std::vector<std::string>* members = alias ? alias(name) : nullptr) {
      for (const std::string& m : *members) add_expanded(m, MemberMarkup::kept);
      continue;
    }
    add_expanded(name, markup);
  }
  return out;
}

// The group of the bus segments through a point of the sheet, if any.
std::optional<std::size_t> bus_group_at(const FileNets& f, sexp::Point at) {
  for (std::size_t i = 0; i < f.buses.size(); ++i)
    if (segment_passes_through(f.buses[i], at.x, at.y, 0.01)) return f.bus_group[i];
  return std::nullopt;
}

struct UnionFind {
  std::vector<std::size_t> parent;
  explicit UnionFind(std::size_t n) : parent(n) {
    for (std::size_t i = 0; i < n; ++i) parent[i] = i;
  }
  std::size_t find(std::size_t i) {
    std::size_t r = i;
    while (parent[r] != r) r = parent[r];
    while (parent[i] != r) i = std::exchange(parent[i], r);
    return r;
  }
  void join(std::size_t a, std::size_t b) {
    a = find(a);
    b = find(b);
    if (a != b) parent[b] = a;
  }
  std::size_t add() {
    parent.push_back(parent.size());
    return parent.size() - 1;
  }
};

// What naming found in the other sheets of a design, kept between calls for
// the text each file held: a call reads every sheet of the design, and a
// caller asking about each part of a sheet in turn would otherwise parse the
// whole design again each time. A changed file misses and is read anew.
struct CachedFile {
  std::string text;
  std::shared_ptr<const FileNets> nets;
};
constexpr std::size_t kCachedFiles = 256;
std::mutex cache_mutex;
std::map<fs::path, CachedFile>& file_cache() {
  static std::map<fs::path, CachedFile> cache;
  return cache;
}

// A file kept without its pins is no use to a caller that names them.
std::shared_ptr<const FileNets> cached_file(const fs::path& key, const std::string& text, bool with_pins) {
  std::lock_guard lock(cache_mutex);
  auto it = file_cache().find(key);
  if (it == file_cache().end() || it->second.text != text) return nullptr;
  if (with_pins && !it->second.nets->pins_known) return nullptr;
  return it->second.nets;
}

void remember_file(const fs::path& key, std::string text, std::shared_ptr<const FileNets> nets) {
  std::lock_guard lock(cache_mutex);
  if (file_cache().size() >= kCachedFiles) file_cache().clear();
  file_cache()[key] = CachedFile{std::move(text), std::move(nets)};
}

// A name a net may take, with what decides between names.
struct Candidate {
  int rank = 0;
  std::size_t depth = 0;
  std::size_t use = 0;  // the sheet use, in walk order (see bus members)
  int power_order = 0;
  std::string text;
  std::size_t sheet_use = 0;
  // A name a bus member takes from its bus.
  bool member = false;
};

// The nets of bus members that no label of their sheet names ("IO9" of a
// bus IO[0..31] on a sheet that labels only the bus): one per sheet use and
// member name, which every bus and sheet pin of that use carrying the member
// meets.
struct MemberNets {
  UnionFind& nets;
  std::map<std::pair<std::size_t, std::string>, std::size_t> node;
  // The names they offer; `use` holds the member's net until the names are
  // chosen.
  std::vector<Candidate> candidates;

  std::size_t at(std::size_t use, const std::string& key, std::optional<Candidate> offered) {
    auto [it, fresh] = node.try_emplace({use, key}, 0);
    if (fresh) it->second = nets.add();
    offer(it->second, use, std::move(offered));
    return it->second;
  }

  void offer(std::size_t net, std::size_t use, std::optional<Candidate> offered) {
    if (!offered) return;
    offered->use = net;
    offered->sheet_use = use;
    offered->member = true;
    candidates.push_back(std::move(*offered));
  }
};

bool names_before(const Candidate& a, const Candidate& b) {
  // A bus names its members in every sheet the buses join, before any label
  // on them but a power symbol or a global label.
  const bool strong_a = a.rank >= kPower, strong_b = b.rank >= kPower;
  if (!strong_a && !strong_b && a.member != b.member) return a.member;
  if (a.rank != b.rank) return a.rank > b.rank;
  if (a.depth != b.depth) return a.depth < b.depth;
  // Among local names of sheets at one depth the smaller text wins.
  if (a.rank < kPower && a.text != b.text) return a.text < b.text;
  if (a.use != b.use) return a.use < b.use;
  if (a.power_order != b.power_order) return a.power_order < b.power_order;
  return a.text < b.text;
}

// The pins of the parts of a file read for naming that stand on its pieces,
// while its model is at hand: the only pins of a sheet whose net an edit of
// another sheet can rename.
void gather_piece_pins(FileNets& f) {
  f.pins_known = true;
  std::unordered_map<std::string_view, sexp::SexpNode> node_of;
  for (sexp::SexpNode symbol : sexp::sexp_children_named(f.root, "symbol"))
    if (auto uuid = sexp::sexp_child_value(symbol, "uuid")) node_of.emplace(*uuid, symbol);
  std::unordered_map<std::string, std::size_t> part_of;
  auto gather = [&](const SheetPinNets& pins, std::vector<PiecePin>& into) {
    for (std::size_t s = 0; s < pins.symbols.size(); ++s) {
      const PlacedSymbolPins& placed = pins.symbols[s];
      if (!placed.symbol.uuid) continue;
      std::unordered_map<std::string_view, std::size_t> seen;
      for (std::size_t p = 0; p < placed.pins.size(); ++p) {
        const std::string& number = placed.pins[p].number;
        const std::size_t nth = seen[number]++;
        if (!pins.own_nets[s][p].empty()) continue;
        const auto piece = f.piece_of_root.find(pins.roots[s][p]);
        if (piece == f.piece_of_root.end()) continue;
        auto [part, fresh] = part_of.try_emplace(*placed.symbol.uuid, f.pin_parts.size());
        if (fresh) {
          PinPart made{*placed.symbol.uuid, placed.symbol.reference, placed.symbol.unit, {}};
          if (auto node = node_of.find(*placed.symbol.uuid); node != node_of.end())
            for (const SymbolInstanceRecord& r : symbol_instance_records(node->second))
              made.records.push_back(PinPart::Record{std::string(r.path), std::string(r.reference), r.unit});
          f.pin_parts.push_back(std::move(made));
        }
        into.push_back(PiecePin{part->second, number, nth, piece->second});
      }
    }
  };
  gather(sheet_pin_nets(f.root, *f.model), f.piece_pins);
  // A use whose records show a part in another unit than the one it is
  // placed as has that unit's pins where the placed one has its own.
  std::set<std::string, std::less<>> other_units;
  for (const auto& [uuid, node] : node_of) {
    const auto own = sexp::sexp_child_value(node, "unit");
    for (const SymbolInstanceRecord& r : symbol_instance_records(node))
      if (r.unit && (!own || std::to_string(*r.unit) != *own)) other_units.emplace(r.path);
  }
  for (const std::string& path : other_units) {
    const PinNetUnit unit_of = [&](const sexp::PlacedSymbolItem& symbol) -> std::optional<std::uint32_t> {
      const auto node = symbol.uuid ? node_of.find(*symbol.uuid) : node_of.end();
      if (node == node_of.end()) return std::nullopt;
      return unit_in_use(node->second, path, symbol.unit);
    };
    gather(sheet_pin_nets(f.root, *f.model, {}, unit_of), f.piece_pins_in[path]);
  }
}

class Design {
 public:
  Design(const fs::path& asked, sexp::SexpNode root, std::span<const sexp::LabelItem> entries,
         SchematicConnectivity& model, std::vector<const schematic::ParsedSchematicFiles*> parsed,
         schematic::ParsedSchematicFiles* keep = nullptr)
      : parsed_(std::move(parsed)), keep_(keep) {
    FileNets f(asked, root);
    f.entries = entries;
    f.model = &model;
    asked_ = add_file(std::move(f));
  }

  // The pins of the design's other sheets are to be named too.
  void name_pins_elsewhere() { with_pins_ = true; }

  // Walks the design from its root file; false when the asked file is not in it.
  bool walk(const fs::path& root_file) {
    std::optional<std::size_t> root = file_index(root_file);
    if (!root) return false;
    read_project_aliases(root_file);
    std::vector<fs::path> open;
    walk_use(*root, "/", "/" + files_[*root]->uuid, 0, kNone, kNone, open);
    return std::any_of(uses_.begin(), uses_.end(), [&](const Use& u) { return u.file == asked_; });
  }

  void walk_alone() {
    uses_.clear();
    project_aliases_.clear();
    read_project_aliases(files_[asked_]->path);
    std::vector<fs::path> open;
    // A sheet alone is its own root; the sheets it places are read as well.
    walk_use(asked_, "/", "/" + files_[asked_]->uuid, 0, kNone, kNone, open);
  }

  // The uses of the asked file the walk found, in its order.
  std::vector<SheetUse> asked_uses() const {
    std::vector<SheetUse> out;
    for (const Use& u : uses_)
      if (u.file == asked_) out.push_back(SheetUse{u.sheet_path, u.instance_path});
    return out;
  }

  SheetNetNaming name() {
    std::size_t count = 0;
    for (Use& u : uses_) {
      u.base = count;
      count += files_[u.file]->pieces.size();
    }
    std::vector<std::size_t> use_of(count);
    for (std::size_t u = 0; u < uses_.size(); ++u)
      for (std::size_t j = 0; j < files_[uses_[u].file]->pieces.size(); ++j) use_of[uses_[u].base + j] = u;
    auto piece = [&](std::size_t g) -> const Piece& {
      const Use& u = uses_[use_of[g]];
      return files_[u.file]->pieces[g - u.base];
    };

    // The name each piece goes by among the pieces that share a global name.
    std::vector<std::optional<std::string>> global_name(count);
    std::unordered_map<std::string_view, std::vector<std::size_t>> carrying;
    for (std::size_t g = 0; g < count; ++g) {
      const Piece& p = piece(g);
      if (p.driver.strong()) global_name[g] = p.driver.text;
      for (const std::string& s : p.strong) carrying[s].push_back(g);
    }
    std::vector<bool> claimed(count, false);
    for (std::size_t g = 0; g < count; ++g) {
      const Piece& p = piece(g);
      if (claimed[g] || p.strong.size() < 2 || !p.driver.strong()) continue;
      for (const std::string& s : p.strong) {
        if (s == p.driver.text) continue;
        for (std::size_t other : carrying[s]) {
          if (other == g) continue;
          global_name[other] = global_name[g];
          claimed[other] = true;
        }
      }
    }

    UnionFind nets(count);
    {
      std::unordered_map<std::string_view, std::size_t> first;
      for (std::size_t g = 0; g < count; ++g) {
        if (!global_name[g]) continue;
        auto [it, fresh] = first.try_emplace(*global_name[g], g);
        if (!fresh) nets.join(it->second, g);
      }
    }
    // A member of a bus that no label of its sheet names is still a net
    // there, named after the bus label ("/DQ29" for the bus DQ[0..31]).
    MemberNets members{nets, {}, {}};
    for (std::size_t c = 0; c < uses_.size(); ++c) {
      const Use& child = uses_[c];
      if (child.parent == kNone) continue;
      const Use& parent = uses_[child.parent];
      const FileNets& pf = *files_[parent.file];
      const FileNets& cf = *files_[child.file];
      const auto& pins = pf.sheets[child.sheet_in_parent].pins;
      for (std::size_t k = 0; k < pins.size(); ++k) {
        auto label = cf.hierarchical.find(pins[k].first);
        if (label == cf.hierarchical.end()) continue;
        nets.join(parent.base + pf.sheet_pin_piece[child.sheet_in_parent][k], child.base + label->second);
      }
      // A bus through a sheet pin joins its members one by one, in the order
      // of the members of the bus on each side: the parent's bus label names
      // them there ("DQ[0..31]" against the sheet's "DPC[0..31]"), else the
      // pin's own name does.
      for (const auto& [name, at] : pf.sheets[child.sheet_in_parent].pins) {
        const std::vector<std::string> inside = vector_members(name, member_markup());
        if (inside.empty()) {
          join_group_members(c, name, at, members);
          continue;
        }
        std::vector<std::string> outside = bus_members_at(pf, at, member_markup());
        const bool labelled = !outside.empty();
        if (!labelled) outside = inside;
        for (std::size_t i = 0; i < inside.size() && i < outside.size(); ++i) {
          // A bus that no label of the parent names goes by the sheet pin's
          // name, below every label.
          std::optional<Candidate> offered =
              labelled ? member_offer(child.parent, outside[i])
                       : Candidate{kSheetPin, parent.depth, 0, 0, uses_[c].sheet_path + netlist_name_text(inside[i])};
          nets.join(member_net(c, inside[i], member_offer(c, inside[i]), members),
                    member_net(child.parent, outside[i], std::move(offered), members));
        }
      }
    }

    // The name of each net: its strongest driver, then the one nearest the
    // root, then the first sheet's, then the smaller text. A driver's text
    // is written as KiCad's netlist writes it, a '/' of it as {slash}: only
    // the sheet path's own slashes are levels.
    auto text_of = [&](std::size_t g) -> std::string {
      const Piece& p = piece(g);
      if (global_name[g]) return global_net_text(*global_name[g]);
      const Use& u = uses_[use_of[g]];
      const std::string text = netlist_name_text(p.driver.text);
      if (p.driver.rank == kSheetPin) {
        const std::size_t into = p.driver.sheet < u.child_uses.size() ? u.child_uses[p.driver.sheet] : kNone;
        if (into != kNone) return uses_[into].sheet_path + text;
        return u.sheet_path + path_segment(files_[u.file]->sheets[p.driver.sheet].name) + "/" + text;
      }
      return u.sheet_path + text;
    };
    auto candidate_of = [&](std::size_t g) {
      const Piece& p = piece(g);
      return Candidate{p.driver.rank, uses_[use_of[g]].depth, use_of[g], p.driver.power_order, text_of(g)};
    };
    std::vector<std::optional<Candidate>> best(nets.parent.size());
    for (std::size_t g = 0; g < count; ++g) {
      if (renamed_.contains(g) && !piece(g).driver.strong()) continue;
      std::optional<Candidate>& b = best[nets.find(g)];
      Candidate c = candidate_of(g);
      if (!b || names_before(c, *b)) b = std::move(c);
    }
    for (Candidate& v : members.candidates) {
      std::optional<Candidate>& b = best[nets.find(v.use)];
      v.use = v.sheet_use;
      if (!b || names_before(v, *b)) b = v;
    }

    SheetNetNaming out;
    out.uses = asked_uses();
    for (std::size_t u = 0; u < uses_.size(); ++u) {
      if (uses_[u].file != asked_) continue;
      auto& names = out.names.emplace_back();
      const FileNets& f = *files_[asked_];
      names.reserve(f.pieces.size());
      for (std::size_t j = 0; j < f.pieces.size(); ++j)
        names.emplace(f.pieces[j].root, best[nets.find(uses_[u].base + j)]->text);
    }
    if (!with_pins_) return out;
    for (const Use& u : uses_) {
      if (u.file == asked_) continue;
      const FileNets& f = *files_[u.file];
      const auto in_use = f.piece_pins_in.find(u.instance_path);
      for (const PiecePin& p : in_use == f.piece_pins_in.end() ? f.piece_pins : in_use->second) {
        const PinPart& part = f.pin_parts[p.part];
        const std::string& reference = part.reference_in(u.instance_path);
        // KiCad's netlist lists no pin of a power symbol.
        if (reference.starts_with('#')) continue;
        out.elsewhere.push_back(SheetNetNaming::PinElsewhere{u.instance_path, part.uuid, p.number, p.nth, reference,
                                                             part.unit_in(u.instance_path),
                                                             best[nets.find(u.base + p.piece)]->text});
      }
    }
    return out;
  }

 private:
  // For a file: every member name of its labelled buses -> the rank of the
  // strongest label that names it, which a bus member takes from its bus.
  const std::unordered_map<std::string, int>& member_ranks(std::size_t file) {
    auto [it, fresh] = member_ranks_.try_emplace(file);
    if (!fresh) return it->second;
    const FileNets& f = *files_[file];
    auto alias = [this](const std::string& n) { return alias_members(n); };
    for (std::size_t g = 0; g < f.group_labels.size(); ++g)
      for (std::size_t k = 0; k < f.group_labels[g].size(); ++k) {
        const std::string& text = f.group_labels[g][k];
        std::vector<std::string> names = vector_members(text, member_markup());
        if (names.empty())
          for (GroupMember& m : group_members(text, alias, member_markup())) names.push_back(std::move(m.full));
        for (std::string& n : names) {
          int& rank = it->second.try_emplace(std::move(n), 0).first->second;
          rank = std::max(rank, f.group_label_ranks[g][k]);
        }
      }
    return it->second;
  }

  std::optional<Candidate> member_offer(std::size_t use, const std::string& name) {
    const auto& ranks = member_ranks(uses_[use].file);
    auto r = ranks.find(name);
    if (r == ranks.end()) return std::nullopt;
    return Candidate{r->second, uses_[use].depth, 0, 0, uses_[use].sheet_path + netlist_name_text(name)};
  }

  // How the bus members read out of a bus's text are spelled (see
  // MemberMarkup): the KiCad on the machine decides, else the root file's
  // format.
  MemberMarkup member_markup() { return names_as_kicad10() ? MemberMarkup::kept : MemberMarkup::dropped; }

  // Whether the names are KiCad 10's, whose rules differ from KiCad 9's: the
  // KiCad on the machine decides, else the root file's format.
  bool names_as_kicad10() {
    if (!kicad10_names_)
      kicad10_names_ = reads_as_kicad10(uses_.empty() ? std::nullopt : std::optional<long>(files_[uses_.front().file]->version));
    return *kicad10_names_;
  }

  // A global name as the netlist writes it. A power symbol whose Value is
  // empty still names its net: KiCad 9 calls it "~", KiCad 10 "<NO NET>".
  std::string global_net_text(const std::string& name) {
    if (name.empty()) return names_as_kicad10() ? "<NO NET>" : "~";
    return netlist_name_text(name);
  }

  std::string path_segment(const std::string& sheet_name) { return sheet_path_segment(sheet_name, names_as_kicad10()); }

  // The net of a bus member of a sheet use: the piece its labels name there,
  // which then goes by the member's name rather than its labels' (the bus
  // that names the member names it in every sheet the buses join), else
  // the member's own net.
  std::size_t member_net(std::size_t use, const std::string& name, std::optional<Candidate> offered,
                         MemberNets& members) {
    const FileNets& f = *files_[uses_[use].file];
    auto it = f.named.find(name);
    if (it == f.named.end()) return members.at(use, name, std::move(offered));
    const std::size_t piece = uses_[use].base + it->second;
    renamed_.insert(piece);
    members.offer(piece, use, std::move(offered));
    return piece;
  }

  // Where a sheet pin of a group bus ("G{EN D[0..1]}") meets no group label
  // of the sheet placing it, the pin's bus carries each member under its
  // own name ("G.EN"), and a label of that name on the sheet joins it. When
  // the pins of several such buses carry one member name, KiCad joins the
  // label to one of them only: the bus whose first sheet in the file comes
  // last. The buses are told apart by `unlabelled_bus_key`.
  std::size_t unlabelled_bus_key(const FileNets& f, std::size_t sheet, sexp::Point at) const {
    if (auto bus = bus_group_at(f, at)) return *bus;
    return f.buses.size() + sheet;
  }

  // For a file: each member name of its sheet pins' unlabelled group buses
  // -> the key of the bus a label of that name joins.
  const std::unordered_map<std::string, std::size_t>& member_claimants(std::size_t file) {
    auto [it, fresh] = member_claimants_.try_emplace(file);
    if (!fresh) return it->second;
    const FileNets& f = *files_[file];
    auto alias = [this](const std::string& n) { return alias_members(n); };
    std::unordered_map<std::size_t, std::size_t> first_sheet;  // bus key -> its first sheet
    std::unordered_map<std::string, std::vector<std::size_t>> carriers;
    for (std::size_t s = 0; s < f.sheets.size(); ++s)
      for (const auto& [name, at] : f.sheets[s].pins) {
        if (!vector_members(name, member_markup()).empty()) continue;
        const std::vector<GroupMember> members = group_members(name, alias, member_markup());
        if (members.empty()) continue;
        if (const std::optional<std::size_t> bus = bus_group_at(f, at)) {
          bool labelled = false;
          for (const std::string& text : f.group_labels[*bus])
            labelled = labelled || !group_members(text, alias, member_markup()).empty();
          if (labelled) continue;
        }
        const std::size_t key = unlabelled_bus_key(f, s, at);
        first_sheet.try_emplace(key, s);
        for (const GroupMember& m : members) carriers[m.full].push_back(key);
      }
    for (auto& [full, keys] : carriers) {
      std::size_t chosen = keys.front();
      for (std::size_t k : keys)
        if (first_sheet.at(k) > first_sheet.at(chosen)) chosen = k;
      it->second.emplace(full, chosen);
    }
    return it->second;
  }

  // The members of a design's bus alias: the first file that defines it;
  // KiCad 10 keeps aliases in the project file as well, which it reads for
  // every format, below those of the files. KiCad 9 reads the files' only.
  const std::vector<std::string>* alias_members(const std::string& name) {
    for (const auto& f : files_)
      if (auto it = f->aliases.find(name); it != f->aliases.end()) return &it->second;
    if (!names_as_kicad10()) return nullptr;
    if (auto it = project_aliases_.find(name); it != project_aliases_.end()) return &it->second;
    return nullptr;
  }

  // The bus aliases of the project file beside the design's root
  // ("schematic": {"bus_aliases": {"NAME": ["MEMBER", ...]}}); anything else
  // in their place is no alias, as the file that holds it is no project.
  void read_project_aliases(const fs::path& root_file) {
    fs::path project = root_file;
    project.replace_extension(".kicad_pro");
    auto text = sexp::read_file_bytes(project);
    if (!text) return;
    const json settings = json::parse(*text, nullptr, false);
    if (!settings.is_object()) return;
    auto schematic = settings.find("schematic");
    if (schematic == settings.end() || !schematic->is_object()) return;
    auto aliases = schematic->find("bus_aliases");
    if (aliases == schematic->end() || !aliases->is_object()) return;
    for (const auto& [name, members] : aliases->items()) {
      if (!members.is_array()) continue;
      std::vector<std::string>& list = project_aliases_[net_text_of(name)];
      for (const json& m : members)
        if (m.is_string()) list.push_back(net_text_of(m.get<std::string>()));
    }
  }

  // A group bus through a sheet pin ("UART{TX, RX}") joins its members by
  // their names within the group: the sub-sheet's "UART.TX" with the
  // parent's member of the same name in the group label of the bus at the
  // pin ("UART_TRG.TX" on a bus labelled UART_TRG{TX RX}), and with every
  // other sheet's member that the same bus carries.
  void join_group_members(std::size_t c, const std::string& name, sexp::Point at, MemberNets& members) {
    const Use& child = uses_[c];
    const Use& parent = uses_[child.parent];
    const FileNets& pf = *files_[parent.file];
    auto alias = [this](const std::string& n) { return alias_members(n); };
    const std::vector<GroupMember> inside = group_members(name, alias, member_markup());
    if (inside.empty()) return;
    // KiCad 9 takes a group whose prefix holds markup ("PCIe_{C5x4}{PCIe}")
    // for no group at all.
    if (name.substr(0, *group_open(name)).find('{') != std::string::npos && member_markup() == MemberMarkup::dropped)
      return;
    const std::optional<std::size_t> bus = bus_group_at(pf, at);
    std::vector<GroupMember> outside;
    if (bus)
      for (const std::string& text : pf.group_labels[*bus]) {
        outside = group_members(text, alias, member_markup());
        if (!outside.empty()) break;
      }
    const bool labelled = !outside.empty();
    std::unordered_map<std::string_view, const GroupMember*> outside_of;
    for (const GroupMember& m : outside) outside_of.try_emplace(m.key, &m);
    UnionFind& nets = members.nets;
    for (const GroupMember& m : inside) {
      const std::size_t piece = member_net(c, m.full, member_offer(c, m.full), members);
      auto o = outside_of.find(m.key);
      const std::string out_full = o != outside_of.end() ? o->second->full : m.full;
      std::optional<Candidate> offered =
          labelled ? member_offer(child.parent, out_full)
                   : Candidate{kSheetPin, parent.depth, 0, 0, child.sheet_path + netlist_name_text(m.full)};
      auto out = pf.named.find(out_full);
      if (out != pf.named.end() && !labelled) {
        const auto& claimants = member_claimants(parent.file);
        auto claimant = claimants.find(out_full);
        if (claimant != claimants.end() && claimant->second != unlabelled_bus_key(pf, child.sheet_in_parent, at))
          out = pf.named.end();
      }
      if (out != pf.named.end()) {
        const std::size_t outer = parent.base + out->second;
        nets.join(outer, piece);
        renamed_.insert(outer);
        members.offer(outer, child.parent, offered);
        if (labelled || !bus) continue;
      }
      // Without a member label on the parent the bus's member stands for
      // it; the sheets the bus joins meet there.
      const std::string key = bus && !labelled ? "\x1f" + std::to_string(*bus) + "\x1f" + m.key : out_full;
      nets.join(members.at(child.parent, key, std::move(offered)), piece);
    }
  }

  std::size_t add_file(FileNets f) {
    f.uuid = std::string(sexp::sexp_child_value(f.root, "uuid").value_or(""));
    if (auto v = sexp::sexp_child_value(f.root, "version")) f.version = std::strtol(std::string(*v).c_str(), nullptr, 10);
    f.sheets = placed_sheets(f.root);
    index_.emplace(sheet_file_key(f.path), files_.size());
    auto held = std::make_shared<FileNets>(std::move(f));
    if (held->own_model) {
      held->model = &*held->own_model;
      held->entries = held->own_entries;
    }
    gather_pieces(*held);
    gather_buses(*held);
    if (with_pins_ && held->own_model) gather_piece_pins(*held);
    // Naming reads nothing more of the sheet: a file read here keeps only
    // what it found, so that later calls can share it.
    if (held->own_model) {
      held->own_model.reset();
      held->model = nullptr;
      held->entries = {};
      held->own_entries.clear();
      held->document.reset();
    }
    files_.push_back(held);
    return files_.size() - 1;
  }

  std::optional<std::size_t> file_index(const fs::path& path) {
    const fs::path key = sheet_file_key(path);
    if (auto it = index_.find(key); it != index_.end()) return it->second;
    // A file the call parsed already (for the proof of the sheet's project,
    // or the design's table) is read from that tree, not read again.
    for (const schematic::ParsedSchematicFiles* trees : parsed_)
      if (const sexp::SexpTree* tree = trees ? trees->find(path) : nullptr) {
        std::string text(tree->text());
        if (auto cached = cached_file(key, text, with_pins_)) return add_cached(key, std::move(cached));
        return add_read(key, FileNets(path, tree->root()), std::move(text));
      }
    auto text = sexp::read_document(path);
    if (!text) return std::nullopt;
    if (auto cached = cached_file(key, *text, with_pins_)) return add_cached(key, std::move(cached));
    std::string remembered = *text;
    auto tree = sexp::sexp_parse(*text);
    if (!tree) return std::nullopt;
    // A caller that reads the design's files next keeps the tree.
    if (keep_) {
      keep_->trees.emplace_back(hierarchy_key(path), std::move(*tree));
      return add_read(key, FileNets(path, keep_->trees.back().second.root()), std::move(remembered));
    }
    // The tree points into the text it was read from, which the document
    // then holds (as the sheet readers hold it).
    auto held =
        std::make_unique<sexp::LoadedSexpDocument>(sexp::LoadedSexpDocument{std::move(*text), std::move(*tree)});
    FileNets f(path, held->root());
    f.document = std::move(held);
    return add_read(key, std::move(f), std::move(remembered));
  }

  std::size_t add_cached(const fs::path& key, std::shared_ptr<const FileNets> cached) {
    index_.emplace(key, files_.size());
    files_.push_back(std::move(cached));
    return files_.size() - 1;
  }

  // A file read here, from its tree `f.root`, whose text was `remembered`.
  std::size_t add_read(const fs::path& key, FileNets f, std::string remembered) {
    f.own_entries = sexp::collect_net_labels(f.root);
    f.entries = f.own_entries;
    const std::vector<sexp::SegmentItem> wires = sexp::read_wires(f.root);
    f.own_model = build_sch_connectivity(f.root, wires, f.own_entries);
    f.model = &*f.own_model;
    const std::size_t i = add_file(std::move(f));
    remember_file(key, std::move(remembered), files_[i]);
    return i;
  }

  std::size_t walk_use(std::size_t file, std::string sheet_path, std::string instance_path, std::size_t depth,
                       std::size_t parent, std::size_t sheet_in_parent, std::vector<fs::path>& open) {
    const std::size_t u = uses_.size();
    uses_.push_back(Use{file, std::move(sheet_path), std::move(instance_path), depth, parent, sheet_in_parent, 0, {}});
    uses_[u].child_uses.assign(files_[file]->sheets.size(), kNone);
    if (depth >= kMaxDepth) return u;
    const fs::path key = sheet_file_key(files_[file]->path);
    open.push_back(key);
    const fs::path folder = files_[file]->path.parent_path();
    // KiCad walks a sheet's sheets in the order of their page numbers in
    // this use (a channel placed as page 2 before one placed as page 3,
    // wherever they stand in the file), which decides among equal names.
    std::vector<std::size_t> order(files_[file]->sheets.size());
    for (std::size_t s = 0; s < order.size(); ++s) order[s] = s;
    auto page_of = [&](std::size_t s) -> std::string {
      const auto& pages = files_[file]->sheets[s].pages;
      for (const auto& [path, page] : pages)
        if (path == uses_[u].instance_path) return page;
      return pages.empty() ? std::string() : pages.front().second;
    };
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      const std::string pa = page_of(a), pb = page_of(b);
      const bool na = !pa.empty() && std::all_of(pa.begin(), pa.end(), [](char c) { return c >= '0' && c <= '9'; });
      const bool nb = !pb.empty() && std::all_of(pb.begin(), pb.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (na && nb && pa.size() != pb.size()) return pa.size() < pb.size();
      if (na != nb) return na;
      return pa < pb;
    });
    for (std::size_t s : order) {
      const PlacedSheet sheet = files_[file]->sheets[s];
      if (sheet.file.empty()) continue;
      const fs::path child_path = folder / platform::utf8_path(sheet.file);
      // A sheet that leads back to a file open above it is KiCad's refusal,
      // not a net.
      if (std::find(open.begin(), open.end(), sheet_file_key(child_path)) != open.end()) continue;
      std::optional<std::size_t> child = file_index(child_path);
      if (!child) continue;
      const std::size_t c = walk_use(*child, uses_[u].sheet_path + path_segment(sheet.name) + "/",
                                     uses_[u].instance_path + "/" + sheet.uuid, depth + 1, u, s, open);
      uses_[u].child_uses[s] = c;
    }
    open.pop_back();
    return u;
  }

  // Whether the pins of the files read here are gathered.
  bool with_pins_ = false;
  // The trees the call holds, which outlive the walk.
  std::vector<const schematic::ParsedSchematicFiles*> parsed_;
  // Where the trees of the files parsed here go, when the caller keeps them.
  schematic::ParsedSchematicFiles* keep_ = nullptr;
  // Held by pointer: each file's model and entries stay where its spans point.
  std::vector<std::shared_ptr<const FileNets>> files_;
  std::map<fs::path, std::size_t> index_;
  std::vector<Use> uses_;
  std::map<std::size_t, std::unordered_map<std::string, int>> member_ranks_;
  std::map<std::size_t, std::unordered_map<std::string, std::size_t>> member_claimants_;
  // The pieces whose label gives up its name to a bus member's.
  std::unordered_set<std::size_t> renamed_;
  std::optional<bool> kicad10_names_;
  std::map<std::string, std::vector<std::string>> project_aliases_;
  std::size_t asked_ = 0;
};

}  // namespace

std::vector<SheetUse> sheet_uses_in_design(const SheetProject& project, const schematic::ParsedSchematicFiles* parsed) {
  // The trees read here, by file key, each file read once for every use.
  std::map<fs::path, std::optional<sexp::LoadedSexpDocument>> read;
  auto tree_of = [&](const fs::path& file) -> std::optional<sexp::SexpNode> {
    if (const sexp::SexpTree* held = parsed ? parsed->find(file) : nullptr) return held->root();
    auto [it, fresh] = read.try_emplace(sheet_file_key(file));
    if (fresh)
      if (auto text = sexp::read_document(file))
        if (auto tree = sexp::sexp_parse(*text))
          it->second.emplace(sexp::LoadedSexpDocument{std::move(*text), std::move(*tree)});
    if (!it->second) return std::nullopt;
    return it->second->root();
  };
  std::optional<bool> kicad10;
  std::vector<SheetUse> out;
  for (const std::string& path : project.instance_paths) {
    SheetUse& use = out.emplace_back(SheetUse{"/", path});
    fs::path file = project.root_schematic;
    std::optional<sexp::SexpNode> at = tree_of(file);
    if (at && !kicad10) kicad10 = reads_as_kicad10(*at);
    // The steps after the root's uuid, each a sheet's uuid in the file above.
    std::vector<std::string_view> steps;
    for (std::string_view rest = std::string_view(path).substr(1);;) {
      const std::size_t slash = rest.find('/');
      steps.push_back(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    for (std::size_t i = 1; i < steps.size() && at; ++i) {
      std::optional<sexp::SexpNode> placed;
      for (sexp::SexpNode sheet : sexp::sexp_children_named(*at, "sheet"))
        if (sexp::sexp_child_value(sheet, "uuid") == steps[i]) placed = sheet;
      if (!placed) {
        at.reset();
        break;
      }
      const PlacedSheet s = placed_sheet(*placed);
      use.sheet_path += sheet_path_segment(s.name, kicad10.value_or(false)) + "/";
      if (i + 1 == steps.size()) break;
      file = file.parent_path() / platform::utf8_path(s.file);
      at = tree_of(file);
    }
    if (!at) use.sheet_path.clear();
  }
  return out;
}

std::size_t SheetNetNaming::use_of_path(std::string_view instance_path) const {
  for (std::size_t i = 0; i < uses.size(); ++i)
    if (uses[i].instance_path == instance_path) return i;
  return 0;
}

std::optional<std::string> SheetNetNaming::name_of(std::size_t use, PointKey root) const {
  if (use >= names.size()) return std::nullopt;
  auto it = names[use].find(root);
  if (it == names[use].end()) return std::nullopt;
  return it->second;
}

NamedNet named_net(const SheetNetNaming& naming, std::size_t use, const SchematicConnectivity& model,
                   const SheetPinNets& pins, PointKey root) {
  NamedNet out;
  // What the sheet alone calls the net: its labels' name, else the name its
  // pins give it.
  std::optional<std::string> own = sheet_net_name(model, pins, root);
  out.name = naming.name_of(use, root);
  if (!out.name) out.name = own;
  if (own && own != out.name) out.on_sheet = std::move(own);
  return out;
}

NamedNet pin_named_net(const SheetNetNaming& naming, std::size_t use, const SchematicConnectivity& model,
                       const SheetPinNets& pins, std::size_t symbol, std::size_t pin) {
  if (symbol < pins.own_nets.size() && pin < pins.own_nets[symbol].size() && !pins.own_nets[symbol][pin].empty())
    return NamedNet{pins.own_nets[symbol][pin], std::nullopt};
  return named_net(naming, use, model, pins, pins.roots[symbol][pin]);
}

SheetNetNaming name_sheet_nets(const SheetProject& project, const fs::path& file, sexp::SexpNode root,
                               std::span<const sexp::LabelItem> entries, SchematicConnectivity& model,
                               const schematic::ParsedSchematicFiles* parsed) {
  Design design(file, root, entries, model, {parsed});
  if (project.alone || !design.walk(project.root_schematic)) design.walk_alone();
  return design.name();
}

SheetNetNaming name_sheet_nets(const SheetProject& project, const fs::path& file, sexp::SexpNode root,
                               std::span<const sexp::LabelItem> entries, SchematicConnectivity& model,
                               schematic::ParsedSchematicFiles& parsed) {
  Design design(file, root, entries, model, {&parsed}, &parsed);
  if (project.alone || !design.walk(project.root_schematic)) design.walk_alone();
  return design.name();
}

SheetNetNaming name_design_nets(const SheetProject& project, const fs::path& file, sexp::SexpNode root,
                                std::span<const sexp::LabelItem> entries, SchematicConnectivity& model,
                                schematic::ParsedSchematicFiles& parsed) {
  Design design(file, root, entries, model, {&parsed}, &parsed);
  design.name_pins_elsewhere();
  if (project.alone || !design.walk(project.root_schematic)) design.walk_alone();
  return design.name();
}

SheetNetNaming name_sheet_nets(const fs::path& file, sexp::SexpNode root, std::span<const sexp::LabelItem> entries,
                               SchematicConnectivity& model, const schematic::ParsedSchematicFiles* parsed) {
  // The proof of the sheet's project reads the design's files on the way
  // down to the sheet, the root first; the walk takes their trees from it.
  schematic::ParsedSchematicFiles proof;
  const schematic::ParsedSchematicFile own{file, root};
  const SheetProject project = sheet_project(file, root, schematic::prove_project_ownership(file, &own, &proof));
  Design design(file, root, entries, model, {parsed, &proof});
  if (project.alone || !design.walk(project.root_schematic)) design.walk_alone();
  return design.name();
}

}  // namespace tolvane::core
