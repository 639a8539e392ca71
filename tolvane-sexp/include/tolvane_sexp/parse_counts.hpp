// What the calling thread's S-expression reads parsed, while a recorder is
// alive: one record per parse by either reader (this module's slot tree and
// the schematic document model's reader), with the size and a digest of the
// text, so that a second parse of the same bytes shows. With no recorder
// alive nothing is kept, and a parse costs a thread-local test and the load
// of one pointer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::sexp {

enum class ParseReader : std::uint8_t {
  Sexp,   // sexp_parse and its kin: the slot tree
  Model,  // the schematic document model's reader
};

enum class ParseSpan : std::uint8_t {
  Document,      // a whole KiCad document: the text opens "(kicad_s…" or "(kicad_p…"
  Item,          // any other text: one item, or a few
  RootChildren,  // the model read of chosen root children of a tree already parsed
};

struct ParseRecord {
  ParseReader reader = ParseReader::Sexp;
  ParseSpan span = ParseSpan::Item;
  std::size_t bytes = 0;
  std::string digest;  // SHA-256 of the text, lower-case hexadecimal
};

// Records the parses of the thread that made it, until it is destroyed. A
// recorder made while another is alive on that thread takes the records
// until it goes.
//
// A tool may run its work as a job on a thread of its own and wait for it;
// to see those parses too, a recorder reaches every thread. One such is
// alive at a time, and it sees the parses of a thread with no recorder of
// its own; it must outlive the calls it measures (their jobs end before
// they answer).
class ParseRecorder {
 public:
  enum class Reach : std::uint8_t { ThisThread, EveryThread };
  explicit ParseRecorder(Reach reach = Reach::ThisThread) noexcept;
  ~ParseRecorder();
  ParseRecorder(const ParseRecorder&) = delete;
  ParseRecorder& operator=(const ParseRecorder&) = delete;

  // Each record in turn, for the tests that look into what was parsed.
  const std::vector<ParseRecord>& parses_for_testing() const noexcept { return parses_; }
  // The parses of whole documents, by either reader.
  std::size_t documents() const noexcept;
  // The parses whose text was parsed before, since this recorder was made.
  std::size_t repeats() const noexcept;
  void clear() noexcept { parses_.clear(); }

 private:
  friend class CountedRead;
  void add(ParseRecord record);
  Reach reach_;
  std::vector<ParseRecord> parses_;
  ParseRecorder* outer_ = nullptr;
};

// The readers' hook: one counted read, held for the time a reader's entry
// runs. A read that starts inside another counted read is part of it and is
// not recorded again.
class CountedRead {
 public:
  explicit CountedRead(ParseReader reader) noexcept;
  ~CountedRead();
  CountedRead(const CountedRead&) = delete;
  CountedRead& operator=(const CountedRead&) = delete;

  // Records the text this read parsed (once; later calls are ignored). The
  // span is the text's own unless given.
  void note(std::string_view text) noexcept;
  void note(std::string_view text, ParseSpan span) noexcept;

 private:
  ParseReader reader_;
  ParseRecorder* target_ = nullptr;
  bool active_ = false;
  bool outermost_ = false;
  bool noted_ = false;
};

// Whether the text, past leading separators, opens a KiCad document.
ParseSpan span_of_text(std::string_view text) noexcept;

}  // namespace tolvane::sexp
