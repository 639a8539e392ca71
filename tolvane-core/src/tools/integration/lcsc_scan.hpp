// The placed symbols of a schematic that carry an LCSC number, found on the
// raw text, each with the identity a datasheet change is made and verified
// under. A schematic where that identity is in doubt is refused as a whole:
// writing into the wrong symbol is worse than writing nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tolvane_core/tool/tool_result.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::core::integration {

struct LcscSymbol {
  std::string uuid;
  std::string reference;
  std::string lcsc;
  std::optional<std::string> datasheet;  // none: the symbol has no Datasheet property
  std::uint32_t unit = 1;
  friend bool operator==(const LcscSymbol&, const LcscSymbol&) = default;
};

struct EnrichmentError {
  struct Ambiguous {
    std::string subject;
    std::vector<std::string> candidates;
  };
  struct Invalid {
    std::string subject;
    std::string reason;
  };
  std::variant<Ambiguous, Invalid> value;

  const std::string& subject() const;
  std::string reason() const;
  // "cannot safely enrich <subject>: <reason>"
  std::string message() const;
};

// A refused enrichment fails with an Error carrying its EnrichmentError.

// Pure: the same text always gives the same records, in document order.
Result<std::vector<LcscSymbol>> scan_lcsc_symbols(std::string_view text);

// The one non-blank value of a property, else the refusal naming `where`.
Result<std::string> single_property_value(const std::vector<std::string>& values, std::string_view name,
                                          std::string_view where);

// stale_target {target: subject, reason}, "cannot safely enrich <subject>: <reason>",
// of the EnrichmentError the failure carries; any other failure is Invalid of
// the schematic document, with the failure's message as its reason.
CallToolResult enrichment_error_result(const Error& failure);

// Invalid with the error's display text (the document error's own, when it is one).
Error enrichment_error_from(std::string subject, const Error& error);

}  // namespace tolvane::core::integration
