#include "tolvane_sexp/parse_counts.hpp"

#include <atomic>
#include <mutex>
#include <set>

#include "tolvane_sexp/digest.hpp"

namespace tolvane::sexp {
namespace {

thread_local ParseRecorder* t_recorder = nullptr;
// The recorder that reaches every thread, and what keeps its records whole
// while several threads add to them.
std::atomic<ParseRecorder*> g_every{nullptr};
std::mutex g_every_mutex;
// Counted reads open on this thread while a recorder is alive.
thread_local std::size_t t_open_reads = 0;

}  // namespace

ParseRecorder::ParseRecorder(Reach reach) noexcept : reach_(reach) {
  if (reach_ == Reach::EveryThread) {
    ParseRecorder* none = nullptr;
    // A second one while one is alive reaches this thread only.
    if (g_every.compare_exchange_strong(none, this)) return;
    reach_ = Reach::ThisThread;
  }
  outer_ = t_recorder;
  t_recorder = this;
}

ParseRecorder::~ParseRecorder() {
  if (reach_ == Reach::EveryThread) {
    g_every.store(nullptr);
    return;
  }
  t_recorder = outer_;
}

void ParseRecorder::add(ParseRecord record) {
  if (reach_ == Reach::EveryThread) {
    std::lock_guard lock(g_every_mutex);
    parses_.push_back(std::move(record));
    return;
  }
  parses_.push_back(std::move(record));
}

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
  target_ = t_recorder != nullptr ? t_recorder : g_every.load(std::memory_order_acquire);
  if (target_ == nullptr) return;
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
  if (!active_ || !outermost_ || noted_) return;
  noted_ = true;
  try {
    target_->add(ParseRecord{reader_, span, text.size(), sha256_hex(text)});
  } catch (...) {
    // A record that cannot be kept is dropped; the parse itself goes on.
  }
}

}  // namespace tolvane::sexp
