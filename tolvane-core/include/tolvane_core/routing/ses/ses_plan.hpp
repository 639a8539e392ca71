// The SES import plan: whether a routed session may come back onto the board
// it was exported from, and if so exactly which tracks, arcs and vias the
// import would create. The manifest must be one this build understands and
// describe the one routing profile, the board must still hold only the
// locked routing it had at export, and the manifest must belong to this very
// board file and to this very revision of its text; only then is the session
// read. Nothing is changed and nothing is kept between calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_core/routing/dsn/routing_manifest.hpp"
#include "tolvane_core/routing/ses/ses_session.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::core::routing {

// One KiCad netclass (with its widths) and the floor its nets' wires must reach.
struct NetclassWidthRow {
  std::string kicad_netclass;
  double class_width_mm = 0;
  double board_minimum_mm = 0;
  double minimum_width_mm = 0;
  std::uint64_t net_count = 0;
};

struct SesImportPlan {
  std::string board_path;     // the manifest's
  std::string source_sha256;  // the manifest's, equal to the board text's revision
  std::string session_id;
  std::vector<SesTrackRow> tracks;
  std::vector<SesArcRow> arcs;
  std::vector<SesViaRow> vias;
  std::vector<NetclassWidthRow> width_rows;
  std::uint64_t locked_track_count = 0;
  std::uint64_t locked_via_count = 0;
  std::uint64_t repeated_segments_skipped = 0;
};

// The manifest's own consistency: layers, nets, padstacks, components and
// their pins, each refused with its own message.
Status validate_manifest(const Manifest& manifest);

// The file system's canonical form of an existing path, or "canonicalize <path>".
Result<std::filesystem::path> canonicalize_with_context(const std::filesystem::path& path);

// Plans the import of `ses_text` onto the board `board_path` whose current
// text (as KiCad serialises it) is `board_text`. The first fault is the result.
Result<SesImportPlan> parse_ses_plan(const std::filesystem::path& board_path, std::string_view board_text,
                                     std::string_view manifest_text, std::string_view ses_text);

}  // namespace tolvane::core::routing
