// Changing one value of a configuration file. No lock is held between the
// load and the write, so the write itself must catch a change made meanwhile:
// a new file is only created when still nothing is at the path, an existing
// one only replaced when it still holds the text that was loaded, and the
// result is read back before the tool reports success.
#include <algorithm>
#include <span>

#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_sexp/atomic.hpp"
#include "tolvane_sexp/error.hpp"
#include "tolvane_sexp/outcome.hpp"
#include "tolvane_sexp/path_text.hpp"
#include "tolvane_core/kicad/config_store.hpp"

namespace tolvane::core {
namespace {

// The reader refuses files nested deeper than this (as it refuses messages),
// so a save must not produce one.
constexpr std::size_t kMaxNesting = 128;

// Looks no deeper than the limit, so a hostile value cannot exhaust the stack.
bool nests_deeper_than(const json& value, std::size_t limit) {
  if (!value.is_structured()) return false;
  if (limit == 0) return true;
  for (const auto& child : value) {
    if (nests_deeper_than(child, limit - 1)) return true;
  }
  return false;
}

Error too_deep() {
  return refuse_argument("key_path", "the change would nest the configuration deeper than " +
                                                 std::to_string(kMaxNesting) + " levels, which could not be read back");
}

std::vector<std::string> split_key_path(std::string_view key_path) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = key_path.find('.', start);
    segments.emplace_back(key_path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return segments;
}

std::string join(const std::vector<std::string>& segments, std::size_t count) {
  return text::joined(std::span(segments).first(count), ".");
}

bool is_already_exists(const Error& e) {
  const auto* s = e.find<sexp::SexpError>();
  const auto* io = s ? s->as<sexp::SexpError::Io>() : nullptr;
  return io && io->error.kind == "AlreadyExists";
}

bool is_write_conflict(const Error& e) {
  const auto* s = e.payload<sexp::SexpError>();
  return s && s->as<sexp::SexpError::Conflict>();
}

// The write error as the document layer words it; an uncertain outcome keeps
// the step that failed after it.
std::string write_error_text(const Error& e) {
  if (e.payload<sexp::SexpError>()) return e.message();
  return e.describe();
}

Error appeared_conflict(const fs::path& path, std::string_view label) {
  std::string shown = sexp::display_path(path);
  return refuse(ToolError::conflict({shown}),
                           "A " + std::string(label) + " configuration appeared at '" + shown +
                               "' while it was being created; nothing was written. Retry to update the file that "
                               "is there now.");
}

Error changed_conflict(const fs::path& path) {
  std::string shown = sexp::display_path(path);
  return refuse(ToolError::conflict({shown}),
                           "'" + shown +
                               "' changed after it was read, so it was not written and the newer file was left as it "
                               "is. Retry to edit the file as it is now.");
}

}  // namespace

Status set_config_value_at_path(json& root, std::string_view key_path, json value) {
  auto segments = split_key_path(key_path);
  json* current = &root;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (!current->is_object()) {
      return fail("Cannot set '" + std::string(key_path) + "': '" + join(segments, i) +
                             "' is not an object (found " + type_name(*current) + ")");
    }
    if (i + 1 == segments.size()) {
      (*current)[segments[i]] = std::move(value);
      break;
    }
    json& next = (*current)[segments[i]];
    if (!next.is_object()) next = json::object();
    current = &next;
  }
  return {};
}

Error config_write_unproven(const fs::path& path, std::string_view operation,
                                            std::string_view reason) {
  std::string shown = sexp::display_path(path);
  return refuse(
      ToolError::mutation_outcome_uncertain(std::string(operation), shown, std::string(reason)),
      std::string(operation) + " could not prove what is now on disk at '" + shown + "': " + std::string(reason) +
          ". The file may or may not have been replaced; read it before retrying.");
}

Result<SaveOutcome> store_config_object(const fs::path& path, std::string_view label, const ConfigLayer& layer,
                                           const json& changed, std::string_view operation) {
  auto text = render_config_text(changed);
  if (!text) return fail(config_write_unproven(path, operation, "the configuration cannot be written as JSON text"));
  const bool created = !layer.text.has_value();

  if (auto made = create_parent_folders(path); !made) {
    return fail(config_write_unproven(path, operation, made.error().message()));
  }
  Status written = created ? sexp::write_document_via_tempfile(path, *text)
                           : sexp::write_document_if_unchanged(path, sexp::DocumentKind::settings, *layer.text, *text);
  if (!written) {
    const Error& e = written.error();
    if (created && is_already_exists(e)) return fail(appeared_conflict(path, label));
    // The compare-and-swap refused before writing anything: the other
    // writer's file is intact, so this is a plain conflict, not an unknown
    // outcome.
    if (!created && is_write_conflict(e)) return fail(changed_conflict(path));
    // A write that failed before its rename (a full disk, a file this user
    // may not write) left the file as it was: that is no unknown outcome.
    if (!sexp::find_mutation_outcome_uncertain(e)) {
      return fail(refuse_text(std::string(operation) + " could not write '" +
                                               sexp::display_path(path) + "': " + write_error_text(e) +
                                               ". Nothing was written."));
    }
    return fail(config_write_unproven(path, operation, write_error_text(e)));
  }

  ConfigFileRead back = read_config_file(path);
  if (auto* loaded = std::get_if<Loaded>(&back); loaded && json_value_eq(loaded->value, changed)) {
    return SaveOutcome{std::move(loaded->value), created};
  }
  return fail(config_write_unproven(
      path, operation, "the saved file did not read back as written (" + describe_read(back) + ")"));
}

Result<SaveOutcome> save_config_value(const fs::path& path, std::string_view label, json defaults,
                                         std::string_view operation, json value, std::string_view key_path) {
  TOLVANE_ASSIGN_OR_RETURN(auto layer, load_config_layer(path, label, std::move(defaults)));
  // Each segment is one level, so an overlong path is refused before the
  // nested objects are built.
  if (static_cast<std::size_t>(std::count(key_path.begin(), key_path.end(), '.')) >= kMaxNesting) {
    return fail(too_deep());
  }
  json changed = layer.value;
  if (auto set = set_config_value_at_path(changed, key_path, std::move(value)); !set) {
    return fail(refuse_argument("key_path", set.error().message()));
  }
  if (nests_deeper_than(changed, kMaxNesting)) return fail(too_deep());
  return store_config_object(path, label, layer, changed, operation);
}

}  // namespace tolvane::core
