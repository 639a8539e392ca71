// The bodies of the sch_bus tools and what they share: every one inserts its
// new items as text at one place and writes with the compare-and-swap write.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/tool_result.hpp"
#include "tolvane_platform/error.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_sexp/schematic_items.hpp"

namespace tolvane::core {
struct ServerContext;
}

namespace tolvane::core::sch_bus {

using text::round4;
json point_json(double x, double y);

// x1, y1, x2, y2 of a segment, each rounded; the invalid-argument refusal
// for the first one that is missing or not a number; and the same as the
// refusal's answer.
Result<std::array<double, 4>> segment_points(const json& value);
std::expected<std::array<double, 4>, CallToolResult> parse_segment_points(const json& value);

// Whether the point lies on a horizontal or vertical bus (0.01 mm).
bool point_on_bus(const std::vector<sexp::SegmentItem>& buses, double x, double y);

// Inserts the text before the first placed symbol and writes it only while
// the file still holds `before`. A write whose outcome is uncertain (the
// file was replaced but its read-back failed or differs) is answered as
// such; any other failure passes through to the pipeline.
// Nothing on success.
// `edited`: the text to insert into where other edits changed `before`
// first (the write still expects `before` in the file).
Result<std::optional<CallToolResult>> write_inserted(const std::string& schematic, std::string_view operation,
                                                     const std::string& before, std::string_view inserted,
                                                     std::optional<std::string_view> edited = std::nullopt);

struct AddBusRequest {
  std::string schematic;
  std::array<double, 4> points{};  // rounded, horizontal or vertical
};
Result<AddBusRequest> read_add_bus(const json& arguments);
Result<CallToolResult> add_bus(const AddBusRequest& request, const ServerContext& context);
Result<CallToolResult> batch_add_bus(const json& arguments, const ServerContext& context);
Result<CallToolResult> add_bus_entry(const json& arguments, const ServerContext& context);
Result<CallToolResult> connect_pins_to_bus(const json& arguments, const ServerContext& context);

}  // namespace tolvane::core::sch_bus
