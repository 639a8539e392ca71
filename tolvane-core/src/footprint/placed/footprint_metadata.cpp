/*
 * Reads the attributes, description, keywords and 3D models out of a footprint's S-expression and
 * merges them into a protobuf FootprintInstance. Parsing comes first and yields a
 * FootprintSexprMetadata; that value is then applied to an unpacked instance, which must already
 * have a definition, and the result is packed again. Unknown attribute words and model clauses are
 * errors, so content that cannot be carried over is reported instead of dropped. Smaller readers
 * give item positions and text sizes, with defaults for optional parts, and word file read errors.
 */
#include "tolvane_core/footprint/placed/footprint_metadata.hpp"

#include <charconv>
#include <cmath>
#include <optional>
#include <set>

#include "tolvane_core/footprint/refresh/library_reading.hpp"
#include "tolvane_ipc/any.hpp"
#include "tolvane_ipc/builders.hpp"
#include "tolvane_sexp/board_text.hpp"
#include "tolvane_sexp/error.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/path_text.hpp"
#include "tolvane_sexp/query.hpp"

namespace tolvane::core::footprint {
namespace {

namespace bt = kiapi::board::types;
using sexp::SexpNode;

// Raw enum numbers, cast to FootprintMountingStyle in set_attribute.
constexpr int kMountingThroughHole = 1;
constexpr int kMountingSmd = 2;

// Rust's debug form of a string, which the hide-value message shows.
std::string debug_string(std::string_view text) {
  std::string out = "\"";
  // Escapes just quotes and backslashes, so a"b is shown as "a\"b"; other characters pass through
  // unchanged.
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The clause name: a word is its own name, a list is named by its head word.
std::string clause_name(SexpNode clause) {
  // The bare word hide and the list (hide yes) both yield "hide", which lets the duplicate check
  // treat them as one clause. A list without a head word yields an empty name and is later
  // rejected as unsupported.
  if (!clause.is_list()) return std::string(clause.text());
  auto head = clause.head();
  return head ? std::string(*head) : std::string();
}

Result<std::array<double, 3>> xyz_triple(SexpNode clause, const std::string& name) {
  auto bad = [&] { return fail("3D model " + name + " is not (xyz X Y Z) with three numbers"); };
  // Two elements are the clause word and the xyz list. The inner list has four, its head and three
  // numbers, which is why the loop reads parts[i + 1].
  if (clause.size() != 2) return bad();
  SexpNode xyz = *clause.element(1);
  if (!xyz.is_list() || xyz.size() != 4 || !xyz.has_head("xyz")) return bad();
  auto parts = elements_of(xyz);
  std::array<double, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    auto v = finite_number(parts[i + 1]);
    if (!v) return bad();
    out[i] = *v;
  }
  return out;
}

// Words add up on the same message, but smd and through_hole write the same field, so the later
// one wins. An unknown word fails the whole footprint.
Status set_attribute(bt::FootprintAttributes& attrs, std::string_view word) {
  if (word == "smd") {
    attrs.set_mounting_style(static_cast<bt::FootprintMountingStyle>(kMountingSmd));
  } else if (word == "through_hole") {
    attrs.set_mounting_style(static_cast<bt::FootprintMountingStyle>(kMountingThroughHole));
  } else if (word == "board_only") {
    attrs.set_not_in_schematic(true);
  } else if (word == "exclude_from_pos_files") {
    attrs.set_exclude_from_position_files(true);
  } else if (word == "exclude_from_bom") {
    attrs.set_exclude_from_bill_of_materials(true);
  } else if (word == "allow_missing_courtyard") {
    attrs.set_exempt_from_courtyard_requirement(true);
  } else if (word == "dnp") {
    attrs.set_do_not_populate(true);
  } else if (word == "allow_soldermask_bridges") {
    attrs.set_allow_soldermask_bridges(true);
  } else {
    return fail("footprint attribute '" + std::string(word) + "' is not supported");
  }
  return ok();
}

std::string second_text(SexpNode root, std::string_view name) {
  // A missing child reads as an empty string, not as an error.
  auto v = sexp::sexp_child_value(root, name);
  return v ? std::string(*v) : std::string();
}

void set_vector(kiapi::common::types::Vector3D* out, const std::array<double, 3>& v) {
  out->set_x_nm(v[0]);
  out->set_y_nm(v[1]);
  out->set_z_nm(v[2]);
}

}  // namespace

Result<FootprintSexprMetadata> parse_footprint_sexpr_metadata(std::string_view text) {
  auto tree = sexp::parse_board_item_text(text);
  // Keeps the parser's error as the cause, so the message chain still tells what was wrong in the
  // text.
  if (!tree) return fail(Error("invalid footprint S-expression").caused_by(tree.error()));
  SexpNode root = tree->root();
  FootprintSexprMetadata out;
  // The attr flags go to the instance, while descr and tags go to the definition; the two messages
  // stay separate until they are applied.
  TOLVANE_ASSIGN_OR_RETURN(auto attrs, footprint_attributes_from_sexpr(root));
  out.instance_attributes = std::move(attrs);
  out.definition_attributes = footprint_description_from_sexpr(root);
  for (SexpNode model : sexp::sexp_children_named(root, "model")) {
    // One unreadable model ends the parse, so a caller gets either all models in file order or an
    // error.
    TOLVANE_ASSIGN_OR_RETURN(auto spec, footprint_model_from_sexpr(model));
    out.models.push_back(footprint_3d_model_message(spec));
  }
  return out;
}

Result<bt::FootprintAttributes> footprint_attributes_from_sexpr(SexpNode root) {
  bt::FootprintAttributes attrs;
  auto attr = sexp::sexp_find_child(root, "attr");
  // No attr clause is valid and gives a message with nothing set.
  if (!attr) return attrs;
  // Iteration includes the word attr itself: for (attr smd dnp) the flag skips the first element,
  // leaving smd and dnp.
  bool head = true;
  for (SexpNode word : *attr) {
    if (head) {
      head = false;
      continue;
    }
    if (word.is_list()) return fail("footprint attr contains a non-atom");
    TOLVANE_TRY(set_attribute(attrs, word.text()));
  }
  return attrs;
}

bt::FootprintAttributes footprint_description_from_sexpr(SexpNode root) {
  bt::FootprintAttributes attrs;
  attrs.set_description(second_text(root, "descr"));
  attrs.set_keywords(second_text(root, "tags"));
  return attrs;
}

// Expects (model PATH clause...): element 0 is the head, element 1 must be an atom holding the
// path, and clauses start at index 2. Clauses that are absent leave the defaults of
// FootprintModelSpec in place.
Result<FootprintModelSpec> footprint_model_from_sexpr(SexpNode model) {
  if (!model.is_list() || model.size() < 2) return fail("3D model has no path");
  auto parts = elements_of(model);
  if (parts[1].is_list()) return fail("3D model has no path");
  FootprintModelSpec spec;
  spec.path = std::string(parts[1].text());
  std::set<std::string> seen;
  for (std::size_t i = 2; i < parts.size(); ++i) {
    SexpNode clause = parts[i];
    std::string name = clause_name(clause);
    // Checked before the value is read, so a repeated clause fails even when both copies agree.
    if (!seen.insert(name).second) return fail("3D model clause '" + name + "' is given more than once");
    const bool list = clause.is_list();
    // Requires the list form; a bare word offset matches no branch and ends as unsupported.
    if (list && (name == "offset" || name == "scale" || name == "rotate")) {
      TOLVANE_ASSIGN_OR_RETURN(auto triple, xyz_triple(clause, name));
      (name == "offset" ? spec.offset : name == "scale" ? spec.scale : spec.rotation) = triple;
    } else if (list && name == "opacity") {
      // Stays empty for a wrong element count as well as for a non-number, so both give the same
      // error.
      std::optional<double> v;
      if (clause.size() == 2) v = finite_number(*clause.element(1));
      if (!v) return fail("3D model opacity is not a number");
      spec.opacity = *v;
    } else if (name == "hide" && !list) {
      spec.hidden = true;
    } else if (name == "hide") {
      // An empty optional equals neither "yes" nor "no", so malformed values need no separate
      // test. (hide maybe) is reported as Some("maybe") and (hide) as None.
      std::optional<std::string> value;
      if (clause.size() == 2 && !clause.element(1)->is_list()) value = std::string(clause.element(1)->text());
      if (value == "yes") {
        spec.hidden = true;
      } else if (value == "no") {
        spec.hidden = false;
      } else {
        return fail("3D model hide value " + (value ? "Some(" + debug_string(*value) + ")" : std::string("None")) +
                    " is neither yes nor no");
      }
    } else {
      return fail("3D model clause '" + name + "' is not supported");
    }
  }
  return spec;
}

bt::Footprint3DModel footprint_3d_model_message(const FootprintModelSpec& spec) {
  bt::Footprint3DModel m;
  m.set_filename(spec.path);
  set_vector(m.mutable_scale(), spec.scale);
  set_vector(m.mutable_rotation(), spec.rotation);
  set_vector(m.mutable_offset(), spec.offset);
  // The text stores hidden while the message stores visible, hence the negation.
  m.set_visible(!spec.hidden);
  m.set_opacity(spec.opacity);
  return m;
}

// Replaces both attribute messages wholesale but appends the models to the definition's items, so
// applying the same metadata twice would add each model twice. The instance attributes are already
// replaced when a missing definition is reported.
Status apply_footprint_sexpr_metadata(const FootprintSexprMetadata& metadata, bt::FootprintInstance& instance) {
  *instance.mutable_attributes() = metadata.instance_attributes;
  if (!instance.has_definition()) return fail("built footprint has no definition");
  auto* def = instance.mutable_definition();
  *def->mutable_attributes() = metadata.definition_attributes;
  for (const auto& model : metadata.models) *def->add_items() = ipc::pack_footprint_3d_model(model);
  return ok();
}

Result<ipc::AnyItem> footprint_instance_from_sexpr(const FootprintSexprMetadata& metadata, ipc::AnyItem packed) {
  // Bytes of another message often decode as a FootprintInstance too, so the
  // type name is checked before the bytes are trusted.
  if (!ipc::any_type_is(packed, ipc::message_names::footprint)) {
    return fail(Error("built item is not a FootprintInstance")
                    .caused_by(Error("the item is packed as '" + std::string(ipc::any_type_name(packed)) + "'")));
  }
  // Decodes into a local copy, so a failure while applying the metadata discards it and no
  // half-updated item is returned.
  auto instance = ipc::decode_any<bt::FootprintInstance>(packed);
  if (!instance) return fail(Error("built item is not a FootprintInstance").caused_by(instance.error()));
  TOLVANE_TRY(apply_footprint_sexpr_metadata(metadata, *instance));
  return ipc::pack_any(*instance, ipc::message_names::footprint);
}

// Reads (at X Y ANGLE), where index 0 is the word at. X and Y are required; (at 1 2) has no angle
// and gives 0.
Result<ItemPosition> footprint_item_position(SexpNode item, std::string_view kind) {
  const std::string k(kind);
  auto at = sexp::sexp_find_child(item, "at");
  if (!at) return fail("footprint " + k + " is missing its position");
  auto x = sexp::sexp_item_f64(*at, 1);
  if (!x) return fail("footprint " + k + " has an invalid X position");
  auto y = sexp::sexp_item_f64(*at, 2);
  if (!y) return fail("footprint " + k + " has an invalid Y position");
  return ItemPosition{*x, *y, sexp::sexp_item_f64(*at, 3).value_or(0.0)};
}

// Follows effects, font, size and takes the first number of size. A break anywhere along that path
// gives 1.0.
double footprint_text_size(SexpNode item) {
  auto effects = sexp::sexp_find_child(item, "effects");
  auto font = effects ? sexp::sexp_find_child(*effects, "font") : std::nullopt;
  auto size = font ? sexp::sexp_find_child(*font, "size") : std::nullopt;
  auto v = size ? sexp::sexp_item_f64(*size, 1) : std::nullopt;
  return v.value_or(1.0);
}

// For an I/O failure inside a SexpError, the underlying I/O message is used, so the path is
// followed directly by the reason. Other errors keep their own message.
Error footprint_read_error(const std::filesystem::path& path, const Error& error) {
  const auto* s = error.find<sexp::SexpError>();
  const auto* io = s ? s->as<sexp::SexpError::Io>() : nullptr;
  return Error("failed to read " + sexp::display_path(path) + ": " + (io ? io->error.message : error.message()));
}

}  // namespace tolvane::core::footprint
