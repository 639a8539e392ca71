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
#include "tolvane_sexp/schematic_writers.hpp"

namespace tolvane::core {
struct ServerContext;
}

namespace tolvane::core::sch_bus {

using text::round4;
json point_json(double x, double y);

// x1, y1, x2, y2 of a segment, each rounded; the invalid-argument refusal
// for the first one that is missing or not a number.
Result<std::array<double, 4>> segment_points(const json& value);

// Whether the point lies on a horizontal or vertical bus (0.01 mm).
bool point_on_bus(const std::vector<sexp::SegmentItem>& buses, double x, double y);

// Inserts the text before the first placed symbol and writes it only while
// the file still holds `before`. A write whose outcome is uncertain (the
// file was replaced but its read-back failed or differs) is refused as
// such; any other failure passes through to the pipeline.
// `edited`: the text to insert into where other edits changed `before`
// first (the write still expects `before` in the file).
Status write_inserted(const std::string& schematic, std::string_view operation, const std::string& before,
                      std::string_view inserted, std::optional<std::string_view> edited = std::nullopt);

struct AddBusRequest {
  std::string schematic;
  std::array<double, 4> points{};  // rounded, horizontal or vertical
};
Result<AddBusRequest> read_add_bus(const json& arguments);
Result<CallToolResult> add_bus(const AddBusRequest& request, const ServerContext& context);

struct BatchAddBusRequest {
  std::string schematic;
  // Each segment in the order given: its points, or the error that leaves it
  // out of the write and is reported with the others.
  std::vector<Result<std::array<double, 4>>> buses;
};
Result<BatchAddBusRequest> read_batch_add_bus(const json& arguments);
Result<CallToolResult> batch_add_bus(const BatchAddBusRequest& request, const ServerContext& context);

struct AddBusEntryRequest {
  std::string schematic;
  std::array<double, 2> wire_end{};  // rounded
  sexp::BusEntryDirection direction = sexp::BusEntryDirection::down_right;
};
Result<AddBusEntryRequest> read_add_bus_entry(const json& arguments);
Result<CallToolResult> add_bus_entry(const AddBusEntryRequest& request, const ServerContext& context);

struct PinToBus {
  std::string reference;
  std::string pin_number;
  std::string net;
};
struct ConnectPinsToBusRequest {
  std::string schematic;
  // Exactly one of them.
  std::optional<double> bus_y;
  std::optional<double> bus_x;
  // In the order given; none for an entry without all three texts, which is
  // reported among the errors while the others are drawn.
  std::vector<std::optional<PinToBus>> connections;
};
Result<ConnectPinsToBusRequest> read_connect_pins_to_bus(const json& arguments);
Result<CallToolResult> connect_pins_to_bus(const ConnectPinsToBusRequest& request, const ServerContext& context);

}  // namespace tolvane::core::sch_bus
