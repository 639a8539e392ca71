// Bus segments, one per call or a batch in one write. Only horizontal and
// vertical segments are drawn; nothing is snapped or straightened.
#include <cmath>

#include "tolvane_core/schematic/sheet_uses.hpp"
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/refusal_answer.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/kicad/document_errors.hpp"
#include "tolvane_core/schematic/wire_end_snap.hpp"
#include "tolvane_core/schematic/wire_text.hpp"
#include "tolvane_core/tools/net_answer.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/atomic.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/schematic_writers.hpp"
#include "tools/sch_bus/bus_tools.hpp"

namespace tolvane::core::sch_bus {
namespace {

constexpr double kAxisTolerance = 0.01;

// One shared coordinate is enough, so a segment whose two ends coincide passes as well; that is
// why both readers test the length after this. The ends (10, 20) and (10.005, 80) pass as
// vertical, (10, 20) and (12, 80) do not.
bool axis_aligned(const std::array<double, 4>& p) {
  return std::fabs(p[0] - p[2]) <= kAxisTolerance || std::fabs(p[1] - p[3]) <= kAxisTolerance;
}

json segment_json(const std::array<double, 4>& p) {
  return {{"from", point_json(p[0], p[1])}, {"to", point_json(p[2], p[3])}};
}

}  // namespace

json point_json(double x, double y) { return {{"x", x}, {"y", y}}; }

// Goes through the keys in order and stops at the first bad one, so a refusal names a single key.
// A value that is no object fails at x1. The range is checked after rounding, on the number that
// will be written.
Result<std::array<double, 4>> segment_points(const json& value) {
  std::array<double, 4> points{};
  const char* keys[] = {"x1", "y1", "x2", "y2"};
  for (std::size_t i = 0; i < 4; ++i) {
    const json* item = nullptr;
    if (value.is_object()) {
      auto found = value.find(keys[i]);
      if (found != value.end()) item = &*found;
    }
    if (item == nullptr || !item->is_number()) {
      return std::unexpected(refuse_argument(keys[i], "missing or not a number"));
    }
    points[i] = round4(item->get<double>());
    if (auto problem = coordinate_problem(points[i])) return std::unexpected(refuse_argument(keys[i], *problem));
  }
  return points;
}

Status write_inserted(const std::string& schematic, std::string_view operation, const std::string& before,
                      std::string_view inserted, std::optional<std::string_view> edited) {
  // The insertion works on a copy, because `before` must stay exactly as read: the write compares
  // it with the file to notice a change made in between.
  std::string after = insert_before_first_symbol(edited ? std::string(*edited) : before, inserted);
  auto written =
      sexp::write_document_if_unchanged(platform::utf8_path(schematic), sexp::DocumentKind::schematic, before, after);
  if (written) return {};
  // This has to come before the plain error: after an uncertain outcome the file may already hold
  // the new text, and a caller told of an ordinary failure could insert the items twice.
  if (auto uncertain = uncertain_write_refusal(operation, written.error())) return std::unexpected(*uncertain);
  return std::unexpected(std::move(written).error());
}

// Refuses the whole call at the first problem, in the order path, coordinates, direction, length.
// A segment of no length is reported under x2.
Result<AddBusRequest> read_add_bus(const json& arguments) {
  AddBusRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, text_arg(arguments, "schematic"));
  TOLVANE_ASSIGN_OR_RETURN(request.points, segment_points(arguments));
  if (!axis_aligned(request.points)) return std::unexpected(refuse_text("Bus segment must be horizontal or vertical"));
  if (auto problem = no_length_problem(request.points, request.points))
    return std::unexpected(refuse_argument("x2", std::move(*problem)));
  return request;
}

Result<CallToolResult> add_bus(const AddBusRequest& request, const ServerContext&) {
  TOLVANE_ASSIGN_OR_RETURN(auto text, sexp::read_file_string(platform::utf8_path(request.schematic)));
  const auto& p = request.points;
  // The points were checked and rounded by read_add_bus, and nothing here checks them again, so a
  // request built in another way must keep the same rules.
  TOLVANE_TRY(write_inserted(request.schematic, "add_bus", text, sexp::bus_text(p[0], p[1], p[2], p[3])));
  json answer{{"added", "bus"}, {"from", point_json(p[0], p[1])}, {"to", point_json(p[2], p[3])}};
  put_each_use(answer, uses_changed_together(platform::utf8_path(request.schematic), text));
  return json_text_result(answer);
}

// Only a missing path or `buses` array refuses the call. A bad segment is stored as an error in
// its place, so batch_add_bus can draw the others and report it.
Result<BatchAddBusRequest> read_batch_add_bus(const json& arguments) {
  BatchAddBusRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, text_arg(arguments, "schematic"));
  auto buses = arguments.find("buses");
  if (buses == arguments.end() || !buses->is_array()) return std::unexpected(refuse_text("Missing 'buses' array"));
  for (std::size_t i = 0; i < buses->size(); ++i) {
    // Segments are numbered from zero, as in the caller's array.
    const std::string segment = "Segment " + std::to_string(i) + ": ";
    auto points = segment_points((*buses)[i]);
    if (!points) {
      // A coordinate past KiCad's range is reported as its whole refusal;
      // anything else missing or wrong as the keys a segment needs.
      const CallToolResult refused = refusal_answer(*refusal_of(points.error()));
      const std::string* problem = refused.first_text();
      // The two cases are told apart by the wording of the refusal. If that wording changes, an
      // out-of-range coordinate would be reported as missing keys, with no error at build time.
      request.buses.emplace_back(fail(
          segment + (problem && problem->find("is invalid: must be within") != std::string::npos
                         ? *problem
                         : std::string("needs x1, y1, x2, y2"))));
    } else if (!axis_aligned(*points)) {
      request.buses.emplace_back(fail(segment + "must be horizontal or vertical"));
    } else if (auto problem = no_length_problem(*points, *points)) {
      request.buses.emplace_back(fail(segment + *problem));
    } else {
      request.buses.emplace_back(*points);
    }
  }
  return request;
}

// Joins the good segments into one text in the order given, so they all reach the file in a single
// write or not at all. Segments stored as errors are passed on as messages and do not stop it.
Result<CallToolResult> batch_add_bus(const BatchAddBusRequest& request, const ServerContext&) {
  std::string inserted;
  json added = json::array();
  json errors = json::array();
  for (const auto& bus : request.buses) {
    if (!bus) {
      errors.push_back(bus.error().message());
      continue;
    }
    const auto& p = *bus;
    inserted += "\n  " + sexp::bus_text(p[0], p[1], p[2], p[3]);
    added.push_back(segment_json(p));
  }
  // An empty batch still goes through the write, so a locked or changed file
  // is refused the same way whatever the batch holds.
  TOLVANE_ASSIGN_OR_RETURN(auto text, sexp::read_file_string(platform::utf8_path(request.schematic)));
  TOLVANE_TRY(write_inserted(request.schematic, "batch_add_bus", text, inserted));
  // Read before the move below empties `added`.
  const std::size_t count = added.size();
  json answer{{"added", std::move(added)}, {"added_count", count}, {"errors", std::move(errors)}};
  // Works from the text as it was before the insertion, the same one the write was checked
  // against.
  put_each_use(answer, uses_changed_together(platform::utf8_path(request.schematic), text));
  return json_text_result(answer);
}

}  // namespace tolvane::core::sch_bus
