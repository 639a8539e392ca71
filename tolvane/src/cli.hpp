// Command line: classifying the arguments, help texts, the client option and
// the error report written at the program's entry.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tolvane_platform/error.hpp"

namespace tolvane {

struct ArgAction {
  enum class Kind { Help, Version, Command, Serve };
  Kind kind = Kind::Serve;
  std::optional<std::string> topic;  // Help
  std::string command;               // Command
};

// `args` includes the program path as its first element.
ArgAction classify_args(const std::vector<std::string>& args);

std::string usage_text(const std::optional<std::string>& topic);
void print_usage(const std::optional<std::string>& topic);

enum class Client { Claude, Codex };

// Reads `args` in option/value pairs; `further_option` (e.g. "--config") is
// passed over with its value.
Result<Client> parse_client_option(const std::vector<std::string>& args,
                                   const std::optional<std::string>& further_option);

// "Error: <message>" and, when the failure has causes, the "Caused by:" block.
std::string error_report(const Error& error);

}  // namespace tolvane
