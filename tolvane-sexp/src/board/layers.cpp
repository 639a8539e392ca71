#include "tolvane_sexp/board_layers.hpp"

#include "tolvane_sexp/board_tables.hpp"
#include "tolvane_sexp/query.hpp"

namespace tolvane::sexp {

namespace {

std::string row_text(const BoardLayer& row) { return "(" + std::to_string(row.number) + " " + row.name + ")"; }

// Whether the copper rows stand as KiCad writes them: front first, back
// last, inner rows between in ascending numbers. Formats before KiCad 9
// number them 0, 1, 2 ... 31; from KiCad 9 on 0, then 4, 6 ... and last 2.
bool in_stack_order(const std::vector<const BoardLayer*>& copper) {
  if (copper.empty() || copper.front()->number != 0) return false;
  bool ascending = true;
  for (std::size_t i = 1; i < copper.size(); ++i) ascending = ascending && copper[i]->number > copper[i - 1]->number;
  if (ascending) return true;
  if (copper.back()->number != 2) return false;
  for (std::size_t i = 1; i + 1 < copper.size(); ++i) {
    if (copper[i]->number <= 2 || (i > 1 && copper[i]->number <= copper[i - 1]->number)) return false;
  }
  return true;
}

// From this format on KiCad keeps a row's user name apart from its own name
// and shows its standard name where the row gives none; an older board's rows
// are shown by the names they write.
constexpr std::uint64_t kFirstStandardLayerNames = 20200922;

}  // namespace

std::string_view standard_layer_name(std::string_view kicad_name) {
  static constexpr std::pair<std::string_view, std::string_view> kStandard[] = {
      {"F.SilkS", "F.Silkscreen"},   {"B.SilkS", "B.Silkscreen"},   {"F.Adhes", "F.Adhesive"},
      {"B.Adhes", "B.Adhesive"},     {"Dwgs.User", "User.Drawings"}, {"Cmts.User", "User.Comments"},
      {"Eco1.User", "User.Eco1"},    {"Eco2.User", "User.Eco2"},    {"F.CrtYd", "F.Courtyard"},
      {"B.CrtYd", "B.Courtyard"}};
  for (const auto& [own, standard] : kStandard)
    if (own == kicad_name) return standard;
  return kicad_name;
}

bool is_copper_layer_type(std::string_view type) {
  return type == "signal" || type == "power" || type == "mixed" || type == "jumper";
}

bool is_kicad_copper_layer_name(std::string_view name) {
  return is_copper_layer_name(name) && is_board_layer_name(name);
}

std::size_t BoardLayerTable::copper_count() const {
  std::size_t n = 0;
  for (const BoardLayer& l : layers) n += l.copper ? 1 : 0;
  return n;
}

const BoardLayer* BoardLayerTable::find(std::string_view name) const {
  for (const BoardLayer& l : layers)
    if (l.name == name) return &l;
  for (const BoardLayer& l : layers)
    if (l.kicad_name == name) return &l;
  for (const BoardLayer& l : layers)
    if (l.user_name == name || l.display_name == name) return &l;
  for (const BoardLayer& l : layers)
    if (standard_layer_name(l.kicad_name) == name) return &l;
  return nullptr;
}

std::optional<CopperSide> BoardLayerTable::copper_side(std::string_view name) const {
  if (const BoardLayer* l = find(name)) return l->side;
  if (name == "F.Cu") return CopperSide::front;
  if (name == "B.Cu") return CopperSide::back;
  if (is_kicad_copper_layer_name(name)) return CopperSide::inner;
  return std::nullopt;
}

BoardLayerTable read_board_layer_table(SexpNode root) {
  BoardLayerTable out;
  auto table = sexp_find_child(root, "layers");
  if (!table) {
    out.unreadable = "the board has no layer table";
    return out;
  }
  for (const BoardLayerDefinition& d : collect_layer_names(*table)) {
    BoardLayer l;
    l.number = d.number;
    l.name = d.name;
    l.type = d.type;
    l.user_name = d.user_name;
    l.kicad_name = d.name;
    // A row KiCad does not name is the user's name for a copper layer when
    // its type is one of copper's (KiCad 4 and 5 wrote them so).
    l.copper = is_kicad_copper_layer_name(d.name) || (!is_board_layer_name(d.name) && is_copper_layer_type(d.type));
    out.layers.push_back(std::move(l));
  }
  // The first fault KiCad's loader stops at, in the order it reads the rows.
  auto fault = [&](std::string why) {
    if (!out.unreadable) out.unreadable = std::move(why);
  };
  std::vector<const BoardLayer*> copper;
  std::vector<std::size_t> copper_rows;
  for (const BoardLayer& l : out.layers) {
    const bool typed = is_copper_layer_type(l.type);
    if (is_kicad_copper_layer_name(l.name) && !typed) {
      fault("the layer row " + row_text(l) + " names a copper layer but gives it the type " + l.type);
    } else if (!typed && !is_board_layer_name(l.name)) {
      fault("the layer row " + row_text(l) + " names a layer KiCad does not know");
    } else if (typed && is_board_layer_name(l.name) && !is_copper_layer_name(l.name) && !l.name.starts_with("User.")) {
      // KiCad refuses a technical layer typed as copper; its own files
      // have typed the user layers User.1 to User.9 "signal", and it reads
      // them as the user layers they are.
      fault("the layer row " + row_text(l) + " gives a layer that is not copper the copper type " + l.type);
    }
    if (l.copper) {
      copper.push_back(&l);
      copper_rows.push_back(static_cast<std::size_t>(&l - out.layers.data()));
    }
  }
  if (copper.empty()) fault("the layer table has no copper layer");
  else if (copper.size() % 2 != 0) fault("the layer table has an odd number of copper layers (" + std::to_string(copper.size()) + ")");
  else if (!in_stack_order(copper))
    fault("the copper rows of the layer table do not stand in KiCad's order (front, inner layers, back)");
  for (std::size_t i = 0; i < copper_rows.size(); ++i) {
    BoardLayer& l = out.layers[copper_rows[i]];
    const bool front = i == 0;
    const bool back = i + 1 == copper_rows.size() && i > 0;
    std::string kicad = front ? "F.Cu" : back ? "B.Cu" : "In" + std::to_string(i) + ".Cu";
    if (is_kicad_copper_layer_name(l.name) && l.name != kicad)
      fault("the layer row " + row_text(l) + " stands where KiCad reads " + kicad);
    l.kicad_name = std::move(kicad);
    l.side = front ? CopperSide::front : back ? CopperSide::back : CopperSide::inner;
  }
  const auto version = board_format_version(root);
  const bool own_names = version && *version < kFirstStandardLayerNames;
  for (BoardLayer& l : out.layers) {
    if (!l.user_name && l.name != l.kicad_name && !is_board_layer_name(l.name)) l.user_name = l.name;
    l.display_name = l.user_name  ? *l.user_name
                     : own_names ? l.name
                                 : std::string(standard_layer_name(l.kicad_name));
  }
  return out;
}

}  // namespace tolvane::sexp
