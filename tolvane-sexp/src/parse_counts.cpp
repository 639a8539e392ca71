#include "tolvane_sexp/parse_counts.hpp"

#include <set>

#include "tolvane_sexp/digest.hpp"

namespace tolvane::sexp {
namespace {

thread_local ParseRecorder* t_recorder = nullptr;
// Counted reads open on this thread while a recorder is alive.
thread_local std::size_t t_open_reads = 0;

}  // namespace

ParseRecorder::ParseRecorder() noexcept : outer_(t_recorder) { t_recorder = this; }

ParseRecorder::~ParseRecorder() { t_recorder = outer_; }

std::size_t ParseRecorder::documents() const noexcept {
  std::size_t n = 0;
  for (const auto& p : parses_) n += p.span == ParseSpan::Document ? 1 : 0;
  return n;
}

std::size_t ParseRecorder::repeats() const noexcept {
  std::set<std::string> seen;
  std::size_t n = 0;
  for (const auto& p : parses_) n += seen.insert(p.digest).second ? 0 : 1;
  return n;
}

ParseSpan span_of_text(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
  const std::string_view head = text.substr(i, 8);
  return head == "(kicad_s" || head == "(kicad_p" ? ParseSpan::Document : ParseSpan::Item;
}

CountedRead::CountedRead(ParseReader reader) noexcept : reader_(reader) {
  if (t_recorder == nullptr) return;
  active_ = true;
  outermost_ = t_open_reads++ == 0;
}

CountedRead::~CountedRead() {
  if (active_) --t_open_reads;
}

void CountedRead::note(std::string_view text) noexcept {
  if (!active_ || !outermost_ || noted_) return;
  note(text, span_of_text(text));
}

void CountedRead::note(std::string_view text, ParseSpan span) noexcept {
  if (!active_ || !outermost_ || noted_ || t_recorder == nullptr) return;
  noted_ = true;
  try {
    t_recorder->parses_.push_back(ParseRecord{reader_, span, text.size(), sha256_hex(text)});
  } catch (...) {
    // A record that cannot be kept is dropped; the parse itself goes on.
  }
}

}  // namespace tolvane::sexp
