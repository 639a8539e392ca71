// The processes of this machine, as the system lists them.
#pragma once

#include <string>
#include <vector>

namespace tolvane::platform {

struct ProcessEntry {
  long pid = 0;
  // The system's short name of the process (what a task list shows).
  std::string name;
  // The file name of its executable; empty when it cannot be read (another
  // user's process, one that just ended).
  std::string executable;
};

// Every process that can be seen; empty when the table cannot be read. Never
// fails: what cannot be read is left out.
std::vector<ProcessEntry> list_processes();

}  // namespace tolvane::platform
