/*
 * Filters log messages by level and target and writes those that pass, one line each, to standard
 * error or to a string set by a test. A filter is parsed from comma-separated directives, strictly
 * or leniently, and put in force by `init`. `write` asks `enabled` first, then has `format_line`
 * build the text and emits it. Filter, colour and sink sit in one shared state behind one mutex.
 */
#include "tolvane_platform/log.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "tolvane_platform/text.hpp"

namespace tolvane::log {
namespace {

// Until `init` is called, messages of level Info and above pass for every target. The sink is not
// owned: its string must live until another sink or null is set.
struct State {
  std::mutex mu;
  Filter filter{Level::Info, {}};
  bool colour = false;
  std::string* sink = nullptr;
};

// Built on first use, so logging works even from the initialisers of other static objects.
State& state() {
  static State s;
  return s;
}

// Strips spaces and tabs only; a line break stays in the text.
std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return std::string(s.substr(b, e - b));
}

// Every text is five characters wide, so the targets after it line up.
const char* level_text(Level l) {
  switch (l) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
    case Level::Off: return "  OFF";
  }
  return "     ";
}

const char* level_colour(Level l) {
  switch (l) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
    default: return "";
  }
}

// One directive: a level, or target=level, or a bare target (everything).
std::optional<std::pair<std::optional<std::string>, Level>> parse_directive(std::string_view d) {
  std::string t = trim(d);
  if (t.empty()) return std::nullopt;
  auto eq = t.find('=');
  if (eq == std::string::npos) {
    // Level names are tried first: "debug" sets the default level, and a target of that name needs
    // the form "debug=trace".
    if (auto l = parse_level(t)) return std::make_pair(std::optional<std::string>{}, *l);
    bool ident = std::all_of(t.begin(), t.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-';
    });
    if (!ident) return std::nullopt;
    return std::make_pair(std::optional<std::string>{t}, Level::Trace);
  }
  std::string target = trim(t.substr(0, eq));
  auto level = parse_level(trim(t.substr(eq + 1)));
  // Refuses "=debug", "net=" and "net=loud". The split is at the first '=', so "a=b=info" fails
  // too, its level being read as "b=info".
  if (target.empty() || !level) return std::nullopt;
  return std::make_pair(std::optional<std::string>{target}, *level);
}

// Empty pieces are kept for the callers to skip: "a,,b," gives "a", "", "b" and "". The pieces are
// views into `text`, which must outlive them.
std::vector<std::string_view> split_commas(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t c = text.find(',', start);
    if (c == std::string_view::npos) c = text.size();
    out.push_back(text.substr(start, c - start));
    start = c + 1;
  }
  return out;
}

}  // namespace

Field field(std::string name, std::string_view value) { return {std::move(name), std::string(value)}; }
Field field(std::string name, std::int64_t value) { return {std::move(name), std::to_string(value)}; }
Field field(std::string name, std::uint64_t value) { return {std::move(name), std::to_string(value)}; }
Field field(std::string name, int value) { return {std::move(name), std::to_string(value)}; }
// Escaping the newline keeps the value on its log line; a"b comes out as "a\"b".
Field quoted(std::string name, std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') { out += "\\n"; continue; }
    out += c;
  }
  out += '"';
  return {std::move(name), std::move(out)};
}

// Letter case is ignored but white space is not, so callers trim first.
std::optional<Level> parse_level(std::string_view text) {
  const std::string t = text::ascii_lower(text);
  if (t == "trace") return Level::Trace;
  if (t == "debug") return Level::Debug;
  if (t == "info") return Level::Info;
  if (t == "warn" || t == "warning") return Level::Warn;
  if (t == "error") return Level::Error;
  if (t == "off") return Level::Off;
  return std::nullopt;
}

Level Filter::level_for(std::string_view target) const {
  // The longest matching target directive wins; then the default level.
  size_t best = 0;
  std::optional<Level> chosen;
  for (const auto& [t, l] : targets) {
    // A target matches as a plain prefix, so "net" also covers "network". With `>=` the later of
    // two equally long matches wins: "net=info,net=debug" gives Debug.
    if (target.starts_with(t) && t.size() >= best) {
      best = t.size();
      chosen = l;
    }
  }
  if (chosen) return *chosen;
  return default_level.value_or(Level::Error);
}

// One bad directive rejects the whole text, and so does a text of nothing but blanks and commas.
// When several set the default level, the last one counts.
std::optional<Filter> parse_filter(std::string_view text) {
  Filter f;
  bool any = false;
  for (auto d : split_commas(text)) {
    if (trim(d).empty()) continue;
    auto parsed = parse_directive(d);
    if (!parsed) return std::nullopt;
    any = true;
    if (parsed->first) f.targets.emplace_back(*parsed->first, parsed->second);
    else f.default_level = parsed->second;
  }
  if (!any) return std::nullopt;
  return f;
}

// Bad directives are skipped and the rest still count; a text without a usable one gives a
// `Filter` as it is built by default.
Filter parse_filter_lenient(std::string_view text) {
  Filter f;
  for (auto d : split_commas(text)) {
    auto parsed = parse_directive(d);
    if (!parsed) continue;
    if (parsed->first) f.targets.emplace_back(*parsed->first, parsed->second);
    else f.default_level = parsed->second;
  }
  return f;
}

void init(Filter filter, bool colour) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.filter = std::move(filter);
  s.colour = colour;
}

// Null ends the capture and sends lines to standard error again.
void capture_into_for_testing(std::string* sink) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.sink = sink;
}

bool enabled(Level level, std::string_view target) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  Level min = s.filter.level_for(target);
  // The comparison needs `Level` to rise in severity. Off is a setting, not a severity: a message
  // of level Off is never written, and a filter at Off lets nothing through.
  return level != Level::Off && level >= min && min != Level::Off;
}

std::string format_line(std::int64_t unix_micros, Level level, std::string_view target,
                        std::string_view message, const std::vector<Field>& fields, bool colour) {
  std::int64_t secs = unix_micros / 1000000;
  long micros = static_cast<long>(unix_micros % 1000000);
  // Division rounds towards zero, so a time before 1970 leaves a negative remainder, and a second
  // is borrowed: -1 becomes second -1 with 999999 microseconds, shown as
  // 1969-12-31T23:59:59.999999Z.
  if (micros < 0) { micros += 1000000; secs -= 1; }
  // The civil date from the calendar arithmetic of <chrono>: the same on
  // every system, where gmtime_r is not.
  const std::chrono::sys_seconds at{std::chrono::seconds{secs}};
  const auto day = std::chrono::floor<std::chrono::days>(at);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss time{at - day};
  char when[64];
  std::snprintf(when, sizeof when, "%04d-%02u-%02uT%02d:%02d:%02d.%06ldZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()), micros);
  const char* dim = colour ? "\x1b[2m" : "";
  const char* italic = colour ? "\x1b[3m" : "";
  const char* reset = colour ? "\x1b[0m" : "";
  std::string line;
  line.reserve(64 + message.size());
  line += dim; line += when; line += reset;
  line += ' ';
  if (colour) line += level_colour(level);
  line += level_text(level);
  line += reset;
  line += ' ';
  line += dim; line += target; line += ':'; line += reset;
  line += ' ';
  line += message;
  for (const auto& f : fields) {
    line += ' ';
    line += italic; line += f.name; line += reset;
    line += dim; line += '='; line += reset;
    line += f.value;
  }
  line += '\n';
  return line;
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  // `enabled` takes and releases the state's mutex itself, so it has to be called before the lock
  // below; the mutex is not recursive.
  if (!enabled(level, target)) return;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
  auto& s = state();
  std::lock_guard lock(s.mu);
  // Formatted under the lock, since colour and sink are read here. Captured text has no colour
  // codes, whatever `init` was given.
  std::string line = format_line(micros, level, target, message, std::vector<Field>(fields), s.colour && !s.sink);
  if (s.sink) {
    *s.sink += line;
  } else {
    // Still under the lock, so lines from different threads do not mix. The flush hands each line
    // over at once, so it is not lost in a buffer if the process dies.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

}  // namespace tolvane::log
