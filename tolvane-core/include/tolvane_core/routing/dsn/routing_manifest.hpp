// The routing manifest: the JSON file beside a Specctra DSN that binds it,
// and the session Freerouting routes from it, to one revision of one board
// (the SHA-256 of KiCad's text of the board), with the rules in force, the
// DSN's coordinate system, the facts of the routing profile and the mapping
// between the DSN's names and KiCad's objects.
//
// Its text is fixed to the byte: members in the declared order below (not
// sorted), two spaces of indentation per level, "[]" for an empty array, and
// no line break after the closing brace, so that the same board gives the
// same file on every run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_core/routing/dsn/routing_model.hpp"
#include "tolvane_platform/error.hpp"
#include "tolvane_sexp/json_records.hpp"

namespace tolvane::core::routing {

inline constexpr std::uint32_t kManifestSchemaVersion = 2;
inline constexpr std::string_view kManifestCoordinateUnit = "um";
inline constexpr std::uint32_t kManifestResolution = 10;
inline constexpr std::string_view kManifestSuffix = ".tolvane.json";
inline constexpr std::string_view kManifestOutline =
    "one closed loop of Edge.Cuts lines and arcs; arcs within 5 um, on the board side";

struct SupportedProfile {
  std::uint32_t copper_layers = 2;
  std::string component_side = "front";
  std::vector<std::string> pad_shapes;
  bool existing_routing = false;
  std::uint64_t locked_track_count = 0;  // 0 when absent
  std::uint64_t locked_via_count = 0;    // 0 when absent
  bool copper_zones = false;
  bool custom_rules = false;
  std::string outline;
  friend bool operator==(const SupportedProfile&, const SupportedProfile&) = default;
};

struct ManifestLayer {
  std::string kicad_name;
  std::string dsn_name;
  std::uint64_t index = 0;
  friend bool operator==(const ManifestLayer&, const ManifestLayer&) = default;
};

struct ManifestPin {
  std::string pad_number;
  std::string dsn_pin;  // "<reference>-<pin id>"
  std::optional<std::string> net;
  std::string padstack_name;
  friend bool operator==(const ManifestPin&, const ManifestPin&) = default;
};

struct ManifestComponent {
  std::string reference;
  std::string kiid;
  std::string image_name;
  // Micrometres to the nanometre, as the DSN places the component.
  double x_um = 0;
  double y_um = 0;
  double rotation_degrees = 0;
  std::string side = "front";
  std::vector<ManifestPin> pads;
  friend bool operator==(const ManifestComponent&, const ManifestComponent&) = default;
};

struct ManifestNet {
  std::string name;
  std::vector<std::string> pins;
  std::string class_name;
  std::string kicad_class_name;
  std::int64_t class_track_width_um = 0;
  std::int64_t track_width_um = 0;
  friend bool operator==(const ManifestNet&, const ManifestNet&) = default;
};

struct ManifestPadstack {
  std::string name;
  std::string purpose;  // "pad" or "via"
  std::string shape;    // a pad shape name
  std::vector<std::string> layers;
  std::int64_t size_x_um = 0;
  std::int64_t size_y_um = 0;
  std::optional<std::int64_t> corner_radius_um;  // roundrect only; left out when absent
  std::optional<std::int64_t> drill_um;          // null for a surface pad
  std::optional<std::int64_t> drill_y_um;        // oval drills of unequal sides; left out when absent
  friend bool operator==(const ManifestPadstack&, const ManifestPadstack&) = default;
};

struct Manifest {
  std::uint32_t schema_version = kManifestSchemaVersion;
  std::string board_path;
  std::string source_sha256;
  std::int64_t board_min_track_width_um = 0;
  std::string board_rules_source;
  std::string coordinate_unit = std::string(kManifestCoordinateUnit);
  std::uint32_t resolution = kManifestResolution;
  SupportedProfile supported_profile;
  std::vector<ManifestLayer> layers;
  std::vector<ManifestComponent> components;
  std::vector<ManifestNet> nets;
  std::vector<ManifestPadstack> padstacks;
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// The manifest's text. Writing into memory cannot fail.
std::string serialize_manifest(const Manifest& manifest);

// Reads a manifest's whole text, checking form and types only. The session
// import refuses keys the records do not declare (UnknownKeys::Refuse); the
// comparison with KiCad's own DSN skips them and also refuses a padstack
// shape that is not one of the four names. Errors are the record reader's,
// with their line and column.
Result<Manifest> parse_manifest(std::string_view text, sexp::UnknownKeys unknown);
// The lenient reading.
Result<Manifest> read_manifest_json(std::string_view text);

// The manifest of a routing model: components, pins, nets and padstacks as
// the model holds them, the profile facts with the model's locked counts.
// A class width that cannot be converted is refused with its own message.
Result<std::string> build_routing_manifest(const RoutingModel& model);

}  // namespace tolvane::core::routing
