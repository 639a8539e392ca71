// What the update sent against what KiCad holds after the commit. A
// footprint that gained pads means the board no longer holds what was
// planned, which is fatal; smaller differences come back as notes.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tolvane_core/footprint/sync/library_items.hpp"
#include "tolvane_ipc/client.hpp"

namespace tolvane::core::footprint {

struct FootprintSummary {
  std::set<std::string> attributes;
  std::size_t pad_count = 0;
  std::size_t drawing_count = 0;
  std::vector<std::string> models;  // sorted
  std::optional<PointMm> position;
};
using FootprintSummaries = std::map<std::string, FootprintSummary>;  // by reference; the later one wins

FootprintSummaries footprint_child_item_types(const std::vector<ipc::AnyItem>& creates,
                                              const std::vector<ipc::AnyItem>& updates);
// `held`, where given, gets every footprint KiCad holds after the commit.
Result<std::vector<std::string>> check_footprint_readback(const ipc::IpcClient& client,
                                                          const ipc::DocumentSpecifier& document,
                                                          const FootprintSummaries& sent,
                                                          FootprintSummaries* held = nullptr);

}  // namespace tolvane::core::footprint
