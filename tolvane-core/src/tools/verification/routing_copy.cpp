/*
 * Copies the tracks and vias anchored in a source box to another place by editing the board's text
 * directly. A request read from JSON goes to copy_routing_pattern_with, which first settles
 * whether the board is held live, then checks the corners, then reads the file. copy_routing_items
 * turns that text into a new one and lists every contact the copies would make with foreign
 * copper. Only a result with at least one copy and no contacts reaches the guarded write, which is
 * also handed the text first read.
 */
#include "tools/verification/routing_copy.hpp"

#include <charconv>
#include <cmath>
#include <filesystem>

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/binding.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/board/copper_contact.hpp"
#include "tolvane_core/board/live_board.hpp"
#include "tolvane_core/kicad/sexp_edit.hpp"
#include "tolvane_ipc/blocking_job.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/board_items.hpp"
#include "tolvane_sexp/board_text.hpp"
#include "tolvane_sexp/edit.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/value_ranges.hpp"

namespace tolvane::core::verification {
namespace fs = std::filesystem;
using sexp::SexpNode;

namespace {

// Elements 1 and 2 of a point list, when both are finite numbers.
std::optional<std::pair<double, double>> point_of(SexpNode list) {
  // Element 0 is the list's head, so `(at 10 20 90)` gives 10 and 20, and a trailing angle is
  // ignored.
  auto x = sexp::sexp_item_f64(list, 1);
  auto y = sexp::sexp_item_f64(list, 2);
  if (!x || !y || !std::isfinite(*x) || !std::isfinite(*y)) return std::nullopt;
  return std::pair{*x, *y};
}

// The board's net table: number to name, name to number (KiCad 9 and older
// name a track's net by its number).
struct NetTable {
  // Keyed by the number's text as written, not by its value, so `(net 3)` is looked up as "3".
  std::unordered_map<std::string, std::string> name_of;
  std::unordered_map<std::string, std::string> number_of;
};

// Reads only the root's own children of the form `(net 3 "GND")`. The size counts the head, so a
// shorter entry carries no name and is skipped. emplace keeps the first entry when a number or a
// name is repeated.
NetTable read_net_table(SexpNode root) {
  NetTable table;
  for (SexpNode net : root) {
    if (!net.is_list() || !net.has_head("net") || net.size() < 3) continue;
    SexpNode number = *net.element(1);
    SexpNode name = *net.element(2);
    if (!number.is_atom() || name.is_list()) continue;
    table.name_of.emplace(number.text(), name.text());
    table.number_of.emplace(name.text(), number.text());
  }
  return table;
}

// The copy of one item: its points moved, its net mapped, its identifiers new.
// Only the item's own child lists are touched, so a net name that happens to
// read like a point list is never rewritten.
Result<std::string> shifted_copy(std::string_view text, SexpNode item, const RoutingRegion& region,
                                 const NetTable& nets) {
  // Node spans count from the start of the board text, but the edits apply to the item's text
  // alone. With an item at 1000, a node at 1012 to 1018 becomes 12 to 18.
  const std::size_t base = item.span().start;
  std::vector<sexp::Edit> edits;
  // Edits are only collected here and applied together at the end, so each offset refers to the
  // unedited item text.
  auto replace = [&](SexpNode node, std::string with) {
    edits.push_back({std::move(with), node.span().start - base, node.span().end - base});
  };
  for (SexpNode child : item) {
    if (!child.is_list()) continue;
    if (child.has_head("start") || child.has_head("end") || child.has_head("at")) {
      auto p = point_of(child);
      if (!p) continue;
      // The moved point as KiCad would write it: the sum of two decimals is
      // rarely one as a double (150.23 + 15.5 is 165.73000000000002).
      replace(*child.element(1), sexp::resolution_decimal(p->first + region.dx, sexp::kBoardResolution));
      replace(*child.element(2), sexp::resolution_decimal(p->second + region.dy, sexp::kBoardResolution));
    } else if (child.has_head("net") && child.size() == 2 && !region.net_map.empty()) {
      // One look-up per item: a destination is never mapped again, whatever
      // order the pairs came in.
      SexpNode net = *child.element(1);
      // A quoted net is already a name and is mapped directly. It needs no entry in the board's
      // net table.
      if (net.is_str()) {
        auto to = region.net_map.find(std::string(net.text()));
        if (to != region.net_map.end()) replace(net, sexp_quote_string(to->second));
      } else if (net.is_atom()) {
        // A bare net is a number, so it goes number to name, through net_map, and back to a
        // number. With 3 as "A1", 7 as "B1" and A1 mapped to B1, `(net 3)` becomes `(net 7)`. A
        // number the table lacks, or a name with no mapping, leaves the net unchanged.
        auto name = nets.name_of.find(std::string(net.text()));
        if (name == nets.name_of.end()) continue;
        auto to = region.net_map.find(name->second);
        if (to == region.net_map.end()) continue;
        auto number = nets.number_of.find(to->second);
        // A destination without a number cannot be written into this item, so the whole copy
        // fails. The payload type lets the caller blame the net_map argument rather than the board
        // file.
        if (number == nets.number_of.end())
          return fail("net_map names the destination net '" + to->second +
                          "', which the board's net list does not declare",
                      UndeclaredNet{to->second});
        replace(net, number->second);
      }
    }
  }
  // Walks nested lists as well, unlike the loop above, so an identifier deeper in the item is also
  // renewed and not left as a duplicate of the source's.
  for (SexpNode node : item.preorder()) {
    // Boards before KiCad 8 name the identifier `tstamp`, unquoted.
    const bool uuid = node.is_list() && node.has_head("uuid");
    if (!(uuid || (node.is_list() && node.has_head("tstamp"))) || node.size() < 2) continue;
    const std::string fresh = sexp::new_uuid_string();
    // The new identifier keeps the old one's quoting, which differs between file versions.
    replace(*node.element(1), node.element(1)->is_str() ? sexp_quote_string(fresh) : fresh);
  }
  const sexp::ByteSpan span = item.span();
  return sexp::apply_edits(std::string(text.substr(span.start, span.end - span.start)), std::move(edits));
}

// The white space that stands before the item on its line, when only white
// space does.
std::string line_indent(std::string_view text, std::size_t start) {
  // For a start of 0, subtracting 1 would wrap around and make the search cover the whole text.
  std::size_t line = text.rfind('\n', start == 0 ? 0 : start - 1);
  line = line == std::string_view::npos ? 0 : line + 1;
  std::string_view lead = text.substr(line, start - line);
  // Other text stands before the item on its line, so there is no indent to borrow and one tab is
  // used.
  if (lead.find_first_not_of(" \t") != std::string_view::npos) return "\t";
  return std::string(lead);
}

}  // namespace

// Builds the new text in two steps: the loop collects shifted item texts together with their
// planned copper, then the texts are spliced in before the closing parenthesis. The input text
// must outlive the parsing work, since copies are cut from it by span.
Result<RoutingCopy> copy_routing_items(std::string_view board_text, const RoutingRegion& region) {
  TOLVANE_ASSIGN_OR_RETURN(auto tree, sexp::parse_board_text(board_text));
  const SexpNode root = tree.root();
  if (!root.is_list() || !root.has_head("kicad_pcb")) return fail("the file is not a KiCad board");

  const NetTable nets = read_net_table(root);
  const sexp::NetNameTable net_names = sexp::board_nets(root);
  std::vector<std::string> copies;
  // The copies' copper as it will stand, for the contact rule, and how each
  // is named in a refusal.
  std::vector<board::PlannedRoute> routes;
  std::vector<board::PlannedVia> vias;
  // Runs parallel to routes and vias: a name is pushed with each planned item, because the
  // contacts come back by index.
  std::vector<std::string> route_names, via_names;
  // The net a copy will carry, under the same single look-up as in shifted_copy. The two must
  // agree, or the contact rule would judge the copies on other nets than those written.
  auto moved_net = [&](SexpNode item) {
    std::string net = sexp::item_net_name(item, net_names).value_or("");
    if (auto to = region.net_map.find(net); to != region.net_map.end()) net = to->second;
    return net;
  };
  auto point_text = [](double x, double y) {
    return "(" + board::finding_number(x) + ", " + board::finding_number(y) + ")";
  };
  std::string indent;
  // Borders count as inside. The corners are not swapped, so a box with x1 = 10 and x2 = 5 holds
  // nothing.
  auto inside = [&](const std::pair<double, double>& p) {
    return region.x1 <= p.first && p.first <= region.x2 && region.y1 <= p.second && p.second <= region.y2;
  };
  // Every segment, then every via, each in file order.
  for (const char* kind : {"segment", "via"}) {
    // A track belongs to the region by its start alone: one that starts inside and ends outside is
    // copied whole, and one that only ends inside is left out.
    const char* anchor = std::string_view(kind) == "segment" ? "start" : "at";
    for (SexpNode item : root) {
      if (!item.is_list() || !item.has_head(kind)) continue;
      auto at = sexp::sexp_find_child(item, anchor);
      if (!at) continue;
      auto p = point_of(*at);
      if (!p || !inside(*p)) continue;
      // The first copied item sets the indent for all copies.
      if (copies.empty()) indent = line_indent(board_text, item.span().start);
      TOLVANE_ASSIGN_OR_RETURN(auto copy, shifted_copy(board_text, item, region, nets));
      copies.push_back(std::move(copy));
      const std::string net = moved_net(item);
      const double x = p->first + region.dx, y = p->second + region.dy;
      if (std::string_view(kind) == "segment") {
        auto end = sexp::sexp_find_child(item, "end");
        auto to = end ? point_of(*end) : std::nullopt;
        const auto width = sexp::sexp_child_f64(item, "width");
        const auto layer = sexp::sexp_child_value(item, "layer");
        if (!to || !width || !layer) continue;
        const double x2 = to->first + region.dx, y2 = to->second + region.dy;
        routes.push_back({net, std::string(*layer), *width, {{x, y}, {x2, y2}}});
        route_names.push_back("the copy of the track (" + net + ") from " + point_text(x, y) + " to " + point_text(x2, y2));
      } else {
        const auto size = sexp::sexp_child_f64(item, "size");
        if (!size) continue;
        vias.push_back({net, x, y, sexp::sexp_child_f64(item, "drill").value_or(0), *size});
        via_names.push_back("the copy of the via (" + net + ") at " + point_text(x, y));
      }
    }
  }
  RoutingCopy out;
  out.copied = copies.size();
  // The text stays empty here, so a caller must look at the count before using it.
  if (copies.empty()) return out;
  // The root is still the board as parsed, without the copies, so they are passed in separately as
  // planned copper.
  const board::PlanContacts found = board::plan_contacts(routes, vias, board::saved_board_copper(root));
  for (std::size_t i = 0; i < found.routes.size(); ++i)
    for (const auto& d : found.routes[i]) out.contacts.push_back(route_names[i] + " touches " + d);
  for (std::size_t i = 0; i < found.vias.size(); ++i)
    for (const auto& d : found.vias[i]) out.contacts.push_back(via_names[i] + " touches " + d);

  const std::size_t close = root.span().end - 1;  // the board's own ")"
  std::string_view before = board_text.substr(0, close);
  // One CRLF anywhere before the closing parenthesis makes the added lines end in CRLF too.
  const std::string newline = before.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  std::string text(before);
  // When the closing parenthesis shares a line with the last item, the first copy still starts on
  // a line of its own.
  if (!text.empty() && text.back() != '\n') text += newline;
  for (const auto& copy : copies) text += indent + copy + newline;
  text += board_text.substr(close);
  out.text = std::move(text);
  return out;
}

namespace {
// The order is fixed: it matches RoutingRequest corners by index, and the region is built from
// those same positions.
constexpr std::array<const char*, 6> kCornerNames = {"src_x1", "src_y1", "src_x2", "src_y2", "dest_x", "dest_y"};
}  // namespace

Result<RoutingCopyRequest> read_routing_copy_request(const json& args) {
  RoutingCopyRequest r;
  TOLVANE_ASSIGN_OR_RETURN(r.board, text_arg(args, "board"));
  for (std::size_t i = 0; i < kCornerNames.size(); ++i) {
    auto it = args.find(kCornerNames[i]);
    // Integers and fractions both pass, but a number sent as text is refused under its own
    // argument name.
    if (it == args.end() || !it->is_number())
      return std::unexpected(refuse_argument(kCornerNames[i], "missing or not a number"));
    r.corners[i] = it->get<double>();
  }
  // Optional: a net_map that is not an object counts as absent, and a pair whose destination is
  // not text is dropped.
  if (auto it = args.find("net_map"); it != args.end() && it->is_object()) {
    for (const auto& [from, to] : it->items())
      if (to.is_string()) r.net_map.emplace(from, to.get<std::string>());
  }
  return r;
}

ToolAnswer copy_routing_pattern(const RoutingCopyRequest& request, const LiveBoardContext& live) {
  return copy_routing_pattern_with(request, live, {});
}

ToolAnswer copy_routing_pattern_with(const RoutingCopyRequest& request, const LiveBoardContext& live,
                                     const std::function<void()>& between_read_and_write) {
  const fs::path path = platform::utf8_path(request.board);
  TOLVANE_TRY(ipc::run_blocking_job([&] { return resolve_live_board(live, path, "routing pattern"); }));

  const std::array<double, 6>& values = request.corners;
  for (std::size_t i = 0; i < kCornerNames.size(); ++i) {
    if (auto problem = sexp::value_problem(sexp::ValueKind::coordinate, values[i]))
      return std::unexpected(refuse_argument(kCornerNames[i], std::move(*problem)));
  }
  // The offset takes the first source corner to the destination: src_x1 = 10 and dest_x = 25.5
  // give dx = 15.5, so a point at x = 12 lands at 27.5.
  RoutingRegion region{values[0], values[1], values[2], values[3], values[4] - values[0], values[5] - values[1],
                       request.net_map};

  // Read under the shared lock and written only over that same text, so an
  // edit that lands in between is never lost.
  TOLVANE_ASSIGN_OR_RETURN(auto text, sexp::read_document(path));
  auto copy = copy_routing_items(text, region);
  if (!copy) {
    if (copy.error().find<UndeclaredNet>()) return invalid_argument_result("net_map", copy.error().message());
    return fail("could not read the routing of '" + request.board + "': " + copy.error().describe());
  }
  // An empty region is a normal answer with a note, not an error, and it must return before the
  // write because the new text is empty.
  if (copy->copied == 0)
    return json_text_result(json{{"copied", 0}, {"note", "No routing elements found in the specified source region"}});
  // One contact is enough to refuse the whole pattern, so a partial copy is never written.
  if (!copy->contacts.empty())
    return tool_error_result(ToolError::plan_blocked("copy_routing_pattern", copy->contacts),
                             "copy_routing_pattern refused: " + text::joined(copy->contacts, "; ") +
                                 ". Nothing was copied. Choose a destination clear of other nets' copper, or map "
                                 "the copies onto the nets they would meet (net_map).");
  if (between_read_and_write) between_read_and_write();
  TOLVANE_TRY(commit_guarded_write(path, sexp::DocumentKind::board, text, std::move(copy->text), "copy_routing_pattern"));
  return json_text_result(json{{"copied", copy->copied}, {"dx", region.dx}, {"dy", region.dy}});
}

}  // namespace tolvane::core::verification
