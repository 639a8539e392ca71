/*
 * Provides the tool that inspects, appends, replaces or removes a 3D-model entry of a footprint on
 * a board open in KiCad. Its definition binds an argument reader to a handler: the reader turns
 * the JSON into a request that either carries no edit, which means inspect, or a checked edit with
 * the revision the caller last saw. The handler runs the exchange with KiCad as one blocking job
 * and turns each possible result into an answer. Successful answers carry a models_revision that
 * the next change has to hand back, so callers inspect first; a list that changed in between is
 * answered as a stale target.
 */
#include "placed_models.hpp"

#include "tolvane_sexp/value_ranges.hpp"

#include <cmath>
#include <exception>
#include <utility>
#include <variant>

#include "tolvane_core/footprint/placed/footprint_errors.hpp"
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/binding.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/schema_builders.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/board/blocking_jobs.hpp"
#include "tolvane_core/board/live_board.hpp"
#include "tolvane_core/tool/drawing_schema.hpp"
#include "tolvane_ipc/blocking_job.hpp"
#include "tolvane_ipc/footprint_items.hpp"
#include "tolvane_platform/text.hpp"

namespace tolvane::core::pcb_components {

// ---- descriptor ----

ToolDefinition placed_footprint_models_tool_definition() {
  // Builds one x/y/z schema whose three axes share a default. The properties live in a named local
  // because items() only refers to the object it walks, and the loop writes the default through
  // that reference.
  auto vector3 = [](double fallback, schema::ModelVector kind) {
    json properties = schema::model_vector_properties(kind);
    for (auto& [axis, component] : properties.items()) component["default"] = fallback;
    return schema::object({{"x", properties["x"]}, {"y", properties["y"]}, {"z", properties["z"]}});
  };
  // The name given here must match a key of the $defs object set further down, or the reference
  // points at nothing.
  auto vector_ref = [](const char* def, const char* description) {
    return json{{"$ref", std::string("#/$defs/") + def}, {"description", description}};
  };
  // The same range is enforced again in model_argument, so the two have to change together.
  json opacity = schema::number_in(0.0, 1.0, "0 is fully transparent, 1 fully opaque");
  opacity["default"] = 1.0;
  json model = schema::object(
      {{"path", schema::string("Path of the 3D model file (.step, .wrl), as KiCad writes it in the footprint")},
       {"offset_mm", vector_ref("vector3Zero", "Offset of the model from the footprint's origin, in mm")},
       {"rotation_degrees", vector_ref("vector3Degrees", "Rotation of the model about each axis, in degrees")},
       {"scale", vector_ref("vector3One", "Scale factor along each axis; 1 keeps the model's size")},
       {"visible", schema::with_default(schema::boolean("Whether KiCad's 3D viewer shows the model"), true)},
       {"opacity", std::move(opacity)}},
      {"path"});
  model["description"] = "Complete model; required for append/replace";
  // Only board, reference and mode are required here, because the other fields depend on the mode;
  // read_models_request enforces those.
  json input = schema::object(
      {{"board", schema::string()},
       {"reference", schema::string("e.g. U1")},
       {"mode", schema::enumeration({"inspect", "append", "replace", "remove"},
                                    "'inspect' lists the entries and their models_revision; 'append' adds 'model' "
                                    "after them; 'replace' puts 'model' in place of entry model_index; 'remove' "
                                    "deletes entry model_index")},
       {"model_index", schema::integer_in(0, std::nullopt, "Zero-based entry index; required for replace/remove")},
       {"expected_models_revision", schema::string("From inspect; required for append/replace/remove")},
       {"model", std::move(model)}},
      {"board", "reference", "mode"});
  // The definitions sit at the root of the input schema because references that start with "#/"
  // are resolved from there. Three are needed, as scale defaults to 1 and the others to 0, and
  // each has its own kind of value.
  input["$defs"] = json{{"vector3Zero", vector3(0.0, schema::ModelVector::offset)},
                        {"vector3Degrees", vector3(0.0, schema::ModelVector::rotation)},
                        {"vector3One", vector3(1.0, schema::ModelVector::scale)}};
  return make_tool("set_placed_footprint_models",
                   "Inspect, append, replace, or remove one 3D-model entry on a placed footprint. Requires the board "
                   "open in KiCad; each change is one undo step. Inspect first, then pass its exact models_revision "
                   "for every change.",
                   std::move(input), bind_request(read_models_request, set_placed_footprint_models, &live_board_context), BoardStateClass::LiveOnly);
}

// ---- arguments ----

namespace {

using Refused = std::unexpected<Error>;

// An unexpected value converts to a Result of whatever type the caller returns, so one helper
// serves readers with different result types.
Refused refuse(std::string field, std::string problem) {
  return Refused(refuse_argument(std::move(field), std::move(problem)));
}

// Trimming is used only to detect a blank reference; the text is returned as given, surrounding
// spaces included.
Result<std::string> reference_argument(const json& args) {
  TOLVANE_ASSIGN_OR_RETURN(std::string text, text_arg(args, "reference", Missing::AsInvalidArgument));
  if (text::trim_unicode(text).empty()) return refuse("reference", "must not be empty");
  return text;
}

Result<std::size_t> model_index_argument(const json& args) {
  // The signed read is made only for values not stored as unsigned, since a very large unsigned
  // value read as signed would look negative. Missing, negative and non-integer values share one
  // message.
  auto it = args.find("model_index");
  // A float form such as 1.0 is no index, whatever its value.
  if (it == args.end() || !it->is_number_integer() || (!it->is_number_unsigned() && it->get<std::int64_t>() < 0))
    return refuse("model_index", "is required for replace and remove");
  return static_cast<std::size_t>(it->get<std::uint64_t>());
}

// Each component a number or its default; a vector that is no object keeps
// all three defaults.
Result<ipc::Vector3> vector3_argument(const json& model, const char* key, double fallback,
                                                             sexp::ValueKind kind) {
  // Starts from the defaults, so only the components that are given need writing.
  ipc::Vector3 v{fallback, fallback, fallback};
  auto it = model.find(key);
  if (it == model.end() || !it->is_object()) return v;
  // Each axis is paired with a pointer into v, and a number found there overwrites the default.
  // For scale, {"x": 2} gives (2, 1, 1); a component written as a string is ignored and keeps its
  // default.
  for (auto [axis, target] : {std::pair{"x", &v.x}, {"y", &v.y}, {"z", &v.z}}) {
    auto c = it->find(axis);
    if (c != it->end() && c->is_number()) *target = c->get<double>();
    // Runs on the value finally chosen, default or given, and names the exact component in the
    // refusal, such as model.scale.y.
    if (auto problem = sexp::value_problem(kind, *target, sexp::kBoardResolution))
      return refuse(std::string("model.") + key + "." + axis, std::move(*problem));
  }
  if (!std::isfinite(v.x) || !std::isfinite(v.y) || !std::isfinite(v.z))
    return refuse(std::string("model.") + key, "components must be finite numbers");
  return v;
}

// Path is the one field that must be present; the others fall back when they are missing or of the
// wrong type.
Result<ipc::FootprintModel> model_argument(const json& args) {
  auto it = args.find("model");
  if (it == args.end()) return refuse("model", "is required for append and replace");
  static const json kNoFields = json::object();
  // A model that is not an object is read as an empty one, so it ends in the refusal for
  // model.path below. The empty object is static, and both choices are const objects, so this
  // binds a reference without copying the model.
  const json& model = it->is_object() ? *it : kNoFields;
  ipc::FootprintModel entry;
  if (auto p = model.find("path"); p != model.end() && p->is_string()) entry.path = p->get<std::string>();
  // A JSON string can carry an escaped NUL, which would cut the path short wherever it is handled
  // as a C string. Here too, trimming only serves the test for blankness.
  if (text::trim_unicode(entry.path).empty() || entry.path.find('\0') != std::string::npos)
    return refuse("model.path", "must be non-empty and contain no NUL");
  auto offset = vector3_argument(model, "offset_mm", 0.0, sexp::ValueKind::coordinate);
  if (!offset) return Refused(std::move(offset).error());
  auto rotation = vector3_argument(model, "rotation_degrees", 0.0, sexp::ValueKind::angle);
  if (!rotation) return Refused(std::move(rotation).error());
  auto scale = vector3_argument(model, "scale", 1.0, sexp::ValueKind::scale);
  if (!scale) return Refused(std::move(scale).error());
  entry.offset_mm = *offset;
  entry.rotation_degrees = *rotation;
  entry.scale = *scale;
  if (auto o = model.find("opacity"); o != model.end() && o->is_number()) entry.opacity = o->get<double>();
  // The finite test is needed beside the range test: NaN compares false both with < 0 and with > 1
  // and would pass.
  if (!std::isfinite(entry.opacity) || entry.opacity < 0 || entry.opacity > 1)
    return refuse("model.opacity", "must be finite and between 0 and 1");
  if (auto v = model.find("visible"); v != model.end() && v->is_boolean()) entry.visible = v->get<bool>();
  return entry;
}

}  // namespace

// Reads the fields in the order board, reference, mode, and then only those the mode needs.
Result<ModelsRequest> read_models_request(const json& args) {
  ModelsRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.board, text_arg(args, "board"));
  TOLVANE_ASSIGN_OR_RETURN(request.reference, reference_argument(args));
  TOLVANE_ASSIGN_OR_RETURN(const std::string name, text_arg(args, "mode", Missing::AsInvalidArgument));
  using Kind = ipc::ModelEdit::Kind;
  // Returns before the remaining fields are looked at, so a stray model or revision does no harm
  // to an inspect, and the request keeps no edit.
  if (name == "inspect") return request;
  ipc::ModelEdit edit;
  if (name == "append") {
    edit.kind = Kind::Append;
  } else if (name == "replace") {
    edit.kind = Kind::Replace;
  } else if (name == "remove") {
    edit.kind = Kind::Remove;
  } else {
    return refuse("mode", "must be inspect, append, replace, or remove");
  }
  // Replace is the only mode that passes through both this block and the next; append skips the
  // index and remove skips the model.
  if (edit.kind != Kind::Append) {
    auto index = model_index_argument(args);
    if (!index) return Refused(std::move(index).error());
    edit.model_index = *index;
  }
  if (edit.kind != Kind::Remove) {
    auto entry = model_argument(args);
    if (!entry) return Refused(std::move(entry).error());
    edit.entry = std::move(*entry);
  }
  // Only presence, type and non-emptiness are checked here, as the current revision is not known
  // until the job has read the board.
  auto revision = args.find("expected_models_revision");
  if (revision == args.end() || !revision->is_string() || revision->get_ref<const std::string&>().empty())
    return refuse("expected_models_revision", "is required for append, replace, and remove; inspect first");
  request.expected_revision = revision->get<std::string>();
  // Set last, so a returned request that holds an edit also holds the revision it is based on.
  request.edit = std::move(edit);
  return request;
}

// ---- results ----

namespace {

json vector_json(const ipc::Vector3& v) { return json{{"x", v.x}, {"y", v.y}, {"z", v.z}}; }

// The path is reported under "filename", while model_argument reads it under "path"; a caller who
// sends an inspected entry back has to rename it.
json model_entry_json(const ipc::FootprintModel& m) {
  return json{{"filename", m.path},
              {"offset_mm", vector_json(m.offset_mm)},
              {"rotation_degrees", vector_json(m.rotation_degrees)},
              {"scale", vector_json(m.scale)},
              {"visible", m.visible},
              {"opacity", m.opacity}};
}

// Shared by both stale-target answers, so they name the footprint in the same way.
std::string footprint_target(std::string_view board, const std::string& reference) {
  return std::string(board) + " footprint " + reference;
}

constexpr std::string_view kOperationLabel = "Placed-footprint 3D-model operation";

// Covers an edit that got as far as being tried. Stale and Uncertain are kept apart because they
// ask different things of the caller: re-inspect and retry with the new revision, or first find
// out whether the change landed.
CallToolResult edit_outcome_result(const ModelsRequest& request, ipc::ModelEditOutcome outcome) {
  using O = ipc::ModelEditOutcome;
  if (auto* done = std::get_if<O::Done>(&outcome.value)) {
    // A change is reported from the snapshot taken after it. When nothing changed, the earlier
    // snapshot is reported with applied false, and so without an undo step.
    if (done->changed) return placed_models_result("applied", true, request.board, done->after);
    return placed_models_result("unchanged", false, request.board, done->before);
  }
  if (auto* stale = std::get_if<O::Stale>(&outcome.value)) {
    // The outcome holds the current list but no revision, so it is computed here, from the same
    // board text that placed_models_result uses.
    const std::string revision = placed_models_revision(request.board, stale->current);
    return tool_error_result(
        ToolError::stale_target(footprint_target(request.board, request.reference),
                                "3D-model list changed immediately before mutation; revision is now " + revision),
        "The model list changed before KiCad could apply the edit. Re-inspect and retry with revision " + revision +
            ".");
  }
  if (auto* uncertain = std::get_if<O::Uncertain>(&outcome.value)) {
    return tool_error_result(
        ToolError::mutation_outcome_uncertain("set_placed_footprint_models", request.board, uncertain->reason),
        "KiCad may have changed footprint " + request.reference +
            ", but fresh readback did not prove the requested model list. Inspect before retrying. " +
            uncertain->reason);
  }
  // std::get throws when the variant holds something else, so an alternative added to the outcome
  // needs its own branch above.
  return argument_refusal_answer(
      footprint::footprint_error(std::get<O::Failed>(outcome.value).error, request.reference, kOperationLabel));
}

}  // namespace

// Common answer for the inspected, applied and unchanged results, which keeps their fields the
// same for the caller.
CallToolResult placed_models_result(std::string_view status, bool applied, std::string_view board,
                                    const ipc::PlacedFootprintModels& snapshot) {
  json models = json::array();
  // The index is the position in this snapshot, counted from 0. It is the number model_index
  // expects, and it holds only together with the revision in the same answer.
  for (std::size_t i = 0; i < snapshot.models.size(); ++i)
    models.push_back(json{{"index", i}, {"model", model_entry_json(snapshot.models[i])}});
  // The count is taken from the snapshot because the models array is moved into the answer. The
  // undo field is null unless a change was applied.
  return json_text_result(json{{"status", status},
                               {"source", "ipc"},
                               {"applied", applied},
                               {"reference", snapshot.reference},
                               {"kiid", snapshot.kiid},
                               {"models_revision", placed_models_revision(board, snapshot)},
                               {"models", std::move(models)},
                               {"model_count", snapshot.models.size()},
                               {"undo", applied ? json("one KiCad undo step") : json()}});
}

// ---- handler ----

ToolAnswer set_placed_footprint_models(const ModelsRequest& request, const LiveBoardContext& context) {
  // The values are matched by position, so this order must follow the declaration of
  // PlacedModelsRequest.
  PlacedModelsRequest job{context.ipc_address, request.board,     context.session,
                          request.reference,   request.edit, request.expected_revision};
  PlacedModelsJobResult outcome;
  try {
    // The job is moved into the callable and out of it again, which is why the lambda is mutable
    // and can be run only once.
    outcome = ipc::run_blocking_job([job = std::move(job)]() mutable { return edit_placed_models_job(std::move(job)); });
  } catch (const std::exception& e) {
    // An exception that comes out of the job is turned into a tool error here, so it does not pass
    // through the handler.
    return fail(std::string("Thread error: ") + e.what());
  } catch (...) {
    return fail("Thread error: the 3D-model job ended by an unknown exception");
  }

  using R = PlacedModelsJobResult;
  // Only an inspect is answered from here; its read can itself have failed, and that error is
  // worded for the footprint asked about.
  if (auto* read_result = std::get_if<R::ReadResult>(&outcome.value)) {
    if (!read_result->read)
      return std::unexpected(footprint::footprint_error(read_result->read.error(), request.reference, kOperationLabel));
    return placed_models_result("inspected", false, request.board, *read_result->read);
  }
  // The caller's revision was already out of date, so no edit outcome exists. The result carries
  // the new revision ready-made, unlike the stale case in edit_outcome_result, which has to
  // compute it.
  if (auto* changed = std::get_if<R::RevisionChanged>(&outcome.value)) {
    return tool_error_result(
        ToolError::stale_target(footprint_target(request.board, request.reference),
                                "3D-model revision is now " + changed->revision),
        "The placed footprint's 3D-model list changed after inspection. Re-inspect and retry with revision " +
            changed->revision + ".");
  }
  if (auto* edited = std::get_if<R::Edited>(&outcome.value)) return edit_outcome_result(request, std::move(edited->outcome));
  if (auto* unsupported = std::get_if<R::Unsupported>(&outcome.value))
    return std::unexpected(footprint::editor_not_serving(unsupported->message));
  // The last alternative is taken without a test, and outside the try block above, so a new kind
  // of job result must be handled before this line.
  return std::unexpected(footprint::ipc_failure(std::get<R::IpcUnavailable>(outcome.value).failure));
}

}  // namespace tolvane::core::pcb_components
