// No-connect markers carried with the pins they protect. A marker left behind
// by a move protects nothing, and the pin it protected turns into an open
// pin, so a marker that cannot be followed to exactly one arrival point
// refuses the whole change before anything is written.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/kicad/document_errors.hpp"
#include "tolvane_core/schematic/library_pins.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_schematic_editor/schematic.hpp"
#include "tolvane_sexp/edit.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/spans.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/schematic_items.hpp"
#include "tolvane_sexp/text_format.hpp"
#include "tolvane_sexp/wire_grid.hpp"
#include "tolvane_core/schematic/move_support.hpp"

namespace tolvane::core {
namespace {

constexpr double kTolerance = 0.01;

bool coincide(double ax, double ay, double bx, double by) {
  return std::fabs(ax - bx) <= kTolerance && std::fabs(ay - by) <= kTolerance;
}

std::string point_text(double x, double y) {
  return "(" + sexp::shortest_decimal(x) + ", " + sexp::shortest_decimal(y) + ")";
}

// A flag is known by its place among the sheet's flags, in file order:
// KiCad 5.99 wrote flags without a uuid and some with one uuid shared, and
// KiCad reads and moves those as any other; the uuid is only shown.
struct Marker {
  std::string uuid;
  double x = 0;
  double y = 0;
};

// Keeps one entry per no_connect child, even one without a position, so that an entry's place in
// the vector is the index that moves, model and file are matched by. A missing position reads as
// (0, 0), which the planner rules out before it compares any points.
std::vector<Marker> read_markers(sexp::SexpNode root) {
  std::vector<Marker> out;
  for (sexp::SexpNode item : sexp::sexp_children_named(root, "no_connect")) {
    auto at = sexp::node_at(item);
    auto uuid = sexp::sexp_child_value(item, "uuid");
    out.push_back(Marker{uuid ? std::string(*uuid) : std::string(), at ? at->x : 0.0, at ? at->y : 0.0});
  }
  return out;
}

std::string marker_text(std::string_view uuid, double x, double y) {
  return (uuid.empty() ? std::string("no-connect") : "no-connect " + std::string(uuid)) + " at " + point_text(x, y);
}

// One pin of one placed symbol. The local coordinates are the pin's place in its library symbol
// and do not change when the symbol moves; x and y are where the placement puts the pin on the
// sheet.
struct PinIdentity {
  std::string symbol_uuid;
  std::string pin_number;
  std::int64_t local_x_um = 0;
  std::int64_t local_y_um = 0;
  std::uint32_t unit = 1;
  std::string reference;
  double x = 0;
  double y = 0;
};

// Rounding to whole thousandths lets pin places be compared and hashed exactly: 2.54 becomes 2540
// even if the multiplication lands a hair beside it.
std::int64_t micrometres(double v) { return static_cast<std::int64_t>(std::llround(v * 1000.0)); }

// All or nothing: one symbol whose pins cannot be identified fails the whole list, since a marker
// on a pin missing from it would look like a marker on no pin and be left behind.
std::expected<std::vector<PinIdentity>, NoConnectCarryError> list_pin_identities(sexp::SexpNode root) {
  const auto unresolved = [] {
    return NoConnectCarryError{NoConnectUnfollowable{
        "one or more placed symbols have unresolved library pin geometry, so the pin each no-connect protects "
        "cannot be identified"}};
  };
  std::vector<PlacedSymbolPins> symbols = find_lib_symbol(root);
  const std::vector<sexp::PlacedSymbolItem> placed = sexp::read_placed_symbols(root);
  // The count of symbols with resolved pins is held against the count of placed symbols, so a
  // symbol that dropped out of the first list is noticed.
  if (symbols.size() != placed.size()) return std::unexpected(unresolved());
  std::vector<PinIdentity> out;
  for (const PlacedSymbolPins& s : symbols) {
    // The uuid is what ties a symbol before the change to the same symbol after it, so a symbol
    // without one cannot be followed.
    if (!s.symbol.uuid || s.symbol.uuid->empty()) return std::unexpected(unresolved());
    for (const sexp::LibPinItem& pin : s.pins) {
      sexp::Point p = sexp::pin_position(pin, s.placement);
      out.push_back(PinIdentity{*s.symbol.uuid, pin.number, micrometres(pin.x), micrometres(pin.y), s.symbol.unit,
                                s.symbol.reference, p.x, p.y});
    }
  }
  return out;
}

// Who a pin is: its symbol, unit and number, and with `by_geometry` also
// where it sits on the symbol; a pin after the change is the same pin when
// its key is equal.
struct CarriedPinKey {
  // These views point into the strings of a PinIdentity, so the pin list must outlive every key
  // made from it and must not be altered meanwhile.
  std::string_view symbol_uuid;
  std::string_view pin_number;
  std::uint32_t unit = 1;
  std::int64_t local_x_um = 0;
  std::int64_t local_y_um = 0;
  friend bool operator==(const CarriedPinKey&, const CarriedPinKey&) = default;
};

// Without geometry both coordinates are zero, so two pins of one unit that share a number get
// equal keys and count as two matches. With geometry they stay apart as long as they sit at
// different places on the symbol.
CarriedPinKey carried_pin_key(const PinIdentity& p, bool by_geometry) {
  return CarriedPinKey{p.symbol_uuid, p.pin_number, p.unit, by_geometry ? p.local_x_um : 0, by_geometry ? p.local_y_um : 0};
}

struct CarriedPinKeyHash {
  std::size_t operator()(const CarriedPinKey& k) const noexcept {
    std::size_t h = std::hash<std::string_view>()(k.symbol_uuid);
    // Mixes in the same fields that equality compares, so equal keys hash alike; a field added to
    // the key belongs here too.
    for (std::size_t v : {std::hash<std::string_view>()(k.pin_number), std::size_t{k.unit},
                          static_cast<std::size_t>(k.local_x_um), static_cast<std::size_t>(k.local_y_um)})
      h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    return h;
  }
};

std::string pin_text(const PinIdentity& p) {
  return p.reference + " [" + p.symbol_uuid + "] unit " + std::to_string(p.unit) + " pin " + p.pin_number;
}

std::string path_text(const std::filesystem::path& path) { return platform::display_path(path); }

}  // namespace

// Writes nothing; returns a move for each marker whose pin arrives elsewhere. With a pin and a
// marker at (50, 50) and the pin at (60, 50) after the change, the marker gets a move from (50,
// 50) to (60, 50). The markers of `after` are only counted, so they may still stand at their old
// places.
std::expected<std::vector<NoConnectMove>, NoConnectCarryError> plan_no_connect_carry(sexp::SexpNode before,
                                                                                     sexp::SexpNode after,
                                                                                     bool by_geometry) {
  const std::vector<Marker> markers = read_markers(before);
  if (read_markers(after).size() != markers.size())
    return std::unexpected(NoConnectUnfollowable{"the change adds or removes no-connect markers"});
  // Checked on the nodes themselves, because read_markers has already turned a missing position
  // into (0, 0), where a real pin could stand.
  for (sexp::SexpNode item : sexp::sexp_children_named(before, "no_connect"))
    if (!sexp::node_at(item))
      return std::unexpected(NoConnectUnfollowable{"a no-connect marker has no position to follow"});
  std::vector<NoConnectMove> moves;
  // Returning before the pins are listed keeps a sheet without markers from being refused over
  // unresolved library geometry.
  if (markers.empty()) return moves;
  TOLVANE_ASSIGN_OR_RETURN(auto pins_before, list_pin_identities(before));
  TOLVANE_ASSIGN_OR_RETURN(auto pins_after, list_pin_identities(after));

  // The pins before by where they stand, and the pins after by who they are
  // (how many, and the first in file order): a sheet with many flags and many
  // pins asks each once, not every pin per flag.
  sexp::BoxGrid pins_at;
  pins_at.reserve(pins_before.size());
  // Every pin is inserted, in list order, because the numbers the grid hands back are used as
  // indices into pins_before.
  for (const PinIdentity& p : pins_before) pins_at.insert(sexp::point_box({p.x, p.y}));
  struct Matches {
    const PinIdentity* first = nullptr;
    std::size_t count = 0;
  };
  std::unordered_map<CarriedPinKey, Matches, CarriedPinKeyHash> after_by_pin;
  after_by_pin.reserve(pins_after.size());
  for (const PinIdentity& q : pins_after) {
    Matches& m = after_by_pin[carried_pin_key(q, by_geometry)];
    // The pointer stays valid because pins_after is not changed again. It is used only when the
    // count ends at one, so which duplicate came first never decides an arrival point.
    if (m.count++ == 0) m.first = &q;
  }

  std::vector<std::size_t> near;
  for (std::size_t index = 0; index < markers.size(); ++index) {
    const Marker& m = markers[index];
    struct Candidate {
      const PinIdentity* pin;
      double x, y;
    };
    std::vector<Candidate> candidates;
    // Widened twice: coincide decides; the pins are taken in file order.
    near.clear();
    pins_at.visit(sexp::point_box({m.x, m.y}, 2 * kTolerance), [&](std::size_t i) {
      near.push_back(i);
      return true;
    });
    // Sorting makes the first failing pin, and so the refusal text, independent of the order in
    // which the grid visits its entries.
    std::sort(near.begin(), near.end());
    for (std::size_t i : near) {
      const PinIdentity& p = pins_before[i];
      if (!coincide(p.x, p.y, m.x, m.y)) continue;
      auto found = after_by_pin.find(carried_pin_key(p, by_geometry));
      const std::size_t count = found == after_by_pin.end() ? 0 : found->second.count;
      // Zero means the pin no longer exists under its key, for instance because its symbol, unit
      // or number changed; two or more means it cannot be told which one it became. Either way a
      // single bad pin under the marker refuses the plan.
      if (count != 1)
        return std::unexpected(NoConnectUnfollowable{marker_text(m.uuid, m.x, m.y) + " is protected by " +
                                                     pin_text(p) + ", which the change leaves " +
                                                     std::to_string(count) + " matching pins"});
      candidates.push_back(Candidate{&p, found->second.first->x, found->second.first->y});
    }
    // A marker on no pin has nothing to follow and stays where it is.
    if (candidates.empty()) continue;
    const Candidate& first = candidates.front();
    // Several pins may be stacked under one marker. If two at (50, 50) both arrive at (60, 50),
    // one move serves both; if one of them stays behind, a single marker cannot protect both.
    bool split = std::any_of(candidates.begin(), candidates.end(),
                             [&](const Candidate& c) { return !coincide(c.x, c.y, first.x, first.y); });
    if (split) {
      std::vector<std::string> texts;
      for (const Candidate& c : candidates) texts.push_back(pin_text(*c.pin) + " -> " + point_text(c.x, c.y));
      std::sort(texts.begin(), texts.end());
      return std::unexpected(NoConnectAmbiguous{marker_text(m.uuid, m.x, m.y), std::move(texts)});
    }
    // A pin that stayed within the tolerance yields no move, so the marker's coordinates are not
    // rewritten for a tiny shift.
    if (coincide(first.x, first.y, m.x, m.y)) continue;
    moves.push_back(NoConnectMove{index, m.uuid, m.x, m.y, first.x, first.y});
  }

  // Two markers carried onto one point would leave one pin doubly marked and
  // another open: refused, unless they already lay together. The first such
  // pair in marker order is the one named.
  std::vector<const NoConnectMove*> move_of(markers.size(), nullptr);
  for (const NoConnectMove& mv : moves) move_of[mv.index] = &mv;
  std::vector<sexp::Point> finals;
  finals.reserve(markers.size());
  sexp::BoxGrid finals_at;
  finals_at.reserve(markers.size());
  // Markers that stay are entered too, since a carried marker can land on one that never moved.
  // The insertion order again makes grid numbers equal marker indices.
  for (std::size_t i = 0; i < markers.size(); ++i) {
    const Marker& m = markers[i];
    finals.push_back(move_of[i] ? sexp::Point{move_of[i]->to_x, move_of[i]->to_y} : sexp::Point{m.x, m.y});
    finals_at.insert(sexp::point_box(finals.back()));
  }
  for (std::size_t i = 0; i < markers.size(); ++i) {
    std::optional<std::size_t> pair;
    finals_at.visit(sexp::point_box(finals[i], 2 * kTolerance), [&](std::size_t j) {
      // Looking only at j > i skips the marker itself and meets each pair once. Markers starting
      // at (10, 10) and (20, 10) that both end at (20, 10) are refused; two that both started at
      // (10, 10) may travel together.
      if (j > i && (!pair || j < *pair) && coincide(finals[i].x, finals[i].y, finals[j].x, finals[j].y) &&
          !coincide(markers[i].x, markers[i].y, markers[j].x, markers[j].y))
        pair = j;
      return true;
    });
    if (!pair) continue;
    const std::size_t j = *pair;
    // Names a marker that actually moves, preferring the earlier of the two, because the refusal
    // is worded as a refusal to move it.
    const NoConnectMove* carried = move_of[i] ? move_of[i] : move_of[j];
    std::vector<std::string> texts{marker_text(markers[i].uuid, markers[i].x, markers[i].y),
                                   marker_text(markers[j].uuid, markers[j].x, markers[j].y)};
    std::sort(texts.begin(), texts.end());
    // Braced initialisers are evaluated left to right, so texts.front() is read before the vector
    // is moved from.
    return std::unexpected(NoConnectAmbiguous{
        carried ? marker_text(carried->uuid, carried->from_x, carried->from_y) : texts.front(), std::move(texts)});
  }
  return moves;
}

Error no_connect_carry_refused(const NoConnectCarryError& error, const std::filesystem::path& path) {
  if (const auto* a = std::get_if<NoConnectAmbiguous>(&error)) {
    const std::string joined = text::joined(a->candidates, ", ");
    return refuse(ToolError::ambiguous_target(a->target, a->candidates),
                  "refusing to move " + a->target +
                                 ": the pin it protects does not map onto one arrival point: " + joined +
                                 ". Nothing was written.");
  }
  // std::get throws on any other alternative, so a new kind of carry error needs its own branch
  // above this line.
  const auto& u = std::get<NoConnectUnfollowable>(error);
  return refuse(ToolError::stale_target(path_text(path), u.reason),
                "refusing to change placement in '" + path_text(path) + "': " + u.reason +
                               ". Nothing was written.");
}

Result<std::vector<NoConnectMove>> carry_no_connects(const std::filesystem::path& path, std::string_view text_as_read,
                                                     schematic::Schematic& model) {
  // Tested before parsing, so a sheet without markers costs no parse and cannot be refused here.
  if (model.no_connects.empty()) return std::vector<NoConnectMove>{};
  auto before = sexp::sexp_parse(text_as_read);
  if (!before)
    return std::unexpected(no_connect_carry_refused(
        NoConnectUnfollowable{"the schematic cannot be re-parsed to follow its no-connect markers"}, path));
  std::optional<sexp::SexpTree> printed;
  return carry_no_connects(path, before->root(), model, printed);
}

// Expects a model whose symbols already have their new placement while its markers still have the
// old positions; `before` is the sheet as it was. On success the markers in the model are updated,
// and on refusal they are left untouched.
Result<std::vector<NoConnectMove>> carry_no_connects(const std::filesystem::path& path, sexp::SexpNode before,
                                                     schematic::Schematic& model,
                                                     std::optional<sexp::SexpTree>& printed) {
  if (model.no_connects.empty()) return std::vector<NoConnectMove>{};
  // The printed text is a temporary, so the tree is parsed in the form that owns its text and can
  // be handed out through `printed`.
  auto after = sexp::sexp_parse_owned(schematic::schematic_to_string(model));
  if (!after)
    return std::unexpected(no_connect_carry_refused(
        NoConnectUnfollowable{"the schematic cannot be re-parsed to follow its no-connect markers"}, path));
  auto plan = plan_no_connect_carry(before, after->root(), true);
  if (!plan) return std::unexpected(no_connect_carry_refused(plan.error(), path));
  // The model holds the sheet's markers in file order, as the tree does.
  for (const NoConnectMove& mv : *plan) {
    // The count comparison is the same for every move, so a mismatch refuses on the first pass,
    // before any marker is written. With equal counts, each planned index is in range.
    if (mv.index >= model.no_connects.size() || model.no_connects.size() != read_markers(before).size())
      return std::unexpected(no_connect_carry_refused(
          NoConnectUnfollowable{"a no-connect marker that must travel with a pin cannot be located"}, path));
    model.no_connects[mv.index].x = mv.to_x;
    model.no_connects[mv.index].y = mv.to_y;
  }
  // The printed tree is passed on only when no marker moved; otherwise it would still show the
  // markers at their old positions.
  if (plan->empty()) printed.emplace(std::move(*after));
  return *plan;
}

// Counts down over the no_connect children alone, so index 0 is the first marker whatever other
// items stand between. An index past the last gives nullopt.
std::optional<sexp::SexpNode> no_connect_node(sexp::SexpNode root, std::size_t index) {
  for (sexp::SexpNode item : sexp::sexp_children_named(root, "no_connect"))
    if (index-- == 0) return item;
  return std::nullopt;
}

std::optional<std::string> move_no_connect_markers(std::string text, const std::vector<NoConnectMove>& moves) {
  if (moves.empty()) return text;
  auto tree = sexp::sexp_parse(text);
  if (!tree) return std::nullopt;
  return move_no_connect_markers(std::move(text), tree->root(), moves);
}

// The root must come from this very text, because the edits use its spans as offsets. All edits
// are gathered first and applied together, as applying one could shift the offsets of the next.
std::optional<std::string> move_no_connect_markers(std::string text, sexp::SexpNode root,
                                                   const std::vector<NoConnectMove>& moves) {
  if (moves.empty()) return text;
  std::vector<sexp::Edit> edits;
  for (const NoConnectMove& mv : moves) {
    auto item = no_connect_node(root, mv.index);
    auto at = item ? sexp::sexp_find_child(*item, "at") : std::nullopt;
    auto x = at ? at->element(1) : std::nullopt;
    auto y = at ? at->element(2) : std::nullopt;
    // One marker without two plain coordinates gives up on the whole text, so a partly moved sheet
    // is never returned.
    if (!x || !y || x->is_list() || y->is_list()) return std::nullopt;
    // Replaces from the start of x to the end of y, leaving anything after y in the `at` list as
    // it was.
    edits.push_back(sexp::Edit{sexp::format_coord(mv.to_x) + " " + sexp::format_coord(mv.to_y), x->span().start,
                               y->span().end});
  }
  return sexp::apply_edits(std::move(text), std::move(edits));
}

namespace {

// The markers of the written file read back: from `written` when the file
// reads back as its text, else from the file's own parse.
Result<std::vector<NoConnectMove>> verify_markers_moved(const std::filesystem::path& path, std::string_view operation,
                                                        const std::vector<NoConnectMove>& moves,
                                                        const sexp::SexpTree* written) {
  std::vector<NoConnectMove> entries;
  if (moves.empty()) return entries;
  TOLVANE_ASSIGN_OR_RETURN(auto text, sexp::read_document(path));
  std::optional<sexp::SexpTree> parsed;
  // The caller's tree is trusted only if its text equals what the file now holds; otherwise the
  // check would confirm the intended text and not the written one.
  if (!written || written->text() != text) {
    auto tree = sexp::sexp_parse(text);
    if (!tree)
      return std::unexpected(
          readback_uncertain(std::string(operation), path,
                             "the written schematic cannot be parsed to confirm the no-connect markers moved"));
    parsed.emplace(std::move(*tree));
  }
  const std::vector<Marker> markers = read_markers(parsed ? parsed->root() : written->root());
  for (const NoConnectMove& mv : moves) {
    const Marker* it = mv.index < markers.size() ? &markers[mv.index] : nullptr;
    // Looked up by index, since uuids may be missing or shared. The tolerance absorbs rounding
    // from printing the coordinates.
    if (!it || !coincide(it->x, it->y, mv.to_x, mv.to_y))
      return std::unexpected(readback_uncertain(std::string(operation), path,
                                                marker_text(mv.uuid, mv.from_x, mv.from_y) + " is not at " +
                                                    point_text(mv.to_x, mv.to_y) +
                                                    " in the written file, so the pin it protects may be on a net"));
    // The entry keeps the planned start but reports the end point read from the file.
    NoConnectMove landed = mv;
    landed.to_x = it->x;
    landed.to_y = it->y;
    entries.push_back(std::move(landed));
  }
  return entries;
}

}  // namespace

Result<std::vector<NoConnectMove>> verify_no_connects_moved(const std::filesystem::path& path,
                                                            std::string_view operation,
                                                            const std::vector<NoConnectMove>& moves) {
  // With no tree supplied, the file is parsed afresh whenever there are moves to check.
  return verify_markers_moved(path, operation, moves, nullptr);
}

Result<std::vector<NoConnectMove>> verify_no_connects_moved(const std::filesystem::path& path,
                                                            std::string_view operation,
                                                            const std::vector<NoConnectMove>& moves,
                                                            const sexp::SexpTree& written) {
  return verify_markers_moved(path, operation, moves, &written);
}

}  // namespace tolvane::core
