// What a call parsed, from a parse recorder: the whole documents either
// reader parsed, and how many of them were bytes already parsed in the call;
// and a line per document (reader, size, digest) for a failure's message.
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "tolvane_sexp/parse_counts.hpp"

namespace tolvane::test {

struct DocumentParses {
  std::size_t documents = 0;  // whole documents, by either reader
  std::size_t repeats = 0;    // documents whose bytes were parsed before in the call
};

inline DocumentParses document_parses(const sexp::ParseRecorder& recorder) {
  DocumentParses out;
  std::map<std::string, int> seen;
  for (const sexp::ParseRecord& r : recorder.parses_for_testing()) {
    if (r.span != sexp::ParseSpan::Document) continue;
    ++out.documents;
    if (seen[r.digest]++) ++out.repeats;
  }
  return out;
}

inline std::string document_parse_lines(const sexp::ParseRecorder& recorder) {
  std::string out;
  for (const sexp::ParseRecord& r : recorder.parses_for_testing()) {
    if (r.span != sexp::ParseSpan::Document) continue;
    out += std::string(r.reader == sexp::ParseReader::Sexp ? "tree " : "model ") + std::to_string(r.bytes) + " " +
           r.digest.substr(0, 8) + "\n";
  }
  return out;
}

}  // namespace tolvane::test
