// The routing manifest's text, its two readings, and its building from a
// routing model.
#include "tolvane_core/routing/dsn/routing_manifest.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace tolvane::core::routing {

using sexp::JsonRecordReader;
using sexp::RecordField;
using sexp::RecordShape;
using sexp::UnknownKeys;

namespace {

using Presence = RecordField::Presence;

// The shape names a padstack may carry, in an order both directions use: read_padstack turns the
// index it gets from read_variant back into text through this array, and build_routing_manifest
// copies the whole array into the profile's pad_shapes. Adding a name here therefore changes what
// the lenient reading accepts and the text of each manifest built.
constexpr std::array<std::string_view, 4> kPadShapeNames = {"circle", "rect", "oval", "roundrect"};

// ---- writing ----

// One object or array being written: each member or element on its own line,
// two spaces deeper than the line that opened it.
class Block {
 public:
  // The opening bracket goes out in the constructor, so a Block must be created at the point where
  // the value starts, after the key of the block around it. Nested blocks share one output string,
  // so an inner block has to reach end() before the outer one writes its next member.
  Block(std::string& out, int indent, char open) : out_(out), indent_(indent), close_(open == '{' ? '}' : ']') {
    out_ += open;
  }
  // Writes the name and colon only; the caller appends exactly one value before the next key() or
  // end(), or the text stops being valid JSON.
  void key(std::string_view name) {
    next();
    text::append_json_string(out_, name);
    out_ += ": ";
  }
  void element() { next(); }
  // A block that got no members closes on the line that opened it, giving [] or {}; otherwise the
  // closing bracket goes on its own line at the indentation of the opening line. Nothing calls
  // this on destruction, so each writer ends its block itself.
  void end() {
    if (!empty_) {
      out_ += '\n';
      out_.append(static_cast<std::size_t>(indent_), ' ');
    }
    out_ += close_;
  }
  // The indentation to hand to a nested value: the column where this block's members start, so
  // that the nested closing bracket lines up with the key or element that opened it.
  int inner() const { return indent_ + 2; }

 private:
  // The separator is written before a member rather than after it, so the last one needs no
  // trailing comma removed.
  void next() {
    out_ += empty_ ? "\n" : ",\n";
    empty_ = false;
    out_.append(static_cast<std::size_t>(indent_ + 2), ' ');
  }
  std::string& out_;
  int indent_;
  char close_;
  bool empty_ = true;
};

// The overloads let the writers below name a field without its type. Strings are quoted and
// escaped here, which is why a JSON null is appended directly to the output instead of being
// passed through put.
void put(std::string& out, std::string_view s) { text::append_json_string(out, s); }
void put(std::string& out, std::int64_t v) { out += std::to_string(v); }
void put(std::string& out, std::uint64_t v) { out += std::to_string(v); }
void put(std::string& out, std::uint32_t v) { out += std::to_string(v); }
// A string literal passed to put would land here, because pointer to bool is a standard conversion
// and beats the one to string_view; pass a std::string or a string_view for text.
void put(std::string& out, bool v) { out += v ? "true" : "false"; }
// Kept apart from the put overloads so that a double is written as a float by an explicit choice,
// even when its value is whole, as with rotation_degrees.
void put_float(std::string& out, double v) { out += sexp::json_float_text(v); }

// A position in micrometres: a whole one as an integer, as manifests have
// always held it, one off the whole micrometre to the nanometre.
void put_position(std::string& out, double v) {
  // 12500.0 is written as 12500, while 12500.5 goes through put_float. The magnitude bound stays
  // below 2^53, where a double still holds each whole number exactly, and keeps the cast to a
  // 64-bit integer defined; an infinity fails the bound and a NaN fails the first comparison.
  if (std::trunc(v) == v && std::fabs(v) < 9.0e15) {
    put(out, static_cast<std::int64_t>(v));
  } else {
    put_float(out, v);
  }
}

void put_strings(std::string& out, int indent, const std::vector<std::string>& items) {
  Block b(out, indent, '[');
  for (const std::string& s : items) {
    b.element();
    put(out, s);
  }
  b.end();
}

// Writes an array of objects by handing each item to the given writer with the array's inner
// indentation. For layers in the root object the array opens at indent 2, its elements start at
// column 4, and write_layer puts their keys at column 6 and the closing brace back at column 4.
template <typename T, typename Write>
void put_records(std::string& out, int indent, const std::vector<T>& items, Write write) {
  Block b(out, indent, '[');
  for (const T& item : items) {
    b.element();
    write(out, b.inner(), item);
  }
  b.end();
}

void write_profile(std::string& out, int indent, const SupportedProfile& p) {
  Block b(out, indent, '{');
  // The comma operator guarantees that the key is written before its value, which two arguments of
  // one call would not. The writers in this section all rely on it.
  b.key("copper_layers"), put(out, p.copper_layers);
  b.key("component_side"), put(out, p.component_side);
  b.key("pad_shapes"), put_strings(out, b.inner(), p.pad_shapes);
  b.key("existing_routing"), put(out, p.existing_routing);
  b.key("locked_track_count"), put(out, p.locked_track_count);
  b.key("locked_via_count"), put(out, p.locked_via_count);
  b.key("copper_zones"), put(out, p.copper_zones);
  b.key("custom_rules"), put(out, p.custom_rules);
  b.key("outline"), put(out, p.outline);
  b.end();
}

void write_layer(std::string& out, int indent, const ManifestLayer& l) {
  Block b(out, indent, '{');
  b.key("kicad_name"), put(out, l.kicad_name);
  b.key("dsn_name"), put(out, l.dsn_name);
  b.key("index"), put(out, l.index);
  b.end();
}

void write_pin(std::string& out, int indent, const ManifestPin& p) {
  Block b(out, indent, '{');
  b.key("pad_number"), put(out, p.pad_number);
  b.key("dsn_pin"), put(out, p.dsn_pin);
  b.key("net");
  // A pad without a net still gets the key, with null as its value; kPinFields marks this member
  // Optional to match.
  if (p.net) put(out, *p.net);
  else out += "null";
  b.key("padstack_name"), put(out, p.padstack_name);
  b.end();
}

void write_component(std::string& out, int indent, const ManifestComponent& c) {
  Block b(out, indent, '{');
  b.key("reference"), put(out, c.reference);
  b.key("kiid"), put(out, c.kiid);
  b.key("image_name"), put(out, c.image_name);
  // Positions go through put_position and the rotation through put_float, so a whole position
  // reads as an integer while an angle keeps the float form.
  b.key("x_um"), put_position(out, c.x_um);
  b.key("y_um"), put_position(out, c.y_um);
  b.key("rotation_degrees"), put_float(out, c.rotation_degrees);
  b.key("side"), put(out, c.side);
  b.key("pads"), put_records(out, b.inner(), c.pads, write_pin);
  b.end();
}

void write_net(std::string& out, int indent, const ManifestNet& n) {
  Block b(out, indent, '{');
  b.key("name"), put(out, n.name);
  b.key("pins"), put_strings(out, b.inner(), n.pins);
  b.key("class_name"), put(out, n.class_name);
  b.key("kicad_class_name"), put(out, n.kicad_class_name);
  b.key("class_track_width_um"), put(out, n.class_track_width_um);
  b.key("track_width_um"), put(out, n.track_width_um);
  b.end();
}

void write_padstack(std::string& out, int indent, const ManifestPadstack& p) {
  Block b(out, indent, '{');
  b.key("name"), put(out, p.name);
  b.key("purpose"), put(out, p.purpose);
  b.key("shape"), put(out, p.shape);
  b.key("layers"), put_strings(out, b.inner(), p.layers);
  b.key("size_x_um"), put(out, p.size_x_um);
  b.key("size_y_um"), put(out, p.size_y_um);
  // The two ways of being absent differ: an unset corner_radius_um or drill_y_um leaves its key
  // out, while an unset drill_um is written as null. A pad with none of them has "drill_um": null
  // and neither of the other keys. The Presence values in kPadstackFields follow the same split.
  if (p.corner_radius_um) b.key("corner_radius_um"), put(out, *p.corner_radius_um);
  b.key("drill_um");
  if (p.drill_um) put(out, *p.drill_um);
  else out += "null";
  if (p.drill_y_um) b.key("drill_y_um"), put(out, *p.drill_y_um);
  b.end();
}

// ---- reading ----

constexpr RecordField kProfileFields[] = {
    {"copper_layers"},      {"component_side"},  {"pad_shapes"},
    {"existing_routing"},   {"locked_track_count", Presence::Defaulted},
    {"locked_via_count", Presence::Defaulted},   {"copper_zones"},
    {"custom_rules"},       {"outline"},
};
// In these field tables the position counts as much as the key: read_layer and its siblings
// receive the index of the field and switch on it. Inserting or reordering an entry means
// renumbering the cases of the matching reader, including the last field, which is handled by
// default.
constexpr RecordField kLayerFields[] = {{"kicad_name"}, {"dsn_name"}, {"index"}};
constexpr RecordField kPinFields[] = {
    {"pad_number"}, {"dsn_pin"}, {"net", Presence::Optional}, {"padstack_name"}};
constexpr RecordField kComponentFields[] = {{"reference"}, {"kiid"},  {"image_name"}, {"x_um"},
                                            {"y_um"},      {"rotation_degrees"}, {"side"}, {"pads"}};
constexpr RecordField kNetFields[] = {{"name"},       {"pins"},          {"class_name"},
                                      {"kicad_class_name"}, {"class_track_width_um"}, {"track_width_um"}};
constexpr RecordField kPadstackFields[] = {
    {"name"},      {"purpose"},   {"shape"}, {"layers"}, {"size_x_um"}, {"size_y_um"},
    {"corner_radius_um", Presence::Defaulted}, {"drill_um", Presence::Optional},
    {"drill_y_um", Presence::Defaulted}};
// The written order, which the lenient reading lists.
constexpr RecordField kRootWritten[] = {
    {"schema_version"}, {"board_path"}, {"source_sha256"}, {"board_min_track_width_um"},
    {"board_rules_source"}, {"coordinate_unit"}, {"resolution"}, {"supported_profile"},
    {"layers"}, {"components"}, {"nets"}, {"padstacks"}};
// The session import's record lists the board's rules before its identity.
constexpr RecordField kRootStrict[] = {
    {"schema_version"}, {"board_min_track_width_um"}, {"board_rules_source"}, {"board_path"},
    {"source_sha256"}, {"coordinate_unit"}, {"resolution"}, {"supported_profile"},
    {"layers"}, {"components"}, {"nets"}, {"padstacks"}};

constexpr RecordShape kProfileShape{"SupportedProfile", kProfileFields};
constexpr RecordShape kLayerShape{"ManifestLayer", kLayerFields};
constexpr RecordShape kPinShape{"ManifestPin", kPinFields};
constexpr RecordShape kComponentShape{"ManifestComponent", kComponentFields};
constexpr RecordShape kNetShape{"ManifestNet", kNetFields};
constexpr RecordShape kPadstackShape{"ManifestPadstack", kPadstackFields};

// Appends to the list without clearing it, so the caller passes an empty one. A string is added
// only once it has been read, and the first error ends the sequence.
Status read_strings(JsonRecordReader& r, std::vector<std::string>& out) {
  return r.read_sequence([&](JsonRecordReader& e) -> Status {
    std::string s;
    TOLVANE_TRY(e.read_string(s));
    out.push_back(std::move(s));
    return ok();
  });
}

// The array counterpart of put_records: each element is read into a fresh item by read_one and
// moved into the list only on success. The reader is a parameter so that components can nest pins
// through the same path.
template <typename T, typename ReadOne>
Status read_records(JsonRecordReader& r, std::vector<T>& out, ReadOne read_one) {
  return r.read_sequence([&](JsonRecordReader& e) -> Status {
    T item;
    TOLVANE_TRY(read_one(e, item));
    out.push_back(std::move(item));
    return ok();
  });
}

Status read_opt_i64(JsonRecordReader& r, std::optional<std::int64_t>& out) {
  return r.read_optional(out, [](JsonRecordReader& e, std::int64_t& v) { return e.read_i64(v); });
}

Status read_profile(JsonRecordReader& r, SupportedProfile& p) {
  // Starting from the struct's own defaults means that the two locked counts, which may be left
  // out of the text, cannot keep a value from an earlier use of the object.
  p = SupportedProfile{};
  return r.read_record(kProfileShape, [&](std::size_t i, JsonRecordReader& e) -> Status {
    switch (i) {
      case 0: return e.read_u32(p.copper_layers);
      case 1: return e.read_string(p.component_side);
      case 2: return read_strings(e, p.pad_shapes);
      case 3: return e.read_bool(p.existing_routing);
      case 4: return e.read_u64(p.locked_track_count);
      case 5: return e.read_u64(p.locked_via_count);
      case 6: return e.read_bool(p.copper_zones);
      case 7: return e.read_bool(p.custom_rules);
      default: return e.read_string(p.outline);
    }
  });
}

Status read_layer(JsonRecordReader& r, ManifestLayer& l) {
  return r.read_record(kLayerShape, [&](std::size_t i, JsonRecordReader& e) -> Status {
    switch (i) {
      case 0: return e.read_string(l.kicad_name);
      case 1: return e.read_string(l.dsn_name);
      default: return e.read_u64(l.index);
    }
  });
}

Status read_pin(JsonRecordReader& r, ManifestPin& p) {
  return r.read_record(kPinShape, [&](std::size_t i, JsonRecordReader& e) -> Status {
    switch (i) {
      case 0: return e.read_string(p.pad_number);
      case 1: return e.read_string(p.dsn_pin);
      // The net is read through read_optional because write_pin writes null for a pad that has
      // none.
      case 2: return e.read_optional(p.net, [](JsonRecordReader& x, std::string& s) { return x.read_string(s); });
      default: return e.read_string(p.padstack_name);
    }
  });
}

Status read_component(JsonRecordReader& r, ManifestComponent& c) {
  return r.read_record(kComponentShape, [&](std::size_t i, JsonRecordReader& e) -> Status {
    switch (i) {
      case 0: return e.read_string(c.reference);
      case 1: return e.read_string(c.kiid);
      case 2: return e.read_string(c.image_name);
      case 3: return e.read_f64(c.x_um);
      case 4: return e.read_f64(c.y_um);
      case 5: return e.read_f64(c.rotation_degrees);
      case 6: return e.read_string(c.side);
      // Recurses one level: the pads array is read with read_pin, as write_component writes it
      // with write_pin.
      default: return read_records(e, c.pads, read_pin);
    }
  });
}

Status read_net(JsonRecordReader& r, ManifestNet& n) {
  return r.read_record(kNetShape, [&](std::size_t i, JsonRecordReader& e) -> Status {
    switch (i) {
      case 0: return e.read_string(n.name);
      case 1: return read_strings(e, n.pins);
      case 2: return e.read_string(n.class_name);
      case 3: return e.read_string(n.kicad_class_name);
      case 4: return e.read_i64(n.class_track_width_um);
      default: return e.read_i64(n.track_width_um);
    }
  });
}

// The only record reader besides read_manifest that needs to know which reading is running, since
// the treatment of shape depends on it.
Status read_padstack(JsonRecordReader& r, ManifestPadstack& p, UnknownKeys unknown) {
  return r.read_record(kPadstackShape, [&](std::size_t i, JsonRecordReader& e) -> Status {
    switch (i) {
      case 0: return e.read_string(p.name);
      case 1: return e.read_string(p.purpose);
      case 2: {
        // The native comparison maps shapes onto KiCad's; the session
        // import checks only the padstacks its vias use.
        if (unknown == UnknownKeys::Refuse) return e.read_string(p.shape);
        std::size_t index = 0;
        // read_variant yields a position in kPadShapeNames, which is stored as text again so that
        // both readings fill the same string field.
        TOLVANE_TRY(e.read_variant(kPadShapeNames, index));
        p.shape = std::string(kPadShapeNames[index]);
        return ok();
      }
      case 3: return read_strings(e, p.layers);
      case 4: return e.read_i64(p.size_x_um);
      case 5: return e.read_i64(p.size_y_um);
      case 6: return read_opt_i64(e, p.corner_radius_um);
      case 7: return read_opt_i64(e, p.drill_um);
      default: return read_opt_i64(e, p.drill_y_um);
    }
  });
}

Status read_manifest(JsonRecordReader& r, Manifest& m, UnknownKeys unknown) {
  // The handling of unknown keys doubles as the switch between the two readings: Refuse picks the
  // session import's field order and leaves padstack shapes as free text, the other mode picks the
  // written order and matches shapes against kPadShapeNames.
  const bool strict = unknown == UnknownKeys::Refuse;
  const RecordShape shape{"Manifest", strict ? std::span<const RecordField>(kRootStrict)
                                             : std::span<const RecordField>(kRootWritten)};
  return r.read_record(shape, [&](std::size_t i, JsonRecordReader& e) -> Status {
    // Fields are told apart by key and not by index because the two root tables order them
    // differently: board_path is index 1 in kRootWritten but 3 in kRootStrict. A key added to the
    // tables needs its own test here, or it falls through to the padstacks reader at the end.
    std::string_view key = shape.fields[i].key;
    if (key == "schema_version") return e.read_u32(m.schema_version);
    if (key == "board_path") return e.read_string(m.board_path);
    if (key == "source_sha256") return e.read_string(m.source_sha256);
    if (key == "board_min_track_width_um") return e.read_i64(m.board_min_track_width_um);
    if (key == "board_rules_source") return e.read_string(m.board_rules_source);
    if (key == "coordinate_unit") return e.read_string(m.coordinate_unit);
    if (key == "resolution") return e.read_u32(m.resolution);
    if (key == "supported_profile") return read_profile(e, m.supported_profile);
    if (key == "layers") return read_records(e, m.layers, read_layer);
    if (key == "components") return read_records(e, m.components, read_component);
    if (key == "nets") return read_records(e, m.nets, read_net);
    // The lambda carries the unknown-key mode into read_padstack, since read_records calls its
    // reader with only the record reader and the item.
    return read_records(e, m.padstacks,
                        [&](JsonRecordReader& x, ManifestPadstack& p) { return read_padstack(x, p, unknown); });
  });
}

}  // namespace

// Writes the members in the order of kRootWritten, starting from indent 0. Order and spacing are
// fixed by the code, so equal manifests give equal text; the result ends at the closing brace with
// no newline after it.
std::string serialize_manifest(const Manifest& m) {
  std::string out;
  Block b(out, 0, '{');
  b.key("schema_version"), put(out, m.schema_version);
  b.key("board_path"), put(out, m.board_path);
  b.key("source_sha256"), put(out, m.source_sha256);
  b.key("board_min_track_width_um"), put(out, m.board_min_track_width_um);
  b.key("board_rules_source"), put(out, m.board_rules_source);
  b.key("coordinate_unit"), put(out, m.coordinate_unit);
  b.key("resolution"), put(out, m.resolution);
  b.key("supported_profile"), write_profile(out, b.inner(), m.supported_profile);
  b.key("layers"), put_records(out, b.inner(), m.layers, write_layer);
  b.key("components"), put_records(out, b.inner(), m.components, write_component);
  b.key("nets"), put_records(out, b.inner(), m.nets, write_net);
  b.key("padstacks"), put_records(out, b.inner(), m.padstacks, write_padstack);
  b.end();
  return out;
}

// The mode is used twice: read_json_text applies it to the text as a whole, and read_manifest uses
// it to choose the field order and the shape check. On failure the partly filled manifest is
// dropped and only the error is returned.
Result<Manifest> parse_manifest(std::string_view text, UnknownKeys unknown) {
  Manifest m;
  TOLVANE_TRY(sexp::read_json_text(text, unknown, [&](JsonRecordReader& r) { return read_manifest(r, m, unknown); }));
  return m;
}

Result<Manifest> read_manifest_json(std::string_view text) { return parse_manifest(text, UnknownKeys::Skip); }

// Turns a finished routing model into manifest text. It counts on what read_routing_model sets up:
// a padstack for each pad geometry, and rules and a class name for each net in net_pins. Members
// not assigned here, such as schema_version and coordinate_unit, keep the defaults of the Manifest
// struct.
Result<std::string> build_routing_manifest(const RoutingModel& model) {
  Manifest m;
  m.board_path = model.board_path;
  m.source_sha256 = model.source_sha256;
  m.board_min_track_width_um = model.board_min_track_width.min_track_width_um;
  m.board_rules_source = model.board_min_track_width.rules_source;

  for (const RoutingComponent& c : model.components) {
    ManifestComponent mc;
    mc.reference = c.reference;
    mc.kiid = c.uuid;
    mc.image_name = c.image_name;
    // Dividing as a double keeps the nanometres: 1234567 nm becomes 1234.567 um, where integer
    // division would lose the fraction.
    mc.x_um = static_cast<double>(c.x_nm) / 1000.0;
    mc.y_um = static_cast<double>(c.y_nm) / 1000.0;
    mc.rotation_degrees = c.rotation_degrees;
    // The DSN pin is the reference, a hyphen and the pin name, so pin 3 of U1 is U1-3.
    // collect_net_pins in the model builds its entries in the same way, and the two must stay
    // alike for a net's pins to match the pads listed here.
    for (const RoutingPad& p : c.pads) {
      // Every pad geometry has its padstack: the model names them all.
      mc.pads.push_back(ManifestPin{p.number, c.reference + "-" + p.pin_name, p.net,
                                    model.pad_padstacks.at(p.geometry)});
    }
    m.components.push_back(std::move(mc));
  }

  for (const auto& [name, pins] : model.net_pins) {
    // Neither lookup in this loop is checked: read_routing_model has already passed each net of
    // net_pins through require_net_rules and entered it in net_classes.
    const NetRules& rules = model.net_rules.find(name)->second;
    TOLVANE_ASSIGN_OR_RETURN(auto class_width, track_width_to_um(rules.track_width_mm));
    // Both widths are kept: the one the class asks for, and the one in effect once the board
    // minimum is applied. A class width of 150 um on a board with a minimum of 200 um gives
    // class_track_width_um 150 and track_width_um 200, the same maximum that rule_class_key groups
    // nets by.
    m.nets.push_back(ManifestNet{name, pins, model.net_classes.find(name)->second, rules.class_name, class_width,
                                 std::max(class_width, model.board_min_track_width.min_track_width_um)});
  }

  for (const auto& [g, name] : model.pad_padstacks) {
    ManifestPadstack p;
    p.name = name;
    p.purpose = "pad";
    p.shape = std::string(pad_shape_name(g.shape));
    p.layers = g.copper_layers;
    p.size_x_um = g.size_x_um;
    p.size_y_um = g.size_y_um;
    // The radius is set for roundrect alone, so for the other shapes write_padstack leaves the key
    // out.
    if (g.shape == PadShape::Roundrect) p.corner_radius_um = g.corner_radius_um;
    p.drill_um = g.drill_um;
    p.drill_y_um = g.drill_y_um;
    m.padstacks.push_back(std::move(p));
  }
  // There is one via padstack per rule class, so two classes that differ only in track width or
  // clearance get separate padstacks of equal size. The via spans all the model's copper layers,
  // and its drill_y_um stays unset and is not written.
  for (const auto& [key, name] : model.via_padstacks) {
    ManifestPadstack p;
    p.name = name;
    p.purpose = "via";
    p.shape = "circle";
    p.layers = model.copper_layers;
    p.size_x_um = key.via_diameter_um;
    p.size_y_um = key.via_diameter_um;
    p.drill_um = key.via_drill_um;
    m.padstacks.push_back(std::move(p));
  }
  // Pads and vias were added as two groups; sorting by name merges them into one order that does
  // not depend on how the model's maps are sorted.
  std::stable_sort(m.padstacks.begin(), m.padstacks.end(),
                   [](const ManifestPadstack& a, const ManifestPadstack& b) { return a.name < b.name; });

  SupportedProfile& profile = m.supported_profile;
  // Lists the shapes the profile supports, not the ones this board happens to use.
  profile.pad_shapes.assign(kPadShapeNames.begin(), kPadShapeNames.end());
  profile.locked_track_count = model.locked_routing.tracks.size();
  profile.locked_via_count = model.locked_routing.vias.size();
  // Derived from the two counts so that the flag cannot disagree with them.
  profile.existing_routing = profile.locked_track_count > 0 || profile.locked_via_count > 0;
  profile.outline = std::string(kManifestOutline);

  // The KiCad and DSN names are the same here, and the index is the position in the model's copper
  // list: F.Cu is 0 and B.Cu is 1.
  for (std::size_t i = 0; i < model.copper_layers.size(); ++i) {
    m.layers.push_back(ManifestLayer{model.copper_layers[i], model.copper_layers[i], i});
  }
  return serialize_manifest(m);
}

}  // namespace tolvane::core::routing
