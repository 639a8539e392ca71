// The designator edit of one quoted value, the proof that a text shows the
// planned annotation, and the refusal when the project cannot be chosen.
#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/schematic/annotate.hpp"
#include "tolvane_sexp/edit.hpp"

namespace tolvane::core {

// Quotes and backslashes inside a name are escaped so that the end of each name stays clear: the
// names A and B"C give ["A", "B\"C"]. No names give [].
std::string quoted_project_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (char c : names[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += "]";
  return out;
}

// The reason is used twice, copied into the long message first and moved into the tool error last.
// Building the message after that move would read a moved-from string.
Error refuse_project_choice(std::string reason, const std::vector<std::string>& candidates) {
  std::string message = "Cannot decide which project's instance records to annotate: " + reason +
                        ". Pass project to choose one of " + quoted_project_list(candidates) + ".";
  return refuse(ToolError::invalid_argument("project", std::move(reason)), std::move(message));
}

// Returns an edit for the text between the end of the needle and the next quote, and changes
// nothing itself. The needle has to end with the value's opening quote, or the quote found would
// be the opening one. The search runs on the block, but the edit holds offsets into the whole
// text. block_start must not lie past the end of the text, since substr throws then.
Result<sexp::Edit> replace_quoted_value_in_block(std::string_view text, std::size_t block_start,
                                                                    std::size_t block_end, std::string_view needle,
                                                                    std::string_view new_value,
                                                                    std::string_view context) {
  std::string_view block = text.substr(block_start, block_end - block_start);
  std::size_t found = block.find(needle);
  if (found == std::string_view::npos) {
    return fail(std::string(context) + ": '" + std::string(needle) + "' not found in the symbol block");
  }
  // A second occurrence is refused because nothing tells which of the two values is meant.
  if (block.find(needle, found + needle.size()) != std::string_view::npos) {
    return fail(std::string(context) + ": '" + std::string(needle) +
                "' occurs more than once in the symbol block");
  }
  // With block_start 100, a match at 20 and a needle of 12 characters, the value starts at 132; if
  // it is R? the closing quote is at 134, and the edit replaces 132 up to 134.
  std::size_t value_start = block_start + found + needle.size();
  std::size_t quote = text.find('"', value_start);
  if (quote == std::string_view::npos) {
    return fail(std::string(context) + ": unterminated value after '" + std::string(needle) + "'");
  }
  return sexp::Edit{std::string(new_value), value_start, quote};
}

// Returns nothing when the second reading equals the first with the assignments applied, otherwise
// a description of the first difference met. Records and properties without an assignment must
// read as before, so an edit that hit the wrong symbol shows up too.
std::optional<std::string> compare_annotation_readback(const std::vector<AnnotationSymbol>& before,
                                                       const std::vector<AnnotationSymbol>& after,
                                                       const std::vector<AnnotationAssignment>& assigned) {
  // The loop below only looks up the old symbols, so an added one would go unseen without this
  // count.
  if (before.size() != after.size()) {
    return "symbol count changed from " + std::to_string(before.size()) + " to " + std::to_string(after.size());
  }
  // Looked up by key, the first match of each key winning as in a search in
  // order: a sheet of n symbols costs about n, not n squared.
  std::unordered_map<std::string_view, const AnnotationSymbol*> after_by_uuid;
  // The keys are views into the strings of `after`, which has to stay unchanged while the map is
  // in use.
  for (const AnnotationSymbol& s : after) after_by_uuid.emplace(s.uuid, &s);
  // Each part carries its length, so different splits cannot collide: "ab","c","" gives 2:ab1:c0:
  // while "a","bc","" gives 1:a2:bc0:.
  auto key = [](std::string_view a, std::string_view b, std::string_view c) {
    std::string k;
    for (std::string_view part : {a, b, c}) k.append(std::to_string(part.size())).append(":").append(part);
    return k;
  };
  std::unordered_map<std::string, const std::string*> to_by_instance, to_by_reference;
  for (const auto& a : assigned) {
    to_by_instance.emplace(key(a.uuid, a.project, a.path), &a.to);
    // The Reference property has no project or path, so it is looked up by symbol and old
    // designator. If two instances of a symbol both read R? and get R1 and then R2, the first
    // entry stays and the property is expected to read R1.
    to_by_reference.emplace(key(a.uuid, a.from, ""), &a.to);
  }
  for (const AnnotationSymbol& old : before) {
    auto found = after_by_uuid.find(old.uuid);
    if (found == after_by_uuid.end()) return "symbol " + old.uuid + " vanished";
    const AnnotationSymbol* now = found->second;
    if (now->instances.size() != old.instances.size()) return "symbol " + old.uuid + " lost or gained an instance path";
    for (const AnnotationInstance& record : old.instances) {
      auto match = std::find_if(now->instances.begin(), now->instances.end(), [&](const AnnotationInstance& r) {
        return r.project == record.project && r.path == record.path;
      });
      if (match == now->instances.end()) {
        return "symbol " + old.uuid + " lost instance path '" + record.path + "' of project '" + record.project + "'";
      }
      auto to = to_by_instance.find(key(old.uuid, record.project, record.path));
      // A record that was not assigned must keep its old reference.
      const std::string& expected = to != to_by_instance.end() ? *to->second : record.reference;
      if (match->reference != expected) {
        return "symbol " + old.uuid + " on '" + record.path + "' (" + record.project + ") reads '" + match->reference +
               "', expected '" + expected + "'";
      }
    }
    auto to = to_by_reference.find(key(old.uuid, old.reference, ""));
    const std::string& expected = to != to_by_reference.end() ? *to->second : old.reference;
    if (now->reference != expected) {
      return "symbol " + old.uuid + " Reference property reads '" + now->reference + "', expected '" + expected + "'";
    }
  }
  return std::nullopt;
}

// Suggests renumbering only if it was not already on and each unresolved group is a plain
// duplicate. A single group with another reason turns the answer to editing by hand, since that
// group would stay unresolved on a second run.
std::optional<AnnotationRetry> annotation_retry(const std::vector<UnresolvedGroup>& unresolved,
                                                bool resolve_duplicates) {
  if (unresolved.empty()) return std::nullopt;
  bool only_duplicates = !resolve_duplicates && std::all_of(unresolved.begin(), unresolved.end(), [](const auto& g) {
                           return g.reason == kDuplicateDesignatorReason;
                         });
  return only_duplicates ? AnnotationRetry::renumber_duplicates : AnnotationRetry::edit_designators;
}

}  // namespace tolvane::core
