// Text logging on standard error, one line per event:
//   2026-01-02T03:04:05.123456Z  INFO tolvane::config: message field=value
// Standard output never carries log lines: it belongs to the stdio transport.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

struct Field {
  std::string name;
  std::string value;  // already in its written form
};

// A field written as plain text.
Field field(std::string name, std::string_view value);
Field field(std::string name, std::int64_t value);
Field field(std::string name, std::uint64_t value);
Field field(std::string name, int value);
// A field written in its debug form: between double quotes, with quotes and
// backslashes escaped.
Field quoted(std::string name, std::string_view value);

// A filter is a comma-separated list of directives, each a level or
// "target=level". `parse_filter` yields none when any directive is invalid;
// `parse_filter_lenient` skips invalid directives.
struct Filter {
  std::optional<Level> default_level;
  std::vector<std::pair<std::string, Level>> targets;
  Level level_for(std::string_view target) const;
};
std::optional<Filter> parse_filter(std::string_view text);
Filter parse_filter_lenient(std::string_view text);
std::optional<Level> parse_level(std::string_view text);

// Sets the process-wide filter and colour choice. Until then, INFO and above
// are written without colour.
void init(Filter filter, bool colour);

// Redirects log lines into a string sink (for tests); nullptr restores stderr.
void capture_into_for_testing(std::string* sink);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

// Formats one line (without colour) the way `write` does, for a given time.
std::string format_line(std::int64_t unix_micros, Level level, std::string_view target,
                        std::string_view message, const std::vector<Field>& fields,
                        bool colour);

inline void trace(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { write(Level::Trace, t, m, f); }
inline void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { write(Level::Debug, t, m, f); }
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { write(Level::Info, t, m, f); }
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { write(Level::Warn, t, m, f); }
inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { write(Level::Error, t, m, f); }

}  // namespace tolvane::log
