// The model-style tools: wires, junction dots and no-connect flags appended
// to the parsed sheet, which is saved once per call.
#include <algorithm>
#include <array>
#include <cmath>
#include <future>
#include <limits>
#include <span>
#include <system_error>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tolvane_core/schematic/net_joins.hpp"
#include "tolvane_core/schematic/net_stub.hpp"
#include "tolvane_core/schematic/pin_geometry.hpp"
#include "tolvane_core/schematic/wire_cuts.hpp"
#include "tolvane_core/schematic/wire_end_snap.hpp"
#include "tolvane_core/schematic/wiring_refusal.hpp"
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_schematic_editor/schematic.hpp"
#include "tolvane_sexp/board_text.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/schematic_items.hpp"
#include "tolvane_sexp/text_format.hpp"
#include "tools/sch_wiring/wiring_tools.hpp"
#include "tolvane_sexp/call_documents.hpp"
#include "tolvane_sexp/document_folder.hpp"

namespace tolvane::core::sch_wiring {
namespace {

Result<schematic::Schematic> read_model(const std::filesystem::path& path) {
  auto model = schematic::read_schematic_document(path);
  if (!model) return std::unexpected(schematic::to_error(std::move(model).error()));
  return std::move(*model);
}

std::vector<sexp::Point> pin_points_of(const std::string& text) {
  auto tree = sexp::sexp_parse(text);
  if (!tree) return {};
  return all_pin_positions(tree->root());
}

std::optional<double> number_in(const json& item, const char* key) {
  if (!item.is_object()) return std::nullopt;
  auto it = item.find(key);
  if (it == item.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

json point_json(double x, double y) { return json{{"x", x}, {"y", y}}; }

constexpr std::size_t kMaxBatchWires = 10'000;

// Below this many bytes a sheet's reads take less than a thread takes to
// start on a busy machine.
constexpr std::size_t kOwnThreadBytes = 1 << 20;

// `work` run on a thread of its own on a sheet of `bytes`; on a small one,
// or where no thread is to be had, when its answer is asked for.
template <typename Work>
auto wiring_work_beside(std::size_t bytes, Work work) -> std::future<decltype(work())> {
  if (bytes >= kOwnThreadBytes) {
    try {
      return std::async(std::launch::async, [work, documents = sexp::CallDocuments::current(),
                                             folders = sexp::CallFolders::current()] {
        sexp::CallDocuments::Lend lend(documents);
        sexp::CallFolders::Lend lend_folders(folders);
        return work();
      });
    } catch (const std::system_error&) {
    }
  }
  return std::async(std::launch::deferred, std::move(work));
}

}  // namespace

namespace {

// Only these separate a KiCad file's root list from what may follow it.
bool only_separators(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

}  // namespace

WiringSheet::WiringSheet(std::filesystem::path file) : file_(std::move(file)) {
  auto text = sexp::read_document(file_);
  if (!text) return;
  read_ = true;
  if (auto tree = sexp::parse_kicad_file_text(std::move(*text), file_)) {
    document_ = std::move(*tree);
    // A plain parse of a text that is one list and separators is that list,
    // as the root list reads it: the tree serves both.
    const std::string_view whole = document_->text();
    if (!only_separators(whole.substr(document_->root().span().end))) plain_ = sexp::sexp_parse(whole);
    return;
  }
  // A text KiCad's loader refuses may still parse as S-expressions, and the
  // edit and the model then judge it as before; the refused parse took the
  // text, so it is read again.
  auto again = sexp::read_document(file_);
  if (!again) {
    read_ = false;
    return;
  }
  unparsed_text_ = *again;
  plain_ = sexp::sexp_parse_owned(std::move(*again));
}

const sexp::SexpTree* WiringSheet::plain() const {
  if (plain_) return *plain_ ? &**plain_ : nullptr;
  return document_ ? &*document_ : nullptr;
}

std::optional<std::string_view> WiringSheet::text() const {
  if (document_) return document_->text();
  if (!read_) return std::nullopt;
  return std::string_view(unparsed_text_);
}

std::vector<SheetUse> WiringSheet::uses() const {
  if (const sexp::SexpTree* tree = plain()) return uses_changed_together(file_, tree->root());
  return {};
}

namespace {

// Refuses wires of which one would join two nets with different names.
// Judged on the sheet as KiCad loads it; a sheet that does not load so is
// left to the writer, which says so.
Status refuse_named_shorts(std::string_view operation, const WiringSheet& sheet,
                          std::span<const std::array<double, 4>> wires) {
  const sexp::SexpTree* document = sheet.document();
  if (!document) return ok();
  NetJoinCheck check = sheet_join_check(document->root());
  for (const auto& w : wires) {
    if (auto s = check.add_wire(w[0], w[1], w[2], w[3]))
      return std::unexpected(
          plan_refused(operation,
                       {"the wire from " + sexp::point_text(w[0], w[1]) + " to " + sexp::point_text(w[2], w[3]) +
                        " would join " + ShortNames(sheet.file(), document->root()).text(*s)},
                       kNamedShortHint));
  }
  return ok();
}

CallToolResult added_wire_result(const WiringSheet& sheet, const std::array<double, 4>& v) {
  return changed_sheet_result(json{{"added_wire", {{"x1", v[0]}, {"x2", v[2]}, {"y1", v[1]}, {"y2", v[3]}}}},
                              sheet.uses());
}

// The model of the sheet, from the text the call read: the schematic
// editor's own reader (the model has no reader of the parsed tree). A file
// that did not read is read here, so that the model names the fault.
Result<schematic::Schematic> model_of(const WiringSheet& sheet) {
  std::optional<std::string_view> text = sheet.text();
  if (!text) return read_model(sheet.file());
  auto model = schematic::parse_schematic_document(sheet.file(), std::string(*text));
  if (!model) return std::unexpected(schematic::to_error(std::move(model).error()));
  return std::move(*model);
}

}  // namespace

Result<CallToolResult> add_wire_through_model(const WiringSheet& sheet, const std::array<double, 4>& v) {
  TOLVANE_ASSIGN_OR_RETURN(auto model, model_of(sheet));
  std::optional<sexp::SexpTree> reread;
  const sexp::SexpTree* tree = sheet.plain();
  if (!sheet.text()) {
    // The file did not read for the call but did for the model.
    TOLVANE_ASSIGN_OR_RETURN(auto parsed, sexp::sexp_parse(model.revision.get()));
    tree = &reread.emplace(std::move(parsed));
  } else if (!tree) {
    return std::unexpected(*sheet.plain_error());
  }
  add_stub_wire(model, all_pin_positions(tree->root()), v[0], v[1], v[2], v[3]);
  TOLVANE_TRY(save_model("add_wire", model));
  return added_wire_result(sheet, v);
}

std::optional<Status> add_wires_in_text(const WiringSheet& sheet, std::span<const std::array<double, 4>> wires,
                                        std::string_view operation) {
  const std::filesystem::path& file = sheet.file();
  const sexp::SexpTree* tree = sheet.plain();
  if (!tree) return std::nullopt;
  const std::string_view text = tree->text();
  const sexp::SexpNode root = tree->root();
  // Whether the model reads the sheet as the tree does, asked beside the
  // plan (both only read the tree; nothing the plan makes is used before
  // the answer): on a sheet of many megabytes it is a walk of every list.
  std::future<bool> reads_alike =
      wiring_work_beside(text.size(), [root] { return schematic::model_reads_like_tree(root); });
  // The pin ends too, while the outline is read: only a pin the new wires
  // reach is asked about.
  // Their box, widened as StubWiring widens a wire's.
  constexpr double kInf = std::numeric_limits<double>::infinity(), kWiden = 0.02;
  sexp::GridBox reach{kInf, kInf, -kInf, -kInf};
  for (const auto& s : wires) {
    reach.min_x = std::min({reach.min_x, s[0] - kWiden, s[2] - kWiden});
    reach.max_x = std::max({reach.max_x, s[0] + kWiden, s[2] + kWiden});
    reach.min_y = std::min({reach.min_y, s[1] - kWiden, s[3] - kWiden});
    reach.max_y = std::max({reach.max_y, s[1] + kWiden, s[3] + kWiden});
  }
  std::future<std::vector<sexp::Point>> pin_ends =
      wiring_work_beside(text.size(), [root, reach] { return pin_positions_near(root, reach); });
  std::vector<schematic::RootSpan> roots;
  bool head = true;
  for (sexp::SexpNode child : root) {
    if (std::exchange(head, false)) continue;
    roots.push_back(schematic::RootSpan{child.span().start, child.span().end});
  }
  if (roots.empty()) return std::nullopt;

  // The wiring planned on the sheet's wires and dots as the model reads them,
  // by the code the model path runs: the same wires, pieces and dots.
  schematic::Schematic outline = schematic::wiring_outline(root);
  const std::size_t old_wires = outline.wires.size(), old_dots = outline.junctions.size();
  std::vector<schematic::Point> old_ends;
  old_ends.reserve(old_wires);
  for (const auto& w : outline.wires) old_ends.push_back(w.end);
  {
    const std::vector<sexp::Point> pins = pin_ends.get();
    StubWiring wiring(outline, pins);
    for (const auto& s : wires) wiring.add_wire(outline, s[0], s[1], s[2], s[3]);
  }
  if (!reads_alike.get()) return std::nullopt;

  // Only the wires cut (a cut moves a wire's second end) become whole
  // records; each piece of one is a copy of it with its own ends and uuid,
  // as the model's cut makes it. New wires and dots are whole already.
  std::vector<std::uint32_t> cut;
  for (std::size_t i = 0; i < old_wires; ++i)
    if (outline.wires[i].end.x != old_ends[i].x || outline.wires[i].end.y != old_ends[i].y)
      cut.push_back(outline.wires[i].source);
  std::vector<schematic::ParsedRootChild> cut_as_parsed;
  auto part = schematic::read_root_children(file, text, root, cut, &cut_as_parsed);
  if (!part || part->wires.size() != cut.size()) return std::nullopt;
  std::unordered_map<std::uint32_t, std::size_t> by_source;
  for (std::size_t i = 0; i < part->wires.size(); ++i) by_source.emplace(part->wires[i].source, i);
  for (std::size_t i = 0; i < old_wires; ++i) {
    auto it = by_source.find(outline.wires[i].source);
    if (it != by_source.end()) part->wires[it->second].end = outline.wires[i].end;
  }
  for (std::size_t i = old_wires; i < outline.wires.size(); ++i) {
    const schematic::SchematicWire& w = outline.wires[i];
    if (w.source == 0) {
      part->wires.push_back(w);
      continue;
    }
    auto it = by_source.find(w.source);
    if (it == by_source.end()) return std::nullopt;
    schematic::SchematicWire piece = part->wires[it->second];
    piece.start = w.start;
    piece.end = w.end;
    piece.uuid = w.uuid;
    part->wires.push_back(std::move(piece));
  }
  for (std::size_t i = old_dots; i < outline.junctions.size(); ++i) part->junctions.push_back(outline.junctions[i]);

  // A cut wire's second end moved by more than the cut's tolerance, which
  // the model writes with other digits: it no longer reads as written.
  const std::string written = schematic::partial_schematic_text(*part, text, roots, cut, std::move(cut_as_parsed));
  return save_model_text(operation, file, text, written);
}

std::optional<Result<CallToolResult>> add_wire_in_text(const WiringSheet& sheet, const std::array<double, 4>& v) {
  auto saved = add_wires_in_text(sheet, std::span(&v, 1), "add_wire");
  if (!saved) return std::nullopt;
  if (!*saved) return Result<CallToolResult>(std::unexpected(std::move(*saved).error()));
  return Result<CallToolResult>(added_wire_result(sheet, v));
}

Result<AddWireRequest> read_add_wire(const json& args) {
  AddWireRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, path_arg(args, "schematic"));
  const char* keys[4] = {"x1", "y1", "x2", "y2"};
  for (int i = 0; i < 4; ++i) {
    TOLVANE_ASSIGN_OR_RETURN(request.ends[i], number_arg(args, keys[i]));
  }
  return request;
}

ToolAnswer add_wire(const AddWireRequest& request, const ServerContext&) {
  std::array<double, 4> v = request.ends;
  const WiringSheet sheet(request.schematic);
  SheetEndSnap ends(sheet.document_root());
  snap_segment_ends(ends, std::span(&v, 1));
  if (auto problem = no_length_problem(request.ends, v)) return std::unexpected(refuse_argument("x2", std::move(*problem)));
  TOLVANE_TRY(refuse_named_shorts("add_wire", sheet, std::span(&v, 1)));
  if (auto done = add_wire_in_text(sheet, v)) return std::move(*done);
  return add_wire_through_model(sheet, v);
}

Result<BatchAddWireRequest> read_batch_add_wire(const json& args) {
  BatchAddWireRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, path_arg(args, "schematic"));
  TOLVANE_ASSIGN_OR_RETURN(const json* wires, array_arg(args, "wires"));
  // A call holds the transport while it runs: a bigger batch is refused with
  // its bound rather than keep every later call waiting.
  if (wires->size() > kMaxBatchWires) {
    return std::unexpected(refuse_argument("wires", "holds " + std::to_string(wires->size()) + " wires; at most " +
                                                        std::to_string(kMaxBatchWires) +
                                                        " are added in one call, so split the batch"));
  }
  const char* keys[4] = {"x1", "y1", "x2", "y2"};
  request.wires.reserve(wires->size());
  for (std::size_t i = 0; i < wires->size(); ++i) {
    std::array<double, 4> s{};
    for (int k = 0; k < 4; ++k) {
      const std::string field = "wires[" + std::to_string(i) + "]." + keys[k];
      auto n = number_in((*wires)[i], keys[k]);
      if (!n) return std::unexpected(refuse_argument(field, "missing or not a number"));
      if (auto problem = coordinate_problem(*n)) return std::unexpected(refuse_argument(field, std::move(*problem)));
      s[k] = *n;
    }
    request.wires.push_back(s);
  }
  return request;
}

ToolAnswer batch_add_wire(const BatchAddWireRequest& request, const ServerContext&) {
  std::vector<std::array<double, 4>> segments = request.wires;
  const WiringSheet sheet(request.schematic);
  SheetEndSnap ends(sheet.document_root());
  snap_segment_ends(ends, segments);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (auto problem = no_length_problem(request.wires[i], segments[i]))
      return std::unexpected(refuse_argument("wires[" + std::to_string(i) + "]", std::move(*problem)));
  }
  TOLVANE_TRY(refuse_named_shorts("batch_add_wire", sheet, segments));
  auto saved = add_wires_in_text(sheet, segments, "batch_add_wire");
  if (!saved) saved = batch_add_wire_through_model(sheet, segments);
  if (!*saved) return std::unexpected(std::move(*saved).error());
  return changed_sheet_result(json{{"added_wires", segments.size()}}, sheet.uses());
}

Status batch_add_wire_through_model(const WiringSheet& sheet, std::span<const std::array<double, 4>> segments) {
  TOLVANE_ASSIGN_OR_RETURN(auto model, model_of(sheet));
  // One grid index for the whole batch: each wire looks only at the cells it
  // crosses, so k wires on a sheet of n cost about n + k, not k times n.
  std::vector<sexp::Point> pins;
  if (!sheet.text()) {
    pins = pin_points_of(model.revision.get());
  } else if (const sexp::SexpTree* tree = sheet.plain()) {
    pins = all_pin_positions(tree->root());
  }
  StubWiring wiring(model, pins);
  for (const auto& s : segments) wiring.add_wire(model, s[0], s[1], s[2], s[3]);
  return save_model("batch_add_wire", model);
}

Result<PointRequest> read_point(const json& args) {
  PointRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, path_arg(args, "schematic"));
  TOLVANE_ASSIGN_OR_RETURN(const double x, number_arg(args, "x"));
  TOLVANE_ASSIGN_OR_RETURN(const double y, number_arg(args, "y"));
  request.at = sexp::Point{round4(x), round4(y)};
  return request;
}

namespace {

// One junction dot or no-connect marker at the rounded point, saved through
// the model; the answer names the point under `result_key`. It is placed as
// asked, whatever stands there already: where a dot is wanted is the
// caller's decision.
ToolAnswer add_point_item(const PointRequest& request, const char* tool, const char* result_key,
                          std::size_t (*add_item)(schematic::Schematic&, double, double)) {
  const double X = request.at.x, Y = request.at.y;
  TOLVANE_ASSIGN_OR_RETURN(auto model, read_model(request.schematic));
  add_item(model, X, Y);
  TOLVANE_TRY(save_model(tool, model));
  return changed_sheet_result(json{{result_key, point_json(X, Y)}}, uses_changed_together(model));
}

}  // namespace
namespace {

// A dot on a wire's inside: the wire is cut there, so that KiCad joins what
// the dot joins (KiCad 9 reads such a wire only up to the dot).
std::size_t add_junction_cutting_wires(schematic::Schematic& model, double x, double y) {
  const std::size_t i = schematic::add_junction_item(model, x, y);
  const sexp::Point at{x, y};
  cut_model_wires(model, std::span<const sexp::Point>(&at, 1));
  return i;
}

}  // namespace

ToolAnswer add_junction(const PointRequest& request, const ServerContext&) {
  return add_point_item(request, "add_junction", "added_junction", add_junction_cutting_wires);
}

Result<PointsRequest> read_batch_add_junction(const json& args) {
  PointsRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, path_arg(args, "schematic"));
  TOLVANE_ASSIGN_OR_RETURN(const json* positions, array_arg(args, "positions"));
  // A coordinate an item leaves out is 0, as the item's schema lets it be;
  // one given must be a finite number.
  for (std::size_t i = 0; i < positions->size(); ++i) {
    const json& item = (*positions)[i];
    double at[2] = {0, 0};
    for (int axis = 0; axis < 2; ++axis) {
      const char* key = axis == 0 ? "x" : "y";
      auto n = number_in(item, key);
      if (!n) continue;
      if (auto problem = coordinate_problem(*n))
        return std::unexpected(refuse_argument("positions[" + std::to_string(i) + "]." + key, std::move(*problem)));
      at[axis] = *n;
    }
    request.points.push_back(sexp::Point{at[0], at[1]});
  }
  return request;
}

ToolAnswer batch_add_junction(const PointsRequest& request, const ServerContext&) {
  TOLVANE_ASSIGN_OR_RETURN(auto model, read_model(request.schematic));
  for (const auto& p : request.points) schematic::add_junction_item(model, p.x, p.y);
  cut_model_wires(model, request.points);
  TOLVANE_TRY(save_model("batch_add_junction", model));
  return changed_sheet_result(json{{"added", request.points.size()}}, uses_changed_together(model));
}

ToolAnswer add_no_connect(const PointRequest& request, const ServerContext&) {
  return add_point_item(request, "add_no_connect", "added_no_connect", schematic::add_no_connect_item);
}

Result<NoConnectsRequest> read_batch_add_no_connect(const json& args) {
  NoConnectsRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, path_arg(args, "schematic"));
  auto it = args.find("positions");
  if (it == args.end() || !it->is_array()) return std::unexpected(refuse_text("Missing 'positions' array"));
  // An item that gives no place is reported in the answer, not refused: the
  // others are still added.
  for (std::size_t i = 0; i < it->size(); ++i) {
    const json& item = (*it)[i];
    NoConnectsRequest::Item& entry = request.items.emplace_back();
    auto x = number_in(item, "x");
    auto y = number_in(item, "y");
    if (!x || !y) {
      entry.problem = "Position " + std::to_string(i) + ": needs numeric x and y";
      continue;
    }
    if (auto problem = coordinate_problem(*x) ? coordinate_problem(*x) : coordinate_problem(*y)) {
      const char* key = coordinate_problem(*x) ? "x" : "y";
      entry.problem = "Position " + std::to_string(i) + ": '" + key + "' is invalid: " + *problem;
      continue;
    }
    entry.at = sexp::Point{round4(*x), round4(*y)};
  }
  return request;
}

ToolAnswer batch_add_no_connect(const NoConnectsRequest& request, const ServerContext&) {
  TOLVANE_ASSIGN_OR_RETURN(auto model, read_model(request.schematic));
  // Every flag goes where it is asked, as add_no_connect puts one: a point
  // that holds a flag already, or that the batch names twice, gets another.
  json added = json::array();
  json errors = json::array();
  for (const NoConnectsRequest::Item& item : request.items) {
    if (!item.at) {
      errors.push_back(item.problem);
      continue;
    }
    schematic::add_no_connect_item(model, item.at->x, item.at->y);
    added.push_back(point_json(item.at->x, item.at->y));
  }
  TOLVANE_TRY(save_model("batch_add_no_connect", model));
  const std::size_t count = added.size();
  return changed_sheet_result(json{{"added", std::move(added)}, {"added_count", count}, {"errors", std::move(errors)}},
                              uses_changed_together(model));
}

}  // namespace tolvane::core::sch_wiring
