// The save that changes only what an edit means. Users keep their designs
// under version control, and a one-part edit that shows as a whole-file
// change hides what changed; so the text KiCad wrote stays byte for byte
// wherever the model holds the same thing, and only changed, removed and new
// items are touched. A changed or new item is written in KiCad's layout, a
// new one where KiCad 9 orders the root's children: by kind (the table
// below, as KiCad 9 was seen to write), then by uuid.
#include <algorithm>
#include <array>
#include <span>
#include <unordered_map>

#include "schematic/building.hpp"
#include "tolvane_schematic_editor/schematic.hpp"
#include "tolvane_sexp/kicad_format.hpp"
#include "tolvane_sexp/spans.hpp"

namespace tolvane::schematic {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The order of the root's children in a file KiCad 9 wrote. A polyline of
// two points is a graphic line, which KiCad keeps among the wires; a longer
// one is a shape.
int kicad_rank(std::string_view head, std::size_t points) {
  struct Rank {
    std::string_view head;
    int rank;
  };
  static constexpr std::array<Rank, 33> kRanks{{
      {"version", 0},       {"generator", 1},         {"generator_version", 2}, {"uuid", 3},
      {"paper", 4},         {"title_block", 5},       {"lib_symbols", 6},       {"bus_alias", 7},
      {"rectangle", 8},     {"circle", 8},            {"arc", 8},               {"bezier", 8},
      {"text", 9},          {"text_box", 10},         {"table", 11},            {"junction", 12},
      {"no_connect", 13},   {"bus_entry", 14},        {"wire", 15},             {"bus", 15},
      {"image", 16},        {"label", 17},            {"global_label", 18},     {"hierarchical_label", 19},
      {"rule_area", 20},    {"netclass_flag", 21},    {"symbol", 22},           {"sheet", 23},
      {"group", 24},        {"sheet_instances", 26},  {"symbol_instances", 27}, {"embedded_fonts", 28},
      {"embedded_files", 29},
  }};
  if (head == "polyline") return points == 2 ? 15 : 8;
  for (const Rank& r : kRanks)
    if (r.head == head) return r.rank;
  return 25;
}

// The uuid is a view into the text or the node the key was made from, which
// outlive it: a key per child of a big sheet copies no string.
struct OrderKey {
  int rank = 0;
  std::string_view uuid;
  friend bool operator<(const OrderKey& a, const OrderKey& b) {
    return a.rank != b.rank ? a.rank < b.rank : a.uuid < b.uuid;
  }
};

// The node's own (uuid "...") child.
std::string_view node_uuid(const SchematicNode& n) {
  const SchematicNode* u = find_child(n, "uuid");
  if (!u) return {};
  auto v = node_value(*u);
  return v ? *v : std::string_view();
}

std::size_t node_point_count(const SchematicNode& n) {
  const SchematicNode* pts = find_child(n, "pts");
  return pts ? children_named(*pts, "xy").size() : 0;
}

OrderKey node_key(const SchematicNode& n) { return {kicad_rank(n.head(), node_point_count(n)), node_uuid(n)}; }

// A raw child of the root as it stands in the text: its head, and on demand
// its uuid and point count, without parsing it.
std::string_view span_head(std::string_view item) {
  if (item.empty() || item[0] != '(') return {};
  // The reader skips white space after the parenthesis, so this does too:
  // a head it misread would part an item from the child it came from.
  std::size_t begin = 1;
  while (begin < item.size() && (is_blank(item[begin]) || item[begin] == '\n' || item[begin] == '\r')) ++begin;
  std::size_t end = begin;
  while (end < item.size() && !is_blank(item[end]) && item[end] != '\n' && item[end] != '\r' && item[end] != '(' &&
         item[end] != ')' && item[end] != '"')
    ++end;
  return item.substr(begin, end - begin);
}

// Visits the item's direct child lists (depth 1), handing each its text.
template <typename F>
void for_each_direct_child(std::string_view item, F&& f) {
  int depth = 0;
  std::size_t open = 0;
  for (std::size_t i = 0; i < item.size(); ++i) {
    const char c = item[i];
    if (c == '"') {
      for (++i; i < item.size() && item[i] != '"'; ++i)
        if (item[i] == '\\') ++i;
    } else if (c == '(') {
      if (++depth == 2) open = i;
    } else if (c == ')') {
      if (depth-- == 2 && f(item.substr(open, i + 1 - open))) return;
    }
  }
}

OrderKey span_key(std::string_view item) {
  OrderKey key;
  const std::string_view head = span_head(item);
  std::size_t points = 0;
  for_each_direct_child(item, [&](std::string_view child) {
    const std::string_view h = span_head(child);
    if (h == "uuid" && key.uuid.empty()) {
      // (uuid "X"), or (uuid X) as KiCad 6 and 7 wrote it.
      std::size_t i = child.find("uuid") + 4;  // past the head span_head read
      while (i < child.size() && (child[i] == ' ' || child[i] == '\t' || child[i] == '\r' || child[i] == '\n')) ++i;
      if (i < child.size() && child[i] == '"') {
        auto e = child.find('"', i + 1);
        if (e != std::string_view::npos) key.uuid = child.substr(i + 1, e - i - 1);
      } else if (i < child.size()) {
        auto e = child.find_first_of(" \t\r\n()\"", i);
        if (e != std::string_view::npos) key.uuid = child.substr(i, e - i);
      }
    } else if (h == "pts") {
      std::size_t at = 0;
      while ((at = child.find("(xy", at)) != std::string_view::npos) {
        ++points;
        at += 3;
      }
    }
    return false;
  });
  key.rank = kicad_rank(head, points);
  return key;
}

// Whether the text read as `have` already says what the model would write
// as `want`: the same but where the file wrote a value bare that the model
// quotes. KiCad 6 and 7 wrote uuids bare, (uuid 0a1b…), and KiCad keeps a
// file's quoting until it rewrites the whole file, so an edit does too: only
// what it changes is written in the model's form.
bool reads_as_written(const SchematicNode& want, const SchematicNode& have) {
  if (want.kind != have.kind) return want.is_quoted() && have.is_atom() && want.text == have.text;
  if (!want.is_list()) return want.text == have.text;
  if (want.children.size() != have.children.size()) return false;
  for (std::size_t i = 0; i < want.children.size(); ++i)
    if (!reads_as_written(want.children[i], have.children[i])) return false;
  return true;
}

// A hash under which nodes that read as written are equal: values by their
// text alone.
std::size_t written_hash(const SchematicNode& n) {
  std::size_t h = static_cast<std::size_t>(n.is_list()) * 0x9e3779b97f4a7c15ULL;
  h ^= std::hash<std::string>{}(n.text) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  for (const auto& c : n.children) h ^= written_hash(c) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

// A structural hash, for finding a kept node among the texts read.
std::size_t node_hash(const SchematicNode& n) {
  std::size_t h = static_cast<std::size_t>(n.kind) * 0x9e3779b97f4a7c15ULL;
  h ^= std::hash<std::string>{}(n.text) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  for (const auto& c : n.children) h ^= node_hash(c) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

// The root child at `span`, read as a whole read reads it: one list below
// the root.
std::optional<SchematicNode> parse_span(std::string_view text, const RootSpan& span) {
  auto tree = parse_model_tree(std::string(text.substr(span.begin, span.end - span.begin)), 1);
  if (!tree) return std::nullopt;
  return node_of(tree->root());
}

// Whether the header list at `span` is one the model reads into its field: a
// header list whose value does not read is kept as written beside the one
// that does, and the field must claim the list it came from, or a save would
// swap the two.
bool header_reads(std::string_view text, const RootSpan& span) {
  auto node = parse_span(text, span);
  if (!node) return false;
  Schematic one;
  add_root_child(one, std::move(*node), 0, false);
  return one.kept_nodes.empty();
}

// What the model makes of a text it read: the item read back into a model of
// its own and written out again, so that an unchanged item compares equal
// however the model words it.
SchematicNode normalised(SchematicNode original) {
  Schematic one;
  add_root_child(one, std::move(original), 0, false);
  SchematicNode out;
  visit_root_entries(one, [&](const RootEntry& e) { out = e.kept ? *e.kept : std::move(*e.made); });
  return out;
}

// The spans of a list's elements (its head included) as the parser reads
// them: a string to its closing quote, a list to its matching parenthesis,
// an atom up to white space, a quote or a parenthesis.
// The element of the list that starts at or after i (white space skipped),
// up to `end`, the list's closing parenthesis; none when only white space is
// left. i moves past it.
std::optional<RootSpan> next_element(std::string_view t, std::size_t& i, std::size_t end) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (i < end && ws(t[i])) ++i;
  if (i >= end) return std::nullopt;
  const std::size_t b = i;
  if (t[i] == '"') {
    for (++i; i < end && t[i] != '"'; ++i)
      if (t[i] == '\\') ++i;
    ++i;
  } else if (t[i] == '(') {
    int depth = 0;
    for (; i < end; ++i) {
      const char c = t[i];
      if (c == '"') {
        for (++i; i < end && t[i] != '"'; ++i)
          if (t[i] == '\\') ++i;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')' && --depth == 0) {
        break;
      }
    }
    ++i;
  } else {
    while (i < end && !ws(t[i]) && t[i] != '"' && t[i] != '(' && t[i] != ')') ++i;
  }
  return RootSpan{b, std::min(i, end)};
}

// The spans of a list's elements (its head included) as the parser reads
// them: a string to its closing quote, a list to its matching parenthesis,
// an atom up to white space, a quote or a parenthesis.
std::vector<RootSpan> element_spans(std::string_view t, RootSpan list) {
  std::vector<RootSpan> out;
  std::size_t i = list.begin + 1;
  const std::size_t end = list.end - 1;  // the closing parenthesis
  while (auto e = next_element(t, i, end)) out.push_back(*e);
  return out;
}

// Pairs of equal elements (indices into `want` and `have`, heads excluded)
// in a longest common subsequence; none when the lists are too long to align
// cheaply.
std::optional<std::vector<std::pair<std::size_t, std::size_t>>> common_elements(const SchematicNode& want,
                                                                                 const SchematicNode& have) {
  const std::size_t m = want.children.size() - 1, n = have.children.size() - 1;
  if (m * n > 4'000'000) return std::nullopt;
  std::vector<std::size_t> hw(m), hh(n);
  for (std::size_t i = 0; i < m; ++i) hw[i] = written_hash(want.children[i + 1]);
  for (std::size_t j = 0; j < n; ++j) hh[j] = written_hash(have.children[j + 1]);
  auto same = [&](std::size_t i, std::size_t j) {
    return hw[i] == hh[j] && reads_as_written(want.children[i + 1], have.children[j + 1]);
  };
  // Equal leading and trailing runs first: most edits change a few elements.
  std::size_t lead = 0;
  while (lead < m && lead < n && same(lead, lead)) ++lead;
  std::size_t trail = 0;
  while (trail < m - lead && trail < n - lead && same(m - 1 - trail, n - 1 - trail)) ++trail;
  const std::size_t mm = m - lead - trail, nn = n - lead - trail;
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  for (std::size_t k = 0; k < lead; ++k) pairs.emplace_back(k, k);
  std::vector<std::uint32_t> len((mm + 1) * (nn + 1), 0);
  auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return len[i * (nn + 1) + j]; };
  for (std::size_t i = mm; i-- > 0;)
    for (std::size_t j = nn; j-- > 0;)
      at(i, j) = same(lead + i, lead + j) ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
  for (std::size_t i = 0, j = 0; i < mm && j < nn;) {
    if (same(lead + i, lead + j)) {
      pairs.emplace_back(lead + i, lead + j);
      ++i;
      ++j;
    } else if (at(i + 1, j) >= at(i, j + 1)) {
      ++i;
    } else {
      ++j;
    }
  }
  for (std::size_t k = 0; k < trail; ++k) pairs.emplace_back(m - trail + k, n - trail + k);
  return pairs;
}

// The text of the list at `span` (read as `have`) changed into `want`: the
// elements both hold stay as written, with the white space before them;
// changed ones are changed in place, recursively; removed ones go with the
// white space before them; new ones are written in KiCad's layout after the
// element before them.
class Patcher {
 public:
  Patcher(std::string_view text, std::string_view unit, std::string_view eol)
      : text_(text), unit_(unit), eol_(eol) {}

  std::string formatted(const SchematicNode& node, std::size_t depth) const {
    std::string t;
    write_sexp_node(node, t, depth, unit_);
    if (eol_ == "\n") return t;
    std::string crlf;
    crlf.reserve(t.size() + t.size() / 16);
    for (char c : t) {
      if (c == '\n') crlf += '\r';
      crlf += c;
    }
    return crlf;
  }

  std::string patch(const SchematicNode& want, const SchematicNode& have, RootSpan span, std::size_t depth) const {
    if (reads_as_written(want, have)) return std::string(text_.substr(span.begin, span.end - span.begin));
    if (!want.is_list() || !have.is_list() || want.children.empty() || have.children.empty() ||
        want.children[0] != have.children[0])
      return formatted(want, depth);
    const std::vector<RootSpan> elements = element_spans(text_, span);
    if (elements.size() != have.children.size()) return formatted(want, depth);
    auto pairs = common_elements(want, have);
    if (!pairs) return formatted(want, depth);

    std::string out(text_.substr(span.begin, elements[0].end - span.begin));
    std::size_t pos = elements[0].end;
    std::size_t wi = 0, hi = 0;  // next unconsumed element (heads excluded)
    auto place = [&](std::size_t w) {
      const SchematicNode& node = want.children[w + 1];
      if (node.is_list()) {
        out += eol_;
        for (std::size_t k = 0; k <= depth; ++k) out += unit_;
      } else {
        out += ' ';
      }
      out += formatted(node, depth + 1);
    };
    auto replace = [&](std::size_t w, std::size_t h) {
      const RootSpan e = elements[h + 1];
      out.append(text_.substr(pos, e.begin - pos));
      out += patch(want.children[w + 1], have.children[h + 1], e, depth + 1);
      pos = e.end;
    };
    auto run = [&](std::size_t w_end, std::size_t h_end) {
      // Between two common elements: pair the changed ones in order, then
      // drop what is left of the old and add what is left of the new.
      while (wi < w_end && hi < h_end) replace(wi++, hi++);
      for (; hi < h_end; ++hi) pos = elements[hi + 1].end;
      for (; wi < w_end; ++wi) place(wi);
    };
    for (const auto& [w, h] : *pairs) {
      run(w, h);
      const RootSpan e = elements[h + 1];
      out.append(text_.substr(pos, e.end - pos));
      pos = e.end;
      wi = w + 1;
      hi = h + 1;
    }
    run(want.children.size() - 1, have.children.size() - 1);
    out.append(text_.substr(pos, span.end - pos));
    return out;
  }

 private:
  std::string_view text_;
  std::string_view unit_;
  std::string eol_;  // owned: callers hand in the line end of the text as a temporary
};

// The line end of the text: CRLF when its first line ends so.
std::string line_end_of(std::string_view text) {
  const std::size_t first_break = text.find('\n');
  return first_break != std::string_view::npos && first_break > 0 && text[first_break - 1] == '\r' ? "\r\n" : "\n";
}

struct Entry {
  const SchematicNode* kept = nullptr;
  SchematicNode made;
  std::uint32_t* source = nullptr;
  bool header = false;
  std::optional<std::size_t> origin;  // index into the roots
  bool unchanged = false;
  const SchematicNode& node() const { return kept ? *kept : made; }
};

}  // namespace

namespace {

// The save of `s` over `text`. A part (`whole` false) holds only items read
// from some children of the text and new ones: its header fields and kept
// lists are not the file's, and every child it does not claim stays as
// written instead of going as removed. The children numbered in `changed`
// (from 1) are known to be claimed by items that no longer read as written:
// they are patched without first asking whether they still do. The children
// in `given` are taken as parsed already.
SurgicalText surgical_text(const Schematic& s, std::string_view text, const std::vector<RootSpan>& roots, bool whole,
                           std::span<const std::uint32_t> changed = {}, std::vector<ParsedRootChild> given = {}) {
  const std::size_t n = roots.size();
  std::vector<Entry> entries;
  visit_root_entries(s, [&](const RootEntry& e) {
    if (!whole && !e.source) return;
    Entry entry;
    entry.kept = e.kept;
    if (e.made) entry.made = std::move(*e.made);
    entry.source = e.source;
    entry.header = !e.kept && !e.source;
    entries.push_back(std::move(entry));
  });

  std::vector<std::string_view> heads(n);
  for (std::size_t i = 0; i < n; ++i) heads[i] = span_head(text.substr(roots[i].begin, roots[i].end - roots[i].begin));
  std::vector<int> owner(n, -1);
  auto claim = [&](std::size_t entry, std::size_t root) {
    owner[root] = static_cast<int>(entry);
    entries[entry].origin = root;
  };

  // Items by the child they were read from; the first claimant of a child
  // owns it (a copied item carries its original's number too). A header
  // field is the last list of its name, the one the model kept.
  // When several items claim one child (a copy and its original), the one
  // with the child's uuid owns it.
  std::vector<std::uint32_t> claimants(n, 0);
  for (const Entry& entry : entries)
    if (entry.source && *entry.source >= 1 && *entry.source <= n) ++claimants[*entry.source - 1];
  for (std::size_t e = 0; e < entries.size(); ++e) {
    const Entry& entry = entries[e];
    if (!entry.source || *entry.source < 1 || *entry.source > n) continue;
    const std::size_t i = *entry.source - 1;
    if (claimants[i] < 2 || owner[i] >= 0) continue;
    if (span_key(text.substr(roots[i].begin, roots[i].end - roots[i].begin)).uuid == node_uuid(entry.made)) claim(e, i);
  }
  for (std::size_t e = 0; e < entries.size(); ++e) {
    Entry& entry = entries[e];
    if (entry.source) {
      const std::uint32_t src = *entry.source;
      if (src >= 1 && src <= n && owner[src - 1] < 0) claim(e, src - 1);
    } else if (entry.header) {
      const std::string_view head = entry.made.head();
      for (std::size_t i = n; i-- > 0;)
        if (heads[i] == head && header_reads(text, roots[i])) {
          if (owner[i] < 0) claim(e, i);
          break;
        }
    }
  }

  // Kept nodes by content among the children nobody claimed, then the rest
  // of them, in order, by name: a kept list the caller changed is written
  // where it stood.
  std::vector<std::optional<SchematicNode>> parsed(n);
  for (ParsedRootChild& child : given)
    if (child.number >= 1 && child.number <= n) parsed[child.number - 1] = std::move(child.node);
  {
    std::unordered_map<std::string_view, bool> kept_heads;
    for (const Entry& entry : entries)
      if (entry.kept) kept_heads[entry.kept->head()] = true;
    std::unordered_multimap<std::size_t, std::size_t> by_hash;
    std::unordered_map<std::string_view, std::vector<std::size_t>> leftover_by_head;
    std::vector<std::size_t> candidates;
    for (std::size_t i = 0; i < n; ++i) {
      if (owner[i] >= 0 || !kept_heads.contains(heads[i])) continue;
      parsed[i] = parse_span(text, roots[i]);
      if (!parsed[i]) continue;
      candidates.push_back(i);
    }
    for (std::size_t i : candidates) by_hash.emplace(node_hash(*parsed[i]), i);
    std::vector<std::size_t> unmatched;
    for (std::size_t e = 0; e < entries.size(); ++e) {
      if (!entries[e].kept) continue;
      const SchematicNode& k = *entries[e].kept;
      auto [lo, hi] = by_hash.equal_range(node_hash(k));
      std::optional<std::size_t> best;
      for (auto it = lo; it != hi; ++it)
        if (owner[it->second] < 0 && *parsed[it->second] == k && (!best || it->second < *best)) best = it->second;
      if (best) {
        claim(e, *best);
        entries[e].unchanged = true;
      } else {
        unmatched.push_back(e);
      }
    }
    for (std::size_t i : candidates)
      if (owner[i] < 0) leftover_by_head[heads[i]].push_back(i);
    std::unordered_map<std::string_view, std::size_t> taken;
    for (std::size_t e : unmatched) {
      const std::string_view head = entries[e].kept->head();
      auto it = leftover_by_head.find(head);
      if (it == leftover_by_head.end()) continue;
      std::size_t& next = taken[head];
      if (next < it->second.size()) claim(e, it->second[next++]);
    }
  }

  // Whether each claimed item or header is still what the text says.
  std::vector<bool> known_changed(n, false);
  for (std::uint32_t number : changed)
    if (number >= 1 && number <= n) known_changed[number - 1] = true;
  for (Entry& entry : entries) {
    if (!entry.origin || entry.kept) continue;
    const std::size_t i = *entry.origin;
    if (!parsed[i]) parsed[i] = parse_span(text, roots[i]);
    if (!parsed[i] || known_changed[i]) continue;
    if (*parsed[i] == entry.made) {
      entry.unchanged = true;
      continue;
    }
    entry.unchanged = normalised(*parsed[i]) == entry.made;
  }

  // New entries go before the first child whose key is greater (by the
  // running maximum, so that a file not in KiCad's order still gets one
  // place per key), in key order.
  std::vector<std::vector<std::size_t>> inserts(n + 1);
  {
    std::vector<std::size_t> fresh;
    for (std::size_t e = 0; e < entries.size(); ++e)
      if (!entries[e].origin) fresh.push_back(e);
    if (!fresh.empty()) {
      std::vector<std::pair<OrderKey, std::size_t>> keyed;
      keyed.reserve(fresh.size());
      for (std::size_t e : fresh) keyed.emplace_back(node_key(entries[e].node()), e);
      std::stable_sort(keyed.begin(), keyed.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      // The running maximum never falls, so it is needed only up to the first
      // child above the greatest new key: the place of every new entry lies
      // at or before it, and a wire added to a sheet of many parts does not
      // scan the parts after the wires.
      std::vector<OrderKey> running;
      running.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        OrderKey k = span_key(text.substr(roots[i].begin, roots[i].end - roots[i].begin));
        running.push_back(i > 0 && k < running[i - 1] ? running[i - 1] : std::move(k));
        if (keyed.back().first < running.back()) break;
      }
      for (const auto& [key, e] : keyed) {
        auto at = std::upper_bound(running.begin(), running.end(), key,
                                   [](const OrderKey& k, const OrderKey& r) { return k < r; });
        inserts[static_cast<std::size_t>(at - running.begin())].push_back(e);
      }
    }
  }

  const std::string eol = line_end_of(text);
  const Patcher patcher(text, s.indent_unit, eol);
  const std::string& unit = s.indent_unit;

  // The blank run and one line break before a child: what goes with it.
  auto lead_start = [&](std::size_t i) {
    std::size_t a = roots[i].begin;
    const std::size_t floor = i > 0 ? roots[i - 1].end : 0;
    while (a > floor && is_blank(text[a - 1])) --a;
    if (a > floor && text[a - 1] == '\n') {
      --a;
      if (a > floor && text[a - 1] == '\r') --a;
    }
    return a;
  };

  SurgicalText out;
  // Room for what the edit adds: a text of many megabytes that outgrows its
  // buffer by a few items is copied whole once more.
  std::size_t added = 256;
  for (const auto& slot : inserts) added += slot.size() * 512;
  for (const Entry& entry : entries)
    if (entry.origin && !entry.unchanged) added += 256;
  out.text.reserve(text.size() + added);
  std::uint32_t number = 0;
  auto emit_entry = [&](std::size_t e, std::string_view body) {
    const std::size_t begin = out.text.size();
    out.text += body;
    out.roots.push_back(RootSpan{begin, out.text.size()});
    ++number;
    if (entries[e].source) out.sources.emplace_back(entries[e].source, number);
  };
  // What is written anew holds to the file's format version.
  auto conformed = [&](std::size_t e) {
    SchematicNode node = entries[e].kept ? *entries[e].kept : std::move(entries[e].made);
    conform_to_schematic_version(node, s.version);
    return node;
  };
  // An item written anew writes its uuids as the file writes its own: KiCad
  // 6 and 7 wrote them bare, and KiCad keeps a file's quoting until it
  // rewrites the whole file. The file's form is looked up once, at the first
  // such item.
  std::optional<sexp::UuidQuoting> quoting;
  auto anew = [&](std::size_t e) {
    std::string body = patcher.formatted(conformed(e), 1);
    if (!quoting) quoting = sexp::uuid_quoting_of(text);
    if (*quoting == sexp::UuidQuoting::bare) body = sexp::with_uuid_quoting(body, *quoting);
    return body;
  };
  auto emit_inserts = [&](std::size_t slot) {
    for (std::size_t e : inserts[slot]) {
      out.text += eol;
      out.text += unit;
      emit_entry(e, anew(e));
    }
  };

  out.text.append(text.substr(0, n ? lead_start(0) : text.size()));
  for (std::size_t i = 0; i < n; ++i) {
    emit_inserts(i);
    const std::size_t a = lead_start(i);
    if (owner[i] >= 0) {
      const Entry& entry = entries[static_cast<std::size_t>(owner[i])];
      out.text.append(text.substr(a, roots[i].begin - a));
      const std::size_t e = static_cast<std::size_t>(owner[i]);
      if (entry.unchanged) emit_entry(e, text.substr(roots[i].begin, roots[i].end - roots[i].begin));
      else if (parsed[i]) emit_entry(e, patcher.patch(conformed(e), *parsed[i], roots[i], 1));
      else emit_entry(e, anew(e));
    } else if (!whole) {
      out.text.append(text.substr(a, roots[i].begin - a));
      out.roots.push_back(RootSpan{out.text.size(), out.text.size() + (roots[i].end - roots[i].begin)});
      out.text.append(text.substr(roots[i].begin, roots[i].end - roots[i].begin));
      ++number;
    }
    const std::size_t gap_end = i + 1 < n ? lead_start(i + 1) : roots[i].end;
    out.text.append(text.substr(roots[i].end, gap_end - roots[i].end));
  }
  if (n) {
    emit_inserts(n);
    out.text.append(text.substr(roots[n - 1].end));
  }
  return out;
}

}  // namespace

SurgicalText surgical_schematic_text(const Schematic& s, std::string_view text, const std::vector<RootSpan>& roots) {
  return surgical_text(s, text, roots, true);
}

std::string partial_schematic_text(const Schematic& part, std::string_view text, const std::vector<RootSpan>& roots,
                                   std::span<const std::uint32_t> changed, std::vector<ParsedRootChild> parsed) {
  return surgical_text(part, text, roots, false, changed, std::move(parsed)).text;
}

std::string rewritten_root_child(std::string_view text, RootSpan span, const SchematicNode& item,
                                 std::string_view indent_unit, std::optional<std::uint32_t> version) {
  // As the save treats an item claimed by the child it was read from.
  const Patcher patcher(text, indent_unit, line_end_of(text));
  SchematicNode want = item;
  conform_to_schematic_version(want, version);
  const std::optional<SchematicNode> parsed = parse_span(text, span);
  if (!parsed) return patcher.formatted(want, 1);
  if (*parsed == item || normalised(*parsed) == item) return std::string(text.substr(span.begin, span.end - span.begin));
  return patcher.patch(want, *parsed, span, 1);
}

namespace {

// A new dot in the layout junction_text writes, read without the model:
// "(junction\n    (at X Y)\n    (diameter 0)\n    (color 0 0 0 0)\n    (uuid
// \"U\")\n  )" with X and Y plain decimals and U of hexadecimal digits and
// dashes. Such a dot holds nothing that the version conforms, and the writer
// breaks none of its lines while the indent and the numbers are this short
// (a value goes on at the next line only from column 72 on), so its text in
// KiCad's layout is put together here as the writer would give it.
struct PlainDot {
  std::string_view x, y, uuid;
  std::size_t end = 0;  // one past its ")"
};

std::optional<PlainDot> plain_dot_at(std::string_view items, std::size_t pos) {
  auto literal = [&](std::string_view s) {
    if (items.substr(pos, s.size()) != s) return false;
    pos += s.size();
    return true;
  };
  auto run = [&](auto&& allowed, std::size_t most) -> std::optional<std::string_view> {
    const std::size_t from = pos;
    while (pos < items.size() && pos - from <= most && allowed(items[pos])) ++pos;
    if (pos == from || pos - from > most) return std::nullopt;
    return items.substr(from, pos - from);
  };
  auto decimal = [](char c) { return (c >= '0' && c <= '9') || c == '.' || c == '-'; };
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-'; };
  PlainDot dot;
  if (!literal("(junction\n    (at ")) return std::nullopt;
  auto x = run(decimal, 24);
  if (!x || !literal(" ")) return std::nullopt;
  auto y = run(decimal, 24);
  if (!y || !literal(")\n    (diameter 0)\n    (color 0 0 0 0)\n    (uuid \"")) return std::nullopt;
  auto uuid = run(hex, 64);
  if (!uuid || !literal("\")\n  )")) return std::nullopt;
  dot.x = *x, dot.y = *y, dot.uuid = *uuid, dot.end = pos;
  return dot;
}

// The most indent the plain dots' layout is vouched for with (see PlainDot).
constexpr std::size_t kPlainDotIndentLimit = 16;

void put_plain_dot(std::string& out, const PlainDot& dot, std::string_view unit, std::string_view eol) {
  auto line = [&](std::size_t depth) {
    out += eol;
    for (std::size_t k = 0; k < depth; ++k) out += unit;
  };
  out += "(junction";
  line(2);
  out += "(at ";
  out += dot.x;
  out += ' ';
  out += dot.y;
  out += ')';
  line(2);
  out += "(diameter 0)";
  line(2);
  out += "(color 0 0 0 0)";
  line(2);
  out += "(uuid \"";
  out += dot.uuid;
  out += "\")";
  line(1);
  out += ')';
}

// A new root item as the model reads it, or as a plain dot (read by the
// model only where its layout is not vouched for).
struct NewItem {
  std::optional<SchematicNode> node;
  PlainDot dot;
};

// The new items of `items` (the text of one or more lists, in any layout),
// in their order; none when one does not read as a list.
std::optional<std::vector<NewItem>> new_root_items(std::string_view items, bool plain_layout) {
  std::vector<NewItem> fresh;
  for (std::size_t pos = 0;;) {
    while (pos < items.size() && (is_blank(items[pos]) || items[pos] == '\n' || items[pos] == '\r')) ++pos;
    if (pos >= items.size()) break;
    if (auto dot = plain_layout ? plain_dot_at(items, pos) : std::nullopt) {
      pos = dot->end;
      fresh.push_back(NewItem{std::nullopt, *dot});
      continue;
    }
    // Each item alone, inside the root list it goes into.
    const auto span = sexp::list_span_at(items, pos);
    if (!span) return std::nullopt;
    const std::string_view item = items.substr(span->begin, span->end - span->begin);
    std::size_t taken = 0;
    auto node = parse_model_node(item, 1, &taken);
    if (!node || !node->is_list() || taken != item.size()) return std::nullopt;
    pos = span->end;
    fresh.push_back(NewItem{std::move(*node), {}});
  }
  return fresh;
}

// One new item after `out`: its own line break, indent and text in KiCad's
// layout, held to the format version.
void put_new_item(std::string& out, NewItem& item, const Patcher& patcher, std::string_view unit,
                  std::string_view eol, std::optional<std::uint32_t> version) {
  out += eol;
  out += unit;
  if (!item.node) {
    put_plain_dot(out, item.dot, unit, eol);
    return;
  }
  conform_to_schematic_version(*item.node, version);
  out += patcher.formatted(*item.node, 1);
}

}  // namespace

std::optional<RootInsertion> root_items_before(std::string_view text, std::string_view items, std::size_t before) {
  const std::string unit = detect_indent_unit(text);
  auto fresh = new_root_items(items, unit.size() <= kPlainDotIndentLimit);
  if (!fresh) return std::nullopt;
  const std::size_t open = text.find('(');
  if (open == std::string_view::npos || before <= open || before > text.size()) return std::nullopt;
  const auto close = sexp::list_span_at(text, open);
  if (!close || before >= close->end) return std::nullopt;
  std::size_t at_element = open + 1;
  const std::size_t end = close->end - 1;  // the closing parenthesis
  if (!next_element(text, at_element, end)) return std::nullopt;  // the head
  // After the last child that ends before `before`, so that the line breaks
  // and indents around stay those of the text.
  std::optional<std::size_t> at;
  while (auto e = next_element(text, at_element, end)) {
    if (e->end > before) break;
    at = e->end;
  }
  if (!at) return std::nullopt;
  const std::string eol = line_end_of(text);
  const Patcher patcher(text, unit, eol);
  const std::optional<std::uint32_t> version = sexp::document_format_version(text);
  RootInsertion out{*at, {}};
  for (NewItem& item : *fresh) put_new_item(out.text, item, patcher, unit, eol, version);
  return out;
}

std::optional<std::vector<RootInsertion>> root_item_insertions(std::string_view text, std::string_view items,
                                                               std::span<const std::size_t> leaving,
                                                               std::optional<std::size_t> root_close) {
  const std::string unit = detect_indent_unit(text);
  auto read = new_root_items(items, unit.size() <= kPlainDotIndentLimit);
  if (!read) return std::nullopt;
  std::vector<NewItem>& fresh = *read;
  // Keyed once the items stand where they stay: a key views their uuids.
  std::vector<std::pair<OrderKey, std::size_t>> keyed;
  keyed.reserve(fresh.size());
  for (std::size_t f = 0; f < fresh.size(); ++f)
    keyed.emplace_back(fresh[f].node ? node_key(*fresh[f].node) : OrderKey{kicad_rank("junction", 0), fresh[f].dot.uuid},
                       f);
  const std::size_t open = text.find('(');
  if (open == std::string_view::npos) return std::nullopt;
  std::optional<sexp::Span> close;
  if (root_close && *root_close > open && *root_close < text.size() && text[*root_close] == ')')
    close = sexp::Span{open, *root_close + 1};
  else
    close = sexp::list_span_at(text, open);
  if (!close) return std::nullopt;
  std::vector<std::size_t> gone(leaving.begin(), leaving.end());
  std::sort(gone.begin(), gone.end());
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  // The children after the root's head, the leaving ones left out, with the
  // running greatest key so far. That never falls, so once it passes the
  // greatest new key no new item goes further on, and the children after
  // that are not even looked at.
  std::vector<RootSpan> elements;
  std::vector<OrderKey> running;
  std::size_t at_element = open + 1;
  const std::size_t end = close->end - 1;  // the closing parenthesis
  if (!next_element(text, at_element, end)) return std::nullopt;  // the head
  while (auto e = next_element(text, at_element, end)) {
    if (std::binary_search(gone.begin(), gone.end(), e->begin)) continue;
    elements.push_back(*e);
    OrderKey k = span_key(text.substr(e->begin, e->end - e->begin));
    running.push_back(running.size() > 0 && k < running.back() ? running.back() : std::move(k));
    if (keyed.empty() || keyed.back().first < running.back()) break;
  }
  if (elements.empty()) return std::nullopt;

  const std::string eol = line_end_of(text);
  const Patcher patcher(text, unit, eol);
  const std::optional<std::uint32_t> version = sexp::document_format_version(text);
  // Each goes after the child before its place: its own line break, indent
  // and text, so no line of the text around it changes.
  std::vector<RootInsertion> out;
  for (const auto& [key, f] : keyed) {
    const std::size_t slot = static_cast<std::size_t>(
        std::upper_bound(running.begin(), running.end(), key, [](const OrderKey& k, const OrderKey& r) { return k < r; }) -
        running.begin());
    std::size_t at = slot == 0 ? elements[0].begin : elements[slot - 1].end;
    if (slot == 0) {
      // Before the first child: after the root's head, on a line of its own.
      while (at > open && (is_blank(text[at - 1]) || text[at - 1] == '\n' || text[at - 1] == '\r')) --at;
    }
    if (out.empty() || out.back().at != at) out.push_back(RootInsertion{at, {}});
    put_new_item(out.back().text, fresh[f], patcher, unit, eol, version);
  }
  return out;
}

}  // namespace tolvane::schematic
