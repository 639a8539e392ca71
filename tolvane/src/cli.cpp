/*
 * Turns the program's arguments into a decision, and help requests and failures into text.
 * classify_args only decides between help, version, a subcommand and serving; it runs nothing and
 * refuses nothing, so an unknown first word comes back as Serve. Options are checked separately by
 * parse_client_option, which returns its refusals as errors. Those errors, with their chain of
 * causes, are what error_report lays out for the reader. No state is kept between calls.
 */
#include "cli.hpp"

#include <array>
#include <cstdio>

#include "install/guidance.hpp"
#include "tolvane_core/tool/version.hpp"
#include "tolvane_platform/text.hpp"

namespace tolvane {
namespace {

// Compared exactly, case included. A word added here also needs a branch in usage_text, or its
// help falls back to the general text.
constexpr std::array<const char*, 6> kCommands = {"init", "uninstall", "status", "hook", "skill", "transaction"};

bool is_command_word(const std::string& s) {
  for (const char* c : kCommands)
    if (s == c) return true;
  return false;
}

// Shared tail of several help texts. It opens with a line break to set itself off, and as a plain
// char pointer it needs a std::string on its left when joined.
const char* kClients =
    "\n"
    "CLIENTS:\n"
    "  claude (default)         Skills, agents, and hooks under ~/.claude\n"
    "  codex                    Skills under ~/.agents/skills\n";

}  // namespace

ArgAction classify_args(const std::vector<std::string>& args) {
  // The first element is the program path, so up to one element means no arguments, and args[1]
  // exists from here on.
  if (args.size() <= 1) return {ArgAction::Kind::Serve, std::nullopt, {}};
  std::optional<std::string> topic;
  if (is_command_word(args[1])) topic = args[1];
  // Help is looked for in every position before a command is reported, so "uninstall --help"
  // explains and removes nothing. The topic is set only by a leading command word: "--client codex
  // -h" gives the general help.
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "-h" || args[i] == "--help") return {ArgAction::Kind::Help, topic, {}};
  }
  const std::string& first = args[1];
  if (first == "-V" || first == "--version") return {ArgAction::Kind::Version, std::nullopt, {}};
  if (first == "help") {
    std::optional<std::string> t;
    // The topic is passed on unchecked; usage_text answers an unknown one with the general text.
    if (args.size() > 2) t = args[2];
    return {ArgAction::Kind::Help, t, {}};
  }
  if (is_command_word(first)) return {ArgAction::Kind::Command, std::nullopt, first};
  // Whatever is left serves, options such as "--client codex" included.
  return {ArgAction::Kind::Serve, std::nullopt, {}};
}

std::string usage_text(const std::optional<std::string>& topic) {
  // No topic becomes the empty string, which matches none of the branches and so reaches the
  // general text at the end.
  const std::string t = topic.value_or("");
  if (t == "init")
    return std::string("tolvane init [--client <claude|codex>]\n\n"
                       "Install Tolvane's skills and agents for an AI client.\n"
                       "Writes to that client's configuration directory.\n") + kClients;
  if (t == "uninstall")
    return std::string("tolvane uninstall [--client <claude|codex>]\n\n"
                       "Remove the skills and agents Tolvane installed for a client.\n"
                       "Only Tolvane's own named assets are removed.\n") + kClients;
  if (t == "status")
    return std::string("tolvane status [--client <claude|codex>]\n\n"
                       "Report what is installed for a client. Writes nothing.\n") + kClients;
  if (t == "hook")
    return "tolvane hook <name>\n\n"
           "Print one structured Claude hook response as JSON. Writes nothing.\n";
  if (t == "skill")
    return "tolvane skill <name>\n\n"
           "Print bundled guidance as human-readable text. Writes nothing.\n";
  if (t == "transaction")
    return "tolvane transaction status <project-dir>\n"
           "tolvane transaction recover <project-dir>\n"
           "tolvane transaction abandon <project-dir> <transaction-id> --force\n\n"
           "Inspect and resolve write-ahead journals left by multi-file\n"
           "schematic changes. 'status' writes nothing.\n";
  return "Tolvane v" + std::string(core::kTolvaneVersion) +
         "\n"
         "MCP server for KiCad EDA with embedded guidance.\n"
         "\n"
         "USAGE:\n"
         "  tolvane                  Start MCP server (pipe) or install (TTY)\n"
         "  tolvane [--client <client>] [--config <path>]\n"
         "  tolvane init [--client <client>]\n"
         "  tolvane uninstall [--client <client>]\n"
         "  tolvane status [--client <client>]\n"
         "  tolvane skill <name>     Print skill content (for hooks)\n"
         "  tolvane hook <name>      Print structured Claude hook JSON\n"
         "  tolvane transaction status <project-dir>\n"
         "  tolvane transaction recover <project-dir>\n"
         "  tolvane transaction abandon <project-dir> <id> --force\n"
         "  tolvane --version        Print version\n"
         "  tolvane --help           This message\n" +
         kClients;
}

void print_usage(const std::optional<std::string>& topic) {
  std::string text = usage_text(topic);
  // Written by length in one call and flushed, so the text is out before the caller goes on or
  // exits.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Expects only options in args: a program path or command word left at the front would be read as
// an option and refused.
Result<Client> parse_client_option(const std::vector<std::string>& args,
                                   const std::optional<std::string>& further_option) {
  std::optional<Client> client;
  for (size_t i = 0; i < args.size(); i += 2) {
    const std::string& opt = args[i];
    if (opt == "--client") {
      // A second --client is refused even when it repeats the same value.
      if (client) return fail("--client may only be specified once");
      if (i + 1 >= args.size()) return fail("--client requires 'claude' or 'codex'");
      std::string value = args[i + 1];
      // Case is ignored for the match, so "Codex" is taken, while the error quotes the value as it
      // was typed.
      const std::string lower = text::ascii_lower(value);
      if (lower == "claude") client = Client::Claude;
      else if (lower == "codex") client = Client::Codex;
      else return fail("unsupported client '" + value + "'; expected 'claude' or 'codex'");
      continue;
    }
    // The step of two in the loop jumps over this option's value, which is not looked at here.
    if (further_option && opt == *further_option) continue;
    return fail("unrecognised argument '" + opt + "'; run 'tolvane --help' for usage");
  }
  return client.value_or(Client::Claude);
}

namespace {
// Indents every line but the first, whose indent or number the caller writes itself.
std::string indent_continuation(const std::string& text, size_t width) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\n') out.append(width, ' ');
  }
  return out;
}
}  // namespace

std::string error_report(const Error& error) {
  std::string out = "Error: " + error.message() + "\n";
  std::vector<std::string> causes;
  // Walks from the outermost cause inwards, so the root cause is listed last.
  for (const Error* e = error.cause(); e; e = e->cause()) causes.push_back(e->message());
  if (!causes.empty()) {
    out += "\nCaused by:\n";
    // A single cause is indented by four and gets no number; several are numbered from 0.
    if (causes.size() == 1) {
      out += "    " + indent_continuation(causes[0], 4) + "\n";
    } else {
      for (size_t i = 0; i < causes.size(); ++i) {
        char num[32];
        // The number takes five columns and ": " two more, seven in all, which is the indent
        // passed for continuation lines so that they align under the text.
        std::snprintf(num, sizeof num, "%5zu: ", i);
        out += num + indent_continuation(causes[i], 7) + "\n";
      }
    }
  }
  return out;
}

}  // namespace tolvane
