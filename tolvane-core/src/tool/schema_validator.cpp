// A JSON Schema validator for tool arguments: the keywords of the built-in
// schemas under the 2020-12 rules. A schema is compiled once into a tree of
// nodes; validation walks that tree and stops at the first error, except
// inside a failed anyOf/oneOf, whose branches keep all their errors so that a
// caller can pick the branch that came closest.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <map>
#include <regex>
#include <string_view>
#include <utility>

#include "tolvane_core/tool/schema.hpp"
#include "tolvane_platform/thread.hpp"

namespace tolvane::core {
namespace {

// Texts of values in messages never fail: invalid UTF-8 is replaced.
std::string text_of(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Escapes a name for use as one JSON Pointer token: a/b~c becomes a~1b~0c. Each input character is
// handled once, so the "~" of a written "~1" is not escaped again.
std::string pointer_token(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

// compile_node accepts no type name outside this list, which lets has_type treat whatever passes
// its comparisons as "integer".
constexpr std::string_view kTypeNames[] = {"array", "boolean", "integer", "null",
                                           "number", "object", "string"};

bool has_type(const json& v, std::string_view type) {
  if (type == "array") return v.is_array();
  if (type == "boolean") return v.is_boolean();
  if (type == "null") return v.is_null();
  if (type == "number") return v.is_number();
  if (type == "object") return v.is_object();
  if (type == "string") return v.is_string();
  // 2020-12: any number with a zero fractional part is an integer.
  if (v.is_number_integer()) return true;
  if (!v.is_number_float()) return false;
  double d = v.get<double>();
  // 2.0 passes and 2.5 does not. Infinity equals its own floor, so it has to be ruled out
  // separately.
  return std::isfinite(d) && std::floor(d) == d;
}

// Compares two numbers exactly when both are integers, so that bounds near
// 2^63 are not blurred by a conversion to double.
int compare_numbers(const json& a, const json& b) {
  auto sign = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
  if (a.is_number_integer() && b.is_number_integer()) {
    // The unsigned test comes first because reading a large unsigned value as int64 would make it
    // look negative: 2^63 would become -2^63.
    bool a_neg = !a.is_number_unsigned() && a.get<std::int64_t>() < 0;
    bool b_neg = !b.is_number_unsigned() && b.get<std::int64_t>() < 0;
    // Different signs settle the order without a common type, so -1 against 2^63 gives -1.
    if (a_neg != b_neg) return a_neg ? -1 : 1;
    if (a_neg) return sign(a.get<std::int64_t>(), b.get<std::int64_t>());
    // Neither value is negative here, so uint64 holds both exactly.
    return sign(a.get<std::uint64_t>(), b.get<std::uint64_t>());
  }
  return sign(a.get<double>(), b.get<double>());
}

bool is_multiple_of(const json& value, const json& divisor) {
  if (value.is_number_integer() && divisor.is_number_integer()) {
    bool neg = !value.is_number_unsigned() && value.get<std::int64_t>() < 0;
    // The magnitude is formed by unsigned negation, which also works for the lowest int64: 0 -
    // 2^63 wraps to 2^63, a value int64 cannot hold. For -6 and a divisor of 3, v is 6 and the
    // remainder 0.
    std::uint64_t v = neg ? 0 - static_cast<std::uint64_t>(value.get<std::int64_t>())
                          : value.get<std::uint64_t>();
    return v % divisor.get<std::uint64_t>() == 0;
  }
  // The quotient forgives the rounding of decimal fractions (0.0075 is a
  // multiple of 0.0001); where it overflows, the exact remainder decides.
  double v = value.get<double>(), d = divisor.get<double>();
  double q = v / d;
  if (std::isfinite(q)) return std::floor(q) == q;
  return std::isfinite(v) && std::fmod(v, d) == 0;
}

// Counts characters rather than bytes by skipping UTF-8 continuation bytes, whose top bits are 10.
// The letter é is stored as C3 A9; only C3 is counted, so its length is 1.
std::size_t code_points(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The source is kept beside the compiled regex because std::regex cannot give it back, and the
// error messages quote it.
struct Pattern {
  std::string source;
  std::regex regex;
};

// libstdc++'s std::regex matcher recurses at least once per input character
// (several times inside groups and alternations), so a long argument string
// would overflow the caller's stack. Short strings are matched in place; longer
// ones on a thread of their own with a large stack; beyond a limit a string is
// refused rather than matched.
constexpr std::size_t kInlineMatchBytes = 256;
constexpr std::size_t kMaxMatchBytes = 16 * 1024;
// For the longest text that is still matched, 16384 bytes, this leaves 16384 bytes of stack per
// input byte. Raising the text limit without raising this one shrinks that share.
constexpr std::size_t kMatchStackBytes = 256 * 1024 * 1024;  // reserved, touched only as used

// Whether the regex finds a match in the text; none when that cannot be decided.
std::optional<bool> regex_finds(const std::string& text, const std::regex& regex) {
  // Stays empty when the search throws, which is how an undecided match reaches the caller.
  std::optional<bool> found;
  auto run = [&] {
    try {
      // A search and not a full match: the pattern "b" accepts "abc" unless it is anchored, as
      // JSON Schema requires.
      found = std::regex_search(text, regex);
    } catch (const std::regex_error&) {
      // error_complexity / error_stack: undecided
    }
  };
  if (text.size() <= kInlineMatchBytes) {
    run();
    return found;
  }
  if (text.size() > kMaxMatchBytes) return std::nullopt;
  // Failing to run on the large stack also counts as undecided.
  if (!platform::run_with_stack(kMatchStackBytes, run)) return std::nullopt;
  return found;
}

// One compiled schema. An empty optional, a null pointer or an empty list means that the keyword
// is absent and checks nothing. The node pointers own nothing: they point into nodes_ of the
// CompiledSchema and are valid only as long as it lives.
struct Node {
  std::string pointer;          // where the schema sits in the document, for messages
  // When this is set the other keyword fields keep their defaults, and validate decides on it
  // alone: true accepts every value, false none.
  std::optional<bool> boolean;  // a boolean schema (true/false)
  std::vector<std::string> types;
  std::optional<json> enum_values;
  std::optional<json> const_value;
  std::vector<std::string> required;
  std::vector<std::pair<std::string, const Node*>> properties;
  std::vector<std::pair<Pattern, const Node*>> pattern_properties;
  const Node* additional_properties = nullptr;
  std::optional<std::uint64_t> min_properties, max_properties;
  std::vector<const Node*> prefix_items;
  const Node* items = nullptr;
  std::optional<std::uint64_t> min_items, max_items;
  bool unique_items = false;
  std::optional<std::uint64_t> min_length, max_length;
  std::optional<Pattern> pattern;
  std::optional<json> minimum, maximum, exclusive_minimum, exclusive_maximum, multiple_of;
  const Node* ref = nullptr;
  std::vector<const Node*> all_of, any_of, one_of;
  const Node *not_ = nullptr, *if_ = nullptr, *then_ = nullptr, *else_ = nullptr;
};

// Recursion through $ref without descending into the instance would never end,
// and a deeply nested argument value must not exhaust the stack.
constexpr int kMaxDepth = 256;

// Owns the node graph of one schema document. Building has two phases: compile_node turns the
// document into nodes and queues every $ref it meets, then resolve_refs links the queued
// references to their targets. After that the graph is only read, and each validation keeps its
// path, depth and errors in its own call chain.
class CompiledSchema final : public SchemaValidator {
 public:
  static Result<std::shared_ptr<const SchemaValidator>> build(const json& schema) {
    auto compiled = std::make_shared<CompiledSchema>();
    // A copy is kept because the document is needed after the first walk: resolve_refs looks up
    // targets in it, and the message for "not" quotes from it.
    compiled->root_schema_ = schema;
    TOLVANE_ASSIGN_OR_RETURN(auto root, compiled->compile_node(compiled->root_schema_, ""));
    // References wait until the whole walk is done, so a $ref may name a definition that comes
    // later in the document, or a schema that encloses it.
    TOLVANE_TRY(compiled->resolve_refs());
    compiled->root_ = root;
    return compiled;
  }

  // Returns the first failure in the order of the checks in validate, or nothing for a valid
  // value. The empty starting path is the JSON Pointer of the whole instance.
  std::optional<ValidationError> first_error(const json& instance) const override {
    std::vector<ValidationError> errors;
    std::string path;
    validate(*root_, instance, path, false, errors, 0);
    if (errors.empty()) return std::nullopt;
    return std::move(errors.front());
  }

 private:
  // ---- compilation -------------------------------------------------------

  static Error schema_fault(const std::string& at, const std::string& what) {
    return Error("invalid schema at '#" + at + "': " + what);
  }

  // Compiles the schema found at the pointer `at`, which must be in escaped form, since it is the
  // key for sharing nodes and is later parsed as a JSON Pointer again.
  Result<const Node*> compile_node(const json& s, const std::string& at) {
    // A place that was compiled before yields its existing node. This is what closes recursive
    // schemas: a $ref of "#" becomes the empty pointer and finds the root node.
    if (auto it = by_pointer_.find(at); it != by_pointer_.end()) return it->second;
    // This reference has to survive the recursive calls below, which add more nodes. Growing a
    // deque at its end keeps references to its elements valid; growing a vector may move them.
    Node& n = nodes_.emplace_back();
    n.pointer = at;
    by_pointer_[at] = &n;
    if (s.is_boolean()) {
      n.boolean = s.get<bool>();
      return &n;
    }
    if (!s.is_object()) return fail(schema_fault(at, "a schema must be an object or a boolean"));

    auto sub = [&](const char* key, const json& v) -> Result<const Node*> {
      return compile_node(v, at + "/" + key);
    };
    auto sub_list = [&](const char* key, std::vector<const Node*>& out) -> Status {
      const json& v = s.at(key);
      // An empty list must be refused here, because in the node it would look the same as an
      // absent keyword and would check nothing.
      if (!v.is_array() || v.empty())
        return fail(schema_fault(at, std::string("'") + key + "' must be a non-empty array of schemas"));
      for (std::size_t i = 0; i < v.size(); ++i) {
        // List members get their index as the last token, for example /anyOf/0.
        TOLVANE_ASSIGN_OR_RETURN(auto child, compile_node(v[i], at + "/" + key + "/" + std::to_string(i)));
        out.push_back(child);
      }
      return ok();
    };
    auto sub_map = [&](const char* key) -> Result<const json*> {
      const json& v = s.at(key);
      if (!v.is_object()) return fail(schema_fault(at, std::string("'") + key + "' must be an object"));
      return &v;
    };
    auto number = [&](const char* key) -> Result<json> {
      const json& v = s.at(key);
      if (!v.is_number()) return fail(schema_fault(at, std::string("'") + key + "' must be a number"));
      return v;
    };
    auto count = [&](const char* key) -> Result<std::uint64_t> {
      const json& v = s.at(key);
      // The type test goes first, since get<double> throws on a value that is not a number. A
      // count written as 2.0 is accepted as 2.
      if (!has_type(v, "integer") || v.get<double>() < 0)
        return fail(schema_fault(at, std::string("'") + key + "' must be a non-negative integer"));
      // Unsigned values are read directly, because a detour through double would round those above
      // 2^53.
      return v.is_number_unsigned() ? v.get<std::uint64_t>()
                                    : static_cast<std::uint64_t>(v.get<double>());
    };
    auto pattern = [&](const std::string& source) -> Result<Pattern> {
      // The regex constructor reports a malformed pattern by throwing; it is turned into an
      // ordinary schema error here, so that build returns a failure.
      try {
        return Pattern{source, std::regex(source, std::regex::ECMAScript)};
      } catch (const std::regex_error& e) {
        return fail(schema_fault(at, "invalid regular expression " + text_of(source) + ": " + e.what()));
      }
    };

    // The order of the keywords does not matter: each fills its own field of the node, and
    // validate applies them in an order of its own.
    for (const auto& [key, v] : s.items()) {
      if (key == "type") {
        // A single name is wrapped in an array, so that "string" and ["string", "null"] go through
        // the same loop.
        json list = v.is_array() ? v : json::array({v});
        for (const json& t : list) {
          // is_string has to be tested first, because get<std::string> throws on other kinds of
          // value.
          bool known = t.is_string() && std::ranges::find(kTypeNames, t.get<std::string>()) != std::end(kTypeNames);
          if (!known) return fail(schema_fault(at, "unknown type " + text_of(t)));
          n.types.push_back(t.get<std::string>());
        }
        // An empty list of types would be read by validate as no type restriction at all.
        if (n.types.empty()) return fail(schema_fault(at, "'type' must not be an empty array"));
      } else if (key == "enum") {
        if (!v.is_array()) return fail(schema_fault(at, "'enum' must be an array"));
        // An empty array is kept as a set value and not as an absent one, so "enum": [] rejects
        // every value.
        n.enum_values = v;
      } else if (key == "const") {
        n.const_value = v;
      } else if (key == "required") {
        if (!v.is_array()) return fail(schema_fault(at, "'required' must be an array of strings"));
        for (const json& name : v) {
          if (!name.is_string()) return fail(schema_fault(at, "'required' must be an array of strings"));
          n.required.push_back(name.get<std::string>());
        }
      } else if (key == "properties") {
        TOLVANE_ASSIGN_OR_RETURN(auto map, sub_map("properties"));
        for (const auto& [name, child_schema] : map->items()) {
          // The name is escaped so that the pointer stays unambiguous: a property a/b is compiled
          // at /properties/a~1b, the same form in which a $ref names it.
          TOLVANE_ASSIGN_OR_RETURN(auto child, compile_node(child_schema, at + "/properties/" + pointer_token(name)));
          n.properties.emplace_back(name, child);
        }
      } else if (key == "patternProperties") {
        TOLVANE_ASSIGN_OR_RETURN(auto map, sub_map("patternProperties"));
        for (const auto& [source, child_schema] : map->items()) {
          TOLVANE_ASSIGN_OR_RETURN(auto re, pattern(source));
          TOLVANE_ASSIGN_OR_RETURN(auto child, compile_node(child_schema, at + "/patternProperties/" + pointer_token(source)));
          n.pattern_properties.emplace_back(std::move(re), child);
        }
      } else if (key == "$defs" || key == "definitions") {
        // Compiled even when unused, so that a broken definition is reported.
        TOLVANE_ASSIGN_OR_RETURN(auto map, sub_map(key.c_str()));
        for (const auto& [name, child_schema] : map->items()) {
          // The returned node is not linked to n. It stays in by_pointer_, where resolve_refs
          // finds it if a $ref names it.
          TOLVANE_TRY(compile_node(child_schema, at + "/" + key + "/" + pointer_token(name)));
        }
      } else if (key == "pattern") {
        if (!v.is_string()) return fail(schema_fault(at, "'pattern' must be a string"));
        TOLVANE_ASSIGN_OR_RETURN(auto re, pattern(v.get<std::string>()));
        n.pattern = std::move(re);
      } else if (key == "uniqueItems") {
        if (!v.is_boolean()) return fail(schema_fault(at, "'uniqueItems' must be a boolean"));
        n.unique_items = v.get<bool>();
      } else if (key == "$ref") {
        if (!v.is_string()) return fail(schema_fault(at, "'$ref' must be a string"));
        // The target may not be compiled yet, so only the node and the reference text are queued.
        pending_refs_.emplace_back(&n, v.get<std::string>());
      } else {
        using NodeSlot = const Node* Node::*;
        using ListSlot = std::vector<const Node*> Node::*;
        using NumberSlot = std::optional<json> Node::*;
        using CountSlot = std::optional<std::uint64_t> Node::*;
        // The four tables map a keyword to the Node member that receives its value, so that
        // keywords of the same shape share one branch below. A further keyword of one of these
        // shapes needs an entry here and a check in validate; without an entry it is ignored.
        static const std::map<std::string, NodeSlot, std::less<>> node_slots = {
            {"additionalProperties", &Node::additional_properties}, {"items", &Node::items},
            {"not", &Node::not_}, {"if", &Node::if_}, {"then", &Node::then_}, {"else", &Node::else_}};
        static const std::map<std::string, ListSlot, std::less<>> list_slots = {
            {"prefixItems", &Node::prefix_items}, {"allOf", &Node::all_of},
            {"anyOf", &Node::any_of}, {"oneOf", &Node::one_of}};
        static const std::map<std::string, NumberSlot, std::less<>> number_slots = {
            {"minimum", &Node::minimum}, {"maximum", &Node::maximum},
            {"exclusiveMinimum", &Node::exclusive_minimum},
            {"exclusiveMaximum", &Node::exclusive_maximum}, {"multipleOf", &Node::multiple_of}};
        static const std::map<std::string, CountSlot, std::less<>> count_slots = {
            {"minProperties", &Node::min_properties}, {"maxProperties", &Node::max_properties},
            {"minItems", &Node::min_items}, {"maxItems", &Node::max_items},
            {"minLength", &Node::min_length}, {"maxLength", &Node::max_length}};
        if (auto it = node_slots.find(key); it != node_slots.end()) {
          TOLVANE_ASSIGN_OR_RETURN(auto child, (sub(it->first.c_str(), v)));
          n.*(it->second) = child;
        } else if (auto it = list_slots.find(key); it != list_slots.end()) {
          TOLVANE_TRY(sub_list(it->first.c_str(), n.*(it->second)));
        } else if (auto it = number_slots.find(key); it != number_slots.end()) {
          TOLVANE_ASSIGN_OR_RETURN(auto value, number(it->first.c_str()));
          // is_multiple_of divides by this value and reads an integer divisor as unsigned, so
          // neither zero nor a negative number may get past this point.
          if (key == "multipleOf" && value.get<double>() <= 0)
            return fail(schema_fault(at, "'multipleOf' must be greater than 0"));
          n.*(it->second) = std::move(value);
        } else if (auto it = count_slots.find(key); it != count_slots.end()) {
          TOLVANE_ASSIGN_OR_RETURN(auto value, count(it->first.c_str()));
          n.*(it->second) = value;
        }
        // Any other keyword (annotations such as description, default, title,
        // examples, and keywords this validator does not know) is ignored.
      }
    }
    return &n;
  }

  // Only references into this document are supported: "#", "#/$defs/x",
  // "#/definitions/x" or any other JSON Pointer fragment.
  Status resolve_refs() {
    // Compiling a target can queue more references, so the loop runs until the queue is empty. It
    // ends because a pointer that already has a node returns it without queuing anything again.
    while (!pending_refs_.empty()) {
      // The pair is copied out, since pop_front destroys the queued one.
      auto [node, ref] = pending_refs_.front();
      pending_refs_.pop_front();
      if (!ref.starts_with('#')) return fail("unresolvable $ref " + text_of(ref) + ": only local references are supported");
      // The fragment is URI-encoded: "%25" in a $ref names a "%" in a key.
      auto hex = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      std::string pointer;
      for (std::size_t i = 1; i < ref.size(); ++i) {
        // Both digits must exist and be hexadecimal; otherwise the "%" is kept as it stands. For
        // "%20" the digits give 2 * 16 + 0 = 32, a space. Decoding comes before the pointer is
        // parsed, so "%7E1" first becomes "~1" and then means a "/" inside a key.
        if (ref[i] == '%' && i + 2 < ref.size() && hex(ref[i + 1]) >= 0 && hex(ref[i + 2]) >= 0) {
          pointer += static_cast<char>(hex(ref[i + 1]) * 16 + hex(ref[i + 2]));
          i += 2;
        } else {
          pointer += ref[i];
        }
      }
      const json* target = nullptr;
      // at() throws when nothing is at the pointer, and json_pointer throws on a malformed escape.
      // Both leave target null, as does a fragment that is neither empty nor starts with "/", and
      // all three get the same error below.
      try {
        if (pointer.empty() || pointer.starts_with('/')) target = &root_schema_.at(json::json_pointer(pointer));
      } catch (const json::exception&) {
      }
      if (target == nullptr) return fail("unresolvable $ref " + text_of(ref));
      // Usually this finds a node that exists. A target under a keyword that compile_node ignores
      // is compiled only now.
      TOLVANE_ASSIGN_OR_RETURN(auto resolved, compile_node(*target, pointer));
      node->ref = resolved;
    }
    return ok();
  }

  // ---- validation --------------------------------------------------------

  static ValidationError make_error(ValidationErrorKind kind, const std::string& path,
                                    std::string keyword, std::string message) {
    ValidationError e;
    e.kind = kind;
    e.instance_path = path;
    e.keyword = std::move(keyword);
    e.message = std::move(message);
    return e;
  }

  // Used for the branches of a failed anyOf or oneOf, whose complete errors go into the combined
  // error.
  std::vector<ValidationError> all_errors(const Node& n, const json& v, std::string& path, int depth) const {
    std::vector<ValidationError> out;
    validate(n, v, path, true, out, depth);
    return out;
  }

  // A trial run: its errors go into a list of its own, so a failing branch never adds to the
  // caller's errors, and it stops at the first one.
  bool valid(const Node& n, const json& v, std::string& path, int depth) const {
    std::vector<ValidationError> out;
    validate(n, v, path, false, out, depth);
    return out.empty();
  }

  // Appends the errors of `v` against `n` to `out`: only the first one unless
  // `all` is set.
  void validate(const Node& n, const json& v, std::string& path, bool all,
                std::vector<ValidationError>& out, int depth) const {
    using K = ValidationErrorKind;
    auto other = [&](const char* keyword, std::string message) {
      out.push_back(make_error(K::Other, path, keyword, std::move(message)));
    };
    auto child = [&](const Node& sub, const json& value, std::string_view token) {
      // The whole walk shares one path buffer. The token is appended for the nested call and cut
      // off afterwards: at /a, the member b is checked as /a/b, and the path is /a again on
      // return.
      std::size_t len = path.size();
      path += '/';
      path += pointer_token(token);
      validate(sub, value, path, all, out, depth + 1);
      path.resize(len);
    };
// A macro because it has to return from validate itself, which a lambda cannot do. It belongs
// after each step that may add an error and has more checks behind it; otherwise a walk that wants
// one error could collect several.
#define TOLVANE_SCHEMA_STOP() \
  if (!all && !out.empty()) return

    // Depth grows both on entering a member or element and on following a schema that applies to
    // the same value. The schema {"$ref": "#"} therefore ends with this error at depth 257 instead
    // of recursing without end.
    if (depth > kMaxDepth) {
      other("$ref", "validation nests deeper than " + std::to_string(kMaxDepth) + " levels at " + text_of(path));
      return;
    }
    if (n.boolean) {
      if (!*n.boolean) other("false", "False schema does not allow " + text_of(v));
      return;
    }

    if (!n.types.empty() &&
        std::ranges::none_of(n.types, [&](const std::string& t) { return has_type(v, t); })) {
      std::string expected;
      // Joins the names in quotes, so two types read "string", "null" in the message.
      for (const std::string& t : n.types) expected += (expected.empty() ? "\"" : ", \"") + t + "\"";
      out.push_back(make_error(K::Type, path, "type",
                               text_of(v) + (n.types.size() == 1 ? " is not of type " : " is not of types ") + expected));
      // When all errors are wanted the walk goes on after a wrong type. The sections below test
      // the kind of v themselves, so none of them reads it as the wrong kind.
      TOLVANE_SCHEMA_STOP();
    }
    // json equality compares numbers by value across their stored types, so 1.0 matches an entry
    // 1. The same holds for const and uniqueItems.
    if (n.enum_values && std::ranges::find(*n.enum_values, v) == n.enum_values->end()) {
      other("enum", text_of(v) + " is not one of " + text_of(*n.enum_values));
      TOLVANE_SCHEMA_STOP();
    }
    if (n.const_value && v != *n.const_value) {
      other("const", text_of(*n.const_value) + " was expected");
      TOLVANE_SCHEMA_STOP();
    }

    // Object keywords say nothing about other kinds of value: a string passes "required" unless
    // "type" forbids strings. The array, string and number sections follow the same rule.
    if (v.is_object()) {
      // Checked before the properties, so a missing name is reported ahead of a bad value in
      // another member.
      for (const std::string& name : n.required) {
        if (v.contains(name)) continue;
        ValidationError e = make_error(K::Required, path, "required", text_of(name) + " is a required property");
        e.missing_property = name;
        out.push_back(std::move(e));
        TOLVANE_SCHEMA_STOP();
      }
      // Goes through the schema's properties and not the instance's, so an absent optional
      // property is skipped.
      for (const auto& [name, sub] : n.properties) {
        if (auto it = v.find(name); it != v.end()) {
          child(*sub, *it, name);
          TOLVANE_SCHEMA_STOP();
        }
      }
      // A member is checked against every pattern its name matches, in addition to its entry in
      // properties.
      for (const auto& [re, sub] : n.pattern_properties) {
        for (const auto& [name, member] : v.items()) {
          // An undecided match counts as no match. The additionalProperties check below makes the
          // same choice, so such a name is handled there unless properties or another pattern
          // covers it.
          if (!regex_finds(name, re.regex).value_or(false)) continue;
          child(*sub, member, name);
          TOLVANE_SCHEMA_STOP();
        }
      }
      // boolean is an optional, and an unset one, which means a schema object, also differs from
      // true and enters the block. An absent keyword and a plain true both permit everything and
      // skip it.
      if (n.additional_properties && n.additional_properties->boolean != true) {
        std::vector<std::string> unexpected;
        for (const auto& [name, member] : v.items()) {
          if (std::ranges::any_of(n.properties, [&](const auto& p) { return p.first == name; }) ||
              std::ranges::any_of(n.pattern_properties,
                                  [&](const auto& p) { return regex_finds(name, p.first.regex).value_or(false); }))
            continue;
          // With false the names are collected first, so that a single error lists them all, as in
          // ('a', 'b' were unexpected).
          if (n.additional_properties->boolean == false) {
            unexpected.push_back(name);
          } else {
            child(*n.additional_properties, member, name);
            TOLVANE_SCHEMA_STOP();
          }
        }
        if (!unexpected.empty()) {
          std::string names;
          for (const std::string& name : unexpected) names += (names.empty() ? "'" : ", '") + name + "'";
          ValidationError e = make_error(
              K::AdditionalProperties, path, "additionalProperties",
              "Additional properties are not allowed (" + names +
                  (unexpected.size() == 1 ? " was unexpected)" : " were unexpected)"));
          // Moved only after the message has used both the names and their number.
          e.unexpected = std::move(unexpected);
          out.push_back(std::move(e));
          TOLVANE_SCHEMA_STOP();
        }
      }
      if (n.min_properties && v.size() < *n.min_properties) {
        other("minProperties", text_of(v) + " has fewer than " + std::to_string(*n.min_properties) + " properties");
        TOLVANE_SCHEMA_STOP();
      }
      if (n.max_properties && v.size() > *n.max_properties) {
        other("maxProperties", text_of(v) + " has more than " + std::to_string(*n.max_properties) + " properties");
        TOLVANE_SCHEMA_STOP();
      }
    }

    if (v.is_array()) {
      for (std::size_t i = 0; i < v.size(); ++i) {
        // With two prefix schemas, elements 0 and 1 use their own and those from index 2 on use
        // items. Without items the remaining elements are not checked.
        const Node* sub = i < n.prefix_items.size() ? n.prefix_items[i] : n.items;
        if (sub == nullptr) continue;
        child(*sub, v[i], std::to_string(i));
        TOLVANE_SCHEMA_STOP();
      }
      if (n.min_items && v.size() < *n.min_items) {
        other("minItems", text_of(v) + " has fewer than " + std::to_string(*n.min_items) + " items");
        TOLVANE_SCHEMA_STOP();
      }
      if (n.max_items && v.size() > *n.max_items) {
        other("maxItems", text_of(v) + " has more than " + std::to_string(*n.max_items) + " items");
        TOLVANE_SCHEMA_STOP();
      }
      // Compares pairs until a duplicate turns up, so n distinct elements cost n(n-1)/2
      // comparisons: 4950 for 100 elements.
      if (n.unique_items) {
        bool duplicate = false;
        for (std::size_t i = 0; i < v.size() && !duplicate; ++i)
          for (std::size_t j = i + 1; j < v.size() && !duplicate; ++j) duplicate = v[i] == v[j];
        if (duplicate) {
          other("uniqueItems", text_of(v) + " has non-unique elements");
          TOLVANE_SCHEMA_STOP();
        }
      }
    }

    if (v.is_string()) {
      const std::string& s = v.get_ref<const std::string&>();
      // The string is scanned only when a length bound exists; otherwise the 0 is never looked at.
      std::size_t length = (n.min_length || n.max_length) ? code_points(s) : 0;
      if (n.min_length && length < *n.min_length) {
        other("minLength", text_of(v) + " is shorter than " + std::to_string(*n.min_length) + " characters");
        TOLVANE_SCHEMA_STOP();
      }
      if (n.max_length && length > *n.max_length) {
        other("maxLength", text_of(v) + " is longer than " + std::to_string(*n.max_length) + " characters");
        TOLVANE_SCHEMA_STOP();
      }
      if (n.pattern) {
        // An undecided match refuses the value rather than let it through unchecked.
        std::optional<bool> found = regex_finds(s, n.pattern->regex);
        if (!found) {
          other("pattern", text_of(v) + " is too long or too complex to be matched against " +
                               text_of(n.pattern->source));
          TOLVANE_SCHEMA_STOP();
        } else if (!*found) {
          other("pattern", text_of(v) + " does not match " + text_of(n.pattern->source));
          TOLVANE_SCHEMA_STOP();
        }
      }
    }

    if (v.is_number()) {
      if (n.minimum && compare_numbers(v, *n.minimum) < 0) {
        other("minimum", text_of(v) + " is less than the minimum of " + text_of(*n.minimum));
        TOLVANE_SCHEMA_STOP();
      }
      if (n.maximum && compare_numbers(v, *n.maximum) > 0) {
        other("maximum", text_of(v) + " is greater than the maximum of " + text_of(*n.maximum));
        TOLVANE_SCHEMA_STOP();
      }
      // The exclusive bounds also refuse equality: with an exclusiveMinimum of 0, the value 0
      // compares as 0 and fails.
      if (n.exclusive_minimum && compare_numbers(v, *n.exclusive_minimum) <= 0) {
        other("exclusiveMinimum",
              text_of(v) + " is less than or equal to the minimum of " + text_of(*n.exclusive_minimum));
        TOLVANE_SCHEMA_STOP();
      }
      if (n.exclusive_maximum && compare_numbers(v, *n.exclusive_maximum) >= 0) {
        other("exclusiveMaximum",
              text_of(v) + " is greater than or equal to the maximum of " + text_of(*n.exclusive_maximum));
        TOLVANE_SCHEMA_STOP();
      }
      if (n.multiple_of && !is_multiple_of(v, *n.multiple_of)) {
        other("multipleOf", text_of(v) + " is not a multiple of " + text_of(*n.multiple_of));
        TOLVANE_SCHEMA_STOP();
      }
    }

    // A $ref does not replace the keywords beside it: those were checked above and the target's
    // are added. The path stays the same because the target applies to the same value.
    if (n.ref) {
      validate(*n.ref, v, path, all, out, depth + 1);
      TOLVANE_SCHEMA_STOP();
    }
    // A failing allOf branch reports its own errors directly, without a combined error around
    // them.
    for (const Node* sub : n.all_of) {
      validate(*sub, v, path, all, out, depth + 1);
      TOLVANE_SCHEMA_STOP();
    }

    // A failed anyOf/oneOf keeps every error of every branch.
    auto alternatives = [&](const std::vector<const Node*>& branches) {
      // One list per branch in schema order, so index i belongs to branch i of the keyword.
      std::vector<std::vector<ValidationError>> result;
      for (const Node* sub : branches) result.push_back(all_errors(*sub, v, path, depth + 1));
      return result;
    };
    // Branches are first tried with valid, which stops early. Only when all of them fail are they
    // walked again to collect every error, so a matching value does not pay for that.
    if (!n.any_of.empty() &&
        std::ranges::none_of(n.any_of, [&](const Node* sub) { return valid(*sub, v, path, depth + 1); })) {
      ValidationError e = make_error(K::AnyOf, path, "anyOf",
                                     text_of(v) + " is not valid under any of the schemas listed in the 'anyOf' keyword");
      e.alternatives = alternatives(n.any_of);
      out.push_back(std::move(e));
      TOLVANE_SCHEMA_STOP();
    }
    if (!n.one_of.empty()) {
      std::size_t matched = 0;
      // A second match already decides the result, so later branches are not tried. With matches
      // in branches 0 and 2 of five, the loop ends at branch 2.
      for (const Node* sub : n.one_of) {
        matched += valid(*sub, v, path, depth + 1);
        if (matched > 1) break;
      }
      if (matched == 0) {
        ValidationError e = make_error(K::OneOfNotValid, path, "oneOf",
                                       text_of(v) + " is not valid under any of the schemas listed in the 'oneOf' keyword");
        e.alternatives = alternatives(n.one_of);
        out.push_back(std::move(e));
      } else if (matched > 1) {
        out.push_back(make_error(K::OneOfMultipleValid, path, "oneOf",
                                 text_of(v) + " is valid under more than one of the schemas listed in the 'oneOf' keyword"));
      }
      TOLVANE_SCHEMA_STOP();
    }
    if (n.not_ && valid(*n.not_, v, path, depth + 1)) {
      // The node does not keep its schema text, so it is looked up in root_schema_ through the
      // node's pointer. This works only because names were escaped when the pointer was built.
      other("not", text_of(v) + " should not be valid under " + text_of(root_schema_.at(json::json_pointer(n.not_->pointer))));
      TOLVANE_SCHEMA_STOP();
    }
    if (n.if_) {
      // A failed "if" is not an error; it only selects the branch. A missing branch checks
      // nothing, and then or else without "if" have no effect, since they are read only here.
      const Node* branch = valid(*n.if_, v, path, depth + 1) ? n.then_ : n.else_;
      if (branch) validate(*branch, v, path, all, out, depth + 1);
    }
#undef TOLVANE_SCHEMA_STOP
  }

  json root_schema_;
  std::deque<Node> nodes_;  // stable addresses: nodes point at each other
  // Holds one node for each compiled place in the document, keyed by its escaped pointer.
  // Consulted only while building.
  std::map<std::string, Node*> by_pointer_;
  // Filled by compile_node and drained by resolve_refs, so it is empty in a validator that was
  // built successfully.
  std::deque<std::pair<Node*, std::string>> pending_refs_;
  // Set as the last step of build, so it is not null in a validator that callers receive;
  // first_error dereferences it without a check.
  const Node* root_ = nullptr;
};

}  // namespace

// A malformed schema or an unresolvable reference is reported here as an error, before any value
// is validated.
Result<std::shared_ptr<const SchemaValidator>> SchemaValidator::compile(const json& schema) {
  return CompiledSchema::build(schema);
}

}  // namespace tolvane::core
