// The netlist is read by its own rules rather than the general netlist
// reader: the update needs each part's symbol path built exactly as KiCad
// stores it in a footprint, and must refuse a netlist whose pads or nodes do
// not add up instead of planning over it.
#include "tolvane_core/footprint/sync/schematic_inputs.hpp"

#include <set>
#include <unordered_map>
#include <unordered_set>

#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_schematic_editor/error.hpp"
#include "tolvane_schematic_editor/project.hpp"
#include "tolvane_schematic_editor/schematic.hpp"
#include "tolvane_schematic_editor/sheet.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/path_text.hpp"
#include "tolvane_sexp/query.hpp"

namespace tolvane::core::footprint {

namespace fs = std::filesystem;
using sexp::SexpNode;

namespace {

Error os_error(int code) { return Error(platform::os_error_text(code)); }

// A sheet's model as parse_schematic_document reads its text; with `parsed`,
// the text's tree, when it parses, goes there.
schematic::SchResult<schematic::Schematic> read_sheet_model(const fs::path& key, std::string text,
                                                             schematic::ParsedSchematicFiles* parsed) {
  if (!parsed) return schematic::parse_schematic_document(key, std::move(text));
  std::optional<sexp::SexpTree> tree;
  auto model = schematic::parse_schematic_document(key, std::move(text), tree);
  // The tree is stored before the caller looks at the model, so a text that parses but makes no
  // valid model still leaves its tree behind.
  if (tree) parsed->trees.emplace_back(key, std::move(*tree));
  return model;
}

// A depth-first walk over the sheet files. in_progress holds the files between the root and the
// current one, visited holds each file ever entered, and files lists them parent before child, so
// the root comes first. read_schematic_symbol_instances relies on that order to find the root's
// UUID.
struct HierarchyWalk {
  std::set<fs::path> in_progress;
  std::set<fs::path> visited;
  std::vector<fs::path> files;
  schematic::ParsedSchematicFiles* parsed = nullptr;

  Status visit(const fs::path& path) {
    // Resolving the path first makes one file reached through different spellings or links count
    // as one key in both sets.
    auto canonical = platform::file_system().canonical(path);
    if (!canonical)
      return fail(Error("cannot resolve schematic " + sexp::display_path(path)).caused_by(os_error(canonical.error())));
    const fs::path key = *canonical;
    // This test must come before the visited one. A file in progress is in visited too, so the
    // other order would take a cycle for a sheet already done and return success.
    if (in_progress.contains(key)) return fail("schematic hierarchy contains a cycle at " + sexp::display_path(key));
    // A sheet file used by several parents is read and listed once; its separate instances are
    // told apart later by their instance paths.
    if (!visited.insert(key).second) return {};
    in_progress.insert(key);
    const std::string name = platform::path_bytes(key.filename());
    if (name.empty() || !text::is_valid_utf8(name)) return fail("schematic path has no file name");
    // The editor's lock file lies beside the sheet: for amp.kicad_sch it is ~amp.kicad_sch.lck.
    // Its presence alone stops the walk, whatever it contains.
    const fs::path lock = key.parent_path() / platform::utf8_path("~" + name + ".lck");
    if (platform::file_system().link_info(lock))
      return fail(sexp::display_path(key) + " is open in the schematic editor; save and close the hierarchy before syncing");
    auto text = sexp::read_document(key);
    if (!text) {
      return fail(Error("cannot load schematic " + sexp::display_path(key))
                      .caused_by(Error(schematic::schematic_error_from(text.error()).message())));
    }
    auto model = read_sheet_model(key, std::move(*text), parsed);
    if (!model)
      return fail(Error("cannot load schematic " + sexp::display_path(key)).caused_by(Error(model.error().message())));
    // Added before the children are visited, which puts the root at the front of the list.
    files.push_back(key);
    // A child's file name is taken relative to the folder of the sheet that names it, not the
    // root's folder.
    const fs::path folder = key.has_parent_path() ? key.parent_path() : fs::path(".");
    for (const auto& sheet : model->sheets) {
      const fs::path child = folder / platform::utf8_path(schematic::sheet_file(sheet));
      // Checked here although visit would fail on a missing file as well, because only here is the
      // parent known for the message.
      if (!platform::file_system().path_info(child))
        return fail("hierarchical sheet " + sexp::display_path(child) + " referenced by " + sexp::display_path(key) +
                    " does not exist");
      if (auto ok = visit(child); !ok) return ok;
    }
    // Reached only on success. A failure ends the whole walk, so entries left in the set then no
    // longer matter.
    in_progress.erase(key);
    return {};
  }
};

std::optional<std::string> value_of(SexpNode node, std::string_view key) {
  // The query gives a view, so the text is copied to let the result outlive the tree.
  auto v = sexp::sexp_child_value(node, key);
  if (!v) return std::nullopt;
  return std::string(*v);
}

// Only an absent value is an error. An empty one passes, which the empty pin numbers in the nets
// section depend on.
Result<std::string> required(SexpNode node, std::string_view key) {
  auto v = value_of(node, key);
  if (!v) return fail("KiCad netlist node is missing " + std::string(key));
  return *v;
}

std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Every "//" becomes "/", in one left-to-right pass.
std::string collapse_double_slashes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The second slash of a pair is skipped and not looked at again, so "///" becomes "//" and not
    // "/".
    if (s[i] == '/' && i + 1 < s.size() && s[i + 1] == '/') {
      out += '/';
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string_view trim_space(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// A field's text as KiCad's update puts it on the footprint. Up to KiCad 9
// "~" is the schematic's mark of an empty field: its netlist still writes it
// and its update leaves the field empty. KiCad 10 reads the mark of an older
// file as empty (its netlist writes nothing there) and keeps a "~" of its own
// files as the text it is.
std::string field_value(SexpNode field, bool tilde_is_empty) {
  // In (field (name "Datasheet") "text") element 0 is the head, 1 the name and 2 the text. A field
  // with no text there gives an empty string.
  auto third = field.element(2);
  if (!third || !third->is_text() || (tilde_is_empty && third->text() == "~")) return {};
  return std::string(third->text());
}

std::string field_text(SexpNode comp, std::string_view name, bool tilde_is_empty) {
  auto fields = sexp::sexp_find_child(comp, "fields");
  if (!fields) return {};
  for (SexpNode field : sexp::sexp_children_named(*fields, "field")) {
    auto n = sexp::sexp_child_value(field, "name");
    if (!n || *n != name) continue;
    // The first field of that name decides, even when its text is empty.
    return field_value(field, tilde_is_empty);
  }
  return {};
}

// Whether the netlist comes from a KiCad before 10: (tool "Eeschema 9.0.8").
bool written_before_kicad_10(SexpNode root) {
  auto design = sexp::sexp_find_child(root, "design");
  auto tool = design ? sexp::sexp_child_value(*design, "tool") : std::nullopt;
  // A netlist that doesn't name its tool, or names it without a digit, is taken as an older one,
  // so "~" then counts as empty.
  if (!tool) return true;
  std::string_view text = *tool;
  const auto digit = text.find_first_of("0123456789");
  if (digit == std::string_view::npos) return true;
  int major = 0;
  // Reads only the first run of digits: "Eeschema 9.0.8" stops at the dot with 9 and gives true,
  // "Eeschema 10.0.1" gives 10 and false.
  for (std::size_t i = digit; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) major = major * 10 + (text[i] - '0');
  return major < 10;
}

// Every field of the part but those with places of their own, as KiCad's
// own update copies them onto the footprint.
SymbolFields symbol_fields(SexpNode comp, bool tilde_is_empty) {
  SymbolFields out;
  auto fields = sexp::sexp_find_child(comp, "fields");
  if (!fields) return out;
  for (SexpNode field : sexp::sexp_children_named(*fields, "field")) {
    auto n = sexp::sexp_child_value(field, "name");
    // Footprint, Reference and Value are read from the component's own children, Datasheet and
    // Description through field_text. Listing them here too would carry them twice.
    if (!n || n->empty() || *n == "Footprint" || *n == "Datasheet" || *n == "Description" || *n == "Reference" ||
        *n == "Value")
      continue;
    out.emplace_back(std::string(*n), field_value(field, tilde_is_empty));
  }
  return out;
}

// Accepts the property both as (property (name "dnp")) and as (property "dnp"). Its presence is
// enough; a value beside it isn't read.
bool marked_dnp(SexpNode comp) {
  for (SexpNode property : sexp::sexp_children_named(comp, "property")) {
    auto n = sexp::sexp_child_value(property, "name");
    if (n && *n == "dnp") return true;
    auto second = property.element(1);
    if (second && second->is_text() && second->text() == "dnp") return true;
  }
  return false;
}

// One placed instance of a symbol. A symbol in a sheet used twice gives two records with the same
// flags, each with its own path and reference.
struct SymbolFlags {
  std::string reference;
  std::string symbol_path;
  bool in_bom = true;
  bool on_board = true;
  bool dnp = false;
};

// The record of a part: by symbol path first, then by reference.
const SymbolFlags* record_for(const std::vector<SymbolFlags>& records,
                              const std::unordered_map<std::string, std::size_t>& by_path,
                              const std::unordered_map<std::string, std::size_t>& by_reference,
                              const std::string& symbol_path, const std::string& reference) {
  // The pointer returned points into records, so the vector must not grow while it is in use. Null
  // means that neither key is known.
  if (auto it = by_path.find(symbol_path); it != by_path.end()) return &records[it->second];
  if (auto it = by_reference.find(reference); it != by_reference.end()) return &records[it->second];
  return nullptr;
}

}  // namespace

// On failure no file list is returned, but trees of sheets parsed before the failure stay in
// parsed.
Result<std::vector<fs::path>> load_sync_schematic_hierarchy(const fs::path& root,
                                                            schematic::ParsedSchematicFiles* parsed) {
  HierarchyWalk walk;
  walk.parsed = parsed;
  TOLVANE_TRY(walk.visit(root));
  return std::move(walk.files);
}

// Reads the components first and the nets second, because each net node is matched to a part by
// reference. Parts with a footprint go to components, the others to unassigned, both in netlist
// order.
Result<SyncNetlist> parse_sync_netlist(std::string_view text) {
  auto tree = sexp::sexp_parse(text);
  if (!tree) return fail(Error("invalid KiCad netlist S-expression").caused_by(std::move(tree).error()));
  const SexpNode root = tree->root();
  auto components = sexp::sexp_find_child(root, "components");
  if (!components) return fail("KiCad netlist has no components section");
  SyncNetlist out;
  const bool tilde_is_empty = written_before_kicad_10(root);
  std::unordered_set<std::string> seen;
  std::unordered_map<std::string, std::size_t> component_index;
  std::unordered_set<std::string> unassigned_refs;
  for (SexpNode comp : sexp::sexp_children_named(*components, "comp")) {
    TOLVANE_ASSIGN_OR_RETURN(auto reference, required(comp, "ref"));
    // References must be unique since the nets name parts by reference alone; with two parts
    // called R1 the pads of both would land on one.
    if (!seen.insert(reference).second) return fail("KiCad netlist contains duplicate component reference " + reference);
    auto sheetpath = sexp::sexp_find_child(comp, "sheetpath");
    auto sheet_stamps = sheetpath ? sexp::sexp_child_value(*sheetpath, "tstamps") : std::nullopt;
    if (!sheet_stamps) return fail("KiCad netlist component has no sheet timestamp");
    auto own_stamp = sexp::sexp_child_value(comp, "tstamps");
    if (!own_stamp) return fail("KiCad netlist component has no symbol timestamp");
    // The sheet stamps of the root are "/", which trims to nothing: with the symbol stamp abc the
    // joined text is "//abc" and collapses to "/abc". Sheet stamps "/s1/" give "/s1/abc".
    const std::string symbol_path = collapse_double_slashes(
        "/" + std::string(trim_slashes(*sheet_stamps)) + "/" + std::string(trim_slashes(*own_stamp)));
    const bool dnp = marked_dnp(comp);
    TOLVANE_ASSIGN_OR_RETURN(auto value, required(comp, "value"));
    auto footprint = sexp::sexp_child_value(comp, "footprint");
    const std::string_view trimmed = footprint ? trim_space(*footprint) : std::string_view();
    // A footprint of nothing but white space counts as none, and the part goes to unassigned.
    if (!trimmed.empty()) {
      // The size before push_back is the index the new part gets. The empty braces in the record
      // below are its pad nets, filled in by the nets loop.
      component_index[reference] = out.components.size();
      out.components.push_back(SyncComponent{reference, value, std::string(trimmed), symbol_path,
                                             field_text(comp, "Datasheet", tilde_is_empty),
                                             field_text(comp, "Description", tilde_is_empty), {}, dnp,
                                             symbol_fields(comp, tilde_is_empty)});
    } else {
      std::optional<std::string> lib_id;
      if (auto libsource = sexp::sexp_find_child(comp, "libsource")) {
        auto lib = sexp::sexp_child_value(*libsource, "lib");
        auto part = sexp::sexp_child_value(*libsource, "part");
        // One side may be empty, not both: Device and R give "Device:R", two empty texts leave the
        // id unset.
        if (lib && part && (!lib->empty() || !part->empty())) lib_id = std::string(*lib) + ":" + std::string(*part);
      }
      // Remembered so that the nets loop can pass over pins of these parts instead of calling the
      // reference unknown.
      unassigned_refs.insert(reference);
      out.unassigned.push_back(UnassignedSymbol{reference, value, symbol_path, std::move(lib_id)});
    }
  }
  if (out.components.empty() && out.unassigned.empty()) return fail("KiCad netlist contains zero components");
  // A netlist without a nets section is accepted, and its parts then have no pad nets.
  if (auto nets = sexp::sexp_find_child(root, "nets")) {
    for (SexpNode net : sexp::sexp_children_named(*nets, "net")) {
      TOLVANE_ASSIGN_OR_RETURN(auto name, required(net, "name"));
      for (SexpNode node : sexp::sexp_children_named(net, "node")) {
        TOLVANE_ASSIGN_OR_RETURN(auto ref, required(node, "ref"));
        TOLVANE_ASSIGN_OR_RETURN(auto pin, required(node, "pin"));
        // A pin without a number (a mounting hole's) meets a pad without one,
        // which KiCad never connects: its update leaves such a pad on no net.
        if (pin.empty()) continue;
        if (auto it = component_index.find(ref); it != component_index.end()) {
          auto& pads = out.components[it->second].pad_nets;
          // emplace refuses a pad that is already there, so a pad may be listed only once, even
          // within the same net.
          if (!pads.emplace(pin, name).second)
            return fail("component " + ref + " pad " + pin + " appears in more than one net");
        } else if (!unassigned_refs.contains(ref)) {
          return fail("net " + name + " refers to unknown component " + ref);
        }
      }
    }
  }
  return out;
}

// Collects a record for each symbol instance, checks them against each other, then sorts the
// netlist's parts by them. The files must come in the walk's order, root first. The netlist is
// changed only after the last check that can fail, so an error leaves it as it was.
Status read_schematic_symbol_instances(const std::vector<fs::path>& files, SyncNetlist& netlist,
                                       const schematic::ParsedSchematicFiles* parsed) {
  std::vector<SymbolFlags> records;
  // A sheet file shared with another project keeps that project's instances
  // too, under paths from its own root: only paths from this hierarchy's
  // root are this design's, as KiCad reads them.
  std::optional<std::string> hierarchy_root;
  for (const auto& file : files) {
    TOLVANE_ASSIGN_OR_RETURN(auto text, sexp::read_file_string(file));
    // The tree the walk parsed serves while the file holds the text it was
    // parsed from.
    const sexp::SexpTree* held = parsed ? parsed->find(file) : nullptr;
    // Comparing the whole text catches a file saved after the walk; the old tree is then dropped
    // and the new text parsed.
    if (held && held->text() != text) held = nullptr;
    // Declared outside the branch because held and the nodes below point into it until the end of
    // this pass.
    std::optional<sexp::SexpTree> tree;
    if (!held) {
      TOLVANE_ASSIGN_OR_RETURN(auto read, sexp::sexp_parse(text));
      tree = std::move(read);
      held = &*tree;
    }
    const SexpNode root = held->root();
    std::optional<std::string> root_uuid = value_of(root, "uuid");
    if (root_uuid && root_uuid->empty()) root_uuid.reset();
    // Comparing addresses picks the first element only. The closing slash keeps root abc from
    // matching a path that starts with "/abcd". With no root UUID the prefix stays unset and no
    // path is filtered out.
    if (&file == &files.front() && root_uuid) hierarchy_root = "/" + *root_uuid + "/";
    for (SexpNode symbol : sexp::sexp_children_named(root, "symbol")) {
      auto uuid = value_of(symbol, "uuid");
      if (!uuid) continue;
      // A missing in_bom or on_board counts as yes, since only "no" turns it off; a missing dnp
      // counts as no, since only "yes" turns it on.
      const bool in_bom = sexp::sexp_child_value(symbol, "in_bom") != std::optional<std::string_view>("no");
      const bool on_board = sexp::sexp_child_value(symbol, "on_board") != std::optional<std::string_view>("no");
      const bool dnp = sexp::sexp_child_value(symbol, "dnp") == std::optional<std::string_view>("yes");
      auto instances = sexp::sexp_find_child(symbol, "instances");
      if (!instances) continue;
      for (SexpNode project : sexp::sexp_children_named(*instances, "project")) {
        for (SexpNode path : sexp::sexp_children_named(project, "path")) {
          auto reference = value_of(path, "reference");
          if (!reference) continue;
          auto second = path.element(1);
          std::string instance = second && second->is_text() ? std::string(second->text()) : std::string("/");
          // The bare path "/" stands for this file's own root sheet: with root r1 and symbol s1
          // the result is "/r1/s1". Without a root UUID the slash is stripped instead, giving
          // "/s1".
          if (instance == "/" && root_uuid) {
            instance = "/" + *root_uuid;
          } else {
            while (!instance.empty() && instance.back() == '/') instance.pop_back();
          }
          std::string symbol_path = collapse_double_slashes(instance + "/" + *uuid);
          if (hierarchy_root && !symbol_path.starts_with(*hierarchy_root)) continue;
          records.push_back(SymbolFlags{*reference, std::move(symbol_path), in_bom, on_board, dnp});
        }
      }
    }
  }
  std::unordered_map<std::string, std::size_t> by_reference;  // first record of each reference
  std::unordered_map<std::string, std::size_t> by_path;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    // try_emplace keeps the first record of a reference, and each later one is compared with it.
    auto [it, fresh] = by_reference.try_emplace(r.reference, i);
    if (!fresh) {
      const auto& first = records[it->second];
      // Units of one part share one footprint, so they can't differ: U1 with one unit on the board
      // and another off it has no single answer, and the sync stops.
      if (first.in_bom != r.in_bom || first.on_board != r.on_board || first.dnp != r.dnp)
        return fail("multi-unit reference " + r.reference + " has inconsistent board/BOM/DNP flags");
    }
    by_path.try_emplace(r.symbol_path, i);
  }
  std::vector<SyncComponent> kept;
  for (auto& part : netlist.components) {
    const SymbolFlags* r = record_for(records, by_path, by_reference, part.symbol_path, part.reference);
    // A part without a record stays, with the flags the netlist gave it. With a record, the
    // schematic's DNP and BOM flags replace them.
    if (r == nullptr || r->on_board) {
      if (r != nullptr) {
        part.dnp = r->dnp;
        part.exclude_from_bom = !r->in_bom;
      }
      kept.push_back(std::move(part));
    } else {
      netlist.skipped.push_back(SkippedInstance{r->reference, r->symbol_path});
    }
  }
  netlist.components = std::move(kept);
  std::vector<UnassignedSymbol> unassigned;
  // The same sorting for parts without a footprint, so a symbol kept off the board isn't reported
  // as lacking one.
  for (auto& part : netlist.unassigned) {
    const SymbolFlags* r = record_for(records, by_path, by_reference, part.symbol_path, part.reference);
    if (r == nullptr || r->on_board) {
      unassigned.push_back(std::move(part));
    } else {
      netlist.skipped.push_back(SkippedInstance{r->reference, r->symbol_path});
    }
  }
  netlist.unassigned = std::move(unassigned);
  // Symbols marked off the board may be absent from the netlist, so the records are gone through
  // as well. The path set keeps those already skipped above from being listed twice.
  std::unordered_set<std::string> skipped_paths;
  for (const auto& s : netlist.skipped) skipped_paths.insert(s.symbol_path);
  std::unordered_set<std::string> references_done;
  for (const auto& r : records) {
    // One record per reference is enough, because the check above made the flags of all its
    // records equal.
    if (!references_done.insert(r.reference).second) continue;
    if (r.on_board) continue;
    if (skipped_paths.insert(r.symbol_path).second) netlist.skipped.push_back(SkippedInstance{r.reference, r.symbol_path});
  }
  return {};
}

}  // namespace tolvane::core::footprint
