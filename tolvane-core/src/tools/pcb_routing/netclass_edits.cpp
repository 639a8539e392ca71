// create_netclass and assign_net_to_class: edits of the sibling .kicad_pro.
// KiCad keeps the project in memory while it holds the board and writes it
// back on its next save, which would silently drop a change made to the
// file; so both refuse unless KiCad has shown it does not hold the board (or
// cannot be reached and left no lock), and the write replaces the file only
// while it still holds the text that was read.
#include <algorithm>
#include <array>

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/board/live_board.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_core/kicad/config_store.hpp"
#include "tools/pcb_routing/net_classes.hpp"
#include "tools/pcb_routing/routing_tools.hpp"
#include "tolvane_platform/text.hpp"

namespace fs = std::filesystem;

namespace tolvane::core::pcb_routing {
namespace {

constexpr std::string_view kOperationLabel = "netclass change";

struct ClassProperty {
  const char* argument;
  const char* key;
  double new_class_default;
  sexp::ValueKind kind;
  std::optional<double> CreateNetclassRequest::*value;
};
constexpr std::array<ClassProperty, 4> kClassProperties = {{
    {"clearance", "clearance", 0.2, sexp::ValueKind::clearance, &CreateNetclassRequest::clearance},
    {"trace_width", "track_width", 0.25, sexp::ValueKind::width, &CreateNetclassRequest::trace_width},
    {"via_drill", "via_drill", 0.4, sexp::ValueKind::width, &CreateNetclassRequest::via_drill},
    {"via_diameter", "via_diameter", 0.8, sexp::ValueKind::width, &CreateNetclassRequest::via_diameter},
}};

json* find_object_by(json& list, const char* key, std::string_view text) {
  for (json& element : list) {
    if (!element.is_object()) continue;
    auto it = element.find(key);
    if (it != element.end() && it->is_string() && it->get_ref<const std::string&>() == text) return &element;
  }
  return nullptr;
}

// The guard and the project read both tools begin with: the loaded project,
// or the refusal (KiCad holds the board, or "No project file at ...").
Result<LoadedProject> guarded_project(const LiveBoardContext& context, const fs::path& board) {
  TOLVANE_TRY(resolve_live_board(context, board, kOperationLabel));
  return read_sibling_project(board);
}

json new_class(const json& document, const CreateNetclassRequest& request, bool is_default) {
  json created = is_default ? kicad_default_class(document) : json{{"priority", -1}};
  created["name"] = request.name;
  for (const auto& p : kClassProperties) {
    if (const std::optional<double>& v = request.*p.value) {
      created[p.key] = *v;
    } else if (!is_default) {
      created[p.key] = p.new_class_default;
    }
  }
  return created;
}

}  // namespace

Result<CreateNetclassRequest> read_create_netclass(const json& args) {
  CreateNetclassRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.board, path_arg(args, "board"));
  TOLVANE_ASSIGN_OR_RETURN(request.name, text_arg(args, "name", Missing::AsInvalidArgument));
  // pcbnew reads these as 32-bit nanometres: 1e300 would come back as
  // -2147483648 nm, a clearance every DRC passes. The number is kept as
  // given, not as the check rounds it.
  for (const auto& p : kClassProperties) {
    TOLVANE_TRY(maybe_value_arg(args, p.argument, p.kind, sexp::kBoardResolution));
    request.*p.value = get_optional_number_arg(args, p.argument);
  }
  return request;
}

ToolAnswer create_netclass(const CreateNetclassRequest& request, const LiveBoardContext& context) {
  const std::string& name = request.name;
  const fs::path& board = request.board;
  TOLVANE_ASSIGN_OR_RETURN(const LoadedProject loaded, guarded_project(context, board));
  const bool is_default = name == "Default";

  json document = loaded.document;
  if (!document.is_object()) return std::unexpected(top_level_not_object_error(loaded.path));
  json& settings = ensure_net_settings(document, project_kicad_major(board));
  if (!settings.is_object()) return std::unexpected(net_settings_not_object_error(loaded.path));
  if (!settings.contains("classes")) settings["classes"] = json::array();
  json& classes = settings["classes"];
  if (!classes.is_array()) return std::unexpected(classes_not_array_error(loaded.path));

  bool changed = true;
  bool updated_existing = false;
  std::vector<std::string> repaired;
  if (json* existing = find_object_by(classes, "name", name)) {
    updated_existing = true;
    const json before = *existing;
    for (const auto& p : kClassProperties) {
      if (const std::optional<double>& v = request.*p.value) (*existing)[p.key] = *v;
    }
    if (is_default) {
      const json built_in = kicad_default_class(loaded.document);
      for (const std::string& key : default_class_missing_fields(loaded.document, *existing)) {
        (*existing)[key] = built_in[key];
        repaired.push_back(key);
      }
    }
    changed = !json_value_eq(*existing, before);
  } else {
    classes.push_back(new_class(document, request, is_default));
  }

  const json* stored = find_object_by(classes, "name", name);
  const json net_class = stored ? *stored : json::object();
  if (changed) {
    TOLVANE_TRY(write_sibling_project(loaded, document, "create_netclass"));
  }

  std::string note;
  if (!repaired.empty()) {
    const std::string keys = text::joined(repaired, ", ");
    note = "Repaired an incomplete Default netclass by adding " + keys +
           ". A Default missing wire_width stops Eeschema placing junctions anywhere in the project; reopen the "
           "project in KiCad to pick the change up. Netclasses live in the project file; assign nets with "
           "assign_net_to_class.";
  } else {
    note = "Netclasses live in the project file; assign nets with assign_net_to_class. KiCad reads the change on "
           "next project open.";
  }
  json out{{"created_netclass", name},
           {"updated_existing", updated_existing},
           {"is_default", is_default},
           {"file", platform::display_path(loaded.path)},
           {"note", std::move(note)}};
  for (const auto& [argument, key] : {std::pair{"clearance", "clearance"}, std::pair{"trace_width", "track_width"},
                                      std::pair{"via_drill", "via_drill"}, std::pair{"via_diameter", "via_diameter"}}) {
    auto held = net_class.find(key);
    out[argument] = held == net_class.end() ? json(nullptr) : *held;
  }
  return json_text_result(out);
}

Result<AssignNetRequest> read_assign_net_to_class(const json& args) {
  AssignNetRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.board, path_arg(args, "board"));
  TOLVANE_ASSIGN_OR_RETURN(request.net, text_arg(args, "net_name", Missing::AsInvalidArgument));
  TOLVANE_ASSIGN_OR_RETURN(request.netclass, text_arg(args, "netclass", Missing::AsInvalidArgument));
  // The net name becomes a pattern, where '*' and '?' are wildcards: such a
  // name would also put other nets into the class.
  if (request.net.find_first_of("*?") != std::string::npos) {
    return std::unexpected(refuse_argument(
        "net_name", "holds '*' or '?', which a netclass pattern reads as a wildcard, so the entry would also "
                    "capture other nets. Nothing was written."));
  }
  return request;
}

ToolAnswer assign_net_to_class(const AssignNetRequest& request, const LiveBoardContext& context) {
  const std::string& net_name = request.net;
  const std::string& class_name = request.netclass;
  TOLVANE_ASSIGN_OR_RETURN(const LoadedProject loaded, guarded_project(context, request.board));

  static const json kNone = json::array();
  const json* settings_read = loaded.document.is_object() && loaded.document.contains("net_settings")
                                  ? &loaded.document.at("net_settings")
                                  : nullptr;
  const json* classes_read = settings_read && settings_read->is_object() && settings_read->contains("classes")
                                 ? &settings_read->at("classes")
                                 : &kNone;
  const std::vector<std::string> names = class_name_list(*classes_read);
  if (std::find(names.begin(), names.end(), class_name) == names.end()) {
    std::string available = text::joined(names, ", ");
    if (available.empty()) available = "(none)";
    return error_text_result("Netclass '" + class_name + "' not found in " + platform::display_path(loaded.path) +
                             " — available: " + available + ". Create it with create_netclass.");
  }

  json document = loaded.document;
  json& settings = document["net_settings"];
  if (!settings.contains("netclass_patterns")) settings["netclass_patterns"] = json::array();
  json& patterns = settings["netclass_patterns"];
  if (!patterns.is_array()) return std::unexpected(patterns_not_array_error(loaded.path));

  json previous = nullptr;
  if (json* entry = find_object_by(patterns, "pattern", net_name)) {
    auto held = entry->find("netclass");
    if (held != entry->end() && held->is_string()) {
      if (held->get_ref<const std::string&>() == class_name) {
        return json_text_result(json{{"already_assigned", true},
                                     {"net_name", net_name},
                                     {"netclass", class_name},
                                     {"file", platform::display_path(loaded.path)}});
      }
      previous = *held;
    }
    (*entry)["netclass"] = class_name;
  } else {
    patterns.push_back(json{{"netclass", class_name}, {"pattern", net_name}});
  }
  TOLVANE_TRY(write_sibling_project(loaded, document, "assign_net_to_class"));
  return json_text_result(json{{"assigned", true},
                               {"net_name", net_name},
                               {"netclass", class_name},
                               {"previous_class", std::move(previous)},
                               {"file", platform::display_path(loaded.path)}});
}

}  // namespace tolvane::core::pcb_routing
