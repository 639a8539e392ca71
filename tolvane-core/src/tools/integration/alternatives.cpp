// suggest_jlcpcb_alternatives: parts of the same value in the package of a
// footprint, from the local parts cache, ranked for assembly at JLCPCB.
#include "tools/integration/alternatives.hpp"

#include <algorithm>
#include <compare>
#include <limits>

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/tool/tool_result.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_sexp/text_format.hpp"
#include "tools/integration/integration_tools.hpp"
#include "tools/integration/part_records.hpp"
#include "tools/integration/query_result_cache.hpp"
#include "tools/integration/sqlite_db.hpp"
#include "tolvane_core/footprint/lcsc_packages.hpp"

namespace tolvane::core::integration {
namespace fs = std::filesystem;

namespace {

using ColumnType = SqliteStatement::ColumnType;

// Answers a request for replacement parts from the local parts cache. The footprint is turned into
// LCSC package names, and a stored answer is used if the same question was asked of the same
// cache. Otherwise a deliberately wide SQL search collects rows, contains_whole_value narrows them
// to true value matches, and rank_alternatives filters, sorts and cuts the list. The part record
// made from each row travels with its candidate and is moved into the answer at the end. A
// finished answer is stored under its key before it is returned.
bool touches(char c) { return (c >= '0' && c <= '9') || c == '.'; }

// Lower ranks sort first. The comparison is exact, so any other spelling, and the empty text that
// a null column gives, ranks 3, behind Extended.
int library_class(const std::string& type) {
  if (type == "Basic") return 0;
  if (type == "Preferred") return 1;
  if (type == "Extended") return 2;
  return 3;
}

// The return after the switch is reached only by a value outside the listed cases.
std::string type_name(ColumnType type) {
  switch (type) {
    case ColumnType::integer: return "Integer";
    case ColumnType::real: return "Real";
    case ColumnType::text: return "Text";
    case ColumnType::blob: return "Blob";
    case ColumnType::null: return "Null";
  }
  return "?";
}

// The index is the one passed in, counted from 0: text in the price column is reported as type
// Text at index 7, with the column's name.
Error wrong_column_type(const SqliteStatement& row, int column) {
  return Error("Invalid column type " + type_name(row.column_type(column)) + " at index: " + std::to_string(column) +
               ", name: " + row.column_name(column));
}

// Null counts as empty text, but a number or blob is refused and not converted.
Result<std::string> candidate_text(const SqliteStatement& row, int column) {
  const auto type = row.column_type(column);
  if (type == ColumnType::null) return std::string();
  if (type != ColumnType::text) return std::unexpected(wrong_column_type(row, column));
  return row.column_text(column).value_or("");
}

// Reads the row the statement stands on, by fixed positions, so the order of the columns that
// part_query selects must not change without this function. Where several columns have a wrong
// type, the order of the checks decides which one is reported.
Result<AlternativeCandidate> candidate_from_row(const SqliteStatement& row) {
  AlternativeCandidate c;
  TOLVANE_ASSIGN_OR_RETURN(auto mfr, candidate_text(row, 1));
  TOLVANE_ASSIGN_OR_RETURN(auto description, candidate_text(row, 5));
  TOLVANE_ASSIGN_OR_RETURN(auto lcsc, candidate_text(row, 0));
  TOLVANE_ASSIGN_OR_RETURN(auto library, candidate_text(row, 4));
  c.mfr_part = std::move(mfr);
  c.description = std::move(description);
  c.lcsc = std::move(lcsc);
  c.library_type = std::move(library);
  c.record = part_record_from_row(row);
  // A null price leaves 0, which the ranking takes as unknown. Integers are accepted beside reals
  // because SQLite can hold a whole price such as 2 as an integer.
  switch (row.column_type(7)) {
    case ColumnType::null: break;
    case ColumnType::real:
    case ColumnType::integer: c.price = row.column_double(7); break;
    default: return std::unexpected(wrong_column_type(row, 7));
  }
  // A null stock stays 0 and so falls below any minimum above 0. A real number is refused here,
  // unlike in the price column.
  switch (row.column_type(8)) {
    case ColumnType::null: break;
    case ColumnType::integer: c.stock = row.column_int64(8); break;
    default: return std::unexpected(wrong_column_type(row, 8));
  }
  return c;
}

// Collects the rows in the given packages whose description or manufacturer part holds the whole
// value. One row with a wrong column type ends the job with an error; it is not skipped.
Result<std::vector<AlternativeCandidate>> alternative_candidates_job(const fs::path& path, const std::string& value,
                                                                     const std::vector<std::string>& packages) {
  TOLVANE_ASSIGN_OR_RETURN(auto db, SqliteDb::open(path, SqliteDb::Mode::read_only));
  std::string placeholders;
  // Two packages give "?1, ?2", which leaves ?3 for the search pattern.
  for (std::size_t i = 1; i <= packages.size(); ++i) placeholders += (i > 1 ? ", ?" : "?") + std::to_string(i);
  const std::string v = "?" + std::to_string(packages.size() + 1);
  // Both LIKE tests name the same numbered parameter, so the pattern is bound once.
  const std::string sql = part_query(" WHERE Package COLLATE NOCASE IN (" + placeholders + ") AND (Description LIKE " +
                                     v + " ESCAPE '\\' OR MFR_Part LIKE " + v + " ESCAPE '\\')");
  TOLVANE_ASSIGN_OR_RETURN(auto stmt, db.prepare(sql));
  // SQLite reports the highest parameter number, so two packages give 3 although ?3 appears twice.
  // The check stops the job if part_query ever brings parameters of its own that shift the count.
  if (stmt.parameter_count() != static_cast<int>(packages.size()) + 1)
    return fail("alternatives statement takes " + std::to_string(stmt.parameter_count()) + " parameters, not " +
                std::to_string(packages.size() + 1));
  // SQLite numbers its parameters from 1, so packages[0] goes to ?1.
  for (std::size_t i = 0; i < packages.size(); ++i) TOLVANE_TRY(stmt.bind_text(static_cast<int>(i) + 1, packages[i]));
  // The innermost call escapes the backslash first; done later, it would double the backslashes
  // added for '%' and '_'. A value of 10% becomes the pattern %10\%%, in which only the outer
  // signs are wildcards.
  const std::string pattern = "%" +
                              sexp::escape_with_backslash(
                                  sexp::escape_with_backslash(sexp::escape_with_backslash(value, '\\'), '%'), '_') +
                              "%";
  TOLVANE_TRY(stmt.bind_text(static_cast<int>(packages.size()) + 1, pattern));
  std::vector<AlternativeCandidate> out;
  while (true) {
    TOLVANE_ASSIGN_OR_RETURN(auto row, stmt.step());
    if (!row) break;
    TOLVANE_ASSIGN_OR_RETURN(auto candidate, candidate_from_row(stmt));
    // LIKE found the value anywhere; only a whole value is the same part value.
    if (contains_whole_value(candidate.description, value) || contains_whole_value(candidate.mfr_part, value))
      out.push_back(std::move(candidate));
  }
  return out;
}

std::string trimmed_string(std::string_view value) { return std::string(text::trim_unicode(value)); }

}  // namespace

// The check for an empty value also keeps the loop finite: an empty needle would be found at the
// same place again and again, since the search would not advance.
bool contains_whole_value(std::string_view text, std::string_view value) {
  if (value.empty()) return false;
  const std::string haystack = text::ascii_lower(text), needle = text::ascii_lower(value);
  // For 10k in "110k 10kOhm" the hit at 1 is refused for the '1' before it. The search goes on
  // from 4, finds the hit at 5 with a space before and a letter after, and accepts it.
  for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + needle.size())) {
    const std::size_t end = at + needle.size();
    const bool before = at > 0 && touches(haystack[at - 1]);
    const bool after = end < haystack.size() && touches(haystack[end]);
    if (!before && !after) return true;
  }
  return false;
}

// Each dropped part is counted once, under the first test it fails, so matched equals the three
// counts plus the parts kept before the cut to the limit.
RankedAlternatives rank_alternatives(std::vector<AlternativeCandidate> candidates, const AlternativesOptions& options) {
  RankedAlternatives ranked;
  ranked.matched = candidates.size();
  constexpr auto kMaxSigned = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The requested minimum is unsigned but stock is signed. Without the cap, a minimum above the
  // signed maximum would turn negative and let every part through.
  const std::int64_t min_stock = static_cast<std::int64_t>(std::min(options.min_stock_count, kMaxSigned));
  for (auto& c : candidates) {
    if (c.stock < min_stock) {
      ++ranked.below_min_stock;
      continue;
    }
    if (options.max_price_usd) {
      // Written as a negation so that NaN counts as unknown too, along with 0 and negative prices.
      // Without a price limit these parts are not dropped, only sorted behind the known prices. A
      // price equal to the limit is kept.
      if (!(c.price > 0)) {
        ++ranked.unknown_price;
        continue;
      }
      if (c.price > *options.max_price_usd) {
        ++ranked.above_max_price;
        continue;
      }
    }
    ranked.kept.push_back(std::move(c));
  }
  std::stable_sort(ranked.kept.begin(), ranked.kept.end(),
                   [&](const AlternativeCandidate& a, const AlternativeCandidate& b) {
                     if (options.prefer_basic) {
                       int ca = library_class(a.library_type), cb = library_class(b.library_type);
                       if (ca != cb) return ca < cb;
                     }
                     // Without this step an unknown price of 0 would rank as the cheapest: prices
                     // 0, 0.02 and 0.01 have to come out as 0.01, 0.02, 0.
                     const bool ka = a.price > 0, kb = b.price > 0;
                     if (ka != kb) return ka;
                     // A plain less-than is no consistent order once NaN occurs, and the sort
                     // needs one; strong_order gives every double a place.
                     if (auto order = std::strong_order(a.price, b.price); order != 0) return order < 0;
                     if (a.stock != b.stock) return a.stock > b.stock;
                     // The last tie-break compares text, not numbers, so C100 comes before C20. It
                     // makes the result independent of the row order where the numbers differ.
                     return a.lcsc < b.lcsc;
                   });
  // A limit of 0 empties the list, while the counts still tell what was found.
  if (ranked.kept.size() > options.limit) ranked.kept.resize(options.limit);
  return ranked;
}

// The defaults 100, true and 5 repeat those of AlternativesOptions. The body copies every option
// from the request, so the values here are the ones that take effect.
Result<AlternativesRequest> read_alternatives(const json& args) {
  AlternativesRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.value, text_arg(args, "value", Missing::AsInvalidArgument));
  TOLVANE_ASSIGN_OR_RETURN(request.footprint, text_arg(args, "footprint", Missing::AsInvalidArgument));
  TOLVANE_ASSIGN_OR_RETURN(request.output_path, optional_path_arg(args, "output_path"));
  request.min_stock_count = optional_count_arg(args, "min_stock_count").value_or(100);
  TOLVANE_ASSIGN_OR_RETURN(request.prefer_basic, flag_arg(args, "prefer_basic", true, FlagRefusal::UseFallback));
  request.max_price_usd = optional_number_arg(args, "max_price_usd");
  request.limit = optional_count_arg(args, "limit").value_or(5);
  return request;
}

// The arguments are checked before the cache is looked for, so a bad value or footprint is
// reported even where there is no cache.
ToolAnswer suggest_jlcpcb_alternatives_body(const AlternativesRequest& request, const ServerContext& ctx) {
  const std::string value = trimmed_string(request.value);
  const std::string footprint = trimmed_string(request.footprint);
  if (value.empty())
    return tool_error_result(ToolError::invalid_argument("value", "empty"),
                             "value is empty; give the component value or part number to match");
  auto packages = lcsc_package_names(footprint);
  if (!packages)
    return tool_error_result(ToolError::invalid_argument("footprint", "no known LCSC package for this footprint"),
                             "No LCSC package name is known for footprint '" + footprint +
                                 "'. Pass LCSC's own package name without a library prefix instead, for example "
                                 "'0402', 'SOT-23' or 'LQFP-48(7x7)'.");
  auto cache = find_parts_cache(request.output_path, ctx);
  if (!cache) return missing_parts_cache_result();

  AlternativesOptions options;
  options.min_stock_count = request.min_stock_count;
  options.prefer_basic = request.prefer_basic;
  options.max_price_usd = request.max_price_usd;
  options.limit = request.limit;

  const std::string price_text = options.max_price_usd ? sexp::shortest_decimal(*options.max_price_usd) : "";
  const std::string limit_text = std::to_string(options.limit);
  const std::string stock_text = std::to_string(options.min_stock_count);
  // The key must hold every input that changes the answer, or a stored answer would be given to a
  // different question. An empty price text stands for no limit. A new option has to be added here
  // as well.
  const std::string key = query_key("suggest_jlcpcb_alternatives", *cache,
                                    {value, footprint, price_text, limit_text, stock_text,
                                     options.prefer_basic ? "true" : "false"});
  if (auto stored = query_results().cached(key)) return query_answer(std::move(*stored), true);

  TOLVANE_ASSIGN_OR_RETURN(auto candidates, (alternative_candidates_job(cache->path, value, packages->names)));
  auto ranked = rank_alternatives(std::move(candidates), options);

  json alternatives = json::array();
  // This moves the records out of ranked.kept, but the vector keeps its length, so the count below
  // is still right.
  for (auto& c : ranked.kept) alternatives.push_back(std::move(c.record));
  json criteria = json::array();
  if (options.prefer_basic) criteria.push_back("library_type: Basic, Preferred, Extended");
  // These texts describe the comparison in rank_alternatives and must follow it, in the same
  // order, when it changes.
  for (const char* c : {"known price before unknown price", "price ascending", "stock descending", "LCSC number"})
    criteria.push_back(c);
  json answer = {
      {"alternatives", std::move(alternatives)},
      {"count", ranked.kept.size()},
      {"exclusions",
       {{"below_min_stock_count", ranked.below_min_stock},
        {"unknown_price_count", ranked.unknown_price},
        {"above_max_price_count", ranked.above_max_price}}},
      {"footprint", footprint},
      {"matched_count", ranked.matched},
      {"package_match",
       {{"rule", package_rule_text(packages->rule)},
        {"lcsc_packages", packages->names},
        {"note",
         "Matched by LCSC's package name, which does not record pitch or exposed-pad size; check the land pattern "
         "against the datasheet."}}},
      {"ranking",
       {{"criteria", std::move(criteria)},
        {"prefer_basic", options.prefer_basic},
        {"min_stock_count", options.min_stock_count},
        {"max_price_usd", options.max_price_usd ? json(*options.max_price_usd) : json(nullptr)}}},
      {"value", value},
      {"value_match",
       {{"columns", {"Description", "MFR_Part"}},
        {"rule", "whole_value"},
        {"note",
         "Case-insensitive, with no digit or '.' directly before or after the value. Unit spellings are not "
         "converted: '100nF' does not find '0.1uF'."}}}};
  // Stored before the next line moves the answer away.
  query_results().store(key, answer);
  return query_answer(std::move(answer), false);
}

}  // namespace tolvane::core::integration
