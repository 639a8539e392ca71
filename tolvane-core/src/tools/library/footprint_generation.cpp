// `create_footprint`. Numbers copied from the arguments are written in the
// shortest form that reads back as the same value, so a pad lands exactly
// where the datasheet put it; generated coordinates get four decimals. Every
// caller text goes into the file quoted, except the pad type and shape, which
// KiCad reads as bare words and which therefore must be one word each.
#include "tolvane_core/tool/format_record.hpp"
#include "tolvane_core/kicad/file_format.hpp"
#include "tools/library/footprint_generation.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/kicad/sexp_edit.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/atomic.hpp"
#include "tolvane_sexp/board_tables.hpp"
#include "tolvane_sexp/error.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/text_format.hpp"
#include "tolvane_core/footprint/footprint_file.hpp"
#include "tools/library/library_tools.hpp"
#include "tolvane_core/footprint/pad_properties.hpp"
#include "tolvane_core/footprint/pad_text.hpp"

namespace fs = std::filesystem;

namespace tolvane::core::library {
namespace {

// What the outline step keeps of one pad (millimetres, degrees).
struct GeneratedPad {
  // Decides which pad counts as pin 1 in footprint_outline_text: the first one whose number is
  // exactly "1".
  std::string number;
  // courtyard_clearance searches this for "thru" when neither a clearance nor a known package type
  // was given.
  std::string type;
  // The pad's centre. The bounding box adds and subtracts half the rotated extent around it.
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double rotation = 0;
};

constexpr std::string_view kOperation = "create_footprint";
// Angles are compared as integers at this scale, so quarter and half turns can be matched exactly.
constexpr std::int64_t kFullTurn = 360'000'000;  // millionths of a degree

std::string pad_field(std::size_t index) { return "pads[" + std::to_string(index) + "]"; }

// Missing, null and wrongly typed values all come back as nullopt. A caller that must refuse a
// wrong type, as read_pad does for drill and rotation, has to look at the member with
// present_member first.
std::optional<double> number_member(const json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// Null counts as not given, while a value of the wrong type is still returned so the caller can
// refuse it. The pointer refers into `object` and is valid only as long as that is left in place.
const json* present_member(const json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

std::string text_member(const json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A layer name in a message: quoted, with quotes, backslashes and control
// characters escaped, the way the layer-name refusals quote it.
std::string layer_literal(std::string_view text) {
  // The replace handler matters because dump throws on invalid UTF-8 by default. Here a bad byte
  // becomes a replacement character and the refusal can still be built.
  return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

// These two names skip layer_name_problem in read_pad_layers. Another wildcard, such as *.Paste,
// goes through that check like an ordinary name.
bool is_wildcard_layer(std::string_view name) { return name == "*.Cu" || name == "*.Mask"; }

// A word KiCad reads as one bare token and this program would write back as
// given: lower-case ASCII letters, digits and underscores.
bool is_bare_word(std::string_view text) {
  // std::all_of is true for an empty range, so the empty word needs its own refusal.
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// The rotation as a whole count of millionths of a degree in [0, 360°).
std::int64_t reduced_rotation(double degrees) {
  // Rounding to a whole count absorbs floating-point noise: 90.0000004 becomes 90000000, exactly a
  // quarter turn.
  const double scaled = std::round(degrees * 1'000'000.0);
  std::int64_t r = 0;
  // Casting NaN or a value outside the 64-bit range to an integer is undefined behaviour, so NaN
  // becomes 0 and values at or beyond the limits are clamped before the cast below is reached.
  if (std::isnan(scaled)) {
    r = 0;
  } else if (scaled >= 9.2233720368547758e18) {
    r = std::numeric_limits<std::int64_t>::max();
  } else if (scaled <= -9.2233720368547758e18) {
    r = std::numeric_limits<std::int64_t>::min();
  } else {
    r = static_cast<std::int64_t>(scaled);
  }
  // The remainder keeps the sign of the dividend, so negative angles need one full turn added. For
  // example, -90 degrees gives -90000000, which becomes 270000000, and -360 degrees gives 0.
  r %= kFullTurn;
  return r < 0 ? r + kFullTurn : r;
}

// Reads the whole text as a decimal number within the given bounds, ends included. The leading
// plus is stripped by hand because from_chars does not accept one. Empty text, trailing characters
// and overflow all give nullopt, while leading zeros pass, so "07" is 7.
std::optional<int> layer_index(std::string_view text, int lowest, int highest) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < lowest || n > highest) return std::nullopt;
  return n;
}

// Returning the bare std::unexpected lets functions with different Result types share this one
// helper.
std::unexpected<Error> refused(std::string field, std::string problem) {
  return std::unexpected(refuse_argument(std::move(field), std::move(problem)));
}

// The pad's layers in file order (defaults by type when absent), or the
// refusal for "pads[<index>].layers".
Result<std::vector<std::string>> read_pad_layers(const json& pad, std::size_t index) {
  const std::string field = pad_field(index) + ".layers";
  const json* given = present_member(pad, "layers");
  if (given == nullptr) {
    // Only the exact type "smd" gets the surface-mount set; every other type word gets the
    // through-hole set. These defaults return early, so they are listed in pad_layer_rank order
    // already and skip the checks below.
    if (pad.value("type", json()) == "smd") return std::vector<std::string>{"F.Cu", "F.Mask", "F.Paste"};
    return std::vector<std::string>{"*.Cu", "*.Mask"};
  }
  if (!given->is_array()) return refused(field, "must be an array of layer names");
  std::vector<std::string> layers;
  layers.reserve(given->size());
  // Element types are checked in a pass of their own, because get_ref in the second loop throws on
  // an element that is not a string.
  for (const json& element : *given) {
    if (!element.is_string()) return refused(field, "every layer must be a string");
  }
  if (given->empty()) return refused(field, "must name at least one layer");
  bool copper = false;
  for (const json& element : *given) {
    const std::string& name = element.get_ref<const std::string&>();
    if (!is_wildcard_layer(name)) {
      if (auto problem = layer_name_problem(name)) {
        return refused(field, *problem + "; the wildcards *.Cu and *.Mask are allowed too");
      }
    }
    // Duplicates are matched by exact name. *.Cu together with F.Cu is therefore accepted,
    // although the wildcard covers that layer.
    if (std::find(layers.begin(), layers.end(), name) != layers.end()) {
      return refused(field, layer_literal(name) + " is given more than once");
    }
    copper = copper || sexp::is_copper_layer_name(name);
    layers.push_back(name);
  }
  // A pad with an empty number may go without copper, for instance one that only adds paste. This
  // reads the number from the raw object, which read_pad has already checked to be a string.
  if (!copper && !text_member(pad, "number").empty()) {
    return refused(field, "a numbered pad needs a copper layer (F.Cu, B.Cu, an inner layer or *.Cu); KiCad drops the "
                          "number of a pad that has none");
  }
  // Ranks can tie, since names pad_layer_rank does not know share 47 with Rescue. The stable sort
  // keeps such layers in the order the caller gave them.
  std::stable_sort(layers.begin(), layers.end(),
                   [](const std::string& a, const std::string& b) { return pad_layer_rank(a) < pad_layer_rank(b); });
  return layers;
}

// Checks one pad and returns the first problem found, with the field path in the refusal. The
// order matters: the required members are proved present and of the right type before they are
// read, and the type and number are checked before read_pad_layers uses them.
Result<FootprintPad> read_pad(const json& pad, std::size_t i) {
  const std::string at = pad_field(i);
  if (!pad.is_object()) return refused(at, "must be an object");
  for (const char* key : {"number", "type", "shape"}) {
    auto it = pad.find(key);
    if (it == pad.end() || !it->is_string()) return refused(at + "." + key, "missing or not a string");
  }
  FootprintPad out;
  // operator[] on a const json object must not be given a missing key; the loop above guarantees
  // that these three exist and are strings.
  out.number = pad["number"].get<std::string>();
  out.type = pad["type"].get<std::string>();
  out.shape = pad["shape"].get<std::string>();
  // pad_line writes the type and shape without quotes, so a space or parenthesis in either would
  // change the structure of the file.
  if (!is_bare_word(out.type)) {
    return refused(at + ".type", "must be a single KiCad pad type word (lower-case letters, digits and _), such as "
                                 "smd, thru_hole or np_thru_hole");
  }
  if (!is_bare_word(out.shape)) {
    return refused(at + ".shape", "must be a single KiCad pad shape word (lower-case letters, digits and _), such as "
                                  "rect, oval, circle or roundrect");
  }
  for (const char* key : {"x", "y", "width", "height"}) {
    if (!number_member(pad, key)) return refused(at + "." + key, "missing or not a number");
  }
  // Dereferencing is allowed because the loop above has returned already if one of these four was
  // missing or not a number.
  out.x = *number_member(pad, "x");
  out.y = *number_member(pad, "y");
  out.width = *number_member(pad, "width");
  out.height = *number_member(pad, "height");
  for (auto [key, value] : {std::pair{"width", out.width}, {"height", out.height}}) {
    if (value <= 0) return refused(at + "." + key, "must be a number greater than 0");
  }
  // Null means no drill, but an explicit 0 is refused rather than taken as "no hole".
  if (const json* drill = present_member(pad, "drill"); drill && (!drill->is_number() || drill->get<double>() <= 0)) {
    return refused(at + ".drill", "must be a number greater than 0");
  }
  // By now the member is absent, null or a positive number, so an empty optional here means that
  // the pad has no drill.
  out.drill = number_member(pad, "drill");
  TOLVANE_ASSIGN_OR_RETURN(out.layers, read_pad_layers(pad, i));
  if (const json* rotation = present_member(pad, "rotation"); rotation && !rotation->is_number()) {
    return refused(at + ".rotation", "must be a number of degrees");
  }
  out.rotation = number_member(pad, "rotation").value_or(0.0);
  using sexp::ValueKind;
  // This looks at the caller's members rather than the filled struct, so an omitted drill or
  // rotation is skipped. Each value is tested against the limits of its own kind at the footprint
  // resolution.
  for (auto [key, kind] : {std::pair{"x", ValueKind::coordinate}, {"y", ValueKind::coordinate},
                           {"width", ValueKind::width}, {"height", ValueKind::width}, {"drill", ValueKind::width},
                           {"rotation", ValueKind::angle}})
    if (auto v = number_member(pad, key))
      if (auto problem = sexp::value_problem(kind, *v, sexp::kFootprintResolution))
        return refused(at + "." + key, *problem);
  // The shape is tested before the value, so even a valid ratio is refused on a rect pad. Both
  // ends, 0 and 0.5, are accepted. When no ratio is given the optional stays empty and pad_line
  // fills in the default.
  if (const json* ratio = present_member(pad, "roundrect_rratio")) {
    if (out.shape != "roundrect") {
      return refused(at + ".roundrect_rratio",
                     "only a roundrect pad has a corner ratio; KiCad drops it from other shapes");
    }
    if (!ratio->is_number() || ratio->get<double>() < 0 || ratio->get<double>() > 0.5) {
      return refused(at + ".roundrect_rratio", "must be a number from 0 to 0.5");
    }
    out.roundrect_rratio = ratio->get<double>();
  }
  if (const json* property = present_member(pad, "fabrication_property")) {
    // The is_string test must come first: it short-circuits the search, whose get_ref would throw
    // on any other type.
    const bool known = property->is_string() &&
                       std::any_of(footprint::kFabricationProperties.begin(), footprint::kFabricationProperties.end(),
                                   [&](const footprint::FabricationProperty& row) {
                                     return row.name == property->get_ref<const std::string&>();
                                   });
    if (!known) {
      return refused(at + ".fabrication_property",
                     "must be none, bga, fiducial_glob, fiducial_loc, testpoint, heatsink, castellated, mechanical or "
                     "pressfit");
    }
    // A name from the table can still be turned down here, and that error is passed on to the
    // caller as it is.
    TOLVANE_TRY(footprint::fabrication_property_kept(property->get_ref<const std::string&>()));
    out.fabrication_property = property->get<std::string>();
  }
  return out;
}

// (width, height) of the pad's bounding box once rotated.
std::pair<double, double> rotated_extent(const GeneratedPad& pad) {
  // Half turns keep the sides and quarter turns swap them exactly. Going through cos and sin would
  // leave tiny errors, because the cosine of 90 degrees in floating point is not quite 0.
  const std::int64_t r = reduced_rotation(pad.rotation);
  if (r == 0 || r == kFullTurn / 2) return {pad.width, pad.height};
  if (r == kFullTurn / 4 || r == 3 * kFullTurn / 4) return {pad.height, pad.width};
  const double a = static_cast<double>(r) / 1'000'000.0 * (3.14159265358979323846 / 180.0);
  const double c = std::fabs(std::cos(a));
  const double s = std::fabs(std::sin(a));
  // Absolute cosine and sine project both sides onto each axis. A 2 x 1 mm pad at 45 degrees gives
  // 2 * 0.7071 + 1 * 0.7071 = 2.1213 mm in both directions.
  return {pad.width * c + pad.height * s, pad.width * s + pad.height * c};
}

// The first rule that applies wins: the caller's clearance, then the package type, then the pad
// types, then the body size. An explicit 0 is honoured because presence is tested, not the value.
// Package names are matched exactly, so an unknown or differently cased one falls through to the
// pads.
double courtyard_clearance(const FootprintOutline& outline, const std::vector<GeneratedPad>& pads) {
  if (outline.courtyard_clearance) return *outline.courtyard_clearance;
  const std::string& package = outline.package_type;
  if (package == "th" || package == "through_hole") return 0.5;
  if (package == "bga") return 1.0;
  if (package == "smd") return 0.25;
  if (package == "small") return 0.15;
  for (const GeneratedPad& pad : pads) {
    // A substring search, so both thru_hole and np_thru_hole match, and one such pad is enough.
    if (pad.type.find("thru") != std::string::npos) return 0.5;
  }
  const auto& body_width = outline.body_width;
  const auto& body_height = outline.body_height;
  // Both sides must be given and the longer must be under 1.6 mm. A 1.0 x 0.5 body gets 0.15,
  // while a 1.6 x 0.8 body gets 0.25.
  if (body_width && body_height && std::max(*body_width, *body_height) < 1.6) return 0.15;
  return 0.25;
}

std::string footprint_decimal(double value) { return sexp::resolution_decimal(value, sexp::kFootprintResolution); }

std::string point(std::string_view head, double x, double y) {
  return "(" + std::string(head) + " " + footprint_decimal(x) + " " + footprint_decimal(y) + ")";
}

std::array<double, 3> read_model_vector(const json& model, std::string_view key, double fallback) {
  std::array<double, 3> v{fallback, fallback, fallback};
  auto it = model.find(key);
  if (it == model.end() || !it->is_object()) return v;
  const char* axes[] = {"x", "y", "z"};
  // Each axis falls back on its own, so a rotate object holding only z = 90 becomes 0, 0, 90.
  for (std::size_t k = 0; k < 3; ++k) v[k] = number_member(*it, axes[k]).value_or(fallback);
  return v;
}

// Returns the pad as one line that starts with its own newline and indent, so that results can
// simply be joined. Warnings are appended to the caller's list; they do not stop the pad from
// being written.
std::string pad_line(const FootprintPad& pad, std::size_t index, std::vector<std::string>& warnings) {
  std::string joined;
  for (const std::string& layer : pad.layers) {
    if (!joined.empty()) joined += ' ';
    joined += sexp_quote_string(layer);
  }
  const std::optional<double> drill = pad.drill;
  const std::string& property = pad.fabrication_property;

  std::string line = "\n  (pad " + sexp_quote_string(pad.number) + " " + pad.type + " " + pad.shape + " (at " +
                     footprint_decimal(pad.x) + " " + footprint_decimal(pad.y);
  // Millionths of a degree relate to degrees as nanometres do to millimetres, so the length
  // formatter serves for angles too. The written angle is the reduced one, so -90 comes out as
  // 270, and a zero angle is left out.
  if (const std::int64_t r = reduced_rotation(pad.rotation); r != 0) line += " " + sexp::format_nm_as_mm(r);
  line += ") (size " + footprint_decimal(pad.width) + " " + footprint_decimal(pad.height) + ")";
  if (drill) line += " (drill " + footprint_decimal(*drill) + ")";
  if (auto token = footprint::pad_property_token(property)) line += " (property " + std::string(*token) + ")";
  line += " (layers " + joined + ")";
  // The ratio is written for every roundrect pad, with 0.25 when the caller gave none.
  if (pad.shape == "roundrect") {
    line += " (roundrect_rratio " + sexp::kicad_double_decimal(pad.roundrect_rratio.value_or(0.25)) + ")";
  }
  line += ")";
  if (auto warning = footprint::pad_property_warnings(property, pad.type, drill && *drill > 0)) {
    warnings.push_back(pad_field(index) + ": " + std::string(*warning));
  }
  return line;
}

Error io_failure(std::string message) { return Error(std::move(message)); }

// Digs through the error for the I/O case raised by the writer. An error of any other kind yields
// a null pointer on the way and so gives false.
bool already_exists(const Error& error) {
  const auto* s = error.find<sexp::SexpError>();
  const auto* io = s ? s->as<sexp::SexpError::Io>() : nullptr;
  return io != nullptr && io->error.kind == "AlreadyExists";
}

}  // namespace

// Gives the sort key that read_pad_layers uses for a pad's layer list; lower ranks are written
// first. The wildcards lead, followed by the outer copper and mask layers.
int pad_layer_rank(std::string_view layer) {
  static constexpr std::array<std::pair<std::string_view, int>, 23> kRanks = {{
      {"*.Cu", 0},       {"*.Mask", 1},     {"F.Cu", 10},      {"F.Mask", 11},    {"B.Cu", 12},
      {"B.Mask", 13},    {"F.SilkS", 15},   {"B.SilkS", 17},   {"F.Adhes", 19},   {"B.Adhes", 21},
      {"F.Paste", 23},   {"B.Paste", 25},   {"Dwgs.User", 27}, {"Cmts.User", 29}, {"Eco1.User", 31},
      {"Eco2.User", 33}, {"Edge.Cuts", 35}, {"Margin", 37},    {"B.CrtYd", 39},   {"F.CrtYd", 41},
      {"B.Fab", 43},     {"F.Fab", 45},     {"Rescue", 47},
  }};
  for (const auto& [name, rank] : kRanks) {
    if (name == layer) return rank;
  }
  if (layer.starts_with("In") && layer.ends_with(".Cu")) {
    // The 5 removed characters are "In" and ".Cu". In12.Cu leaves "12" and ranks 2 * 12 + 12 = 36.
    // The even results fall between the odd ranks of the table, so inner layers interleave with
    // the technical ones: In1.Cu is 14, just before F.SilkS at 15.
    if (auto n = layer_index(layer.substr(2, layer.size() - 5), 1, 30)) return 2 * *n + 12;
  }
  if (layer.starts_with("User.")) {
    // User.1 ranks 49 and User.45 ranks 137, so numbered user layers follow everything in the
    // table.
    if (auto n = layer_index(layer.substr(5), 1, 45)) return 2 * *n + 47;
  }
  return 47;
}

namespace {

// The first position of the generated footprint (its pads, outlines and
// texts) that KiCad cannot hold, as "(<head> ...)"; none when all fit.
std::optional<std::string> point_beyond_range(std::string_view text) {
  // Works on the finished text so that derived points are covered as well as pad centres. A pad at
  // x = 2147 with a width of 2 has a valid centre, but its courtyard ends past 2147.483647. Text
  // that does not parse gives none here.
  auto tree = sexp::sexp_parse(text);
  if (!tree) return std::nullopt;
  for (const sexp::SexpNode node : tree->root().preorder()) {
    if (!node.is_list()) continue;
    const auto head = node.head();
    if (!head || !(*head == "at" || *head == "xy" || *head == "start" || *head == "end" || *head == "center" ||
                   *head == "mid"))
      continue;
    // Elements 1 and 2 are the x and y after the head. The third element of an "at" is an angle
    // and must not be held to the coordinate range.
    for (std::size_t i = 1; i <= 2; ++i) {
      auto element = node.element(i);
      if (!element || element->is_list()) continue;
      double v = 0;
      const std::string_view t = element->text();
      if (std::from_chars(t.data(), t.data() + t.size(), v).ec != std::errc()) continue;
      if (sexp::value_problem(sexp::ValueKind::coordinate, v)) return "(" + std::string(*head) + " ...)";
    }
  }
  return std::nullopt;
}

// The body, the courtyard's clearance and the model's placement, each within
// what KiCad takes for it; a value that is no number is not given.
Status check_footprint_sizes(const json& args) {
  using sexp::ValueKind;
  for (auto [key, kind] : {std::pair{"body_width", ValueKind::width}, {"body_height", ValueKind::width},
                           {"courtyard_clearance", ValueKind::clearance}})
    if (auto v = number_member(args, key))
      if (auto problem = sexp::value_problem(kind, *v, sexp::kFootprintResolution)) return refused(key, *problem);
  // A model that is absent or not an object has nothing to check, and read_model ignores it in the
  // same way.
  auto model = args.find("model");
  if (model == args.end() || !model->is_object()) return {};
  for (auto [key, kind] : {std::pair{"offset", ValueKind::coordinate}, {"rotate", ValueKind::angle},
                           {"scale", ValueKind::scale}}) {
    auto vector = model->find(key);
    if (vector == model->end() || !vector->is_object()) continue;
    for (const char* axis : {"x", "y", "z"})
      if (auto v = number_member(*vector, axis))
        if (auto problem = sexp::value_problem(kind, *v, sexp::kFootprintResolution))
          return refused("model." + std::string(key) + "." + axis, *problem);
  }
  return {};
}

// The model a `model` object names: its path (none unless a text) and its
// vectors, an axis that is no number taking the default.
FootprintModelSpec read_model(const json& args) {
  FootprintModelSpec spec;
  auto model = args.find("model");
  if (model == args.end() || !model->is_object()) return spec;
  spec.path = text_member(*model, "path");
  spec.offset = read_model_vector(*model, "offset", 0);
  spec.scale = read_model_vector(*model, "scale", 1);
  spec.rotate = read_model_vector(*model, "rotate", 0);
  return spec;
}

}  // namespace

Result<CreateFootprintRequest> read_create_footprint(const json& args) {
  CreateFootprintRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.output, text_arg(args, "output"));
  TOLVANE_ASSIGN_OR_RETURN(request.name, text_arg(args, "name", Missing::AsInvalidArgument));
  TOLVANE_ASSIGN_OR_RETURN(const json* pads, array_arg(args, "pads"));
  request.pads.reserve(pads->size());
  // Pads are read by index because the position appears in each refusal. The first bad pad ends
  // the whole request.
  for (std::size_t i = 0; i < pads->size(); ++i) {
    TOLVANE_ASSIGN_OR_RETURN(FootprintPad pad, read_pad((*pads)[i], i));
    request.pads.push_back(std::move(pad));
  }
  // Must run before the sizes are stored: number_member below copies a number without testing its
  // range.
  TOLVANE_TRY(check_footprint_sizes(args));
  request.description = text_member(args, "description");
  request.outline.courtyard_clearance = number_member(args, "courtyard_clearance");
  request.outline.package_type = text_member(args, "package_type");
  request.outline.body_width = number_member(args, "body_width");
  request.outline.body_height = number_member(args, "body_height");
  request.model = read_model(args);
  return request;
}

namespace {

// The courtyard, silkscreen, fabrication outline, pin-1 dot and the two texts,
// each on its own line; `pads` must not be empty.
// `properties`: the reference and value as (property "Reference" ...), the
// form of KiCad 8 and later; else as (fp_text reference ...).
std::string footprint_outline_text(const FootprintOutline& outline, std::string_view name,
                                   const std::vector<GeneratedPad>& pads, bool properties) {
  // Starting from infinities lets the first pad set all four sides. Without a pad they would stay
  // infinite and the centre would be NaN, hence the precondition.
  double min_x = std::numeric_limits<double>::infinity();
  double min_y = min_x;
  double max_x = -min_x;
  double max_y = -min_x;
  for (const GeneratedPad& pad : pads) {
    const auto [w, h] = rotated_extent(pad);
    min_x = std::min(min_x, pad.x - w / 2);
    max_x = std::max(max_x, pad.x + w / 2);
    min_y = std::min(min_y, pad.y - h / 2);
    max_y = std::max(max_y, pad.y + h / 2);
  }
  const double cx = (min_x + max_x) / 2;
  const double cy = (min_y + max_y) / 2;
  const double clearance = courtyard_clearance(outline, pads);

  double x0 = min_x, y0 = min_y, x1 = max_x, y1 = max_y;
  const auto& body_width = outline.body_width;
  const auto& body_height = outline.body_height;
  // The fabrication outline follows the pads' bounding box unless both body sides are given; one
  // alone is ignored. The body is centred on the box, not on the footprint origin.
  if (body_width && body_height) {
    x0 = cx - *body_width / 2;
    x1 = cx + *body_width / 2;
    y0 = cy - *body_height / 2;
    y1 = cy + *body_height / 2;
  }

  // Without a pad numbered "1", as on a grid that starts at A1, the first pad in the request is
  // marked.
  const GeneratedPad* pin1 = &pads.front();
  for (const GeneratedPad& pad : pads) {
    if (pad.number == "1") {
      pin1 = &pad;
      break;
    }
  }
  const double px = pin1->x;
  const double py = pin1->y;

  const double m = std::min(x1 - x0, y1 - y0);
  // The cut is a quarter of the shorter side, held between 0.3 and 1.0 mm, but never above 0.4 of
  // that side, so two thirds of a tiny edge are not lost. Sides of 10, 1 and 0.5 mm give cuts of
  // 1.0, 0.3 and 0.2 mm.
  const double r = std::max(0.0, std::min(0.4 * m, std::min(1.0, std::max(0.3, 0.25 * m))));
  // Picks the corner nearest pin 1 for the cut. KiCad's y axis points down, so the smaller y is
  // the top. A tie goes to the left and to the top.
  const bool left = std::fabs(px - x0) <= std::fabs(px - x1);
  const bool top = std::fabs(py - y0) <= std::fabs(py - y1);
  // Along an edge too short to step along, the cut point stays on the corner.
  const double along_x = std::fabs(x1 - x0) < 1e-9 ? 0.0 : r;
  const double along_y = std::fabs(y1 - y0) < 1e-9 ? 0.0 : r;

  std::vector<std::pair<double, double>> poly;
  // Adds one corner of the outline, as two points if it is the pin-1 corner and as one otherwise.
  // The calls below go round from top left through top right, and each cut pair is listed in that
  // same direction; swapping a pair would make the outline cross itself.
  auto corner = [&](bool is_left, bool is_top, std::pair<double, double> plain,
                    std::array<std::pair<double, double>, 2> cut) {
    if (r > 0 && is_left == left && is_top == top) {
      poly.push_back(cut[0]);
      poly.push_back(cut[1]);
    } else {
      poly.push_back(plain);
    }
  };
  corner(true, true, {x0, y0}, {{{x0, y0 + along_y}, {x0 + along_x, y0}}});
  corner(false, true, {x1, y0}, {{{x1 - along_x, y0}, {x1, y0 + along_y}}});
  corner(false, false, {x1, y1}, {{{x1, y1 - along_y}, {x1 - along_x, y1}}});
  corner(true, false, {x0, y1}, {{{x0 + along_x, y1}, {x0, y1 - along_y}}});

  double dot_x = px;
  double dot_y = py;
  // The dot goes out along the axis on which pin 1 lies farther from the centre, 0.4 mm beyond the
  // silkscreen rectangle. With a left edge at -1.5 and pin 1 on the left, its x is -2.05. A single
  // pad centred on the origin ties and gets its dot on the right.
  if (std::fabs(px - cx) >= std::fabs(py - cy)) {
    dot_x = px < cx ? min_x - 0.15 - 0.4 : max_x + 0.15 + 0.4;
  } else {
    dot_y = py < cy ? min_y - 0.15 - 0.4 : max_y + 0.15 + 0.4;
  }

  std::string out;
  out += "\n  (fp_rect " + point("start", min_x - clearance, min_y - clearance) + " " +
         point("end", max_x + clearance, max_y + clearance) +
         " (stroke (width 0.05) (type solid)) (fill none) (layer \"F.CrtYd\"))";
  out += "\n  (fp_rect " + point("start", min_x - 0.15, min_y - 0.15) + " " + point("end", max_x + 0.15, max_y + 0.15) +
         " (stroke (width 0.12) (type solid)) (fill none) (layer \"F.SilkS\"))";
  out += "\n  (fp_poly (pts";
  for (const auto& [x, y] : poly) out += " " + point("xy", x, y);
  out += ") (stroke (width 0.1) (type solid)) (fill none) (layer \"F.Fab\"))";
  // KiCad describes a circle by its centre and a point on the rim, so this is a filled dot with a
  // radius of 0.15 mm.
  out += "\n  (fp_circle " + point("center", dot_x, dot_y) + " " + point("end", dot_x + 0.15, dot_y) +
         " (stroke (width 0.1) (type solid)) (fill solid) (layer \"F.SilkS\"))";
  // The reference sits 1 mm above the courtyard and the value 1 mm below it, both centred on the
  // pads' bounding box.
  out += std::string(properties ? "\n  (property \"Reference\" \"REF**\" (at " : "\n  (fp_text reference \"REF**\" (at ") + footprint_decimal(cx) + " " + footprint_decimal(min_y - clearance - 1) +
         " 0) (layer \"F.SilkS\") (effects (font (size 1 1) (thickness 0.15))))";
  out += std::string(properties ? "\n  (property \"Value\" " : "\n  (fp_text value ") + sexp_quote_string(name) + " (at " + footprint_decimal(cx) + " " + footprint_decimal(max_y + clearance + 1) +
         " 0) (layer \"F.Fab\") (effects (font (size 1 1) (thickness 0.15))))";
  return out;
}

// The model item on lines of its own, or the empty text when the model names
// no path.
std::string footprint_model_text(const FootprintModelSpec& model) {
  if (model.path.empty()) return {};
  auto vector = [](const std::array<double, 3>& v) {
    return "(xyz " + footprint_decimal(v[0]) + " " + footprint_decimal(v[1]) + " " + footprint_decimal(v[2]) + ")";
  };
  return "\n  (model " + sexp_quote_string(model.path) + "\n    (offset " + vector(model.offset) + ")\n    (scale " +
         vector(model.scale) + ")\n    (rotate " + vector(model.rotate) + ")\n  )";
}

// The whole file text and the pad warnings.
struct FootprintText {
  std::string text;
  std::vector<std::string> warnings;
};

// Pad lines are collected in a string of their own first, because the attribute written ahead of
// them depends on having seen every pad.
FootprintText generate_footprint_text(const CreateFootprintRequest& request, const sexp::KicadFileFormat& format) {
  const std::string& name = request.name;
  FootprintText out;
  std::string pad_lines;
  std::vector<GeneratedPad> generated;
  generated.reserve(request.pads.size());
  bool any_smd = false;
  for (std::size_t i = 0; i < request.pads.size(); ++i) {
    const FootprintPad& pad = request.pads[i];
    pad_lines += pad_line(pad, i, out.warnings);
    generated.push_back(GeneratedPad{pad.number, pad.type, pad.x, pad.y, pad.width, pad.height, pad.rotation});
    // One smd pad is enough to mark the whole footprint as smd, even among through-hole pads. With
    // no pads at all the attribute is through_hole.
    any_smd = any_smd || pad.type == "smd";
  }
  out.text = "(footprint " + sexp_quote_string(name) + "\n  (version " + std::to_string(format.version) +
             ")\n  (generator \"tolvane\")\n";
  if (!format.generator_version.empty())
    out.text += "  (generator_version \"" + std::string(format.generator_version) + "\")\n";
  out.text += "  (layer \"F.Cu\")\n  (descr " + sexp_quote_string(request.description) + ")\n  (attr " +
              (any_smd ? "smd" : "through_hole") + ")";
  out.text += pad_lines;
  // Skipped without pads, since the outline step needs at least one. The format version decides
  // how the reference and value are written.
  if (!generated.empty()) out.text += footprint_outline_text(
        request.outline, name, generated,
        sexp::format_knows(sexp::FormatFileKind::footprint, format.version, sexp::FormatConstruct::footprint_properties));
  out.text += footprint_model_text(request.model);
  out.text += "\n)";
  return out;
}

}  // namespace

// Builds the whole text in memory and checks its range before touching the disk, so a refused
// footprint leaves neither a folder nor a file behind.
ToolAnswer create_footprint_body(const CreateFootprintRequest& request, const sexp::KicadFileFormat& format) {
  FootprintText generated = generate_footprint_text(request, format);
  if (auto beyond = point_beyond_range(generated.text)) {
    return refused("pads", "make a footprint whose " + *beyond +
                               " lies beyond \u00b12147.483647 mm, KiCad's coordinate range");
  }

  const std::string& output = request.output;
  const fs::path path = platform::utf8_path(output);
  // A bare file name has an empty parent path, and then there is no folder to create.
  if (const fs::path folder = path.parent_path(); !folder.empty()) {
    if (auto made = platform::file_system().create_directories(folder); !made)
      return std::unexpected(io_failure("could not create the folder '" + platform::display_path(folder) + "': " +
                                        std::error_code(made.error(), std::generic_category()).message()));
  }
  // Runs after the folder exists and right before the write. No earlier step looks for an existing
  // file, so one that appears up to this point is still met by the write itself.
  run_before_commit_hook(path);
  if (auto written = sexp::write_document_via_tempfile(path, generated.text); !written) {
    // An existing file is reported as a conflict the caller can resolve by choosing another path;
    // other write failures are passed on as errors.
    if (already_exists(written.error())) {
      return tool_error_result(ToolError::conflict({output}),
                               "'" + output + "' already exists and was left unchanged. create_footprint does not "
                               "replace an existing file; choose another output path.");
    }
    return std::unexpected(std::move(written).error());
  }
  // Reads the written file back before success is reported; a failure here returns without
  // building the result.
  TOLVANE_TRY(verify_footprint_readback(path, kOperation));

  // courtyard and pin1_marked repeat the condition under which generate_footprint_text draws the
  // outline, so they must change together with it. An empty model text means that no model was
  // written.
  json result = {{"courtyard", !request.pads.empty()},
                 {"footprint", request.name},
                 {"model", request.model.path},
                 {"output", output},
                 {"pad_count", request.pads.size()},
                 {"pin1_marked", !request.pads.empty()},
                 {"success", true},
                 {"format", format_record(format)}};
  if (!generated.warnings.empty()) result["warnings"] = generated.warnings;
  return json_text_result(result);
}

// A new footprint file in the format of the KiCad on the machine.
ToolAnswer create_footprint(const CreateFootprintRequest& request, const ServerContext& ctx) {
  // The format is looked up here and handed over, so create_footprint_body works for whichever
  // format it is given.
  return create_footprint_body(request, new_file_format(ctx, sexp::FormatFileKind::footprint));
}

}  // namespace tolvane::core::library
