// The failure of a structural schematic edit or read-back that concerns the
// identity of its target: either nothing safely names the target (why is
// given), or several items compete for it. Every such failure reaches the
// client in one form, "cannot safely resolve <target>: <cause>", so that a
// client always learns what could not be pinned down.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_platform/error.hpp"

namespace tolvane::schematic {
struct SchematicError;
}

namespace tolvane::core {

struct SchematicTargetError {
  enum class Kind { Unresolved, Ambiguous };
  Kind kind = Kind::Unresolved;
  std::string target;
  std::string reason;                   // Unresolved
  std::vector<std::string> candidates;  // Ambiguous, in the order they were found

  static SchematicTargetError unresolved(std::string target, std::string reason) {
    return {Kind::Unresolved, std::move(target), std::move(reason), {}};
  }
  static SchematicTargetError ambiguous(std::string target, std::vector<std::string> candidates) {
    return {Kind::Ambiguous, std::move(target), {}, std::move(candidates)};
  }
  bool is_ambiguous() const { return kind == Kind::Ambiguous; }
  // The look-up found no part that shows the reference: the tree of a sheet
  // and its text say so alike, so it is refused from either.
  bool is_absent() const { return kind == Kind::Unresolved && reason.find("is not present") != std::string::npos; }
  friend bool operator==(const SchematicTargetError&, const SchematicTargetError&) = default;
};

// The names the component tools use for the same record.
using TargetError = SchematicTargetError;

// The schematic path as it is shown in targets.
std::string schematic_target_text(const std::filesystem::path& schematic);

// Unresolved errors whose target is the schematic path.
SchematicTargetError target_error_reason(const std::filesystem::path& schematic, std::string_view reason);
SchematicTargetError target_error_with_reason(const std::filesystem::path& schematic, std::string reason);
// The reason is the error's own text (a parse, read or command-builder failure).
SchematicTargetError target_error_from_parse(const std::filesystem::path& schematic, const Error& error);
SchematicTargetError target_error_from_schematic(const std::filesystem::path& schematic,
                                                 const schematic::SchematicError& error);
// "component <reference> unit <unit> has no UUID".
SchematicTargetError target_error_missing_uuid(const std::filesystem::path& schematic, std::string_view reference,
                                               std::uint32_t unit);
inline SchematicTargetError unresolvable_target(const std::filesystem::path& schematic, std::string reason) {
  return target_error_with_reason(schematic, std::move(reason));
}

// stale_target {target, reason} or ambiguous_target {target, candidates},
// both with the message "cannot safely resolve <target>: <cause>".
Error target_refused(const SchematicTargetError& error);

}  // namespace tolvane::core
