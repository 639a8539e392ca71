// The first-time setup screen (started from a terminal without a command).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "tolvane_platform/error.hpp"

namespace tolvane::install {

struct InstallEnv;

std::string setup_banner();
// Everything printed after the installer's lines.
std::string setup_instructions(std::string_view executable);
Status run_first_time_setup(const InstallEnv& env, const std::function<void()>& wait_for_enter);
Status first_time_setup();

}  // namespace tolvane::install
