/*
 * Reads a board's layer table, format version and net clauses, and writes net and layer clauses in
 * the form that board uses. The functions keep no state, so each query walks the tree it is given
 * afresh. board_uses_net_names decides between numbered and name-only nets, and resolve_net_clause
 * builds on it to give the NetClause that the clause writers take. Views and pointers returned
 * here refer to the caller's tree or layer list, which has to outlive them.
 */
#include <charconv>
#include <cmath>
#include <limits>

#include "board/common.hpp"
#include "tolvane_sexp/board_layers.hpp"
#include "tolvane_sexp/board_net_form.hpp"
#include "tolvane_sexp/board_tables.hpp"
#include "tolvane_sexp/text_format.hpp"

namespace tolvane::sexp {

using board::first_elements;
using board::is_net_clause;
using board::text_of;

std::optional<BoardLayerDefinition> read_board_layer_definition(SexpNode node) {
  if (!node.is_list() || node.empty()) return std::nullopt;
  // A row such as (0 "F.Cu" signal) has no keyword, so element 0 is the layer number and the name
  // follows it. A row lacking a readable number or name is refused; a missing type becomes user.
  auto e = first_elements<4>(node);
  auto num_text = text_of(e[0]);
  if (!num_text) return std::nullopt;
  auto num = parse_sexp_number(*num_text);
  if (!num) return std::nullopt;
  auto name = text_of(e[1]);
  if (!name) return std::nullopt;
  BoardLayerDefinition out;
  double v = std::trunc(*num);
  // Casting a NaN or out-of-range double to an integer is undefined, so these are mapped first:
  // NaN to 0, the rest to the nearest limit. A fraction has been cut by then, 3.7 giving 3.
  if (std::isnan(v)) out.number = 0;
  else if (v >= 2147483647.0) out.number = std::numeric_limits<std::int32_t>::max();
  else if (v <= -2147483648.0) out.number = std::numeric_limits<std::int32_t>::min();
  else out.number = static_cast<std::int32_t>(v);
  out.name = std::string(*name);
  out.type = std::string(text_of(e[2]).value_or("user"));
  // Only a quoted fourth element is a name: a bare `hide` there is KiCad 5's
  // mark of a layer hidden in the editor, (38 B.Mask user hide), and pcbnew
  // reads a quoted "hide" as the name and the bare word as the mark.
  if (e[3] && e[3]->is_str()) out.user_name = std::string(e[3]->text());
  return out;
}

NetNameTable net_names_by_number(std::span<const SexpNode> nodes) {
  NetNameTable out;
  for (SexpNode n : nodes) {
    if (!n.is_list() || !n.has_head("net")) continue;
    auto e = first_elements<3>(n);
    // A bare number and a name declare a numbered net; the name-only
    // declarations of newer boards have no number to map. KiCad 5 wrote
    // simple names bare (`(net 1 GND)`), so a bare name counts as a name too.
    if (!e[1] || !e[1]->is_atom() || !e[2] || !(e[2]->is_str() || e[2]->is_atom())) continue;
    out.insert_or_assign(std::string(e[1]->text()), std::string(e[2]->text()));
  }
  return out;
}

std::vector<BoardLayerDefinition> collect_layer_names(SexpNode layers) {
  std::vector<BoardLayerDefinition> out;
  for (SexpNode e : layers) {
    if (!e.is_list()) continue;
    if (auto d = read_board_layer_definition(e)) out.push_back(std::move(*d));
  }
  return out;
}

std::vector<const BoardLayerDefinition*> collect_copper_layers(std::span<const BoardLayerDefinition> layers) {
  std::vector<const BoardLayerDefinition*> out;
  for (const auto& l : layers) {
    // KiCad 4 and 5 boards name their copper rows as the user renamed them,
    // (0 Top signal): the row's type says copper there, where the name is
    // none of KiCad's (KiCad's own files have typed User.1 "signal").
    if (is_copper_layer_name(l.name) || (!is_board_layer_name(l.name) && is_copper_layer_type(l.type)))
      out.push_back(&l);
  }
  return out;
}

std::vector<std::string_view> collect_atom_texts(SexpNode list, std::size_t skip) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  for (SexpNode e : list) {
    if (i++ < skip) continue;
    if (e.is_text()) out.push_back(e.text());
  }
  return out;
}

bool has_named_net_clause(SexpNode node) {
  for (SexpNode n : node.preorder()) {
    // is_net_clause has to hold before the second element is read. A quoted string there is a
    // name; a numbered clause has a bare number in that place.
    if (is_net_clause(n) && (*n.element(1)).is_str()) return true;
  }
  return false;
}

namespace {

// An unsigned 64-bit decimal with at most one leading "+".
std::optional<std::uint64_t> parse_u64(std::string_view t) {
  // from_chars takes no plus sign, so one is removed here; a second one, a minus, trailing
  // characters or a value beyond 64 bits fail below.
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<std::uint32_t> parse_u32(std::string_view t) {
  auto v = parse_u64(t);
  if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

// N of PREFIX + N + SUFFIX within [1, max]; a leading zero is refused.
bool numbered_name(std::string_view name, std::string_view prefix, std::string_view suffix, std::uint32_t max) {
  // The length test keeps prefix and suffix from sharing characters, which would make the length
  // below wrap round. With In, .Cu and 30, In1.Cu leaves 1 and passes; In01.Cu and In31.Cu are
  // refused.
  if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
    return false;
  }
  std::string_view n = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (n.empty() || n[0] == '0') return false;
  auto v = parse_u32(n);
  return v && *v >= 1 && *v <= max;
}

}  // namespace

std::optional<std::uint64_t> board_format_version(SexpNode root) {
  auto version = sexp_find_child(root, "version");
  if (!version) return std::nullopt;
  auto t = text_of(first_elements<2>(*version)[1]);
  if (!t || t->empty()) return std::nullopt;
  return parse_u64(*t);
}

bool board_uses_net_names(SexpNode root) {
  // The content outranks the version: one name-only clause is enough, whatever version is written.
  // Without such a clause, an absent or unreadable version counts as numbered.
  if (has_named_net_clause(root)) return true;
  auto v = board_format_version(root);
  // Boards of this format version on write only name-only net clauses.
  return v && *v >= 20260101;
}

std::optional<std::string> net_number_by_name(SexpNode node, std::string_view name) {
  // The first clause in tree order with this name wins, whether it is a declaration or a pad's
  // own.
  for (SexpNode n : node.preorder()) {
    if (!is_net_clause(n)) continue;
    auto e = first_elements<3>(n);
    // KiCad 5 wrote the names that need no quotes bare: (net 1 GND).
    if (e[1]->is_atom() && e[2] && e[2]->is_text() && e[2]->text() == name) return std::string(e[1]->text());
  }
  return std::nullopt;
}

NetClause resolve_net_clause(SexpNode root, std::string_view name) {
  // On a name-only board the name is taken without looking whether it occurs, so Undeclared comes
  // only from numbered boards.
  if (board_uses_net_names(root)) return {NetClause::Kind::NameOnly, "", std::string(name)};
  if (auto num = net_number_by_name(root, name)) return {NetClause::Kind::Numbered, *num, std::string(name)};
  return {NetClause::Kind::Undeclared, "", ""};
}

std::string zone_net_clause(const NetClause& clause) {
  NetClause written = clause;
  if (written.kind == NetClause::Kind::Undeclared) written.kind = NetClause::Kind::Numbered;
  return *net_reference_text(written, NetHolder::zone);
}

std::string layers_clause(const NetClause& clause, std::string_view layer) {
  if (clause.kind == NetClause::Kind::NameOnly) return "(layers " + quote_sexp_string(layer) + ")";
  return "(layer " + quote_sexp_string(layer) + ")";
}

// Collects distinct net names, and falls back on numbers only when no name was found. With (net 0
// "") and (net 1 "GND") declared and a track holding (net 1), names is {GND} and numbers {1}, so
// the result is {GND}. Empty names and a bare 0 are left out, as KiCad uses them for no net.
std::unordered_set<std::string> board_net_table(SexpNode root) {
  const bool tildes = board_marks_overbars_by_tildes(root);
  std::unordered_set<std::string> names;
  std::unordered_set<std::string> numbers;
  for (SexpNode n : root.preorder()) {
    if (!is_net_clause(n)) continue;
    auto e = first_elements<3>(n);
    if (e[1]->is_str()) {
      if (!e[1]->text().empty()) names.emplace(e[1]->text());
    } else if (e[1]->is_atom()) {
      if (e[2] && e[2]->is_text()) {
        if (!e[2]->text().empty())
          names.emplace(tildes ? tilde_overbars_as_braces(e[2]->text()) : std::string(e[2]->text()));
      } else if (e[1]->text() != "0") {
        numbers.emplace(e[1]->text());
      }
    }
  }
  return names.empty() ? numbers : names;
}

std::size_t board_net_count(SexpNode root) { return board_net_table(root).size(); }

std::optional<std::string_view> net_number_of(SexpNode net) {
  if (!is_net_clause(net)) return std::nullopt;
  SexpNode e1 = *net.element(1);
  if (!e1.is_atom()) return std::nullopt;
  return e1.text();
}

std::optional<std::string_view> net_name_of(SexpNode net) {
  if (!is_net_clause(net)) return std::nullopt;
  auto e = first_elements<3>(net);
  // A bare name is refused here but accepted by net_clause_name: (net 1 GND) gives nothing from
  // this one and GND from that.
  if (e[1]->is_str()) return e[1]->text();
  if (e[1]->is_atom() && e[2] && e[2]->is_str()) return e[2]->text();
  return std::nullopt;
}

bool board_marks_overbars_by_tildes(SexpNode root) {
  constexpr std::uint64_t kFirstBraceOverbars = 20210606;
  auto v = board_format_version(root);
  // An unknown version gives false, so names on such a board are left as written.
  return v && *v < kFirstBraceOverbars;
}

// Rewrites tilde marks as braces, the first tilde opening an overbar and the next closing it:
// ~RESET~/EN becomes ~{RESET}/EN. An overbar still open at the end is closed there, so ~CS gives
// ~{CS}.
std::string tilde_overbars_as_braces(std::string_view name) {
  // A name already in today's notation would get a second set of marks.
  if (name == "~" || name.find("~{") != std::string_view::npos) return std::string(name);
  std::string out;
  out.reserve(name.size() + 4);
  bool open = false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '~') {
      // A doubled tilde stands for one literal tilde and does not switch the overbar: A~~B gives
      // A~B.
      if (i + 1 < name.size() && name[i + 1] == '~') {
        out += '~';
        ++i;
      } else {
        out += open ? "}" : "~{";
        open = !open;
      }
      continue;
    }
    // An open overbar also ends before a space or a closing brace or parenthesis: ~CS OE gives
    // ~{CS} OE.
    if (open && (c == ' ' || c == '}' || c == ')')) {
      out += '}';
      open = false;
    }
    out += c;
  }
  if (open) out += '}';
  return out;
}

std::optional<std::string_view> net_clause_name(SexpNode net) {
  if (!is_net_clause(net)) return std::nullopt;
  auto e = first_elements<3>(net);
  if (e[1]->is_str()) return e[1]->text();
  if (e[1]->is_atom() && e[2] && e[2]->is_text()) return e[2]->text();
  return std::nullopt;
}

// Judged by the ending alone, so In99.Cu counts as copper though is_board_layer_name refuses it.
bool is_copper_layer_name(std::string_view name) { return name.size() >= 3 && name.ends_with(".Cu"); }

bool is_board_layer_name(std::string_view name) {
  static constexpr std::string_view kFixed[] = {
      "F.Cu",    "B.Cu",    "F.Adhes",   "B.Adhes",   "F.Paste",   "B.Paste",   "F.SilkS", "B.SilkS",
      "F.Mask",  "B.Mask",  "F.CrtYd",   "B.CrtYd",   "F.Fab",     "B.Fab",     "Dwgs.User", "Cmts.User",
      "Eco1.User", "Eco2.User", "Edge.Cuts", "Margin", "Rescue"};
  for (std::string_view f : kFixed) {
    if (name == f) return true;
  }
  return numbered_name(name, "In", ".Cu", 30) || numbered_name(name, "User.", "", 45);
}

std::vector<BoardLayerDefinition> board_layer_table(SexpNode root) {
  auto layers = sexp_find_child(root, "layers");
  if (!layers) return {};
  return collect_layer_names(*layers);
}

std::vector<const BoardLayerDefinition*> copper_layer_names(std::span<const BoardLayerDefinition> layers) {
  return collect_copper_layers(layers);
}

std::size_t board_copper_layer_count(SexpNode root) {
  // The table is held in a local because copper_layer_names returns pointers into it.
  auto table = board_layer_table(root);
  return copper_layer_names(table).size();
}

}  // namespace tolvane::sexp
