/*
 * Runs the transaction subcommands: it checks the argument words, hands the folder to the sexp
 * transaction functions and turns what they return into text. Control enters at
 * run_transaction_command, which picks one handler by the first word; wrong usage fails before any
 * journal is looked at. Each handler returns a library error with the folder added as context, and
 * otherwise prints its report and returns ok.
 */
#include "transaction_cli.hpp"

#include <cstdio>
#include <string>

#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/document_folder.hpp"
#include "tolvane_sexp/path_text.hpp"
#include "tolvane_sexp/transaction.hpp"

namespace tolvane {
namespace {

// Writes by explicit length, so text with a zero byte in it is not cut short, and flushes so that
// the report is out before the command returns.
void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string usage(const std::string& sub) { return "usage: tolvane transaction " + sub + " <project-dir>"; }

Status status_command(const std::string& dir) {
  auto inspections = sexp::transaction_status(platform::utf8_path(dir));
  if (!inspections) return fail(inspections.error().context("failed to inspect transactions in " + dir));
  if (inspections->empty()) {
    print("No active transaction journals.\n");
    return ok();
  }
  std::string out;
  for (const auto& journal : *inspections) {
    out += "Transaction " + journal.id + " (" + sexp::display_path(journal.journal) + ")\n";
    // A journal with a not-applied reason shows that reason in place of its entries.
    if (journal.not_applied) {
      out += "  not applied: " + *journal.not_applied + "\n";
      continue;
    }
    for (const auto& entry : journal.entries) {
      std::string state(sexp::entry_state_name(entry.state));
      // Pads the state to a fixed nine columns so the paths line up: a seven-letter name gains two
      // spaces, while one longer than nine would be cut.
      state.resize(9, ' ');
      std::string what = sexp::display_path(entry.path);
      if (entry.moves_to) {
        // The path "." stands for the project folder itself, so a move of it is worded as "this
        // folder" rather than shown as a dot.
        what = (entry.path == "." ? std::string("this folder") : what) + " -> " + sexp::display_path(*entry.moves_to);
      }
      out += "  " + state + " " + what + "\n";
    }
  }
  out += "Journal contents are redacted because they contain complete schematic images.\n";
  print(out);
  return ok();
}

Status recover_command(const std::string& dir) {
  auto recovered = sexp::recover_transactions(platform::utf8_path(dir));
  if (!recovered) return fail(recovered.error().context("failed to recover transactions in " + dir));
  if (recovered->empty()) {
    print("No active transaction journals.\n");
    return ok();
  }
  std::string out;
  for (const auto& r : *recovered) {
    // A journal that was not applied is reported, not returned as an error: the loop goes on to
    // the others and the command still succeeds.
    if (r.not_applied) {
      out += "Did not apply transaction " + r.id + " (" + sexp::display_path(r.journal) + "): " + *r.not_applied +
             ".\n";
      continue;
    }
    out += "Recovered transaction " + r.id + " (completed " + std::to_string(r.rewritten) + " file(s)).\n";
    if (r.renamed_root) out += "The folder is now " + sexp::display_path(*r.renamed_root) + ".\n";
  }
  print(out);
  return ok();
}

Status abandon_command(const std::string& dir, const std::string& id) {
  auto abandoned = sexp::abandon_transaction(platform::utf8_path(dir), id);
  if (!abandoned) {
    return fail(abandoned.error().context("failed to abandon transaction '" + id + "' in " + dir));
  }
  print("Abandoned transaction " + abandoned->id + " without modifying target files.\n" + "Evidence retained at " +
        sexp::display_path(abandoned->abandoned) + ".\n" +
        "Warning: the abandoned journal contains complete before/after schematic images.\n");
  return ok();
}

}  // namespace

Status run_transaction_command(const std::vector<std::string>& args) {
  // The folder is held from its first use to the command's end, as a tool
  // call holds it: a link swapped in for it midway gets nothing written.
  sexp::CallFolders folders;
  if (args.empty()) return fail("transaction command required; expected status, recover, or abandon");
  const std::string& sub = args[0];
  if (sub == "status" || sub == "recover") {
    // The count includes the subcommand word, so two means exactly one folder.
    if (args.size() != 2) return fail(usage(sub));
    return sub == "status" ? status_command(args[1]) : recover_command(args[1]);
  }
  if (sub == "abandon") {
    // The flag is accepted only as the fourth word, so leaving it out or placing it earlier gives
    // the usage error and abandons nothing.
    if (args.size() != 4 || args[3] != "--force") {
      return fail("usage: tolvane transaction abandon <project-dir> <transaction-id> --force");
    }
    return abandon_command(args[1], args[2]);
  }
  return fail("unknown transaction command '" + sub + "'; expected status, recover, or abandon");
}

}  // namespace tolvane
