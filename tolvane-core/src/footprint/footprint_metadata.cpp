/*
 * Edits the description, tags and attributes of one KiCad footprint file by patching its text, so
 * the parts an edit does not touch keep their bytes. The file is parsed, its top-level items are
 * located and the three fields are read from them. The renderer then turns a request into edits
 * whose offsets all refer to the text as first read. If nothing differs, the file is left alone;
 * otherwise the new text is committed, read back, parsed again and compared with the request. An
 * error before the commit comes back as a refusal, while a mismatch found after it is reported as
 * an unconfirmed write.
 */
#include "tolvane_core/footprint/footprint_metadata.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/edit.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_core/footprint/footprint_file.hpp"
#include "tolvane_core/footprint/metadata_matches.hpp"

namespace fs = std::filesystem;

namespace tolvane::core {
namespace {

constexpr std::string_view kOperation = "set_footprint_metadata";

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Runs of whitespace count as one separator and produce no empty words, so " smd  0402 " gives
// "smd" and "0402". Empty or blank text gives an empty list.
std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_ascii_space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_ascii_space(text[i])) ++i;
    // With trailing whitespace the first inner loop runs to the end of the text and leaves start
    // equal to i; without this check an empty word would be added.
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

// The item at `index` when its head is one of the names.
bool item_named(const TopLevelItem& item, std::initializer_list<std::string_view> names) {
  auto head = item.node.head();
  return head && std::ranges::find(names, *head) != names.end();
}

// Element 1 of a `descr` or `tags` item: exactly one text.
Result<std::string> one_string(const TopLevelItem& item, std::string_view head) {
  // The size includes the head, so both `(descr)` and `(descr "a" "b")` are refused rather than
  // half read.
  if (item.node.size() == 2) {
    auto value = item.node.element(1);
    if (value && value->is_text()) return std::string(value->text());
  }
  return fail("its `" + std::string(head) + "` item does not hold one string");
}

std::string descr_item(std::string_view description) { return "(descr " + sexp_quote_string(description) + ")"; }

// The tags share one quoted string, joined by single spaces. split_words undoes this when the file
// is read, as long as no tag contains whitespace itself.
std::string tags_item(const std::vector<std::string>& tags) {
  return "(tags " + sexp_quote_string(text::joined(tags, " ")) + ")";
}

// Walks the known attributes instead of the requested words, so the output follows the order of
// that table and a repeated word is written once. A word outside the table is not written at all.
std::string attr_item(const std::vector<std::string>& words) {
  std::string item = "(attr";
  for (auto known : kFootprintAttributes) {
    if (std::ranges::find(words, known) != words.end()) item += " " + std::string(known);
  }
  return item + ")";
}

// What the answer reports of a metadata edit; the located items of the file
// are not kept, since they point into a parse that ends with the edit.
FootprintMetadataEdit metadata_edit(bool written, std::vector<std::string> changed_fields, FootprintMetadata metadata) {
  return {written, std::move(changed_fields), std::move(metadata.description), std::move(metadata.tags),
          std::move(metadata.attributes)};
}

}  // namespace

bool is_footprint_attribute(std::string_view word) {
  return std::ranges::find(kFootprintAttributes, word) != kFootprintAttributes.end();
}

// Separates three outcomes: an empty optional when no item has this head, its index when exactly
// one does, and a failure when there are more. The result is an index into the same vector the
// caller passed.
Result<std::optional<std::size_t>> find_unique_item(const std::vector<TopLevelItem>& items,
                                                                        std::string_view head) {
  std::optional<std::size_t> found;
  std::size_t count = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!items[i].node.has_head(head)) continue;
    // The first match is kept but the scan goes on, because the failure text reports the full
    // count.
    if (count++ == 0) found = i;
  }
  if (count > 1) {
    return fail("it has " + std::to_string(count) + " `" + std::string(head) +
                           "` items; KiCad writes at most one, so which to edit is unclear");
  }
  return found;
}

// The items inside the result refer to the parse behind `root`, so the caller must keep that tree
// alive while using them. Failure texts are fragments starting with "it" or "its", which the
// callers place in a longer message.
Result<FootprintMetadata> read_footprint_metadata(std::string_view text, sexp::SexpNode root) {
  TOLVANE_ASSIGN_OR_RETURN(auto items, locate_top_level_items(text, root));
  FootprintMetadata metadata;
  // Moved in before the search below, so the indices stored in the three slots count into
  // metadata.items.
  metadata.items = std::move(items);
  for (auto [head, slot] : {std::pair<std::string_view, std::optional<std::size_t>*>{"descr", &metadata.descr_item},
                            {"tags", &metadata.tags_item},
                            {"attr", &metadata.attr_item}}) {
    TOLVANE_ASSIGN_OR_RETURN(auto found, find_unique_item(metadata.items, head));
    *slot = found;
  }
  if (metadata.descr_item) {
    TOLVANE_ASSIGN_OR_RETURN(auto description, one_string(metadata.items[*metadata.descr_item], "descr"));
    // An empty `(descr "")` sets descr_item but leaves the description unset. A request for an
    // empty description then counts as no change, and the empty item stays in the file.
    if (!description.empty()) metadata.description = std::move(description);
  }
  if (metadata.tags_item) {
    TOLVANE_ASSIGN_OR_RETURN(auto tags, one_string(metadata.items[*metadata.tags_item], "tags"));
    metadata.tags = split_words(tags);
  }
  if (metadata.attr_item) {
    bool first = true;
    for (sexp::SexpNode element : metadata.items[*metadata.attr_item].node) {
      // Iterating a node yields its head first, so this skips the word `attr` itself; without it,
      // `attr` would be listed as an attribute.
      if (std::exchange(first, false)) continue;
      if (!element.is_text()) return fail("its `attr` item holds something other than words");
      metadata.attributes.emplace_back(element.text());
    }
  }
  return metadata;
}

// Order and repeats do not count: {"a", "b", "a"} equals {"b", "a"}. Attributes are compared this
// way, whereas tags are compared as ordered lists.
bool same_word_set(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return std::set<std::string>(a.begin(), a.end()) == std::set<std::string>(b.begin(), b.end());
}

// Needs `metadata` to have been read from this same `text`, since the item offsets are used on it
// directly. It first works out where a missing item would go, then plans one change per differing
// field, and applies them together at the end so no edit shifts the offsets of another.
RenderedMetadata render_footprint_metadata(std::string_view text, const FootprintMetadata& metadata,
                                           const FootprintMetadataRequest& request) {
  const auto& items = metadata.items;
  ItemLayout layout = match_line_endings(text, items);
  const std::string separator = layout.newline + layout.indent;

  std::size_t descr_anchor = 0;
  {
    std::optional<std::size_t> last;
    for (std::size_t i = 0; i < items.size(); ++i) {
      // Overwritten on each hit, so the anchor follows whichever of these header items comes last
      // in the file.
      if (item_named(items[i], {"layer", "version", "generator", "generator_version"})) last = i;
    }
    if (last) {
      descr_anchor = items[*last].end;
    } else if (!items.empty()) {
      // With no header item, the new text goes ahead of the first item. Stepping back over
      // whitespace puts it right after the preceding token, and the separator it brings supplies
      // the line break; the old whitespace still precedes the first item.
      descr_anchor = items.front().start;
      while (descr_anchor > 0 && is_ascii_space(text[descr_anchor - 1])) --descr_anchor;
    } else {
      descr_anchor = top_level_insertion_point(text, items, 0);
    }
  }
  // The end of the descr item still serves when this request deletes it: the deletion stops at
  // that offset and the insertion starts there, so the two do not overlap.
  const std::size_t tags_anchor = metadata.descr_item ? items[*metadata.descr_item].end : descr_anchor;
  std::size_t attr_anchor = metadata.tags_item ? items[*metadata.tags_item].end : tags_anchor;
  // Scans backwards, so the first hit is the last such item in the file. It overrides the fallback
  // of placing attr behind the tags or descr.
  for (std::size_t i = items.size(); i-- > 0;) {
    const TopLevelItem& item = items[i];
    bool anchors = item_named(item, {"property", "clearance", "zone_connect", "solder_mask_margin",
                                     "solder_paste_margin", "solder_paste_margin_ratio"});
    // Among fp_text items, just the reference and value texts count as anchors; other fp_text
    // items are passed over.
    if (!anchors && item.node.has_head("fp_text")) {
      auto kind = item.node.element(1);
      anchors = kind && kind->is_text() && (kind->text() == "reference" || kind->text() == "value");
    }
    if (anchors) {
      attr_anchor = item.end;
      break;
    }
  }

  RenderedMetadata rendered;
  std::vector<sexp::Edit> edits;
  // Two missing fields can share an anchor. Without descr and tags items, both land on
  // descr_anchor and become one insertion holding descr followed by tags, instead of two edits
  // competing for one offset.
  std::map<std::size_t, std::string> insertions;  // joined in field order
  // An existing item is replaced when there is new text and deleted when there is none. A missing
  // item is inserted at the anchor, and when there is neither an old nor a new item nothing is
  // planned.
  auto plan = [&](std::optional<std::size_t> existing, std::optional<std::string> item, std::size_t anchor) {
    if (existing) {
      const TopLevelItem& old = items[*existing];
      if (item) {
        edits.push_back({std::move(*item), old.start, old.end});
      } else {
        // The whitespace before a deleted item goes with it, so no blank line is left behind.
        std::size_t from = old.start;
        while (from > 0 && is_ascii_space(text[from - 1])) --from;
        edits.push_back({"", from, old.end});
      }
    } else if (item) {
      insertions[anchor] += separator + *item;
    }
  };

  if (request.description) {
    // An absent description compares as an empty string, so asking for an empty one on a footprint
    // without any changes nothing.
    const std::string held = metadata.description.value_or("");
    if (held != *request.description) {
      rendered.changed_fields.emplace_back("description");
      plan(metadata.descr_item,
           request.description->empty() ? std::nullopt : std::optional(descr_item(*request.description)), descr_anchor);
    }
  }
  if (request.tags && *request.tags != metadata.tags) {
    rendered.changed_fields.emplace_back("tags");
    plan(metadata.tags_item, request.tags->empty() ? std::nullopt : std::optional(tags_item(*request.tags)),
         tags_anchor);
  }
  if (request.attributes && !same_word_set(*request.attributes, metadata.attributes)) {
    rendered.changed_fields.emplace_back("attributes");
    plan(metadata.attr_item,
         request.attributes->empty() ? std::nullopt : std::optional(attr_item(*request.attributes)), attr_anchor);
  }
  // The empty range from `at` to `at` makes these pure insertions.
  for (auto& [at, inserted] : insertions) edits.push_back({std::move(inserted), at, at});
  rendered.text = sexp::apply_edits(std::string(text), std::move(edits));
  return rendered;
}

Result<FootprintMetadataEdit> edit_footprint_metadata(const fs::path& path,
                                                                              const FootprintMetadataRequest& request) {
  TOLVANE_ASSIGN_OR_RETURN(auto text, read_footprint_file(path));
  auto tree = parse_footprint_root(text);
  if (!tree) return fail(refuse_argument("footprint_path", tree.error().message()));
  auto metadata = read_footprint_metadata(text, tree->root());
  if (!metadata) return fail(refuse_argument("footprint_path", metadata.error().message()));
  // Checked just when attributes are requested, so a file holding an unknown attribute can still
  // get a new description or tags.
  if (request.attributes) {
    for (const auto& word : metadata->attributes) {
      if (is_footprint_attribute(word)) continue;
      return fail(refuse_argument(
          "footprint_path", "its `attr` item holds `" + word +
                                "`, which is not one of the attributes this tool knows, so replacing the item would "
                                "drop it"));
    }
  }
  RenderedMetadata rendered = render_footprint_metadata(text, *metadata, request);
  // Returns before the hook and the commit, so a request that changes nothing does not rewrite the
  // file.
  if (rendered.changed_fields.empty()) return metadata_edit(false, {}, std::move(*metadata));

  run_before_commit_hook(path);
  TOLVANE_TRY(commit_guarded_write(path, sexp::DocumentKind::footprint, text, std::move(rendered.text), kOperation));
  TOLVANE_ASSIGN_OR_RETURN(auto back, verify_footprint_readback(path, kOperation));
  auto back_tree = parse_footprint_root(back);
  // From here on the file has already been committed, so errors are reported as unconfirmed writes
  // and no longer as refused arguments.
  if (!back_tree)
    return fail(
        write_unconfirmed(path, kOperation, "the file read back after writing " + back_tree.error().message()));
  auto back_metadata = read_footprint_metadata(back, back_tree->root());
  if (!back_metadata) {
    return fail(
        write_unconfirmed(path, kOperation, "in the file read back after writing, " + back_metadata.error().message()));
  }
  if (!metadata_matches(request, *back_metadata)) {
    return fail(write_unconfirmed(
        path, kOperation, "the file read back after writing does not hold the requested values"));
  }
  // The answer is built from the values read back, so it reports what the file holds and not what
  // was asked for.
  return metadata_edit(true, std::move(rendered.changed_fields), std::move(*back_metadata));
}

}  // namespace tolvane::core
