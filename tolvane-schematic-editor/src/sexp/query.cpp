/*
 * Builds small list nodes and reads values back out of a parsed node tree. Lookups start at index
 * 1 because child 0 is the list's head. The typed readers chain: `find_child` picks the first list
 * of a name, `node_value` takes its first value, and `parse_number` turns that text into a double.
 * Returned views and pointers refer into the node passed in, so they last only while that node
 * lives unchanged.
 */
#include <charconv>
#include <cmath>
#include <limits>

#include "tolvane_platform/text.hpp"
#include "tolvane_schematic_editor/sexp.hpp"

namespace tolvane::schematic {

SchematicNode list_node(std::string_view head, std::vector<SchematicNode> children) {
  SchematicNode n = SchematicNode::list();
  n.children.reserve(children.size() + 1);
  n.children.push_back(SchematicNode::atom(std::string(head)));
  for (auto& c : children) n.children.push_back(std::move(c));
  return n;
}

void push_uuid_node(std::vector<SchematicNode>& children, const std::string& uuid) {
  if (!uuid.empty()) children.push_back(list_node("uuid", {SchematicNode::quoted(uuid)}));
}

// A non-empty `uuid` wins over anything in `kept`. The result points into `kept`, not at the copy
// in `children`, so the caller can tell which kept node has already been written; it is null when
// none was used.
const SchematicNode* push_uuid_or_first_repeat(std::vector<SchematicNode>& children, const std::string& uuid,
                                               const std::vector<SchematicNode>& kept) {
  if (!uuid.empty()) {
    push_uuid_node(children, uuid);
    return nullptr;
  }
  for (const auto& k : kept) {
    if (k.is_list_named("uuid")) {
      children.push_back(k);
      return &k;
    }
  }
  return nullptr;
}

std::vector<std::string_view> node_values(const SchematicNode& node) {
  std::vector<std::string_view> out;
  if (!node.is_list()) return out;
  for (std::size_t i = 1; i < node.children.size(); ++i)
    if (node.children[i].is_value()) out.push_back(node.children[i].text);
  return out;
}

// A value node answers with its own text; a list answers with its first value after the head,
// passing over nested lists, so `(a (b 1) 5)` gives 5.
std::optional<std::string_view> node_value(const SchematicNode& node) {
  if (node.is_value()) return std::string_view(node.text);
  for (std::size_t i = 1; i < node.children.size(); ++i)
    if (node.children[i].is_value()) return std::string_view(node.children[i].text);
  return std::nullopt;
}

// The words are matched case-sensitively, and any other text gives no value, so callers can tell
// unreadable from no.
std::optional<bool> node_bool(const SchematicNode& node) {
  auto v = node_value(node);
  if (!v) return std::nullopt;
  if (*v == "yes" || *v == "true") return true;
  if (*v == "no" || *v == "false") return false;
  return std::nullopt;
}

const SchematicNode* find_child(const SchematicNode& node, std::string_view name) {
  if (!node.is_list()) return nullptr;
  for (std::size_t i = 1; i < node.children.size(); ++i)
    if (node.children[i].is_list_named(name)) return &node.children[i];
  return nullptr;
}

// The cast only gives back the mutable access the caller's argument already had.
SchematicNode* find_child(SchematicNode& node, std::string_view name) {
  return const_cast<SchematicNode*>(find_child(static_cast<const SchematicNode&>(node), name));
}

std::vector<const SchematicNode*> children_named(const SchematicNode& node, std::string_view name) {
  std::vector<const SchematicNode*> out;
  if (!node.is_list()) return out;
  for (std::size_t i = 1; i < node.children.size(); ++i)
    if (node.children[i].is_list_named(name)) out.push_back(&node.children[i]);
  return out;
}

std::optional<double> child_number(const SchematicNode& node, std::string_view name) {
  const SchematicNode* c = find_child(node, name);
  if (!c) return std::nullopt;
  auto v = node_value(*c);
  if (!v) return std::nullopt;
  return parse_number(*v);
}

std::optional<std::string_view> child_atom_value(const SchematicNode& node, std::string_view name) {
  const SchematicNode* c = find_child(node, name);
  if (!c) return std::nullopt;
  return node_value(*c);
}

// The whole text must be a number: `.5` and `5.` pass, while `.`, `1e` and `1x` do not. For
// `-1.5e3` the sign is taken off, the scan reaches the end, `from_chars` gives 1500 and the result
// is -1500.
std::optional<double> parse_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = false;
  std::string_view body = s;
  // `from_chars` takes no leading `+`, so the sign is handled here. A second sign, as in `--1`,
  // then fails the digit count.
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  std::string lower = text::ascii_lower(body);
  if (lower == "inf" || lower == "infinity")
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
  std::size_t i = 0, digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  double value = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // from_chars refuses overflow and underflow; the ordinary reading saturates.
    value = std::strtod(std::string(body).c_str(), nullptr);
  } else if (ec != std::errc() || ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace tolvane::schematic
