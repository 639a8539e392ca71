/*
 * Reads a closed KiCad board as plain text, finds its footprints as trees of byte spans, and
 * decides whether an edit may touch one. Text passes first through a single-root check, then each
 * footprint is scanned into SpanNode trees whose offsets point into the text held beside them in
 * LocatedBoard. Lookup by reference and the item checks read words back out of that text through
 * the span helpers, so a tree is meaningful only with the exact text it was scanned from. Writing
 * checks the edited text again and replaces the file against the text as read. Failures travel as
 * ClosedBoardError, and the last functions convert numbers to integer millionths and normalise
 * angles.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include "tolvane_core/board/closed_board.hpp"
#include "tolvane_core/kicad/sexp_edit.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/board_text.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/spans.hpp"

namespace fs = std::filesystem;

namespace tolvane::core {
namespace {

using text::debug_quoted;

// Separators inside the footprint scanner. Form feed and vertical tab are not among them, so there
// they become part of a word, while is_trim_space skips them around the root expression.
bool is_token_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_trim_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Exact, case-sensitive match. An empty head matches none of the lists here, so a list without a
// readable head is refused where the caller turns a missing head into "".
bool in_list(std::string_view head, std::span<const std::string_view> names) {
  for (std::string_view n : names) {
    if (n == head) return true;
  }
  return false;
}

// Bounds-checked access: a list that is too short gives null instead of an out-of-range read. The
// pointer refers into the node's own vector and lives only as long as that vector is unchanged.
const SpanNode* element(const SpanNode& node, std::size_t i) {
  return i < node.elements.size() ? &node.elements[i] : nullptr;
}

// Heads that move, rotate and flip carry unchanged (footprint-relative or
// side-independent data), or that they handle themselves: zones and points
// (KiCad 10), which the board stores in board coordinates. KiCad 10's `units`
// block (each unit's name and pins) carries no geometry.
constexpr std::string_view kCarriedHeads[] = {
    "zone", "point", "units", "model", "group", "fp_line", "fp_rect", "fp_circle", "fp_arc", "fp_poly", "fp_curve", "layer", "uuid", "tedit",
    "tstamp", "at", "locked", "placed", "attr", "descr", "tags", "path", "sheetname", "sheetfile", "clearance",
    "solder_mask_margin", "solder_paste_margin", "solder_paste_margin_ratio", "solder_paste_ratio", "thermal_width",
    "thermal_gap", "zone_connect", "net_tie_pad_groups", "jumper_pad_groups", "duplicate_pad_numbers_are_jumpers",
    "component_classes", "embedded_fonts", "embedded_files"};

// An allow-list: a pad child whose head is missing here makes check_flip_pad refuse the whole
// footprint. Add a head only once the flip really handles it, since this list is what lets it
// through.
constexpr std::string_view kFlippablePadHeads[] = {
    "at", "size", "drill", "layers", "net", "pinfunction", "pintype", "uuid", "tstamp", "die_length",
    "solder_mask_margin", "solder_paste_margin", "solder_paste_margin_ratio", "clearance", "zone_connect",
    "thermal_width", "thermal_gap", "thermal_bridge_width", "thermal_bridge_angle", "roundrect_rratio",
    "chamfer_ratio", "chamfer", "remove_unused_layers", "keep_end_layers", "rect_delta", "options", "primitives",
    "teardrops", "property", "tenting"};

// Shapes accepted inside a pad's `primitives` list. They are checked separately because the pad
// check looks at direct children and would otherwise accept `primitives` whatever it holds.
constexpr std::string_view kPrimitiveHeads[] = {"gr_arc",  "gr_line",  "gr_rect",
                                                                     "gr_poly", "gr_curve", "gr_circle"};

// Worded to follow "footprint 'X' ", which footprint_refusal puts in front; the other refusal
// texts for footprint items begin with a verb for the same reason.
constexpr std::string_view kRenderCacheRefusal =
    "holds a text with a cached outline-font rendering, which this edit cannot update";

// Returns the reason a pad cannot be flipped, or nullopt when each child list and primitive shape
// is on its allow-list. The first unknown head ends the search, so a pad with several problems
// reports one.
std::optional<std::string> check_flip_pad(std::string_view text, const SpanNode& pad) {
  std::string number;
  // The pad number is used for the message alone; a pad without a readable one is still checked
  // and reported as pad ''.
  if (const SpanNode* n = element(pad, 1)) number = span_node_text(*n, text).value_or("");
  for (std::size_t i = 1; i < pad.elements.size(); ++i) {
    const SpanNode& e = pad.elements[i];
    // Bare words and strings such as the pad number, type and shape are passed over; only child
    // lists are tested.
    if (!e.is_list()) continue;
    std::string_view head = span_node_head(e, text).value_or("");
    if (!in_list(head, kFlippablePadHeads)) {
      return "has pad '" + number + "' with `" + std::string(head) + "`, which a flip does not handle";
    }
  }
  // Element 0 is the word `primitives` itself, so a size below 2 means there is no shape to test.
  if (const SpanNode* primitives = find_child_list(pad, text, "primitives"); primitives && primitives->elements.size() >= 2) {
    for (std::size_t i = 1; i < primitives->elements.size(); ++i) {
      const SpanNode& shape = primitives->elements[i];
      // Anything that is not a list gets an empty head and is refused too, so stray words among
      // the shapes do not slip past.
      std::string_view head = shape.is_list() ? span_node_head(shape, text).value_or("") : "";
      if (!in_list(head, kPrimitiveHeads)) {
        return "has pad '" + number + "' with a `" + std::string(head) + "` shape, which a flip does not handle";
      }
    }
  }
  return std::nullopt;
}

// Accepts "In", one or more digits, then ".Cu". The shortest match has six characters: "In1.Cu"
// leaves 6 - 5 = 1 digit, and "In30.Cu" leaves two. "F.Cu" and "B.Cu" fail, as does "InA.Cu".
bool is_inner_copper(std::string_view name) {
  if (name.size() < 6 || name.substr(0, 2) != "In" || name.substr(name.size() - 3) != ".Cu") return false;
  std::string_view digits = name.substr(2, name.size() - 5);
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return !digits.empty();
}

// Which side an inner layer lands on after a flip depends on the board's
// copper count, which a footprint edit does not know.
std::optional<std::string> find_inner_copper(std::string_view text, const SpanNode& node) {
  // Depth-first search that returns the first inner layer name found, so layers nested in pads,
  // zones or graphics count as well as those directly under the footprint.
  for (const SpanNode& e : node.elements) {
    if (!e.is_list()) continue;
    std::string_view head = span_node_head(e, text).value_or("");
    // The subtree under `model` is not searched, so nothing inside it can cause a refusal.
    if (head == "model") continue;
    if (head == "layer" || head == "layers") {
      for (std::size_t i = 1; i < e.elements.size(); ++i) {
        // Names are decoded before the test, so a quoted "In1.Cu" and a bare In1.Cu are treated
        // alike.
        auto name = span_node_text(e.elements[i], text);
        if (name && is_inner_copper(*name)) return name;
      }
      continue;
    }
    if (auto found = find_inner_copper(text, e)) return found;
  }
  return std::nullopt;
}


}  // namespace

// What `text` holds depends on the kind: a footprint reference for the first three, the finished
// sentence for Unusable and Io, the reason for OutcomeUncertain, and the lock detail for Locked.
// `path` is read for Conflict, OutcomeUncertain and Locked, so those must be built with it.
std::string ClosedBoardError::message() const {
  switch (kind) {
    case Kind::ReferenceNotFound: return "footprint '" + text + "' is not on the board";
    case Kind::ReferenceAmbiguous: return "footprint reference '" + text + "' names more than one footprint on the board";
    case Kind::DuplicateReference: return "footprint reference '" + text + "' is already on the board";
    case Kind::Unusable: return text;
    case Kind::Conflict:
      return "the board '" + platform::display_path(path) + "' changed after it was read; nothing was written";
    case Kind::OutcomeUncertain:
      return "the board '" + platform::display_path(path) + "' was written, but the result is not confirmed: " + text;
    case Kind::Locked: return editor_lock_refusal_text(path, "the board edit", text);
    case Kind::Io: return text;
  }
  return text;
}

// Names the kind and quotes its fields, so nested text stays distinguishable; read_back_board
// embeds this form in the reason of another error.
std::string ClosedBoardError::debug() const {
  switch (kind) {
    case Kind::ReferenceNotFound: return "ReferenceNotFound(" + debug_quoted(text) + ")";
    case Kind::ReferenceAmbiguous: return "ReferenceAmbiguous(" + debug_quoted(text) + ")";
    case Kind::DuplicateReference: return "DuplicateReference(" + debug_quoted(text) + ")";
    case Kind::Unusable: return "Unusable(" + debug_quoted(text) + ")";
    case Kind::Conflict:
      return "Conflict(" + debug_quoted(platform::display_path(path)) + ")";
    case Kind::OutcomeUncertain:
      return "OutcomeUncertain { path: " + debug_quoted(platform::display_path(path)) +
             ", reason: " + debug_quoted(text) + " }";
    case Kind::Locked:
      return "Locked { path: " + debug_quoted(platform::display_path(path)) + ", lock: " + debug_quoted(text) + " }";
    case Kind::Io: return "Io(" + debug_quoted(text) + ")";
  }
  return text;
}

std::unexpected<Error> closed_board_failure(ClosedBoardError error) { return fail(Error::of(std::move(error))); }

// Recovers the typed error from a general one. A failure that carries no ClosedBoardError becomes
// an Io error with its description as text, so callers can always switch on a kind.
ClosedBoardError closed_board_error_of(const Error& failure) {
  if (const ClosedBoardError* carried = failure.find<ClosedBoardError>()) return *carried;
  return {ClosedBoardError::Kind::Io, failure.describe(), {}};
}

// Returns nullopt when the text passes. Used both on text just read and on text about to be
// written, so the two are held to the same shape.
std::optional<std::string> check_edited_board_text(std::string_view text) {
  return check_single_list_text(text, "kicad_pcb");
}

// Requires exactly one balanced list, whitespace aside, starting with the given root word. Returns
// nullopt on success, otherwise the first problem in this order: balance, content before, content
// after, root word.
std::optional<std::string> check_single_list_text(std::string_view text, std::string_view root_head) {
  std::size_t first = 0;
  std::size_t last = text.size();
  while (first < last && is_trim_space(text[first])) ++first;
  while (last > first && is_trim_space(text[last - 1])) --last;
  // Offsets from here on count within the trimmed body, so surrounding whitespace is neither an
  // error nor part of the byte counts reported.
  std::string_view body = text.substr(first, last - first);
  std::size_t open = body.find('(');
  if (open == std::string_view::npos) return "the result is not a balanced S-expression";
  // The root closes where KiCad's loader closes it (see spans.hpp).
  const auto span = sexp::list_span_at(body, open);
  if (!span) return "the result is not a balanced S-expression";
  // The span's end lies one past the closing paren, hence the step back. For "(kicad_pcb)" the end
  // is 11 and the paren sits at 10; with body size 11 nothing follows it.
  const std::optional<std::size_t> close = span->end - 1;
  if (open > 0) return std::to_string(open) + " bytes of content precede the opening paren";
  if (*close + 1 < body.size()) {
    return std::to_string(body.size() - *close - 1) + " bytes of content follow the closing paren";
  }
  std::size_t word = open + 1;
  while (word < body.size() && is_trim_space(body[word])) ++word;
  if (body.substr(word, root_head.size()) != root_head) {
    return "the root expression is not (" + std::string(root_head) + " …)";
  }
  return std::nullopt;
}

// Builds the tree for the list that opens at `start`, using an explicit stack instead of
// recursion. Offsets are absolute in `text` with an exclusive end: "(a b)" scanned from 0 gives a
// list 0 to 5 holding atoms 1 to 2 and 3 to 4. Text after the matching paren is never looked at;
// running out of text first is a failure.
Result<SpanNode> scan_footprint_spans(std::string_view text, std::size_t start) {
  const std::string unbalanced = "is not balanced";
  // This guarantees that the first pass pushes a list. The function returns as soon as the stack
  // empties again, so stack.back() is valid in the string and atom branches.
  if (start >= text.size() || text[start] != '(') return fail(unbalanced);
  std::vector<SpanNode> stack;
  std::size_t i = start;
  while (i < text.size()) {
    char c = text[i];
    if (is_token_space(c)) {
      ++i;
    } else if (c == '(') {
      SpanNode list;
      list.kind = SpanNode::Kind::List;
      list.start = i++;
      stack.push_back(std::move(list));
    } else if (c == ')') {
      if (stack.empty()) return fail(unbalanced);
      // A finished list is moved into its parent only here, so children are complete before the
      // parent sees them. The outermost list has no parent and is the result.
      SpanNode done = std::move(stack.back());
      stack.pop_back();
      done.end = ++i;
      if (stack.empty()) return done;
      stack.back().elements.push_back(std::move(done));
    } else if (c == '"') {
      std::size_t j = i + 1;
      while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
      // A backslash skips two characters, so an escaped quote does not end the string; the skip
      // can also carry j past the end of the text, which is why the test is >= and not ==.
      if (j >= text.size()) return fail(std::string("has a string without a closing quote"));
      // String spans include both quotes; span_node_text relies on that when it strips one
      // character from each end.
      stack.back().elements.push_back(SpanNode{SpanNode::Kind::Str, i, j + 1, {}});
      i = j + 1;
    } else {
      std::size_t j = i;
      while (j < text.size() && !is_token_space(text[j]) && text[j] != '"' && text[j] != '(' && text[j] != ')') ++j;
      SpanNode atom{SpanNode::Kind::Atom, i, j, {}};
      // A teardrop setting written without its "(" opens its list, as the
      // board reader reads it (board_text.hpp); the list starts at the word.
      SpanNode& open_list = stack.back();
      const std::string_view word = text.substr(i, j - i);
      // The size test keeps the first word of a list as its head. Once the implied list is open,
      // the next unmatched ")" closes it like any other, so its parent needs a paren of its own.
      if (open_list.elements.size() > 0 && span_node_head(open_list, text) == sexp::kLenientBoardList &&
          std::find(sexp::kLenientBoardWords.begin(), sexp::kLenientBoardWords.end(), word) !=
              sexp::kLenientBoardWords.end()) {
        SpanNode list;
        list.kind = SpanNode::Kind::List;
        list.start = i;
        list.elements.push_back(atom);
        // This push can reallocate the stack and leave open_list dangling, so that reference must
        // not be used after this line.
        stack.push_back(std::move(list));
      } else {
        open_list.elements.push_back(atom);
      }
      i = j;
    }
  }
  return fail(unbalanced);
}

// Gives the first word of a list as a view into `text`. Atoms, strings, empty lists and lists that
// begin with a string or another list have no head and give nullopt.
std::optional<std::string_view> span_node_head(const SpanNode& node, std::string_view text) {
  if (!node.is_list() || node.elements.empty() || node.elements[0].kind != SpanNode::Kind::Atom) return std::nullopt;
  const SpanNode& h = node.elements[0];
  return text.substr(h.start, h.end - h.start);
}

// Looks at direct children only and returns the first match, or null if there is none.
const SpanNode* find_child_list(const SpanNode& node, std::string_view text, std::string_view name) {
  for (const SpanNode& e : node.elements) {
    if (e.is_list() && span_node_head(e, text) == name) return &e;
  }
  return nullptr;
}

// Gives the value of a word or string, and nullopt for a list. Atoms are copied as written;
// strings lose their quotes and escapes.
std::optional<std::string> span_node_text(const SpanNode& node, std::string_view text) {
  switch (node.kind) {
    case SpanNode::Kind::Atom: return std::string(text.substr(node.start, node.end - node.start));
    case SpanNode::Kind::List: return std::nullopt;
    case SpanNode::Kind::Str: break;
  }
  std::string_view inner = text.substr(node.start + 1, node.end - node.start - 2);
  std::string out;
  out.reserve(inner.size());
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '\\' && i + 1 < inner.size()) {
      ++i;
      out += inner[i] == 'n' ? '\n' : inner[i];
    } else {
      out += inner[i];
    }
  }
  return out;
}

// Finds the reference in either form, (fp_text reference "R1" ...) or (property "Reference" "R1"
// ...). The first entry with a readable value wins; nullopt means the footprint has none.
std::optional<std::string> footprint_span_reference(std::string_view text, const SpanNode& footprint) {
  for (const SpanNode& e : footprint.elements) {
    // Head, key and value are needed, so shorter lists are skipped before elements 1 and 2 are
    // read.
    if (!e.is_list() || e.elements.size() < 3) continue;
    auto head = span_node_head(e, text);
    if (!head) continue;
    auto key = span_node_text(e.elements[1], text);
    const bool named = (*head == "fp_text" && key == "reference") || (*head == "property" && key == "Reference");
    if (!named) continue;
    if (auto value = span_node_text(e.elements[2], text)) return value;
  }
  return std::nullopt;
}

// Takes ownership of the text and returns it with the footprint trees, in the order the spans are
// listed. One footprint that cannot be scanned fails the whole board rather than being left out.
Result<LocatedBoard> locate_board_footprints(std::string text) {
  if (auto problem = check_edited_board_text(text)) return closed_board_failure(ClosedBoardError::unusable(*problem));
  LocatedBoard board;
  for (const sexp::Span& span : sexp::child_list_spans(text, "kicad_pcb")) {
    std::string_view rest = std::string_view(text).substr(span.begin + 1);
    // Ten characters are needed: nine for the word and one for the delimiter read next. Without
    // the delimiter test, a longer word beginning with "footprint" would be taken for one.
    if (rest.size() < 10 || rest.substr(0, 9) != "footprint") continue;
    char after = rest[9];
    if (!(after == '\t' || after == '\n' || after == '\f' || after == '\r' || after == ' ' || after == '"')) continue;
    auto node = scan_footprint_spans(text, span.begin);
    if (!node) {
      return closed_board_failure(
          ClosedBoardError::unusable("the footprint at byte " + std::to_string(span.begin) + " " + node.error().message()));
    }
    board.footprints.push_back(std::move(*node));
  }
  // Moved last because the loop reads `text`. The trees hold byte offsets, not pointers, so they
  // stay correct for the moved string.
  board.text = std::move(text);
  return board;
}

Result<LocatedBoard> read_located_board(const fs::path& board) {
  auto read = sexp::read_document(board);
  if (!read) {
    return closed_board_failure(
        ClosedBoardError{ClosedBoardError::Kind::Io,
                         "cannot read the board '" + platform::display_path(board) + "': " + read.error().message(),
                         {}});
  }
  // Said before any footprint is looked for: such a board names its
  // footprints (module ...), which the edits do not write.
  if (auto older = older_board_format_refusal(*read)) return closed_board_failure(ClosedBoardError::unusable(*older));
  return locate_board_footprints(std::move(*read));
}

// Returns a pointer into board.footprints, so the board must outlive it and its vector must not
// change. The scan goes on after a match because a second one makes the reference ambiguous.
// Footprints without a reference never match, not even an empty one.
Result<const SpanNode*> find_located_footprint(const LocatedBoard& board, std::string_view reference) {
  const SpanNode* match = nullptr;
  for (const SpanNode& footprint : board.footprints) {
    if (footprint_span_reference(board.text, footprint) != reference) continue;
    if (match != nullptr) {
      return closed_board_failure(ClosedBoardError{ClosedBoardError::Kind::ReferenceAmbiguous, std::string(reference), {}});
    }
    match = &footprint;
  }
  if (match == nullptr) {
    return closed_board_failure(ClosedBoardError{ClosedBoardError::Kind::ReferenceNotFound, std::string(reference), {}});
  }
  return match;
}

ClosedBoardError footprint_refusal(std::string_view reference, std::string_view message) {
  return ClosedBoardError::unusable("footprint '" + std::string(reference) + "' " + std::string(message));
}

// Refuses a footprint holding anything the edit would not carry correctly, so unknown items stop
// the edit instead of being left behind. `flip` adds the pad, private layer and inner copper
// checks, but it also admits text boxes, which are refused otherwise.
Status check_footprint_items(std::string_view text, const SpanNode& footprint,
                             std::string_view reference, bool flip) {
  // Elements 0 and 1, the word `footprint` and its library name, are not items.
  for (std::size_t i = 2; i < footprint.elements.size(); ++i) {
    const SpanNode& e = footprint.elements[i];
    auto head_opt = span_node_head(e, text);
    // Bare words and lists without a leading word are passed over here, not refused.
    if (!head_opt) continue;
    std::string_view head = *head_opt;
    std::optional<std::string> refusal;
    if (head == "pad") {
      if (flip) refusal = check_flip_pad(text, e);
    } else if (head == "fp_text" || head == "property") {
      if (find_child_list(e, text, "render_cache")) refusal = std::string(kRenderCacheRefusal);
    } else if (head == "fp_text_box") {
      if (!flip) {
        refusal = "holds a text box, and rotating one was not measured against KiCad";
      } else if (find_child_list(e, text, "render_cache")) {
        refusal = std::string(kRenderCacheRefusal);
      }
    } else if (head == "private_layers") {
      if (flip) refusal = "has private layers, which a flip does not handle";
    } else if (!in_list(head, kCarriedHeads)) {
      refusal = "holds a `" + std::string(head) + "` item, which this edit does not handle";
    }
    if (refusal) return closed_board_failure(footprint_refusal(reference, *refusal));
  }
  // Runs after the item loop, so an unknown item is reported before an inner layer.
  if (flip) {
    if (auto layer = find_inner_copper(text, footprint)) {
      return closed_board_failure(footprint_refusal(
          reference, "has an item on the inner copper layer " + *layer +
                         ", whose side after a flip depends on the board's copper count"));
    }
  }
  return {};
}

// `as_read` must be the exact text the edit started from, since the replacement is conditional on
// it. The edited text is checked before the file is touched, so a malformed result is refused as
// Unusable with nothing written.
Status write_edited_board(const fs::path& board, std::string_view as_read,
                          std::string_view edited) {
  if (auto problem = check_edited_board_text(edited)) {
    return closed_board_failure(ClosedBoardError::unusable("the edited board would not be valid: " + *problem));
  }
  GuardedWriteOutcome written = replace_text_if_unchanged(board, as_read, edited);
  switch (written.kind) {
    case GuardedWriteOutcome::Kind::Written: return {};
    case GuardedWriteOutcome::Kind::Conflict:
      return closed_board_failure(ClosedBoardError{ClosedBoardError::Kind::Conflict, {}, board});
    case GuardedWriteOutcome::Kind::Uncertain:
      return closed_board_failure(ClosedBoardError::uncertain(board, std::move(written.reason)));
    case GuardedWriteOutcome::Kind::Locked:
      return closed_board_failure(ClosedBoardError{ClosedBoardError::Kind::Locked, std::move(written.reason), board});
    // Failed leaves the switch and becomes the Io error below.
    case GuardedWriteOutcome::Kind::Failed: break;
  }
  return closed_board_failure(
      ClosedBoardError{ClosedBoardError::Kind::Io,
                       "could not write the board '" + platform::display_path(board) + "': " + written.reason,
                       {}});
}

// Any failure here is reported as OutcomeUncertain, not Io or Unusable, because that kind's
// message tells the user the board was already written. The original error survives in the reason.
Result<LocatedBoard> read_back_board(const fs::path& board) {
  auto text = sexp::read_document(board);
  if (!text) return closed_board_failure(ClosedBoardError::uncertain(board, "the board could not be read back: " + text.error().message()));
  auto located = locate_board_footprints(std::move(*text));
  if (!located) return closed_board_failure(ClosedBoardError::uncertain(board, "the board read back: " + closed_board_error_of(located.error()).debug()));
  return located;
}

// ---- numbers ----

std::int64_t to_millionths(double value) {
  if (std::isnan(value)) return 0;
  double scaled = std::round(value * 1'000'000.0);
  // As a double this limit rounds up to 2^63, one more than int64 can hold, so >= is needed to
  // keep that value away from the cast, where it would be undefined behaviour.
  if (scaled >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (scaled <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(scaled);
}

// Brings an angle in millionths of a degree into 0 up to, but not including, 360 degrees. The
// remainder keeps the sign of its input, so -90000000 stays negative and needs a turn added,
// giving 270000000.
std::int64_t item_angle_form(std::int64_t angle) {
  constexpr std::int64_t kTurn = 360'000'000;
  std::int64_t r = angle % kTurn;
  return r < 0 ? r + kTurn : r;
}

// Brings an angle above -180 and up to 180 degrees: 270000000 becomes -90000000, while 180000000
// stays and -180000000 also becomes 180000000, so a half turn has one form.
std::int64_t footprint_angle_form(std::int64_t angle) {
  std::int64_t r = item_angle_form(angle);
  return r > 180'000'000 ? r - 360'000'000 : r;
}

}  // namespace tolvane::core
