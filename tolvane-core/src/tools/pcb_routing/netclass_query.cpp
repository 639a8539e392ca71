// get_netclasses: every class of the sibling project with the values KiCad
// would use for it, and the board nets its patterns and assignments reach.
// Only the board's net names depend on board_source; the classes always come
// from the saved project file, which is all KiCad reads them from.
#include <algorithm>
#include <set>

#include "tolvane_core/tools/board_answer.hpp"
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/binding.hpp"
#include "tolvane_core/board/board_source.hpp"
#include "tolvane_core/kicad/project_settings.hpp"
#include "tolvane_ipc/board.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/board_text.hpp"
#include "tolvane_sexp/board_tables.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tools/pcb_routing/net_classes.hpp"
#include "tools/pcb_routing/routing_tools.hpp"

namespace fs = std::filesystem;

namespace tolvane::core::pcb_routing {
namespace {

using NetNames = std::vector<std::string>;

// Board nets as the class rules use them: no empty name, ascending, unique.
NetNames normalised(NetNames names) {
  std::erase(names, std::string());
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

struct BoardNets {
  std::optional<NetNames> names;  // none: unavailable
  std::string source_text;
  std::string source_name;
  json evidence;
};

BoardNets saved_board_nets(const fs::path& board, const SavedFallbackReason& reason) {
  BoardNets out;
  out.evidence = saved_board_source_evidence(reason);
  auto unavailable = [&](std::string why) {
    out.source_text = std::move(why) + "; nets unavailable. " + reason.message;
    out.source_name = "unavailable";
    return std::move(out);
  };
  auto text = sexp::read_file_string(board);
  if (!text) return unavailable("board could not be read (" + text.error().message() + ")");
  auto tree = sexp::parse_board_text_owned(std::move(*text), board);
  if (!tree) return unavailable("board could not be parsed (" + tree.error().message() + ")");
  auto table = sexp::board_net_table(tree->root());
  out.names = normalised(NetNames(table.begin(), table.end()));
  out.source_text = "board file as last saved. " + reason.message;
  out.source_name = "saved_board";
  return out;
}

const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string name_text(const json& net_class) {
  const json* name = member(net_class, "name");
  return name && name->is_string() ? name->get<std::string>() : std::string();
}

bool is_default_class(const json& net_class) {
  const json* name = member(net_class, "name");
  return name && name->is_string() && name->get_ref<const std::string&>() == "Default";
}

constexpr std::pair<const char*, const char*> kReportedProperties[] = {
    {"clearance", "clearance"},
    {"track_width", "trace_width"},
    {"via_drill", "via_drill"},
    {"via_diameter", "via_diameter"},
};

json class_summary(const json& document, const json& net_class, const json& patterns, const json& fallback,
                   const std::optional<NetNames>& board_nets) {
  const bool is_default = is_default_class(net_class);
  const std::string name = name_text(net_class);
  const std::vector<std::string> own_patterns = class_pattern_entries(patterns, name);
  const std::vector<std::string> assigned = class_assigned_nets(document, net_class);
  json matched = json::array();
  if (board_nets) {
    for (const std::string& net : *board_nets) {
      const bool hit = std::binary_search(assigned.begin(), assigned.end(), net) ||
                       std::any_of(own_patterns.begin(), own_patterns.end(),
                                   [&](const std::string& p) { return wildcard_match(p, net); });
      if (hit) matched.push_back(net);
    }
  }
  const json* priority = member(net_class, "priority");
  json out{{"name", name},
           {"is_default", is_default},
           {"priority", priority ? *priority : json(nullptr)},
           {"patterns", own_patterns},
           {"assigned_nets", assigned},
           {"matched_nets", std::move(matched)}};
  // Each value as KiCad reads it (the design graph's reader is the same): a
  // setting that is no number is not set, and the class takes Default's.
  json inherits = json::array();
  for (const auto& [key, reported] : kReportedProperties) {
    if (auto own = design_rules::netclass_length(net_class, key)) {
      out[reported] = *own;
      continue;
    }
    const auto inherited = is_default ? std::nullopt : design_rules::netclass_length(fallback, key);
    if (inherited) {
      out[reported] = *inherited;
      inherits.push_back(reported);
    } else {
      out[reported] = nullptr;
    }
  }
  out["inherits"] = std::move(inherits);
  if (is_default) {
    const std::vector<std::string> missing = default_class_missing_fields(document, net_class);
    out["missing_fields"] = missing;
    if (!missing.empty()) {
      out["note"] =
          "Incomplete Default: KiCad resolves these from nothing. Repair with create_netclass(name=\"Default\").";
    }
  }
  return out;
}

json netclass_report(const LoadedProject& project, const BoardNets& nets) {
  static const json kEmpty = json::array();
  const json* settings = member(project.document, "net_settings");
  const json* classes_member = settings ? member(*settings, "classes") : nullptr;
  const json* patterns_member = settings ? member(*settings, "netclass_patterns") : nullptr;
  const json& classes = classes_member && classes_member->is_array() ? *classes_member : kEmpty;
  const json& patterns = patterns_member && patterns_member->is_array() ? *patterns_member : kEmpty;

  json fallback = kicad_default_class();
  for (const json& c : classes) {
    if (is_default_class(c)) {
      fallback = c;
      break;
    }
  }
  json summaries = json::array();
  std::set<std::string> class_names;
  for (const json& c : classes) {
    summaries.push_back(class_summary(project.document, c, patterns, fallback, nets.names));
    if (const json* name = member(c, "name"); name && name->is_string()) class_names.insert(name->get<std::string>());
  }
  json orphans = json::array();
  json unmatched = json::array();
  for (const json& entry : patterns) {
    const json* netclass = member(entry, "netclass");
    const std::string owner = netclass && netclass->is_string() ? netclass->get<std::string>() : std::string();
    if (!class_names.contains(owner)) {
      orphans.push_back(entry);
      continue;
    }
    const json* pattern = member(entry, "pattern");
    if (!nets.names || !pattern || !pattern->is_string()) continue;
    const std::string& p = pattern->get_ref<const std::string&>();
    if (std::none_of(nets.names->begin(), nets.names->end(), [&](const std::string& n) { return wildcard_match(p, n); }))
      unmatched.push_back(entry);
  }
  json out{{"count", classes.size()},
           {"file", platform::display_path(project.path)},
           {"netclasses", std::move(summaries)},
           {"nets_on_board", nets.names ? nets.names->size() : 0},
           {"nets_source", nets.source_text},
           {"note",
            "A net can match several classes; KiCad then takes each property from the highest-priority class that "
            "sets it and falls back to Default. Lower priority numbers rank higher."},
           {"orphan_patterns", std::move(orphans)},
           {"unmatched_patterns", nets.names ? std::move(unmatched) : json(nullptr)}};
  insert_source_evidence(out,
                         json{{"definitions", "project_file"},
                              {"patterns", "project_file"},
                              {"board_nets", nets.source_name},
                              {"matched_nets", "derived"},
                              {"unmatched_patterns", nets.names ? "derived" : "unavailable"}},
                         nets.evidence);
  return out;
}

}  // namespace

Result<NetclassesRequest> read_get_netclasses(const json& args) {
  NetclassesRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.board, path_arg(args, "board"));
  TOLVANE_ASSIGN_OR_RETURN(const std::string source, choice_arg(args, "board_source", kBoardSourceNames, "auto"));
  request.source = board_source_named(source);
  return request;
}

ToolAnswer get_netclasses(const NetclassesRequest& request, const LiveBoardContext& context) {
  const fs::path& board = request.board;
  TOLVANE_ASSIGN_OR_RETURN(const LoadedProject project, read_sibling_project(board));

  auto read = resolve_board_source_for<std::vector<ipc::BoardNet>>(
      context, board, "net list", request.source,
      [](const ipc::IpcClient& client, const ipc::DocumentSpecifier& document) {
        return ipc::get_nets(client, document);
      });
  BoardNets nets;
  switch (read.decision.kind) {
    case BoardSourceDecision::Kind::Live: {
      NetNames names;
      for (const auto& net : *read.data) names.push_back(net.name);
      nets.names = normalised(std::move(names));
      nets.source_text = "live board in KiCad, read over its IPC API; unsaved edits are included";
      nets.source_name = "ipc";
      nets.evidence = live_board_source_evidence();
      break;
    }
    case BoardSourceDecision::Kind::Saved: nets = saved_board_nets(board, *read.decision.reason); break;
    case BoardSourceDecision::Kind::Refused: return answered(std::unexpected(*read.decision.refusal));
    case BoardSourceDecision::Kind::Failed: return std::unexpected(std::move(*read.decision.error));
  }
  return json_text_result(netclass_report(project, nets));
}

}  // namespace tolvane::core::pcb_routing
