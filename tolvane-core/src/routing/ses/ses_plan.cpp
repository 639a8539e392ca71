// The SES import plan. The checks run in a fixed order (the manifest's
// version, coordinate system and profile; the board's routing; the board's
// identity and revision; the manifest's consistency; the session last), so
// that of several faults the most fundamental one is the one reported.
#include "tolvane_core/routing/ses/ses_plan.hpp"

#include <cmath>
#include <map>
#include <set>
#include <tuple>
#include <unordered_set>

#include "fill.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/digest.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/path_text.hpp"
#include "tolvane_sexp/query.hpp"

namespace tolvane::core::routing {
namespace {


// Accepts "1" and "27"; refuses the empty text, "0", "01" and "+1".
bool digits_without_leading_zero(std::string_view s) {
  if (s.empty() || s.front() == '0') return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// "<reference>-<pad number>", optionally followed by "@" and a count.
bool valid_dsn_pin(const std::string& pin, const std::string& reference, const std::string& pad_number) {
  const std::string stem = reference + "-" + pad_number;
  if (!pin.starts_with(stem)) return false;
  std::string_view rest = std::string_view(pin).substr(stem.size());
  if (rest.empty()) return true;
  // For reference U1 and pad 3, "U1-3" and "U1-3@2" pass. "U1-31" fails because the rest "1" does
  // not begin with '@', and "U1-3@0" fails on the count.
  return rest.front() == '@' && digits_without_leading_zero(rest.substr(1));
}

// Counts the board's tracks and vias from its own text and holds the counts against the profile.
// An arc is refused even when it is locked.
Status check_locked_inventory(std::string_view board_text, const SupportedProfile& profile) {
  auto tree = sexp::sexp_parse(board_text);
  if (!tree) return fail(tree.error().context("parse KiCad board for locked-routing inventory"));
  std::uint64_t segments = 0, vias = 0;
  // Only direct children of the board's root are looked at, so a "segment" nested deeper is not
  // counted.
  for (sexp::SexpNode item : tree->root()) {
    if (!item.is_list()) continue;
    const bool is_segment = item.has_head("segment");
    const bool is_via = item.has_head("via");
    if (item.has_head("arc")) return fail("live board contains an unsupported routed arc");
    if (!is_segment && !is_via) continue;
    auto value = sexp::sexp_child_value(item, "locked");
    // A missing value counts as unlocked, just like any value other than "yes".
    if (!value || *value != "yes")
      return fail(is_segment ? "live board contains an existing track segment that is not locked"
                             : "live board contains an existing via that is not locked");
    ++(is_segment ? segments : vias);
  }
  // The flag and both counts must agree: three segments and no via need existing_routing set, a
  // track count of 3 and a via count of 0.
  if (profile.existing_routing != (segments + vias != 0) || profile.locked_track_count != segments ||
      profile.locked_via_count != vias)
    return fail("manifest locked-routing inventory does not match the live board snapshot");
  return ok();
}

// Counts the nets for each combination of class name, class width and net width, so a class whose
// nets have two widths gives two rows. The map's order makes the rows sorted. Micrometres become
// millimetres: 250 gives 0.25.
std::vector<NetclassWidthRow> width_rows(const Manifest& manifest) {
  std::map<std::tuple<std::string, std::int64_t, std::int64_t>, std::uint64_t> groups;
  for (const auto& n : manifest.nets) ++groups[{n.kicad_class_name, n.class_track_width_um, n.track_width_um}];
  std::vector<NetclassWidthRow> out;
  for (const auto& [key, count] : groups) {
    const auto& [name, class_width, width] = key;
    out.push_back({name, static_cast<double>(class_width) / 1000.0,
                   static_cast<double>(manifest.board_min_track_width_um) / 1000.0,
                   static_cast<double>(width) / 1000.0, count});
  }
  return out;
}

}  // namespace

Result<std::filesystem::path> canonicalize_with_context(const std::filesystem::path& path) {
  auto resolved = platform::file_system().canonical(path);
  if (!resolved)
    return fail(Error("canonicalize " + sexp::display_path(path)).caused_by(Error(platform::os_error_text(resolved.error()))));
  return *resolved;
}

// Checks the manifest against itself. The net and padstack names are collected before the
// components, because each pad is looked up in both sets.
Status validate_manifest(const Manifest& m) {
  {
    std::set<std::string> dsn_names;
    std::set<std::uint64_t> indexes;
    for (const auto& l : m.layers) {
      // The inserts double as the duplicate test: second is false when the name or index was
      // already there.
      if (l.kicad_name.empty() || l.dsn_name.empty() || !dsn_names.insert(l.dsn_name).second ||
          !indexes.insert(l.index).second)
        return fail("manifest contains an invalid or duplicate layer mapping");
    }
  }
  if (m.layers.size() != 2) return fail("manifest must contain exactly two copper layer mappings");
  std::unordered_set<std::string> nets;
  for (const auto& n : m.nets)
    if (n.name.empty() || !nets.insert(n.name).second) return fail("manifest contains an empty or duplicate net name");
  std::unordered_set<std::string> padstacks;
  for (const auto& p : m.padstacks)
    if (p.name.empty() || !padstacks.insert(p.name).second)
      return fail("manifest contains an empty or duplicate padstack name");
  std::unordered_set<std::string> references;
  for (const auto& c : m.components) {
    // The finite test matters because the rotation later goes into fmod and a comparison in the
    // session reader.
    if (c.reference.empty() || c.kiid.empty() || c.image_name.empty() || !std::isfinite(c.rotation_degrees) ||
        c.side != "front" || !references.insert(c.reference).second)
      return fail("manifest contains invalid component placement metadata");
    // The set is made anew for each component, so two pads with the same number must differ in
    // their "@" count.
    std::unordered_set<std::string> pins;
    for (const auto& pin : c.pads) {
      // A pad may have no net, but a net it names must be one of the manifest's.
      const bool good = !pin.pad_number.empty() && valid_dsn_pin(pin.dsn_pin, c.reference, pin.pad_number) &&
                        pins.insert(pin.dsn_pin).second && padstacks.contains(pin.padstack_name) &&
                        (!pin.net || nets.contains(*pin.net));
      if (!good) return fail("manifest contains invalid pin mapping for " + c.reference);
    }
  }
  for (const auto& n : m.nets)
    if (n.pins.empty() || n.class_name.empty() || n.kicad_class_name.empty() || n.track_width_um < 1)
      return fail(fill_holes("manifest net '{}' is incomplete", n.name));
  return ok();
}

// Builds the plan from texts already in memory; the board path serves only to identify the board.
// The first failing check ends the call, so a plan is returned only when all of them passed.
Result<SesImportPlan> parse_ses_plan(const std::filesystem::path& board_path, std::string_view board_text,
                                     std::string_view manifest_text, std::string_view ses_text) {
  auto parsed = parse_manifest(manifest_text, sexp::UnknownKeys::Refuse);
  if (!parsed) return fail(parsed.error().context("parse Specctra reverse manifest"));
  const Manifest& manifest = *parsed;
  if (manifest.schema_version != kManifestSchemaVersion)
    return fail(fill_holes("unsupported Specctra manifest schema {}", manifest.schema_version));
  if (manifest.coordinate_unit != kManifestCoordinateUnit ||
      manifest.resolution != kManifestResolution)
    return fail(fill_holes("unsupported manifest coordinate system: {} resolution {}", manifest.coordinate_unit,
                            manifest.resolution));
  const auto& profile = manifest.supported_profile;
  if (profile.copper_layers != 2 || profile.component_side != "front" || profile.copper_zones ||
      profile.custom_rules || profile.pad_shapes.empty() || profile.outline.empty())
    return fail("manifest does not describe the supported first routing profile");
  TOLVANE_TRY(check_locked_inventory(board_text, profile));

  // Both paths are resolved before comparing, so that two spellings of the same file match.
  TOLVANE_ASSIGN_OR_RETURN(auto requested, canonicalize_with_context(board_path));
  TOLVANE_ASSIGN_OR_RETURN(auto bound, canonicalize_with_context(platform::utf8_path(manifest.board_path)));
  if (bound != requested)
    return fail(fill_holes("manifest board '{}' does not match requested board '{}'", sexp::display_path(bound),
                            sexp::display_path(requested)));
  // The hash covers the exact text, so even a changed space since the manifest was written makes
  // the import stop here.
  const std::string revision = sexp::sha256_hex(board_text);
  if (revision != manifest.source_sha256)
    return fail(fill_holes("live board revision does not match routing manifest (expected {}, got {})",
                            manifest.source_sha256, revision));
  // This must come before the session is read: the reader builds its lookups by name and would
  // silently keep the first of two equal names.
  TOLVANE_TRY(validate_manifest(manifest));

  TOLVANE_ASSIGN_OR_RETURN(auto session, read_ses_session(ses_text, board_path, manifest));

  SesImportPlan plan;
  // The plan carries the path as the manifest spells it, not the resolved form used for the
  // comparison.
  plan.board_path = manifest.board_path;
  plan.source_sha256 = manifest.source_sha256;
  plan.session_id = std::move(session.session_id);
  // The route lists are moved out of the session, which is not used for them again.
  plan.tracks = std::move(session.routes.tracks);
  plan.arcs = std::move(session.routes.arcs);
  plan.vias = std::move(session.routes.vias);
  plan.repeated_segments_skipped = session.routes.repeated_segments_skipped;
  // These counts were matched against the board above, so they also hold for the live board text.
  plan.locked_track_count = profile.locked_track_count;
  plan.locked_via_count = profile.locked_via_count;
  plan.width_rows = width_rows(manifest);
  return plan;
}

}  // namespace tolvane::core::routing
