// Deciding which designators to assign, without touching a file. Whatever
// cannot be decided with certainty (is it one package or separate parts?) is
// reported with its reason and nothing in it is renumbered.
#include <algorithm>
#include <compare>
#include <map>
#include <set>
#include <tuple>

#include "tolvane_core/schematic/reference_designator.hpp"
#include "tolvane_core/schematic/annotate.hpp"

namespace tolvane::core {

namespace {

const char* const kNoInstanceReason =
    "no (instances …) entry ties this symbol to a sheet instance, so it is left alone";
const char* const kMixedLibraryReason =
    "shared by different library symbols, at least one of them multi-unit; whether these are separate parts or "
    "units of one package is not proven, so nothing is renumbered";
const char* const kMissingLibraryReason =
    "the library definition is missing from lib_symbols, so the unit count and package identity cannot be "
    "proven; nothing is renumbered";
// Also given when the library part has one unit but a member claims another unit number.
const char* const kNotOnePackageReason =
    "units of one multi-unit part share this designator but do not form one package (a unit repeats, is out of "
    "range, or the values differ); which units belong together is not proven, so nothing is renumbered";
const char* const kUnannotatedPackagesReason =
    "unannotated units of one multi-unit part on this sheet instance form more than one package; which units "
    "belong together is not proven, so they stay unannotated";

// Indices into the symbol list and into that symbol's instances, not copies; they hold only while
// the list stays unchanged.
struct Selected {
  std::size_t symbol;
  std::size_t instance;
};

// One designator to hand out: the members all receive the same number, and the representative, a
// symbol index, supplies the position that ranks the target among the others.
struct Target {
  std::string path;
  std::size_t representative;
  std::vector<Selected> members;
};

// (X, Y, uuid): positions in IEEE total order, so the order never depends on
// how a NaN or a negative zero slipped into a file.
std::strong_ordering position_order(const AnnotationSymbol& a, const AnnotationSymbol& b) {
  if (auto c = std::strong_order(a.x, b.x); c != 0) return c;
  if (auto c = std::strong_order(a.y, b.y); c != 0) return c;
  return a.uuid <=> b.uuid;
}

std::vector<std::string> unique_sorted(std::vector<std::string> values) {
  // std::unique drops only neighbouring repeats, so the sort has to come first.
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

}  // namespace

// annotation_retry recognises by this value the groups that resolve_duplicates can settle, so a
// group with another problem must not carry it.
const char* const kDuplicateDesignatorReason =
    "duplicate designator in this project; set resolve_duplicates to keep the first in ascending X and renumber "
    "the rest";

// Works in stages: pick the records in scope, split them into numbered and unnumbered, turn
// duplicates and unnumbered parts into targets, then number the targets in one sorted pass.
// Numbering comes last because the numbers already in use must be known in full first. The inputs
// are only read.
AnnotationPlan plan_annotation(const std::vector<AnnotationSymbol>& symbols, std::string_view project,
                               const ReservedNumbers& reserved, bool resolve_duplicates, const SheetProject* design) {
  AnnotationPlan plan;
  plan.project = std::string(project);
  const auto instance_of = [&](const Selected& s) -> const AnnotationInstance& {
    return symbols[s.symbol].instances[s.instance];
  };
  // The unit written in the instance record wins over the symbol's own, which serves only when the
  // record has none.
  const auto unit_of = [&](const Selected& s) { return instance_of(s).unit.value_or(symbols[s.symbol].unit); };

  std::vector<Selected> selected;
  // The other records of a selected record's use: projects whose roots are
  // copies use a sheet at one path, each with its record of it, and KiCad
  // shows the use by its path alone (the last of them), so they are one use
  // and take one designator.
  std::map<std::pair<std::size_t, std::size_t>, std::vector<std::size_t>> twins;
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    const AnnotationSymbol& symbol = symbols[i];
    if (symbol.instances.empty()) {
      plan.unresolved.push_back({symbol.reference, plan.project, {}, {symbol.uuid}, kNoInstanceReason});
      continue;
    }
    bool any = false;
    // Made anew for each symbol: two symbols on one path are separate uses, and only records of
    // the same symbol can be folded together.
    std::map<std::string_view, std::size_t> use_of;  // path -> its place in `selected`
    for (std::size_t k = 0; k < symbol.instances.size(); ++k) {
      const AnnotationInstance& record = symbol.instances[k];
      // With a design, the path alone decides whether a record is in scope; without one, its
      // project name does, and no records are folded.
      if (design ? design->counts(record.path) : annotation_record_of(record.project, project)) {
        // Moves the selection to the newest record and files the earlier ones under its index. For
        // records 0, 1 and 2 on one path, the selection ends at 2 with twins 0 and 1. The old key
        // is erased because the lookup when numbering uses the selected index.
        if (auto seen = use_of.find(record.path); design && seen != use_of.end()) {
          Selected& shown = selected[seen->second];
          std::vector<std::size_t> others = std::move(twins[{i, shown.instance}]);
          twins.erase({i, shown.instance});
          others.push_back(shown.instance);
          shown.instance = k;
          twins[{i, k}] = std::move(others);
          continue;
        }
        // The size is read before the push, so it is the index the new entry is about to get.
        use_of.emplace(record.path, selected.size());
        selected.push_back({i, k});
        any = true;
      }
    }
    if (!any) {
      std::vector<std::string> projects;
      for (const auto& instance : symbol.instances) projects.push_back(instance.project);
      plan.outside_project.push_back({symbol.uuid, symbol.reference, unique_sorted(std::move(projects))});
    }
  }
  // Members of the groups below inherit this order, by path, then symbol, then instance.
  std::stable_sort(selected.begin(), selected.end(), [&](const Selected& a, const Selected& b) {
    return std::tie(instance_of(a).path, a.symbol, a.instance) < std::tie(instance_of(b).path, b.symbol, b.instance);
  });
  {
    std::vector<std::string> paths;
    for (const auto& s : selected) paths.push_back(instance_of(s).path);
    plan.paths = unique_sorted(std::move(paths));
  }

  // A copy, because `reserved` must go on holding only the numbers from outside: the duplicate
  // check below asks it whether a number is held elsewhere, and this sheet's own numbers would
  // make that true for each part.
  ReservedNumbers used = reserved;
  std::map<std::string, std::vector<Selected>> annotated;
  std::vector<Selected> unannotated;
  for (const auto& s : selected) {
    const std::string& designator = instance_of(s).reference;
    ReferenceDesignator split = split_reference_designator(designator);
    if (split.number) {
      // The number of a duplicate stays taken even if its holders are renumbered, so it is not
      // handed out again.
      used[split.prefix].insert(*split.number);
      annotated[designator].push_back(s);
    } else {
      ++plan.unannotated_before;
      unannotated.push_back(s);
    }
  }

  // The members of a designator held more than once, in path and then sheet
  // order, recorded as a duplicate group of the plan.
  const auto record_group = [&](const std::string& designator, const std::vector<Selected>& members) {
    std::vector<Selected> sorted = members;
    std::stable_sort(sorted.begin(), sorted.end(), [&](const Selected& a, const Selected& b) {
      if (auto c = instance_of(a).path <=> instance_of(b).path; c != 0) return c < 0;
      return position_order(symbols[a.symbol], symbols[b.symbol]) < 0;
    });
    DuplicateGroup group{designator, plan.project, {}, {}};
    for (const auto& m : sorted) {
      group.paths.push_back(instance_of(m).path);
      group.uuids.push_back(symbols[m.symbol].uuid);
    }
    group.paths = unique_sorted(std::move(group.paths));
    plan.duplicates_before.push_back(group);
    // The caller needs both: the sorted members decide who keeps the designator, and the group
    // supplies the paths and uuids of an unresolved entry.
    return std::pair{std::move(sorted), std::move(group)};
  };
  std::vector<Target> duplicate_targets;
  for (const auto& [designator, members] : annotated) {
    // A designator another sheet of the design holds is a duplicate however
    // many parts of this sheet hold it: the other sheet keeps it.
    const ReferenceDesignator split = split_reference_designator(designator);
    const auto held = reserved.find(split.prefix);
    const bool elsewhere = split.number && held != reserved.end() && held->second.contains(*split.number);
    if (members.size() < 2 && !elsewhere) continue;
    // An unknown unit count fails this test, so a part without its library definition is not
    // treated as a proven single unit.
    const auto single_unit = [&](const Selected& s) {
      const AnnotationSymbol& symbol = symbols[s.symbol];
      return symbol.unit_count == std::optional<std::uint32_t>(1) && unit_of(s) == 1;
    };
    const char* reason = nullptr;
    bool duplicate = false;
    // Here the first member is renumbered as well. If R5 is held elsewhere and by two parts here,
    // both get new numbers; were it held only here, one of them would keep R5.
    if (elsewhere && std::all_of(members.begin(), members.end(), single_unit)) {
      const auto [sorted, group] = record_group(designator, members);
      if (resolve_duplicates) {
        for (const Selected& m : sorted) duplicate_targets.push_back({instance_of(m).path, m.symbol, {m}});
      } else {
        plan.unresolved.push_back(
            {group.reference, group.project, group.paths, group.uuids, kDuplicateDesignatorReason});
      }
      continue;
    }
    if (members.size() < 2) continue;
    // Tested before the library comparison, so two single-unit parts from different libraries
    // sharing R1 count as plain duplicates, not as a mixed group.
    if (std::all_of(members.begin(), members.end(), single_unit)) {
      duplicate = true;
    } else {
      const std::string& key = symbols[members.front().symbol].lib_id;
      bool mixed = std::any_of(members.begin(), members.end(),
                               [&](const Selected& s) { return symbols[s.symbol].lib_id != key; });
      const auto count = symbols[members.front().symbol].unit_count;
      // The order of these tests matters: only once the library ids are known to agree does the
      // first member's unit count stand for the group.
      if (mixed) {
        reason = kMixedLibraryReason;
      } else if (!count) {
        reason = kMissingLibraryReason;
      } else if (*count == 1) {
        // With a count of 1 the single-unit test above must have failed for some member, so the
        // group cannot be accepted as one package.
        reason = kNotOnePackageReason;
      } else {
        const std::string& value = symbols[members.front().symbol].value;
        std::set<std::uint32_t> units;
        bool package = true;
        for (const auto& m : members) {
          const AnnotationSymbol& symbol = symbols[m.symbol];
          const std::uint32_t unit = unit_of(m);
          // The insert fails on a repeated unit. With a count of 2, units 1 and 2 pass, while 1
          // and 1, or 1 and 3, do not. Missing units are no obstacle: 1 and 3 of 4 pass.
          if (symbol.value != value || unit < 1 || unit > *count || !units.insert(unit).second) {
            package = false;
          }
        }
        // Units of one package rightly share a designator, so the group is not recorded as a
        // duplicate. Its members may lie on different paths.
        if (package) continue;
        reason = kNotOnePackageReason;
      }
    }
    const auto [sorted, group] = record_group(designator, members);
    if (duplicate && resolve_duplicates) {
      // Starts at 1 because the first in path and position order keeps the designator; three
      // holders give two targets.
      for (std::size_t i = 1; i < sorted.size(); ++i) {
        duplicate_targets.push_back({instance_of(sorted[i]).path, sorted[i].symbol, {sorted[i]}});
      }
    } else {
      plan.unresolved.push_back(
          {group.reference, group.project, group.paths, group.uuids, duplicate ? kDuplicateDesignatorReason : reason});
    }
  }

  using GroupKey = std::tuple<std::string, std::string, std::string, std::string>;
  // The path is part of the key, so unnumbered units on different sheet instances are not joined
  // into one package, unlike the numbered ones above.
  std::map<GroupKey, std::vector<Selected>> groups;
  for (const auto& s : unannotated) {
    const AnnotationSymbol& symbol = symbols[s.symbol];
    groups[{instance_of(s).path, split_reference_designator(instance_of(s).reference).prefix, symbol.lib_id,
            symbol.value}]
        .push_back(s);
  }
  std::vector<Target> group_targets;
  for (const auto& [key, members] : groups) {
    const std::string& path = std::get<0>(key);
    const auto count = symbols[members.front().symbol].unit_count;
    // An unknown count takes the other branch with the single-unit parts, where each member
    // becomes a target with a number of its own.
    if (count && *count >= 2) {
      std::set<std::uint32_t> units;
      bool package = true;
      for (const auto& m : members) {
        std::uint32_t unit = unit_of(m);
        if (unit < 1 || unit > *count || !units.insert(unit).second) package = false;
      }
      if (package) {
        std::size_t representative = members.front().symbol;
        for (const auto& m : members) {
          // The package is ranked by its foremost unit, so its place in the numbering does not
          // depend on the order of the units in the file.
          if (position_order(symbols[m.symbol], symbols[representative]) < 0) representative = m.symbol;
        }
        group_targets.push_back({path, representative, members});
      } else {
        std::vector<Selected> sorted = members;
        std::stable_sort(sorted.begin(), sorted.end(), [&](const Selected& a, const Selected& b) {
          return position_order(symbols[a.symbol], symbols[b.symbol]) < 0;
        });
        // The group reports the reference of its foremost member; the paths hold the one path that
        // the key guarantees.
        UnresolvedGroup group{instance_of(sorted.front()).reference, plan.project, {path}, {},
                              kUnannotatedPackagesReason};
        for (const auto& m : sorted) group.uuids.push_back(symbols[m.symbol].uuid);
        plan.unresolved.push_back(std::move(group));
      }
    } else {
      for (const auto& m : members) group_targets.push_back({path, m.symbol, {m}});
    }
  }

  std::vector<Target> targets = std::move(duplicate_targets);
  // Duplicates and new parts are merged before sorting so that they draw numbers in one common
  // order, not one kind after the other.
  targets.insert(targets.end(), group_targets.begin(), group_targets.end());
  std::stable_sort(targets.begin(), targets.end(), [&](const Target& a, const Target& b) {
    if (auto c = a.path <=> b.path; c != 0) return c < 0;
    return position_order(symbols[a.representative], symbols[b.representative]) < 0;
  });
  // The first free number of a prefix only grows as numbers are taken, so
  // each prefix's search goes on from where its last one ended.
  std::map<std::string, std::uint32_t> first_free;
  for (const auto& target : targets) {
    std::string prefix = split_reference_designator(instance_of(target.members.front()).reference).prefix;
    std::set<std::uint32_t>& numbers = used[prefix];
    std::uint32_t& n = first_free.try_emplace(prefix, 1).first->second;
    // Relies on the set being ordered and on each number from 1 up to n being taken. With 1, 2 and
    // 4 in use, n moves from 1 to 3 and stops, as 4 is not 3; the next search starts at 3, passes
    // 3 and 4 and gives 5.
    for (auto it = numbers.lower_bound(n); it != numbers.end() && *it == n; ++it) ++n;
    // n itself is not advanced here; the next search for this prefix finds the number in the set
    // and steps over it.
    numbers.insert(n);
    std::string designator = format_reference_designator(prefix, n);
    for (const auto& m : target.members) {
      const AnnotationSymbol& symbol = symbols[m.symbol];
      // The record keeps the project entry it was written under.
      plan.assigned.push_back({symbol.uuid, instance_of(m).project, target.path, instance_of(m).reference,
                               designator, unit_of(m)});
      // The twins are found by the index of the selected record. They get the same designator but
      // keep their own project, old reference and unit, so that each record on the path changes
      // together.
      if (auto found = twins.find({m.symbol, m.instance}); found != twins.end())
        for (std::size_t k : found->second) {
          const Selected twin{m.symbol, k};
          plan.assigned.push_back({symbol.uuid, instance_of(twin).project, target.path, instance_of(twin).reference,
                                   designator, unit_of(twin)});
        }
    }
  }
  return plan;
}

}  // namespace tolvane::core
