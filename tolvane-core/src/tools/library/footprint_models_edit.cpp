// set_footprint_models: the arguments read (the model entries checked one by
// one before the file is opened), the edit of footprint/models.hpp run, and
// the answer listing the models the file holds afterwards.
#include "tools/library/library_tools.hpp"

#include <array>

#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/footprint/footprint_file.hpp"
#include "tolvane_core/footprint/models.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/value_ranges.hpp"

namespace tolvane::core::library {
namespace {

// Names an entry or one of its members in a refusal, with a zero-based index: entry_field(1,
// "path") gives "models[1].path".
std::string entry_field(std::size_t i, std::string_view member = {}) {
  std::string field = "models[" + std::to_string(i) + "]";
  if (!member.empty()) field += "." + std::string(member);
  return field;
}

// Reads one x, y, z member. Absent or null gives the whole fallback, but a partial object is
// refused and not completed from it: {"x": 1} as a scale does not become 1, 1, 1. The field is the
// full name for refusals, to which a failing axis is appended, as in "models[0].offset.y".
Result<std::array<double, 3>> vector_member(const json& entry, const char* name, std::array<double, 3> fallback,
                                                   const std::string& field, sexp::ValueKind kind) {
  auto it = entry.find(name);
  if (it == entry.end() || it->is_null()) return fallback;
  if (it->is_object()) {
    auto x = it->find("x"), y = it->find("y"), z = it->find("z");
    if (x != it->end() && y != it->end() && z != it->end() && x->is_number() && y->is_number() && z->is_number()) {
      std::array<double, 3> v{x->get<double>(), y->get<double>(), z->get<double>()};
      const char* axes[] = {"x", "y", "z"};
      for (std::size_t k = 0; k < 3; ++k) {
        // The range is checked on the number as given, before rounding changes it.
        if (auto problem = sexp::value_problem(kind, v[k], sexp::kFootprintResolution))
          return std::unexpected(refuse_argument(field + "." + axes[k], std::move(*problem)));
        // As the file keeps it, so that the read-back finds what was meant.
        v[k] = sexp::rounded_to(v[k], sexp::kFootprintResolution);
      }
      return v;
    }
  }
  return std::unexpected(refuse_argument(field, "must be an object with numbers x, y and z"));
}

// True for an empty string as well, since the search then finds nothing.
bool blank_only(std::string_view text) {
  return text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

// Compares the fields a request can set. Exact comparison of doubles works because vector_member
// has rounded both sides to the file's resolution. Paths must match character for character.
bool same_request(const footprint::FootprintModel& a, const footprint::FootprintModel& b) {
  return a.fields.path == b.fields.path && a.fields.offset == b.fields.offset && a.fields.scale == b.fields.scale &&
         a.fields.rotate == b.fields.rotate;
}

json vector_json(const std::array<double, 3>& v) { return json{{"x", v[0]}, {"y", v[1]}, {"z", v[2]}}; }

// Also reports hidden and opacity, which parse_model_entries does not read from a request, so a
// caller can see them on the models in the file.
json model_json(const footprint::FootprintModel& m) {
  return json{{"path", m.fields.path},
              {"offset", vector_json(m.fields.offset)},
              {"scale", vector_json(m.fields.scale)},
              {"rotate", vector_json(m.fields.rotate)},
              {"hidden", m.hidden},
              {"opacity", m.opacity}};
}

// The list and model_count describe the models after the edit, not just the new ones. The number
// added is passed in because the edit's own result is not used for it.
CallToolResult models_result(std::string_view footprint_path, EditMode mode, std::size_t added,
                             const footprint::FootprintModelsEdit& edit) {
  json list = json::array();
  for (const auto& m : edit.models) list.push_back(model_json(m));
  return json_text_result(json{{"success", true},
                               {"written", edit.written},
                               {"footprint_path", footprint_path},
                               {"mode", edit_mode_name(mode)},
                               {"matched_count", edit.matched},
                               {"added_count", added},
                               {"model_count", edit.models.size()},
                               {"models", std::move(list)}});
}

// The requested entries, or the refusal of the first bad one.
Result<std::vector<footprint::FootprintModel>> parse_model_entries(const json& args, EditMode mode) {
  // Stands in for a missing or null "models", so both are treated as an empty array. The entries
  // pointer refers either to this or to the caller's array, without a copy.
  const json empty = json::array();
  const json* entries = &empty;
  if (auto it = args.find("models"); it != args.end() && !it->is_null()) {
    if (!it->is_array()) return std::unexpected(refuse_argument("models", "must be an array of model objects"));
    entries = &*it;
  }
  // Checked before any entry is read, so a list that does not fit the mode is reported ahead of a
  // fault in one of its models.
  TOLVANE_TRY(check_entries_for_mode(mode, !entries->empty(), "models"));
  std::vector<footprint::FootprintModel> out;
  for (std::size_t i = 0; i < entries->size(); ++i) {
    const json& entry = (*entries)[i];
    if (!entry.is_object()) return std::unexpected(refuse_argument(entry_field(i), "must be an object"));
    auto path = entry.find("path");
    if (path == entry.end() || !path->is_string())
      return std::unexpected(refuse_argument(entry_field(i, "path"), "missing or not a string"));
    footprint::FootprintModel model;
    model.fields.path = path->get<std::string>();
    // Catches a path of nothing but white space as well as an empty one. It runs before the
    // control character check, so a path holding just a tab is reported as empty.
    if (blank_only(model.fields.path))
      return std::unexpected(refuse_argument(
          entry_field(i, "path"), "must not be empty; KiCad drops a model with an empty path when it saves"));
    if (has_control_character(model.fields.path))
      return std::unexpected(refuse_argument(entry_field(i, "path"),
                                                     "must not contain control characters such as a newline, tab or NUL"));
    // The order of these reads decides which refusal is returned when several members are bad:
    // scale, then offset, then rotate. A model given by its path alone has scale 1 and no offset
    // or rotation.
    TOLVANE_ASSIGN_OR_RETURN(auto scale, vector_member(entry, "scale", {1, 1, 1}, entry_field(i, "scale"), sexp::ValueKind::scale));
    TOLVANE_ASSIGN_OR_RETURN(auto offset, vector_member(entry, "offset", {0, 0, 0}, entry_field(i, "offset"), sexp::ValueKind::coordinate));
    TOLVANE_ASSIGN_OR_RETURN(auto rotate, vector_member(entry, "rotate", {0, 0, 0}, entry_field(i, "rotate"), sexp::ValueKind::angle));
    model.fields.scale = scale;
    model.fields.offset = offset;
    model.fields.rotate = rotate;
    // Runs after defaults and rounding, so leaving out the offset equals giving zeros, and two
    // entries that differ by less than the file's resolution count as the same. The later one is
    // named.
    for (const auto& earlier : out)
      if (same_request(earlier, model))
        return std::unexpected(refuse_argument(
            entry_field(i), "is identical to an earlier model in this request, and would draw on top of it"));
    out.push_back(std::move(model));
  }
  return out;
}

}  // namespace

// Path, mode and models are read in that order, and the first failure is returned. The mode has to
// be known before the models, because it decides whether an empty list is acceptable.
Result<FootprintModelsRequest> read_footprint_models(const json& args) {
  FootprintModelsRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.footprint_path, footprint_path_arg(args));
  TOLVANE_ASSIGN_OR_RETURN(request.mode, edit_mode_arg(args));
  TOLVANE_ASSIGN_OR_RETURN(request.models, parse_model_entries(args, request.mode));
  return request;
}

// Passes on a failed edit unchanged. On success the request supplies the path, the mode and the
// number added, and the edit supplies the rest of the answer.
ToolAnswer set_footprint_models(const FootprintModelsRequest& request, const ServerContext&) {
  TOLVANE_ASSIGN_OR_RETURN(const auto edit, footprint::edit_footprint_models(platform::utf8_path(request.footprint_path),
                                                                             request.mode, request.models));
  return models_result(request.footprint_path, request.mode, request.models.size(), edit);
}

}  // namespace tolvane::core::library
