#include <algorithm>
#include <set>
#include <unordered_map>

#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/refusal_answer.hpp"
#include "tolvane_core/schematic/instance_metadata.hpp"
#include "tolvane_core/schematic/placement.hpp"
#include "tolvane_sexp/kicad_format.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_schematic_editor/lib_symbols.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/path_text.hpp"
#include "tolvane_sexp/schematic_items.hpp"
#include "tolvane_sexp/spans.hpp"
#include "tolvane_sexp/text_format.hpp"

namespace tolvane::core {
namespace {

std::string pair_text(const InstancePair& p) { return p.first + ":" + p.second; }

std::string pairs_text(const std::vector<InstancePair>& pairs) {
  std::string out;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) out += ", ";
    out += pair_text(pairs[i]);
  }
  return out;
}

// The problems of one symbol's records that count: those of the paths the
// project gives the file (a record of another project's path is that
// project's, kept as it stands and not read). A path the symbol does not
// record shows its Reference field there, as KiCad shows it. A record's
// designator and unit are what KiCad reads of the use, whatever the
// symbol's own Reference field and (unit N) say (a part renamed in one use,
// a unit chosen per use): only a record KiCad cannot read, or two of one
// path, of which a writer could change the one KiCad does not read, is
// stale; but for projects whose roots are copies, which use the sheet at one
// path and keep a record each there (`expected`, sorted).
std::string diagnose(const schematic::SchematicSymbol& symbol, const std::vector<std::string>& paths,
                     const std::vector<InstancePair>& expected) {
  std::vector<schematic::SymbolInstance> records = schematic::symbol_instances(symbol);
  std::erase_if(records, [&](const schematic::SymbolInstance& r) {
    return !r.path || !std::binary_search(paths.begin(), paths.end(), *r.path);
  });
  std::vector<std::string> problems;
  bool malformed = std::any_of(records.begin(), records.end(), [](const schematic::SymbolInstance& r) {
    return !r.project || !r.reference || r.reference->empty() || !r.unit;
  });
  if (malformed) problems.push_back("missing or malformed project/path/reference/unit metadata");

  std::vector<std::pair<std::string, std::string>> observed;  // (path, project)
  for (const auto& r : records) observed.emplace_back(*r.path, r.project.value_or(""));
  std::sort(observed.begin(), observed.end());
  const auto expected_record = [&](const std::pair<std::string, std::string>& r) {
    return std::binary_search(expected.begin(), expected.end(), InstancePair(r.second, r.first));
  };
  const bool twice = std::adjacent_find(observed.begin(), observed.end(), [&](const auto& a, const auto& b) {
                       return a.first == b.first && (a == b || !expected_record(a) || !expected_record(b));
                     }) != observed.end();
  if (twice) {
    std::string list;
    for (const auto& r : records) list += (list.empty() ? "" : ", ") + r.project.value_or("") + ":" + *r.path;
    problems.push_back("observed [" + list + "]");
  }
  return text::joined(problems, ", ");
}

}  // namespace

void append_debug_text(std::string& out, std::string_view text) { out += text::debug_quoted(text); }

std::vector<InstancePair> expected_instance_pairs(const schematic::InstanceContext& context) {
  std::vector<InstancePair> out = instance_pairs_for_paths(context);
  std::sort(out.begin(), out.end());
  return out;
}

std::expected<void, schematic::ProjectOwnershipError> check_symbol_instance_metadata(
    const std::filesystem::path& schematic, const schematic::Schematic& model,
    const schematic::InstanceContext& context) {
  std::vector<InstancePair> expected = expected_instance_pairs(context);
  std::vector<std::string> paths = context.instance_paths;
  std::sort(paths.begin(), paths.end());
  struct Group {
    std::string diagnosis;
    std::vector<std::string> labels;
  };
  std::vector<Group> groups;
  // A sheet of stale symbols can hold as many distinct diagnoses as symbols.
  std::unordered_map<std::string, std::size_t> group_of;
  std::size_t stale = 0;
  for (const auto& symbol : model.symbols) {
    std::string diagnosis = diagnose(symbol, paths, expected);
    if (diagnosis.empty()) continue;
    ++stale;
    auto reference = schematic::symbol_reference(symbol);
    std::string label = reference && !reference->empty() ? std::string(*reference) : symbol.uuid;
    auto [it, inserted] = group_of.try_emplace(diagnosis, groups.size());
    if (inserted) {
      groups.push_back({std::move(diagnosis), {std::move(label)}});
    } else {
      groups[it->second].labels.push_back(std::move(label));
    }
  }
  if (stale == 0) return {};

  std::string message = "placed-symbol instance metadata disagrees with project '" + context.project + "': " +
                        std::to_string(stale) + " of " + std::to_string(model.symbols.size()) +
                        " placed symbols are stale; the records of [" + pairs_text(expected) +
                        "] must each name a reference and a unit, once per path; ";
  for (std::size_t i = 0; i < groups.size() && i < 5; ++i) {
    if (i > 0) message += "; ";
    const Group& g = groups[i];
    if (g.labels.size() == 1) {
      message += g.labels.front();
    } else {
      for (std::size_t k = 0; k < g.labels.size() && k < 3; ++k) {
        if (k > 0) message += ", ";
        message += g.labels[k];
      }
      if (g.labels.size() > 3) message += " and " + std::to_string(g.labels.size() - 3) + " more";
      message += " (" + std::to_string(g.labels.size()) + " symbols)";
    }
    message += ": " + g.diagnosis;
  }
  if (groups.size() > 5) message += "; and " + std::to_string(groups.size() - 5) + " further distinct diagnoses";
  return std::unexpected(
      schematic::ProjectOwnershipError{schematic::ProjectOwnershipError::Stale{schematic, std::move(message)}});
}

std::string symbol_instance_debug_text(const schematic::SymbolInstance& instance) {
  std::string out = "SymbolInstance { project: ";
  auto text_field = [&](const std::optional<std::string>& v) {
    if (!v) {
      out += "None";
      return;
    }
    out += "Some(";
    append_debug_text(out, *v);
    out += ")";
  };
  text_field(instance.project);
  out += ", path: ";
  text_field(instance.path);
  out += ", reference: ";
  text_field(instance.reference);
  out += ", unit: ";
  out += instance.unit ? "Some(" + std::to_string(*instance.unit) + ")" : std::string("None");
  out += " }";
  return out;
}

std::expected<std::vector<InstancePair>, SchematicTargetError> symbol_instance_paths(
    const std::filesystem::path& schematic, const schematic::SchematicSymbol& symbol) {
  std::vector<schematic::SymbolInstance> records = schematic::symbol_instances(symbol);
  auto reference = schematic::symbol_reference(symbol);
  std::set<InstancePair> seen;
  std::set<std::string> references;
  auto ambiguous = [&] {
    std::vector<std::string> candidates;
    for (const auto& r : records) candidates.push_back(symbol_instance_debug_text(r));
    return SchematicTargetError::ambiguous("component UUID " + symbol.uuid + " instance records",
                                           std::move(candidates));
  };
  for (const auto& r : records) {
    if (!r.project || !r.path || !r.reference || !r.unit)
      return std::unexpected(
          target_error_with_reason(schematic, "component UUID " + symbol.uuid + " has incomplete instance metadata"));
    if (!reference) return std::unexpected(target_error_with_reason(
                        schematic, "component UUID " + symbol.uuid + " has a conflicting instance reference"));
    references.insert(*r.reference);
    // Each use of a sheet placed more than once shows the symbol as a unit
    // of its own (KiCad reads each use's unit from its record); with one use
    // the record's unit is the symbol's.
    if ((*r.unit != symbol.unit && records.size() == 1) || !seen.emplace(*r.project, *r.path).second)
      return std::unexpected(ambiguous());
  }
  // Each use of a sheet placed more than once has its own instance path and
  // its own reference; the symbol shows the reference of one of them. With one
  // path, its reference is the one the symbol shows.
  if (reference && !references.empty() && !references.contains(std::string(*reference)))
    return std::unexpected(target_error_with_reason(
        schematic, "component UUID " + symbol.uuid + " has a conflicting instance reference"));
  return std::vector<InstancePair>(seen.begin(), seen.end());
}

bool embed_library_symbol_text(std::string& text, std::string_view lib_id,
                               const schematic::SymbolLibraryResolver& resolver) {
  if (text.find("(symbol \"" + sexp::quote_sexp_string(lib_id) + "\"") != std::string::npos) return true;
  // A definition embedded in another layout (the library writer puts the name
  // on a line of its own) is still the definition: embedding it again would
  // leave two of one name.
  for (const sexp::Span& span : sexp::child_list_spans(text, "lib_symbols")) {
    auto tree = sexp::sexp_parse(std::string_view(text).substr(span.begin, span.end - span.begin));
    if (!tree || !tree->root().has_head("symbol")) continue;
    auto name = tree->root().element(1);
    if (name && name->is_text() && name->text() == lib_id) return true;
  }
  auto definition = schematic::library_symbol_to_string(resolver, lib_id, sexp::document_format_version(text));
  if (!definition) return false;
  std::string lf;
  lf.reserve(definition->size());
  for (std::size_t i = 0; i < definition->size(); ++i) {
    char c = (*definition)[i];
    if (c == '\r') {
      lf += '\n';
      if (i + 1 < definition->size() && (*definition)[i + 1] == '\n') ++i;
    } else {
      lf += c;
    }
  }

  std::string updated = text;
  std::size_t open = updated.find("(lib_symbols");
  if (open == std::string::npos) {
    std::size_t anchor = updated.find(")\n");
    if (anchor == std::string::npos) return false;
    updated.insert(anchor + 2, "\n\t(lib_symbols\n\t)\n");
    open = updated.find("(lib_symbols");
  }
  auto span = sexp::list_span_at(updated, open);
  if (!span) return false;
  updated.insert(span->end - 1, "\n" + lf + "\n\t");
  text = std::move(updated);
  return true;
}

std::optional<std::vector<PlacedSymbolPins>> placed_pin_geometry_complete(sexp::SexpNode root) {
  std::vector<PlacedSymbolPins> pins = find_lib_symbol(root);
  if (pins.size() != sexp::read_placed_symbols(root).size()) return std::nullopt;
  return pins;
}

std::string readback_failure_message(const Error& failure) {
  const Refusal* refusal = refusal_of(failure);
  return refusal ? refusal_shown_message(*refusal) : failure.message();
}

}  // namespace tolvane::core
