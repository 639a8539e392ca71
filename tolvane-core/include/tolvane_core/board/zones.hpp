// Copper zones of a board. One zone added: the live job that creates and
// refills it in KiCad, and the zone block written into a saved board;
// add_zone and the routing toolset's add_copper_pour are one procedure, so
// both run `add_zone`, and the pieces are public for tests and for callers
// that need only the writer. Zones deleted by filter: the live job, the edit
// of the saved board and the record both roads give.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_core/board/board_edits.hpp"
#include "tolvane_core/board/live_board.hpp"
#include "tolvane_ipc/client.hpp"
#include "tolvane_platform/error.hpp"
#include "tolvane_sexp/board_tables.hpp"

namespace tolvane::core::board {

enum class PadConnection : std::uint8_t { solid = 0, thermal = 1, none = 2 };
std::string_view pad_connection_name(PadConnection connection);
// Absent gives thermal; "solid", "thermal", "none" exactly; anything else the
// text "Unknown pad_connection '<text>'. Expected 'solid', 'thermal' or 'none'.".
Result<PadConnection> parse_pad_connection(std::optional<std::string_view> text);

struct ZoneRequest {
  std::string net_name;
  std::string layer;
  std::vector<std::pair<double, double>> points;  // mm, in the given order
  double clearance = 0.2;
  double min_width = 0.2;
  std::string name;
  std::uint32_t priority = 0;
  PadConnection pad_connection = PadConnection::thermal;
};

// One zone block, beginning with a line feed and two spaces, without a
// trailing line feed; a fresh UUID; names, net and layer quoted.
std::string write_zone_sexpr(const sexp::NetClause& net, std::string_view layer, double clearance, double min_width,
                             std::span<const std::pair<double, double>> points, std::string_view name,
                             std::uint32_t priority, PadConnection pad_connection);

// The live job: the zone created on the board the binding resolved, on the
// copper layer its name means there, refilled, and KiCad's identifier of it
// when KiCad reports one; or, with nothing sent, why the board has no such
// copper layer.
struct LiveZoneAdded {
  std::string layer;  // KiCad's name
  std::optional<std::string> zone_id;
  std::optional<std::string> layer_problem;
};
Result<LiveZoneAdded> add_zone_job(const ipc::IpcClient& client, const ipc::DocumentSpecifier& board,
                                   const ZoneRequest& request);

// A zone added, on the road that added it.
struct ZoneAdded {
  std::string layer;  // as the road names it: KiCad's name live, the board's in the file
  // Live: KiCad's identifier of the zone, when KiCad reports one.
  std::optional<std::string> zone_id;
  // Saved: why the file was edited rather than the board open in KiCad.
  std::optional<BoardAuthority> authority;
};

// The saved road: the zone block inserted before the board's last ")". A net
// the board does not declare, or a copper layer it lacks, is refused.
Result<ZoneAdded> add_zone_to_saved_board(const std::filesystem::path& board, const ZoneRequest& request,
                                          const BoardAuthority& authority, std::string_view operation);

// The whole procedure: the live-first decision with the label "zone", and the
// road it allows. `operation` names the tool in write errors.
Result<ZoneAdded> add_zone(const std::filesystem::path& board, const ZoneRequest& request,
                           const LiveBoardContext& live, std::string_view operation);

// ---- deleting zones ----

// A copper zone that matched the filter, as either road read it.
struct ZoneMatch {
  std::string uuid, name;
  std::vector<std::string> layers;
  std::uint32_t priority = 0;
  std::optional<ZoneBounds> bounds;
};

// The live job: the bound board's copper zones that match, deleted (unless a
// dry run) and confirmed gone. A match without an identifier deletes nothing.
// The filter's layer is the copper layer its name means on the board, by
// KiCad's name or the board's; with nothing read or deleted, why the board
// has no such copper layer.
struct LiveZoneDeletion {
  std::vector<ZoneMatch> matches;
  std::optional<std::string> layer_problem;
};
Result<LiveZoneDeletion> delete_live_zones(const ipc::IpcClient& client, const ipc::DocumentSpecifier& board,
                                           const ZoneFilter& filter, bool dry_run);

// The saved road: the matching zone blocks removed from the board file
// (unless a dry run) through the guarded write, and the zones that matched; a
// filter's layer is taken, or refused, as on the live road.
Result<std::vector<ZoneMatch>> delete_saved_zones(const std::filesystem::path& board, const ZoneFilter& filter,
                                                  bool dry_run);

}  // namespace tolvane::core::board
