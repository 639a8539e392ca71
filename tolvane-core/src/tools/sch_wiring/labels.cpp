// Net, global and hierarchical labels: added through the model, deleted,
// turned and moved as byte-range edits of the text as read. A label's own
// position, effects and justify lists are found as children of its parsed
// list, never by a byte search, so a label whose text holds "(at " keeps it.
#include <cctype>
#include <cmath>
#include <string>
#include <vector>

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/schematic/instance_metadata.hpp"
#include "tolvane_core/schematic/label_blocks.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_schematic_editor/schematic.hpp"
#include "tolvane_sexp/edit.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/spans.hpp"
#include "tolvane_sexp/text_format.hpp"
#include "tools/sch_wiring/wiring_tools.hpp"
#include "tolvane_sexp/value_ranges.hpp"

namespace tolvane::core::sch_wiring {
namespace {

constexpr double kExact = 1e-6;

std::string num(double v) { return sexp::shortest_decimal(v); }

bool at_position(const LabelBlock& b, double x, double y) {
  return std::fabs(b.x - x) < kExact && std::fabs(b.y - y) < kExact;
}

std::vector<const LabelBlock*> named(const std::vector<LabelBlock>& blocks, std::string_view net) {
  std::vector<const LabelBlock*> out;
  for (const LabelBlock& b : blocks)
    if (b.text == net) out.push_back(&b);
  return out;
}

std::string no_label_named(std::string_view net) {
  return "No label named '" + std::string(net) + "' in this schematic";
}

// The parts of one label list that an edit rewrites, as offsets into the
// whole text.
struct LabelParts {
  sexp::Span block;
  std::optional<sexp::Span> at;
  std::optional<sexp::Span> effects;
  std::optional<sexp::Span> justify;  // inside effects
  std::optional<std::size_t> uuid;    // the "(" of its own uuid list
};

Result<LabelParts> label_parts(std::string_view text, const LabelBlock& label) {
  auto block = find_balanced_sexp_block(text, label.start);
  if (!block) return std::unexpected(Error("Cannot parse label block"));
  LabelParts parts{*block, {}, {}, {}, {}};
  auto tree = sexp::sexp_parse(text.substr(block->begin, block->end - block->begin));
  if (!tree) return std::unexpected(Error("Cannot parse label block"));
  const std::size_t base = block->begin;
  auto shifted = [base](sexp::SexpNode n) { return sexp::Span{base + n.span().start, base + n.span().end}; };
  sexp::SexpNode node = tree->root();
  if (auto at = sexp::sexp_find_child(node, "at")) parts.at = shifted(*at);
  if (auto effects = sexp::sexp_find_child(node, "effects")) {
    parts.effects = shifted(*effects);
    if (auto justify = sexp::sexp_find_child(*effects, "justify")) parts.justify = shifted(*justify);
  }
  if (auto uuid = sexp::sexp_find_child(node, "uuid")) parts.uuid = shifted(*uuid).begin;
  return parts;
}

// The blanks and tabs that open the line holding `point`; none when no line
// break comes before it.
std::string indentation_at(std::string_view text, std::size_t point) {
  const std::size_t nl = point == 0 ? std::string_view::npos : text.rfind('\n', point - 1);
  if (nl == std::string_view::npos) return "";
  std::size_t end = nl + 1;
  while (end < point && (text[end] == ' ' || text[end] == '\t')) ++end;
  return std::string(text.substr(nl + 1, end - nl - 1));
}

// A label rotated (its answer), or refused (the refusal: a batch lists it
// among its errors and goes on).
struct Rotation {
  enum class Outcome { rotated, refused };
  Outcome outcome;
  json answer;
  std::optional<Error> refusal;
  // The sheet's text as the rotation read it.
  std::string read;
};

}  // namespace

Result<RotateLabelRequest> read_rotate_schematic_label(const json& args) {
  RotateLabelRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.path, text_arg(args, "schematic"));
  TOLVANE_ASSIGN_OR_RETURN(request.net, text_arg(args, "net", Missing::AsInvalidArgument));
  TOLVANE_ASSIGN_OR_RETURN(request.x, number_arg(args, "x"));
  TOLVANE_ASSIGN_OR_RETURN(request.y, number_arg(args, "y"));
  TOLVANE_ASSIGN_OR_RETURN(request.rotation, value_arg(args, "rotation", sexp::ValueKind::right_angle));
  return request;
}

namespace {

Result<Rotation> rotate_once(const RotateLabelRequest& request) {
  using Outcome = Rotation::Outcome;
  const std::string* path = &request.path;
  const std::string& net = request.net;
  const double x = request.x, y = request.y, rotation = request.rotation;
  TOLVANE_ASSIGN_OR_RETURN(auto read, sexp::read_document(platform::utf8_path(*path)));
  const std::string text = std::move(read);
  const auto blocks = find_label_blocks(text);
  const auto matches = named(blocks, net);
  const LabelBlock* label = nullptr;
  for (const LabelBlock* b : matches)
    if (at_position(*b, x, y)) {
      label = b;
      break;
    }
  if (!label) {
    if (matches.empty()) return Rotation{Outcome::refused, {}, refuse_text(no_label_named(net))};
    return Rotation{Outcome::refused, {},
                    refuse_text("No label '" + net + "' at (" + num(x) + ", " + num(y) +
                                "). Found: " + label_entries_text(matches))};
  }
  TOLVANE_ASSIGN_OR_RETURN(auto parts, label_parts(text, *label));
  if (!parts.at) return std::unexpected(Error("No (at) in label block"));

  const double a = std::fmod(std::fmod(rotation, 360) + 360, 360);
  const std::string word = a < 180 ? "left" : "right";
  const std::string justify = "(justify " + word + (label->kind == "label" ? " bottom)" : ")");
  std::vector<sexp::Edit> edits{{"(at " + sexp::format_coord(x) + " " + sexp::format_coord(y) + " " +
                                     sexp::kicad_double_decimal(rotation) + ")",
                                 parts.at->begin,
                                 parts.at->end}};
  if (parts.justify) {
    edits.push_back({justify, parts.justify->begin, parts.justify->end});
  } else if (parts.effects) {
    edits.push_back({" " + justify, parts.effects->end - 1, parts.effects->end - 1});
  } else {
    const std::size_t point = parts.uuid ? *parts.uuid : parts.block.end - 1;
    edits.push_back(
        {"(effects (font (size 1.27 1.27)) " + justify + ")\n" + indentation_at(text, point), point, point});
  }
  // A write the file may hold fails the call: the later items of a batch
  // wait for the client to look.
  TOLVANE_TRY(write_text("rotate_schematic_label", platform::utf8_path(*path), text,
                         sexp::apply_edits(text, std::move(edits))));
  return Rotation{
      Outcome::rotated,
      json{{"justify", word}, {"rotated_label", net}, {"rotation", rotation}, {"type", std::string(label->kind)}},
      std::nullopt, text};
}

}  // namespace

ToolAnswer rotate_schematic_label(const RotateLabelRequest& request, const ServerContext&) {
  TOLVANE_ASSIGN_OR_RETURN(auto rotation, rotate_once(request));
  if (rotation.refusal) return std::unexpected(std::move(*rotation.refusal));
  return changed_sheet_result(std::move(rotation.answer),
                              uses_changed_together(platform::utf8_path(request.path), rotation.read));
}

Result<RotateLabelsRequest> read_batch_rotate_labels(const json& args) {
  RotateLabelsRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.path, text_arg(args, "schematic"));
  TOLVANE_ASSIGN_OR_RETURN(const json* labels, array_arg(args, "labels"));
  // Each item is read as one rotate_schematic_label call: what it lacks is
  // that item's error in the answer, and the others are still rotated.
  for (const json& item : *labels) {
    json one{{"schematic", request.path}};
    for (const char* key : {"net", "x", "y", "rotation"})
      one[key] = item.is_object() && item.contains(key) ? item[key] : json(nullptr);
    auto read = read_rotate_schematic_label(one);
    if (read) {
      request.items.emplace_back(std::move(*read));
      continue;
    }
    if (!refusal_of(read.error())) return std::unexpected(std::move(read).error());
    request.items.emplace_back(std::move(read));
  }
  return request;
}

ToolAnswer batch_rotate_labels(const RotateLabelsRequest& request, const ServerContext&) {
  std::size_t rotated = 0;
  json errors = json::array();
  std::optional<std::string> read;  // the text the first rotation read
  for (std::size_t i = 0; i < request.items.size(); ++i) {
    const auto& item = request.items[i];
    if (!item) {
      errors.push_back(json{{"index", i}, {"message", readback_failure_message(item.error())}});
      continue;
    }
    TOLVANE_ASSIGN_OR_RETURN(auto rotation, rotate_once(*item));
    switch (rotation.outcome) {
      case Rotation::Outcome::rotated:
        ++rotated;
        if (!read) read = std::move(rotation.read);
        break;
      case Rotation::Outcome::refused:
        errors.push_back(
            json{{"index", i}, {"message", readback_failure_message(*rotation.refusal)}});
        break;
    }
  }
  return changed_sheet_result(
      json{{"errors", std::move(errors)}, {"rotated", rotated}},
      read ? uses_changed_together(platform::utf8_path(request.path), *read) : std::vector<SheetUse>{});
}

Result<AddLabelRequest> read_add_schematic_net_label(const json& args) {
  AddLabelRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, path_arg(args, "schematic"));
  TOLVANE_ASSIGN_OR_RETURN(request.net, text_arg(args, "net", Missing::AsInvalidArgument));
  TOLVANE_ASSIGN_OR_RETURN(const double x, number_arg(args, "x"));
  TOLVANE_ASSIGN_OR_RETURN(const double y, number_arg(args, "y"));
  request.at = sexp::Point{round4(x), round4(y)};
  TOLVANE_ASSIGN_OR_RETURN(request.rotation, optional_value_arg(args, "rotation", sexp::ValueKind::right_angle, 0.0));
  TOLVANE_ASSIGN_OR_RETURN(auto label_type, optional_text_arg(args, "label_type"));
  request.label_type = label_type.value_or("net_label");
  TOLVANE_ASSIGN_OR_RETURN(auto shape, optional_text_arg(args, "shape"));
  request.shape = shape.value_or("input");
  return request;
}

ToolAnswer add_schematic_net_label(const AddLabelRequest& request, const ServerContext&) {
  const std::string* net = &request.net;
  const double X = request.at.x, Y = request.at.y;
  const double rotation = request.rotation;
  const std::string& label_type = request.label_type;
  const std::string& shape = request.shape;
  auto model = schematic::read_schematic_document(request.schematic);
  if (!model) return std::unexpected(schematic::to_error(std::move(model).error()));
  if (label_type == "global_label") {
    schematic::add_global_label_item(*model, std::string(*net), shape, X, Y);
    schematic::set_global_label_angle(model->global_labels.back(), rotation);
  } else if (label_type == "hierarchical_label") {
    schematic::add_hierarchical_label_item(*model, std::string(*net), shape, X, Y);
    // A hierarchical label is justified as a global one: no "bottom".
    schematic::SchematicLabel& label = model->hierarchical_labels.back();
    schematic::GlobalLabel turned;
    turned.effects = label.effects;
    schematic::set_global_label_angle(turned, rotation);
    label.effects = std::move(turned.effects);
    label.at.angle = rotation;
  } else {
    std::size_t i = schematic::add_label_item(*model, std::string(*net), X, Y);
    schematic::set_label_angle(model->labels[i], rotation);
  }
  TOLVANE_TRY(save_model("add_schematic_net_label", *model));
  return changed_sheet_result(json{{"added_label", *net}, {"type", label_type}, {"x", X}, {"y", Y}},
                              uses_changed_together(*model));
}

Result<LabelAtRequest> read_delete_schematic_net_label(const json& args) {
  LabelAtRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, path_arg(args, "schematic"));
  TOLVANE_ASSIGN_OR_RETURN(request.net, text_arg(args, "net", Missing::AsInvalidArgument));
  TOLVANE_ASSIGN_OR_RETURN(request.x, number_arg(args, "x"));
  TOLVANE_ASSIGN_OR_RETURN(request.y, number_arg(args, "y"));
  return request;
}

ToolAnswer delete_schematic_net_label(const LabelAtRequest& request, const ServerContext&) {
  const std::string& net = request.net;
  const double* x = &request.x;
  const double* y = &request.y;
  const std::filesystem::path& file = request.schematic;
  TOLVANE_ASSIGN_OR_RETURN(auto read, sexp::read_document(file));
  const std::string text = std::move(read);
  const auto blocks = find_label_blocks(text);
  const auto matches = named(blocks, net);
  if (matches.empty()) return error_text_result(no_label_named(net));
  std::vector<const LabelBlock*> here;
  for (const LabelBlock* b : matches)
    if (at_position(*b, *x, *y)) here.push_back(b);
  const std::string point = "(" + num(*x) + ", " + num(*y) + ")";
  if (here.empty())
    return error_text_result("No label '" + net + "' at " + point + ". Found " + std::to_string(matches.size()) +
                             " label(s) named '" + net + "': " + label_entries_text(matches));
  if (here.size() > 1)
    return error_text_result(std::to_string(here.size()) + " labels named '" + net + "' share position " + point +
                             " \u2014 delete by uuid is not supported yet; remove the duplicates in eeschema");
  auto span = sexp::item_removal_span(text, here.front()->start);
  if (!span) return std::unexpected(Error("Cannot parse label block"));
  TOLVANE_TRY(write_text("delete_schematic_net_label", file, text,
                         sexp::apply_edits(text, {sexp::Edit{"", span->begin, span->end}})));
  return changed_sheet_result(
      json{{"at", {{"x", *x}, {"y", *y}}}, {"deleted_label", net}, {"type", std::string(here.front()->kind)}},
      uses_changed_together(file, text));
}

Result<LabelAtRequest> read_move_labels_by_offset(const json& args) {
  LabelAtRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, path_arg(args, "schematic"));
  TOLVANE_ASSIGN_OR_RETURN(request.net, text_arg(args, "net", Missing::AsInvalidArgument));
  TOLVANE_ASSIGN_OR_RETURN(request.x, number_arg(args, "dx"));
  TOLVANE_ASSIGN_OR_RETURN(request.y, number_arg(args, "dy"));
  return request;
}

ToolAnswer move_labels_by_offset(const LabelAtRequest& request, const ServerContext&) {
  const std::string& net = request.net;
  const double* dx = &request.x;
  const double* dy = &request.y;
  const std::filesystem::path& file = request.schematic;
  TOLVANE_ASSIGN_OR_RETURN(auto read, sexp::read_document(file));
  const std::string text = std::move(read);
  const auto blocks = find_label_blocks(text);
  const auto matches = named(blocks, net);
  if (matches.empty()) return error_text_result(no_label_named(net));
  std::vector<sexp::Edit> edits;
  for (const LabelBlock* label : matches) {
    TOLVANE_ASSIGN_OR_RETURN(auto parts, label_parts(text, *label));
    if (!parts.at) return std::unexpected(Error("No (at) in label block"));
    // The angle word stays as written; a position without one gets "0".
    std::string_view inner(text.data() + parts.at->begin + 3, parts.at->end - parts.at->begin - 4);
    std::vector<std::string_view> words;
    for (std::size_t i = 0; i < inner.size();) {
      while (i < inner.size() && std::isspace(static_cast<unsigned char>(inner[i]))) ++i;
      std::size_t j = i;
      while (j < inner.size() && !std::isspace(static_cast<unsigned char>(inner[j]))) ++j;
      if (j > i) words.push_back(inner.substr(i, j - i));
      i = j;
    }
    const std::string angle = words.size() >= 3 ? std::string(words[2]) : "0";
    edits.push_back({"(at " + sexp::format_coord(label->x + *dx) + " " + sexp::format_coord(label->y + *dy) + " " +
                         angle + ")",
                     parts.at->begin, parts.at->end});
  }
  const std::size_t moved = edits.size();
  TOLVANE_TRY(write_text("move_labels_by_offset", file, text, sexp::apply_edits(text, std::move(edits))));
  return changed_sheet_result(json{{"moved_labels", moved}, {"net", net}}, uses_changed_together(file, text));
}

}  // namespace tolvane::core::sch_wiring
