// From a "Library:Footprint" id to the library footprint a placed footprint is
// refreshed or replaced from: found through the project's footprint library
// table, read, and converted (library_definition.hpp). Loading never fails
// its caller: every problem is a coded failure, and the file text is kept
// whenever it was read, so that a plan sealed over it changes with the file.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tolvane_core/footprint/refresh/library_definition.hpp"

namespace tolvane::core::footprint {

inline constexpr std::string_view kLibraryResolutionFailed = "footprint_library_resolution_failed";
inline constexpr std::string_view kLibraryReadFailed = "footprint_library_read_failed";
inline constexpr std::string_view kUnsupportedLibraryFootprint = "unsupported_library_footprint";

struct LibraryFootprintFailure {
  std::string code;
  std::string message;
  // The footprint travels whole over the API of KiCad 10.0.7 and later: only
  // the older KiCad asked for cannot carry it.
  bool carried_from_10_0_7 = false;
  friend bool operator==(const LibraryFootprintFailure&, const LibraryFootprintFailure&) = default;
};

// The tools that put a library footprint on the board KiCad holds open.
enum class LiveFootprintTool { place, update_from_schematic, update_from_library };

// What a user can do instead when the footprint cannot travel over KiCad's
// API whole (an unsupported_library_footprint failure): "To go on: …; or …",
// each way that tool has, with no closing stop; empty for every other
// failure, whose cause is the library itself.
std::string live_footprint_ways_on(const LibraryFootprintFailure& failure, LiveFootprintTool tool);

struct LibraryFootprintEntry {
  std::optional<std::string> text;  // absent when the file was not resolved or not read
  std::variant<LibraryFootprintDefinition, LibraryFootprintFailure> outcome;

  const LibraryFootprintDefinition* definition() const { return std::get_if<LibraryFootprintDefinition>(&outcome); }
  const LibraryFootprintFailure* failure() const { return std::get_if<LibraryFootprintFailure>(&outcome); }
};

// `board_path` decides the project whose footprint library table is read;
// `api_carries_points_and_fab_properties` is true for KiCad 10.0.7 or later.
LibraryFootprintEntry load_library_footprint_entry(std::string_view lib_id, const std::filesystem::path& board_path,
                                                   bool api_carries_points_and_fab_properties);

// A footprint's (version N): optional sign and decimal digits in 64 bits,
// 0 for anything else or when missing.
std::int64_t footprint_file_version(sexp::SexpNode footprint);

// One plan's loads: each library id is loaded once, however many placed
// footprints use it.
class LibraryFootprintCache {
 public:
  LibraryFootprintCache(std::filesystem::path board_path, bool api_carries_points_and_fab_properties)
      : board_path_(std::move(board_path)), api_flag_(api_carries_points_and_fab_properties) {}
  LibraryFootprintEntry lookup(const std::string& lib_id);
  std::size_t size() const { return entries_.size(); }

 private:
  std::filesystem::path board_path_;
  bool api_flag_;
  std::map<std::string, LibraryFootprintEntry, std::less<>> entries_;
};

}  // namespace tolvane::core::footprint
