// The shared test helpers (ScopedEnv, TempDir, IsolatedState), under the name
// this module's tests include.
#pragma once

#include "tolvane_testing/support.hpp"
