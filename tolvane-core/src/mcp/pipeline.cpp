// The road of one tools/call: meta tools, tool lookup (with on-demand loading),
// required arguments, schema, handler, failure shaping, log and record. It
// always ends in exactly one CallToolResult.
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <random>
#include <thread>

#include "tolvane_core/mcp/pipeline.hpp"
#include "tolvane_core/router/meta_tools.hpp"
#include "tolvane_core/tool/observability.hpp"
#include "tolvane_core/tool/result_records.hpp"
#include "tolvane_core/tool/outcome.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/refusal_answer.hpp"
#include "tolvane_core/router/router.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tool/tool.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/kicad/document_errors.hpp"
#include "tolvane_core/kicad/legacy_design.hpp"
#include "tolvane_platform/log.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_schematic_editor/error.hpp"
#include "tolvane_sexp/atomic.hpp"
#include "tolvane_sexp/call_documents.hpp"
#include "tolvane_sexp/document_folder.hpp"
#include "tolvane_sexp/document_kind.hpp"
#include "tolvane_sexp/error.hpp"
#include "tolvane_sexp/path_text.hpp"
#include "tolvane_sexp/transaction.hpp"

namespace tolvane::core {
namespace {

constexpr const char* kTarget = "tolvane_core::mcp::handler";

struct Shaped {
  CallToolResult result;
  std::optional<std::string> error_kind;
  CallStatus status = CallStatus::Error;
};

// The file whose replacement the system refused because another handle
// held it open (EBUSY, after the platform layer has waited for it).
std::optional<std::filesystem::path> held_open_path(const Error& failure) {
  const auto held = [](const sexp::SexpError& s) -> std::optional<std::filesystem::path> {
    const auto* io = s.as<sexp::SexpError::Io>();
    if (io && io->error.os_code == EBUSY && io->error.path) return *io->error.path;
    return std::nullopt;
  };
  for (const Error* e = &failure; e; e = e->cause()) {
    if (const auto* s = e->payload<sexp::SexpError>()) {
      if (auto path = held(*s)) return path;
    } else if (const auto* sch = e->payload<schematic::SchematicError>()) {
      const auto* io = sch->as<schematic::SchematicError::Io>();
      if (io && io->wrapped)
        if (auto path = held(*io->wrapped)) return path;
    }
  }
  return std::nullopt;
}

// The argument of the call that names `path`, as the user gave it: the one
// whose path is that path, else one whose folder holds it (an export's
// output_dir), the innermost; "path" when none does.
std::string argument_naming(const json& arguments, const std::filesystem::path& path) {
  if (!arguments.is_object()) return "path";
  const std::filesystem::path wanted = path.lexically_normal();
  std::string holder = "path";
  std::size_t deepest = 0;
  for (const auto& [name, value] : arguments.items()) {
    if (!value.is_string()) continue;
    const std::string& text = value.get_ref<const std::string&>();
    if (text.empty()) continue;
    const std::filesystem::path given = platform::utf8_path(text).lexically_normal();
    if (given == wanted) return name;
    const std::filesystem::path inside = wanted.lexically_relative(given);
    const std::size_t depth = static_cast<std::size_t>(std::distance(given.begin(), given.end()));
    if (!inside.empty() && *inside.begin() != ".." && depth > deepest) {
      holder = name;
      deepest = depth;
    }
  }
  return holder;
}

// Turns a handler failure into a structured tool error by the first cause in
// the chain that the pipeline recognises.
Shaped shape_handler_failure(const std::string& tool, const json& arguments, const Error& failure) {
  // A refusal that reached here past its binder is answered as the value it
  // describes, and recorded as such a value is.
  if (const Refusal* refusal = refusal_of(failure)) {
    CallToolResult answer = refusal_answer(*refusal);
    CallStatus status = call_status_of_result(answer);
    std::optional<std::string> kind = error_kind_of_result(answer);
    return {std::move(answer), std::move(kind), status};
  }
  if (const auto* missing = failure.find<MissingArgument>()) {
    return {invalid_argument_result(missing->key, "missing or not a string"), "invalid_argument"};
  }
  if (const auto* wrong = sexp::find_wrong_document_kind(failure)) {
    return {tool_error_result(ToolError::invalid_argument(argument_naming(arguments, wrong->path), wrong->message()),
                              wrong->message() + "."),
            "invalid_argument"};
  }
  // A schematic replaced before the failure may hold the change: answering
  // "Tool error" would tell the client that nothing happened.
  if (const auto* uncertain = find_uncertain_write(failure);
      uncertain && text::ascii_lower(platform::path_bytes(uncertain->path.extension())) == ".kicad_sch") {
    return {refusal_answer(*refusal_of(*uncertain_write_refusal(tool, failure))), "mutation_outcome_uncertain"};
  }
  // The first editor-lock cause, of either document layer, gives the path.
  if (const std::optional<std::filesystem::path> locked_path = editor_locked_path(failure)) {
    std::string path = platform::path_bytes(*locked_path);
    std::string ext = platform::path_bytes(locked_path->extension());
    if (!ext.empty() && text::ascii_lower(ext) == ".kicad_pcb") {
      std::string reason = "kicad_lock_present";
      for (const Error* e = &failure; e; e = e->cause()) {
        const auto* s = e->payload<sexp::SexpError>();
        const auto* l = s ? s->as<sexp::SexpError::KiCadEditorLocked>() : nullptr;
        if (l) {
          if (l->inspection_error) reason = "kicad_lock_unreadable";
          break;
        }
      }
      std::string message = "Board '" + path + "' cannot be replaced safely (" + reason +
                            "): a KiCad editor lock appeared before the committed write, so saved-file authority "
                            "cannot be proven. Tolvane did not modify it. Close or recover Pcbnew, reconcile any "
                            "unsaved work, and save the authoritative state. Retry only after confirming that no "
                            "KiCad process owns the board and the lock is gone.";
      return {tool_error_result(ToolError::unsafe_file_fallback(path, reason), std::move(message)),
              "unsafe_file_fallback"};
    }
    std::string message = "Schematic '" + path +
                          "' has a KiCad editor lock. Close Eeschema, or resolve a stale lock only after confirming "
                          "no editor owns the file, then retry.";
    return {tool_error_result(ToolError::conflict({path}), std::move(message)), "conflict"};
  }
  // Another writer changed the document between this call's read and its
  // write (after the retries of `serve_tool_call`): nothing was written.
  // A commit that found a target changed before it wrote its journal is such
  // a refusal too: the journal it names was never written.
  std::optional<std::filesystem::path> changed_path;
  for (const Error* e = &failure; e && !changed_path; e = e->cause()) {
    if (const auto* s = e->payload<sexp::SexpError>()) {
      if (const auto* c = s->as<sexp::SexpError::Conflict>()) changed_path = c->path;
      if (const auto* t = s->as<sexp::SexpError::TransactionConflict>();
          t && t->reason == sexp::kReasonChangedBeforeCommit)
        changed_path = t->path;
    } else if (const auto* sch = e->payload<schematic::SchematicError>()) {
      if (const auto* c = sch->as<schematic::SchematicError::Conflict>()) changed_path = c->path;
    }
  }
  if (changed_path) {
    std::string path = sexp::display_path(*changed_path);
    return {tool_error_result(ToolError::conflict({path}),
                              "'" + path + "' changed after it was read, so it was not written and the newer file "
                                           "was left as it is. Retry to edit the file as it is now."),
            "conflict"};
  }
  // A file that another program holds open where the system does not let an
  // open file be replaced (Windows): nothing was written.
  if (auto held = held_open_path(failure)) {
    std::string path = sexp::display_path(*held);
    return {tool_error_result(ToolError::conflict({path}),
                              "'" + path + "' is held open by another program, which keeps it from being replaced, "
                                           "so it was not written and the file was left as it is. Close it there, "
                                           "then retry."),
            "conflict"};
  }
  // A journal left by an interrupted multi-file change that cannot be rolled
  // forward: every file is whole, and the journal holds both versions.
  if (const auto* s = failure.find<sexp::SexpError>()) {
    if (const auto* t = s->as<sexp::SexpError::TransactionConflict>()) {
      std::string folder = sexp::display_path(t->journal.parent_path());
      std::string message =
          failure.message() + ". An interrupted multi-file change left this journal, and " +
          sexp::display_path(t->path) +
          " has been changed since, so the change cannot be finished. Nothing was written; every file is whole. "
          "The journal holds each file's text before and after the change: `tolvane transaction status " +
          folder + "` lists its files, and `tolvane transaction abandon " + folder +
          " <transaction-id> --force` sets it aside (keeping it as evidence) without touching any file.";
      return {tool_error_result(ToolError::conflict({sexp::display_path(t->path), sexp::display_path(t->journal)}),
                                std::move(message)),
              "conflict"};
    }
  }
  log::warn(kTarget, "tool handler returned an error", {log::field("tool", tool), log::field("error", failure.message())});
  return {tool_error_result(ToolError::handler_error(failure.message()), "Tool error: " + failure.message()),
          "handler_error"};
}


// The path ("wires[3].text") of the first text in the arguments that holds a
// NUL character: no KiCad file can hold one (it would be written as a raw
// zero byte), and no path or name means one.
std::optional<std::string> first_text_with_nul(const json& value, const std::string& at) {
  if (value.is_string()) {
    if (value.get_ref<const std::string&>().find('\0') != std::string::npos) return at;
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (auto found = first_text_with_nul(it.value(), at.empty() ? it.key() : at + "." + it.key())) return found;
    }
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto found = first_text_with_nul(value[i], at + "[" + std::to_string(i) + "]")) return found;
    }
  }
  return std::nullopt;
}

// The schematic paths a call names, in the order they are judged: every
// non-empty text under the argument names that hold one.
std::vector<NamedSchematicPath> named_schematic_paths(const json& arguments) {
  std::vector<NamedSchematicPath> paths;
  if (!arguments.is_object()) return paths;
  for (std::string_view key : {"schematic", "schematic_document_path", "document_path"}) {
    auto it = arguments.find(key);
    if (it == arguments.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) continue;
    paths.push_back({key, platform::utf8_path(it->get<std::string>())});
  }
  return paths;
}

}  // namespace

CallToolResult serve_tool_call(const std::shared_ptr<ServerContext>& context, CallToolParams params) {
  // The folders of the documents the call reads are the folders it writes
  // in, each held from its first use to the call's end.
  sexp::CallFolders folders;
  ServerContext& ctx = *context;
  json arguments = params.arguments.value_or(json::object());
  const std::string& name = params.name;

  CallRecord record;
  record.call_id = new_call_id();
  auto start = std::chrono::steady_clock::now();
  record.ts = now_unix_ms();
  record.tool = name;
  record.toolset = find_toolset_of_tool(name);
  record.args_bytes = try_compact(arguments).value_or(std::string()).size();

  log::info(kTarget, "tool_call_start",
            {log::field("call_id", record.call_id), log::field("tool", name),
             log::quoted("toolset", record.toolset.value_or("-"))});

  CallToolResult result;
  std::optional<std::string> error_kind;
  CallStatus status = CallStatus::Ok;
  // Every reader of the call takes a document's bytes from one read.
  sexp::CallDocuments documents;

  auto finish = [&] {
    record.dur_ms = whole_millis(std::chrono::steady_clock::now() - start);
    record.result_bytes = result_text_bytes(result);
    record.status = status;
    record.error_kind = error_kind;
    log::info(kTarget, "tool_call_end",
              {log::field("call_id", record.call_id), log::field("tool", name),
               log::field("status", call_status_text(status)), log::field("dur_ms", record.dur_ms)});
    ctx.observability->record(record);
    return result;
  };

  // Meta tools: their own schema first, then the tool.
  if (auto v = ctx.meta_tool_validators.find(name); v != ctx.meta_tool_validators.end()) {
    if (auto err = v->second->first_error(arguments)) {
      result = invalid_arguments_result(*err);
      status = CallStatus::Error;
      error_kind = "invalid_argument";
      return finish();
    }
  }
  if (auto meta = call_meta_tool(name, arguments, context)) {
    result = std::move(*meta);
    if (name == "load_toolset" || name == "unload_toolset") notify_tools_changed(ctx);
    status = call_status_of_result(result);
    return finish();
  }

  auto tool = ctx.router->get_tool(name);
  if (!tool && ctx.options.auto_load_toolsets) {
    if (auto toolset = find_toolset_of_tool(name)) ctx.router->load(*toolset);
    notify_tools_changed(ctx);
    tool = ctx.router->get_tool(name);
  }
  if (!tool) {
    if (auto toolset = find_toolset_of_tool(name)) {
      result = tool_error_result(ToolError::toolset_not_loaded(*toolset, name),
                                 "Tool '" + name + "' is in toolset '" + *toolset +
                                     "' which is not currently loaded. Call load_toolset('" + *toolset +
                                     "') first, then retry.");
      error_kind = "toolset_not_loaded";
    } else {
      result = tool_error_result(ToolError::unknown_tool(name),
                                 "Tool '" + name + "' not found. Use list_toolboxes() to see available toolsets.");
      error_kind = "unknown_tool";
    }
    status = CallStatus::NotFound;
    return finish();
  }

  if (auto missing = first_missing_required(tool->input_schema, arguments)) {
    result = invalid_argument_result(*missing, "missing");
    status = CallStatus::Error;
    error_kind = "invalid_argument";
    return finish();
  }
  if (tool->validator) {
    if (auto err = tool->validator->first_error(arguments)) {
      result = invalid_arguments_result(*err);
      status = CallStatus::Error;
      error_kind = "invalid_argument";
      return finish();
    }
  }
  if (auto field = first_text_with_nul(arguments, "")) {
    result = invalid_argument_result(*field, "holds a NUL character (\\u0000), which no KiCad file can hold");
    status = CallStatus::Error;
    error_kind = "invalid_argument";
    return finish();
  }

  // A KiCad 5 schematic is refused here, before any handler, so that no tool
  // that takes a schematic answers an empty design as a fact.
  if (auto refused = legacy_schematics_refused(named_schematic_paths(arguments)); !refused) {
    result = refusal_answer(*refusal_of(refused.error()));
    status = CallStatus::Error;
    error_kind = "invalid_argument";
    return finish();
  }

  // A read-modify-write refused because another writer changed the file in
  // between wrote nothing, so it is run again on the file as it is now, a few
  // times, a little later each time, before the conflict is reported.
  constexpr int kConflictRetries = 4;
  Result<CallToolResult> outcome = fail("not run");
  for (int attempt = 0;; ++attempt) {
    const sexp::ThreadWriteCounts before = sexp::thread_write_counts();
    outcome = (*tool->handler)(arguments, context);
    const sexp::ThreadWriteCounts after = sexp::thread_write_counts();
    const bool failed = !outcome || outcome->is_error;
    if (!failed || attempt == kConflictRetries || after.written != before.written ||
        after.conflicts == before.conflicts)
      break;
    thread_local std::minstd_rand jitter{std::random_device{}()};
    const int base_ms = 2 << attempt;
    std::this_thread::sleep_for(std::chrono::milliseconds(base_ms + static_cast<int>(jitter() % (3 * base_ms))));
  }
  if (outcome) {
    result = std::move(*outcome);
    status = call_status_of_result(result);
    error_kind = error_kind_of_result(result);
  } else {
    auto shaped = shape_handler_failure(name, arguments, outcome.error());
    result = std::move(shaped.result);
    status = shaped.status;
    error_kind = std::move(shaped.error_kind);
  }
  return finish();
}

}  // namespace tolvane::core
