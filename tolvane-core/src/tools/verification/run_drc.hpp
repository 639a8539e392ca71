// run_drc: the DRC run of board/drc.hpp summarised for interactive work.
#pragma once

#include <cstddef>
#include <string>

#include "tolvane_core/board/drc.hpp"
#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tool/tool.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::core::verification {

struct RunDrcRequest {
  board::DrcRequest drc;
  std::string severity;  // the findings shown reach its rank ("error", "warning", else all)
  std::size_t limit = 50;
};
Result<RunDrcRequest> read_run_drc(const json& args);
ToolAnswer run_drc(const RunDrcRequest& request, const ServerContext& ctx);

}  // namespace tolvane::core::verification
