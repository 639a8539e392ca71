// `tolvane transaction status|recover|abandon`: look at, finish or set aside
// the write-ahead journals that multi-file changes leave in a project folder.
#pragma once

#include <string>
#include <vector>

#include "tolvane_platform/error.hpp"

namespace tolvane {

// `args` are the words after "transaction". Results go to standard output;
// an error is returned for the entry to print (exit status 1).
Status run_transaction_command(const std::vector<std::string>& args);

}  // namespace tolvane
