// The designators a design holds, over every use of every sheet. A sheet
// placed twice shows each of its parts under one designator per use, and a
// designator stands once in a design (other units of one multi-unit part
// excepted): a tool that places a part gives each use of its sheet a
// designator no other part of the design holds. Power symbols and flags
// (#PWR, #FLG) are numbered across the design the same way.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tolvane_core/schematic/sheet_project.hpp"
#include "tolvane_schematic_editor/design_instances.hpp"

namespace tolvane::core {

class DesignDesignators {
 public:
  // Reads every sheet of the project's design, from its root down (a sheet
  // that cannot be read adds nothing; cycles and nesting deeper than KiCad's
  // are not followed). Each part counts under the designator it shows in
  // each use: its record of that use's path, else its Reference field; in a
  // KiCad 6 design, its entry of the root's table of part uses, else its own
  // record, else its field: each use once, whichever record holds it.
  // `known` are the design's files the caller holds parsed already, each
  // tree read from the file's text as it stood: those are not read again.
  // The trees must outlive the call. `table`, where the caller read it, is
  // the design's KiCad 6 table of part uses, not read again.
  static DesignDesignators of_design(const SheetProject& project,
                                     const std::vector<schematic::ParsedSchematicFile>& known = {},
                                     const schematic::DesignInstances* table = nullptr);

  // Whether some part of the design shows `reference` in some use.
  bool holds(std::string_view reference) const;
  // Where parts show `reference` outside the file `except` (whose own uses
  // its caller checks), other than other units of a part of `lib_id` (a
  // part whose units stand on several sheets): "<file> <instance path>"
  // texts, at most a few.
  std::vector<std::string> held_elsewhere(std::string_view reference, std::string_view lib_id, std::uint32_t unit,
                                          const std::filesystem::path& except) const;
  // Where the design would show `to` twice once the part `uuids` (units of
  // `lib_id`, in the file `file`) is renamed from `from` to `to` in every
  // use that shows it as `from`: the uses, on any sheet and in any use of
  // this one (a sheet used twice shows each part under one designator per
  // use), that show `to` other than as another unit of a `lib_id` part.
  // "<file> <instance path>" texts, at most a few.
  std::vector<std::string> rename_conflicts(std::string_view from, std::string_view to,
                                            const std::vector<std::string>& uuids, std::string_view lib_id,
                                            const std::filesystem::path& file) const;
  // The smallest designator of the prefix, numbered from 1, that no part
  // shows; it is taken from then on.
  std::string take_next(std::string_view prefix);
  // Marks a designator taken.
  void take(std::string_view reference);
  // The numbers each prefix shows in the design, leaving out the uses its
  // caller counts itself: those of the file `own` whose (symbol uuid,
  // instance path) is in `counted`.
  std::map<std::string, std::set<std::uint32_t>> numbers_outside(
      const std::filesystem::path& own, const std::set<std::pair<std::string, std::string>>& counted) const;
  // The highest number any designator of the design carries (0 for none).
  std::uint32_t highest_number() const { return highest_; }

 private:
  struct Holder {
    std::string lib_id;
    std::string uuid;
    std::string file;
    std::string path;
    std::filesystem::path key;
    std::uint32_t unit = 1;  // the unit it is in that use
  };
  std::unordered_map<std::string, std::unordered_set<std::uint32_t>> numbers_;
  std::unordered_map<std::string, std::uint32_t> next_;
  std::unordered_map<std::string, std::vector<Holder>> holders_;
  using HoldUse = std::function<void(std::string reference, std::string lib_id, std::string uuid,
                                     std::string instance_path, const std::filesystem::path& key, std::uint32_t unit)>;
  // Every use of every part of a KiCad 6 design, when `root` is one's.
  bool add_use_table(const std::filesystem::path& root, const std::vector<schematic::ParsedSchematicFile>& known,
                     const schematic::DesignInstances* table, const HoldUse& hold);
  std::uint32_t highest_ = 0;
};

}  // namespace tolvane::core
