// How the sheet tools write one sheet item back into its file. A change is
// proved twice: on the text the command would produce, before anything is
// written, and on the file as re-read after the write (a re-read that holds
// the proven text is that text, and is not parsed again). Only the changed
// item's bytes are replaced. While the file still holds the text as read,
// the proven text is written by a compare-and-swap; otherwise the command is
// re-applied under the exclusive lock to what the file then holds, so
// another writer's change to that same item fails the write instead of being
// overwritten, and a change anywhere else in the file survives it.
//
// Also here: the root texts that a new sheet needs (the root UUID its
// instance path starts with, the root's own page block), edited in place so
// that every byte outside the inserted or replaced list stays.
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/kicad/document_errors.hpp"
#include "tolvane_core/schematic/move_support.hpp"
#include "tolvane_core/schematic/pin_changes.hpp"
#include "tolvane_core/tools/pin_change_answer.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_schematic_editor/sheet.hpp"
#include "tolvane_sexp/spans.hpp"
#include "tolvane_sexp/atomic.hpp"
#include "tolvane_sexp/outcome.hpp"
#include "tolvane_sexp/command_builders.hpp"
#include "tolvane_sexp/edit.hpp"
#include "tolvane_sexp/kicad_format.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/path_text.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/sheet_instances_table.hpp"
#include "tolvane_sexp/transaction.hpp"
#include "tools/sch_hierarchy/hierarchy_tools.hpp"

namespace tolvane::core::sch_hierarchy {
namespace fs = std::filesystem;

std::optional<std::string> check_sheet_outcome(const std::vector<schematic::Sheet>& sheets,
                                               const ExpectedSheet& expected, std::string_view stage) {
  std::size_t n = 0;
  const schematic::Sheet* match = nullptr;
  for (const schematic::Sheet& sheet : sheets) {
    if (sheet.uuid == expected.uuid) {
      ++n;
      match = &sheet;
    }
  }
  const std::string count = std::to_string(n);
  if (!expected.node) {
    if (n == 0) return std::nullopt;
    return std::string(stage) + " result still contains " + count + " sheet items with deleted UUID " + expected.uuid;
  }
  if (n != 1) {
    return std::string(stage) + " result contains " + count + " sheet items with UUID " + expected.uuid +
           "; expected exactly one";
  }
  if (schematic::sheet_to_node(*match) == *expected.node) return std::nullopt;
  return std::string(stage) + " sheet UUID " + expected.uuid + " differs from the edited intent";
}

Error prospective_validation_refusal(const fs::path& schematic, std::string reason) {
  std::string message = "Prospective hierarchy validation failed; nothing was written. " + reason;
  return refuse(ToolError::stale_target(sexp::display_path(schematic), std::move(reason)), std::move(message));
}

namespace {

// The first proof: the text the command would leave holds the sheet item as
// intended; the model read from it, or a refusal when it does not. The model
// is read from the text's tree when one is at hand and the model reads the
// text alike.
Result<schematic::Schematic> prove_prospective(const fs::path& schematic, std::string text,
                                               const ExpectedSheet& expected, const sexp::SexpTree* tree = nullptr) {
  const bool from_tree = tree && tree->text() == text && schematic::model_reads_like_tree(tree->root());
  auto prospective = from_tree ? schematic::schematic_from_tree(schematic, *tree)
                               : schematic::parse_schematic_document(schematic, std::move(text));
  if (!prospective) {
    return std::unexpected(prospective_validation_refusal(
        schematic, "prospective schematic is not readable: " + prospective.error().message()));
  }
  if (auto reason = check_sheet_outcome(prospective->sheets, expected, "prospective"))
    return std::unexpected(prospective_validation_refusal(schematic, std::move(*reason)));
  return std::move(*prospective);
}

// The second proof, on the file as re-read after the write. A re-read that
// holds the proven text byte for byte is the text the first proof read: its
// outcome stands and the text is not parsed again.
Status read_back(const fs::path& schematic, const ExpectedSheet& expected, std::string_view operation,
                 const ProvenSheetText* proven = nullptr) {
  auto uncertain = [&](std::string reason) -> Status {
    return std::unexpected(readback_uncertain(std::string(operation), schematic, std::move(reason)));
  };
  auto reread = sexp::read_document(schematic);
  if (!reread) return uncertain("The committed schematic could not be loaded: " + read_failure_text(reread.error()));
  if (proven && *reread == proven->text) return ok();
  auto parsed = schematic::parse_schematic_document(schematic, std::move(*reread));
  if (!parsed) return uncertain("The committed schematic could not be loaded: " + parsed.error().message());
  if (auto reason = check_sheet_outcome(parsed->sheets, expected, "post-commit")) return uncertain(std::move(*reason));
  return ok();
}

// The root's child lists as sexp::schematic_top_level_items lists them, read
// from the text's tree when there is one whose root lists are the text's
// (as that listing reads them from its one parse); else listed from the text.
Result<std::vector<sexp::SexpItemSummary>> top_level_items(std::string_view text, const sexp::SexpTree* tree) {
  const auto spans = sexp::child_list_spans(text, "kicad_sch");
  if (!tree || spans.empty() || tree->text() != text || !tree->root().is_list())
    return sexp::schematic_top_level_items(text);
  std::vector<sexp::SexpItemSummary> items;
  items.reserve(spans.size());
  std::size_t k = 0;
  for (sexp::SexpNode child : tree->root()) {
    if (!child.is_list()) continue;
    const sexp::ByteSpan span = child.span();
    if (k >= spans.size() || span.start != spans[k].begin || span.end != spans[k].end)
      return sexp::schematic_top_level_items(text);
    sexp::SexpItemSummary item;
    item.text = text.substr(span.start, span.end - span.start);
    item.start = span.start;
    item.end = span.end;
    if (!child.empty()) {
      if (auto v = sexp::sexp_child_value(child, "uuid"); v && !tolvane::text::trim_unicode(*v).empty())
        item.uuid = std::string(*v);
      sexp::SexpNode first = *child.begin();
      if (first.is_text()) item.kind = std::string(first.text());
    }
    items.push_back(std::move(item));
    ++k;
  }
  if (k != spans.size()) return sexp::schematic_top_level_items(text);
  return items;
}

// The first listed item of that UUID, as sexp::find_item_by_uuid finds it.
Result<sexp::SexpItemSummary> item_of_uuid(const std::vector<sexp::SexpItemSummary>& items, std::string_view uuid) {
  for (const sexp::SexpItemSummary& item : items)
    if (item.uuid && *item.uuid == uuid) return item;
  return sexp::find_item_by_uuid(items, uuid);
}

// The write of a proven prospective text: by a compare-and-swap while the
// file still holds the text as read (the command makes the prospective text
// of it, so it is not applied to the whole text again); otherwise, or on any
// refusal of that write (which wrote nothing), the command runs on the file
// as it stands.
Status write_proven_text(const fs::path& schematic, std::string_view text_as_read,
                         const sexp::SchematicCommand& command, const std::string& prospective) {
  TOLVANE_TRY(sexp::validate_schematic_command(command.changes));
  if (prospective != text_as_read) {
    auto swapped =
        sexp::write_document_if_unchanged(schematic, sexp::DocumentKind::schematic, text_as_read, prospective);
    if (swapped) return ok();
    if (sexp::find_mutation_outcome_uncertain(swapped.error())) return std::unexpected(std::move(swapped).error());
  }
  TOLVANE_TRY(sexp::run_schematic_command(schematic, command));
  return ok();
}

// commit_sheet_command once the command's text (`prospective`, made from
// the text as read) is at hand, and its tree when that was parsed already.
Status commit_sheet_text(const fs::path& schematic, std::string_view text_as_read, std::string prospective,
                         const sexp::SchematicCommand& command, const ExpectedSheet& expected,
                         std::string_view operation, ProvenSheetText* proven,
                         const sexp::SexpTree* prospective_tree = nullptr) {
  TOLVANE_ASSIGN_OR_RETURN(auto model, prove_prospective(schematic, prospective, expected, prospective_tree));
  TOLVANE_TRY(write_proven_text(schematic, text_as_read, command, prospective));
  ProvenSheetText held{std::move(prospective), std::move(model)};
  TOLVANE_TRY(read_back(schematic, expected, operation, &held));
  if (proven) *proven = std::move(held);
  return ok();
}

}  // namespace

Status commit_sheet_command(const fs::path& schematic, std::string_view text_as_read,
                            const std::vector<sexp::SexpItemSummary>& items, const sexp::SchematicCommand& command,
                            const ExpectedSheet& expected, std::string_view operation) {
  const std::string shown = sexp::display_path(schematic);
  TOLVANE_ASSIGN_OR_RETURN(auto applied, sexp::apply_schematic_command(shown, text_as_read, items, command));
  return commit_sheet_text(schematic, text_as_read, std::move(applied.new_text), command, expected, operation,
                           nullptr);
}

Status commit_kicad6_sheet_command(const fs::path& schematic, std::string_view text_as_read,
                                   const std::vector<sexp::SexpItemSummary>& items,
                                   const sexp::SchematicCommand& command, const ExpectedSheet& expected,
                                   std::string_view operation, const Kicad6Design& k6,
                                   const sexp::RootTablesChange& tables) {
  const std::string shown = sexp::display_path(schematic);
  TOLVANE_ASSIGN_OR_RETURN(auto applied, sexp::apply_schematic_command(shown, text_as_read, items, command));
  std::string parent_text = std::move(applied.new_text);
  // The parent's new text is parsed once, for its proof and, on the root,
  // for its tables' change; a sub-sheet's root is the design's read's tree.
  std::optional<sexp::SexpTree> parent_tree;
  if (auto parsed = sexp::sexp_parse(parent_text)) parent_tree.emplace(std::move(*parsed));
  TOLVANE_ASSIGN_OR_RETURN([[maybe_unused]] auto proof,
                           prove_prospective(schematic, parent_text, expected, parent_tree ? &*parent_tree : nullptr));
  const std::string_view table_text = k6.parent_is_root ? std::string_view(parent_text) : k6.design.root_text;
  std::optional<sexp::SexpNode> table_tree;
  if (k6.parent_is_root && parent_tree) table_tree = parent_tree->root();
  if (!k6.parent_is_root) table_tree = k6.design.root_tree();
  TOLVANE_ASSIGN_OR_RETURN(auto root_text, table_tree ? sexp::apply_root_tables_change(table_text, *table_tree, tables)
                              : sexp::apply_root_tables_change(table_text, tables));
  std::vector<sexp::Transition> entries;
  if (k6.parent_is_root) {
    entries.push_back(sexp::Transition{absolute_path(schematic), std::string(text_as_read), std::move(root_text)});
  } else {
    entries.push_back(sexp::Transition{absolute_path(schematic), std::string(text_as_read), std::move(parent_text)});
    if (root_text != k6.design.root_text)
      entries.push_back(sexp::Transition{absolute_path(k6.design.root), k6.design.root_text, std::move(root_text)});
  }
  TOLVANE_TRY(sexp::commit_file_transaction(absolute_path(folder_or_dot(k6.design.root)), std::move(entries)));
  return read_back(schematic, expected, operation);
}

json SheetPinConnections::added_to(json answer) && {
  answer["pins_off_wires"] = std::move(pins_off_wires);
  answer["pins_onto_wires"] = std::move(pins_onto_wires);
  answer["nets_changed"] = std::move(nets_changed);
  return answer;
}

Status commit_sheet_edit(const fs::path& schematic, std::string_view text_as_read,
                         const schematic::Schematic& changed, std::string_view sheet_uuid,
                         std::string_view operation, const sexp::SexpTree* tree_as_read, ProvenSheetText* proven,
                         SheetPinConnections* connections) {
  // The whole model is written only to cut the sheet's new item text out of it.
  std::string rewritten = schematic::schematic_to_string(changed);
  // A pin added to a sheet of a KiCad 6 or 7 file writes its uuid bare, as
  // the file writes its own.
  if (sexp::uuid_quoting_of(text_as_read) == sexp::UuidQuoting::bare)
    rewritten = sexp::with_uuid_quoting(rewritten, sexp::UuidQuoting::bare);
  TOLVANE_ASSIGN_OR_RETURN(auto uuid, sexp::require_item_uuid(sheet_uuid));
  auto rewritten_tree = sexp::sexp_parse(rewritten);
  const sexp::SexpTree* after_tree = rewritten_tree ? &*rewritten_tree : nullptr;
  const sexp::SexpTree* base_tree = tree_as_read && tree_as_read->text() == text_as_read ? tree_as_read : nullptr;
  // With the tree of the text as read at hand, the command
  // sexp::item_update_command builds is built from the two trees, and the
  // text it makes is the one item replaced in the text as read, as
  // sexp::apply_schematic_command replaces it.
  std::optional<sexp::SchematicCommand> command;
  std::optional<std::string> prospective;
  if (base_tree) {
    TOLVANE_ASSIGN_OR_RETURN(auto after_items, top_level_items(rewritten, after_tree));
    TOLVANE_ASSIGN_OR_RETURN(auto after, item_of_uuid(after_items, uuid));
    TOLVANE_ASSIGN_OR_RETURN(auto base_items, top_level_items(text_as_read, base_tree));
    TOLVANE_ASSIGN_OR_RETURN(auto before, item_of_uuid(base_items, uuid));
    sexp::SchematicItemChange change{uuid, std::string(before.text), std::string(after.text),
                                     sexp::ItemPlacement::at_end()};
    TOLVANE_TRY(sexp::check_change_text_uuid(*change.after, change));
    prospective.emplace(text_as_read.substr(0, before.start));
    *prospective += *change.after;
    *prospective += text_as_read.substr(before.end);
    command.emplace(sexp::SchematicCommand{std::string(operation), {std::move(change)},
                                           sexp::text_revision(text_as_read), false});
  } else {
    TOLVANE_ASSIGN_OR_RETURN(auto built, sexp::item_update_command(text_as_read, rewritten, uuid, std::string(operation)));
    command.emplace(std::move(built));
  }

  const schematic::Sheet* sheet = schematic::find_sheet_by_uuid(changed.sheets, uuid);
  if (!sheet) return fail("edited " + std::string(operation) + " result has no sheet UUID " + uuid);
  // A sheet moved or resized carries its pins: none may land on another net,
  // as a moved part's pins may not. A sheet left with no pins may have lost
  // the one a wire reached.
  if (!sheet->pins.empty() || connections) {
    std::optional<sexp::SexpTree> parsed_before;
    const sexp::SexpTree* base = base_tree;
    if (!base)
      if (auto t = sexp::sexp_parse(text_as_read)) base = &parsed_before.emplace(std::move(*t));
    if (base && after_tree) {
      TOLVANE_TRY(require_sheet_pins_land(operation, base->root(), after_tree->root(), {uuid}));
      if (connections) {
        const PinWireChanges wired = sheet_pin_wire_changes(base->root(), after_tree->root(), {uuid});
        connections->pins_off_wires = pin_wire_rows(wired.off);
        connections->pins_onto_wires = pin_wire_rows(wired.onto);
        schematic::ParsedSchematicFiles held;
        connections->nets_changed = pin_net_rows(
            nets_changed_by_sheet_edit(schematic, base->root(), after_tree->root(), {uuid}, wired, held));
      }
    }
  }
  if (!prospective) {
    TOLVANE_ASSIGN_OR_RETURN(auto applied, sexp::apply_schematic_command(sexp::display_path(schematic), text_as_read, *command));
    prospective = std::move(applied.new_text);
  }
  // The model's save keeps every other item's bytes, so the text is mostly
  // the model's own text, whose tree is at hand.
  return commit_sheet_text(schematic, text_as_read, std::move(*prospective), *command,
                           ExpectedSheet{uuid, schematic::sheet_to_node(*sheet)}, operation, proven, after_tree);
}

// ---- root texts ----

namespace {

// The head word of a list's text, when the list parses and has one.
std::optional<std::string> parsed_head(std::string_view list_text) {
  auto tree = sexp::sexp_parse(list_text);
  if (!tree) return std::nullopt;
  sexp::SexpNode node = tree->root();
  if (!node.is_list()) return std::nullopt;
  auto head = node.head();
  if (!head) return std::string();  // a list, but not one that a word heads
  return std::string(*head);
}

std::vector<sexp::Span> root_children(std::string_view text) { return sexp::child_list_spans(text, "kicad_sch"); }

// The start of the line holding `offset`: just after the last line feed
// before it, or `offset` itself when none precedes it.
std::size_t line_start(std::string_view text, std::size_t offset) {
  std::size_t lf = text.rfind('\n', offset == 0 ? 0 : offset - 1);
  if (offset == 0 || lf == std::string_view::npos) return offset;
  return lf + 1;
}

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool all_white_space(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c = 0;
    if (!text::decode_utf8(text, i, c) || !is_unicode_space(c)) return false;
  }
  return true;
}

// The root's uuid in the form the file writes its uuids in: KiCad 6 and 7
// wrote them bare.
std::string uuid_list(std::string_view text, std::string_view uuid) {
  return sexp::uuid_clause_text(uuid, sexp::uuid_quoting_of(text));
}

constexpr std::string_view kSheetInstancesBlock =
    "  (sheet_instances\n"
    "    (path \"/\"\n"
    "      (page \"1\")\n"
    "    )\n"
    "  )\n";
static_assert(kSheetInstancesBlock.size() == 60);

}  // namespace

Result<EnsuredRootUuid> ensure_root_uuid(std::string text, std::optional<sexp::SexpTree>* unchanged_tree,
                                         const sexp::SexpTree* known) {
  {
    std::optional<sexp::SexpTree> parsed;
    const sexp::SexpTree* tree = known && known->text() == text ? known : nullptr;
    if (!tree) {
      TOLVANE_ASSIGN_OR_RETURN(auto read, sexp::sexp_parse(text));
      tree = &parsed.emplace(std::move(read));
    }
    if (auto uuid = sexp::sexp_child_value(tree->root(), "uuid")) {
      std::string found(*uuid);
      if (unchanged_tree && parsed) unchanged_tree->emplace(std::move(*parsed));
      return EnsuredRootUuid{std::move(text), std::move(found)};
    }
  }
  std::string uuid = sexp::new_uuid_string();
  std::optional<sexp::Span> anchor;
  for (const sexp::Span& span : root_children(text)) {
    auto head = parsed_head(std::string_view(text).substr(span.begin, span.end - span.begin));
    if (!head) continue;
    if (*head == "version" || *head == "generator" || *head == "generator_version") continue;
    anchor = span;
    break;
  }
  if (!anchor) return fail("parent schematic has no UUID insertion anchor");
  const std::size_t start = line_start(text, anchor->begin);
  const std::string indent = text.substr(start, anchor->begin - start);
  if (!all_white_space(indent)) return fail("parent schematic metadata is not line-oriented");
  text.insert(start, indent + uuid_list(text, uuid) + "\n");
  return EnsuredRootUuid{std::move(text), std::move(uuid)};
}

Result<std::string> set_root_uuid(std::string text, std::string_view uuid) {
  auto replace_first = [&](std::string& t) {
    if (auto span = find_root_child_span(t, "uuid")) {
      t.replace(span->begin, span->end - span->begin, uuid_list(t, uuid));
      return true;
    }
    return false;
  };
  if (replace_first(text)) return text;
  TOLVANE_ASSIGN_OR_RETURN(auto ensured, ensure_root_uuid(std::move(text)));
  if (!replace_first(ensured.text)) return fail("could not replace newly inserted schematic UUID " + ensured.uuid);
  return std::move(ensured.text);
}

std::optional<sexp::Span> find_root_child_span(std::string_view text, std::string_view name) {
  for (const sexp::Span& span : root_children(text)) {
    auto head = parsed_head(text.substr(span.begin, span.end - span.begin));
    if (head && !head->empty() && *head == name) return span;
  }
  return std::nullopt;
}

Result<std::size_t> root_close_line_offset(std::string_view text) {
  auto starts = sexp::find_list_starts(text, "kicad_sch");
  if (starts.empty()) return fail("schematic has no kicad_sch root");
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = starts.front(); i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (depth == 1) return line_start(text, i);
      --depth;
    }
  }
  return fail("schematic root is not balanced");
}

Result<std::string> ensure_root_instance_blocks(std::string text) {
  if (!find_root_child_span(text, "sheet_instances")) {
    std::size_t at = 0;
    if (auto fonts = find_root_child_span(text, "embedded_fonts")) {
      at = line_start(text, fonts->begin);
    } else {
      TOLVANE_ASSIGN_OR_RETURN(auto close, root_close_line_offset(text));
      at = close;
    }
    text.insert(at, kSheetInstancesBlock);
  }
  // A format from before KiCad 9 has no embedded_fonts list.
  const auto version = sexp::document_format_version(text);
  const bool fonts_known =
      !version || sexp::format_knows(sexp::FormatFileKind::schematic, *version, sexp::FormatConstruct::embedded_fonts);
  if (fonts_known && !find_root_child_span(text, "embedded_fonts")) {
    TOLVANE_ASSIGN_OR_RETURN(auto close, root_close_line_offset(text));
    text.insert(close, "  (embedded_fonts no)\n");
  }
  return text;
}

}  // namespace tolvane::core::sch_hierarchy
