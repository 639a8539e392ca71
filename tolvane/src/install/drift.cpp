/*
 * Checks whether the guidance installed for each client still matches this program, and remembers
 * the verdict so that later starts can skip the work. For each client, the bundle version,
 * executable path and install marker form a key; a verdict file under .tolvane with an equal key
 * answers at once, otherwise the installation is inspected and the verdict recorded. The context
 * object runs this check on first use, under its mutex, and keeps the result for both the report
 * and the one-time notice.
 */
#include "install/drift.hpp"

#include "install/client_install.hpp"
#include "install/client_io.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/log.hpp"
#include "tolvane_platform/paths.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"

namespace tolvane::install {

namespace fs = std::filesystem;
using core::json;

namespace {

constexpr std::string_view kTarget = "tolvane::install::drift";

// The marker as the key holds it: its path is left out, so moving the home
// folder's content does not matter.
json marker_key(const std::optional<InstallMarker>& marker) {
  // No marker gives null, which stays distinct from a marker without a version: that one gives an
  // object whose version is null.
  if (!marker) return nullptr;
  return json{{"legacy", marker->legacy}, {"version", marker->version ? json(*marker->version) : json(nullptr)}};
}

// Whatever goes wrong here, be it a missing file, broken JSON, another key or an unknown state,
// yields no value, and the caller then makes a full check.
std::optional<std::string> stored_state(const fs::path& file, const json& key) {
  auto bytes = read_file_bytes(file);
  if (!bytes) return std::nullopt;
  // With exceptions switched off, malformed text comes back as a discarded value, which the next
  // line tests for.
  json stored = json::parse(*bytes, nullptr, false);
  if (stored.is_discarded() || !stored.is_object()) return std::nullopt;
  auto k = stored.find("key");
  const json found_key = k == stored.end() ? json(nullptr) : *k;
  if (found_key != key) return std::nullopt;
  auto s = stored.find("state");
  if (s == stored.end() || !s->is_string()) return std::nullopt;
  const std::string state = s->get<std::string>();
  // A client with nothing installed has no verdict kept (an older build kept
  // one): it is checked afresh, which removes the file.
  if (state == "current" || state == "out_of_sync") return state;
  return std::nullopt;
}

// The text goes to a temporary file beside the target and is then renamed over it, so a failure
// before the rename leaves an earlier verdict untouched.
Status record_verdict(const fs::path& file, const json& key, std::string_view state) {
  auto made = platform::file_system().create_directories(file.parent_path());
  if (!made) return std::unexpected(os_error(made.error()));
  const std::string text = core::compact(json{{"key", key}, {"state", std::string(state)}});
  fs::path tmp = file;
  // The process id keeps two servers starting together from writing into the same temporary file.
  tmp += platform::utf8_path(".tmp-" + std::to_string(platform::process_id()));
  auto& files = platform::file_system();
  auto handle = files.open(tmp, platform::OpenMode::create_or_truncate);
  if (!handle) return std::unexpected(os_error(handle.error()));
  std::size_t done = 0;
  while (done < text.size()) {
    auto n = files.write(*handle, text.data() + done, text.size() - done);
    if (!n || *n == 0) {
      // A write that takes zero bytes carries no error number, so EIO stands in for it.
      const int error = n ? EIO : n.error();
      (void)files.close(*handle);
      return std::unexpected(os_error(error));
    }
    done += *n;
  }
  // The close is checked before the rename because a write error may surface only then, and a
  // damaged file must not replace the old one.
  if (auto closed = files.close(*handle); !closed) return std::unexpected(os_error(closed.error()));
  if (auto moved = files.rename(tmp, file); !moved) return std::unexpected(os_error(moved.error()));
  return ok();
}

json item_json(const GuidanceItemStatus& item) {
  // The path goes through display_path since JSON strings must be UTF-8, which a file name need
  // not be.
  return json{{"kind", std::string(item.kind)},
              {"name", item.display_name},
              {"path", platform::display_path(item.path)},
              {"status", std::string(state_name(item.state))}};
}

json hook_json(const HookStatus& hook) {
  return json{{"event", std::string(hook.event)},
              {"name", std::string(hook.name)},
              {"reason", hook.detail ? json(*hook.detail) : json(nullptr)},
              {"status", std::string(state_name(hook.state))}};
}

}  // namespace

GuidanceInstallContext::GuidanceInstallContext(fs::path home, std::string executable, std::string bundle_version)
    : home_(std::move(home)), executable_(std::move(executable)), bundle_version_(std::move(bundle_version)) {}

// The caller must hold mu_. The first call runs the whole check under that lock, so a second
// caller waits and then reads the same result; the check is not repeated for this context.
GuidanceDriftResult& GuidanceInstallContext::result_locked() {
  if (!result_) result_ = check_guidance_drift(*this);
  return *result_;
}

json GuidanceInstallContext::guidance_report() {
  std::lock_guard lock(mu_);
  return result_locked().report;
}

std::optional<std::string> GuidanceInstallContext::take_guidance_notice() {
  std::lock_guard lock(mu_);
  auto& result = result_locked();
  if (warning_taken_) return std::nullopt;
  // Set even when there is no warning, so one call settles the matter and later calls return
  // nothing.
  warning_taken_ = true;
  return result.warning;
}

// Unlike default_install_env, this fails straight away without an executable path, because the
// path is part of the key and of the hook comparison.
Result<std::shared_ptr<GuidanceInstallContext>> guidance_install_context() {
  auto home = platform::home_dir();
  if (!home) return fail("could not locate home directory");
  auto exe = platform::executable_path();
  if (!exe) return fail("could not determine the path of the running executable");
  return std::make_shared<GuidanceInstallContext>(*home, platform::display_path(*exe), std::string(kGuidanceVersion));
}

json guidance_check_key(const GuidanceInstallContext& context, const json& marker) {
  return json{{"bundle_version", context.bundle_version()}, {"executable", context.executable()}, {"marker", marker}};
}

GuidanceDriftResult check_guidance_drift(const GuidanceInstallContext& context) {
  json report = {{"probe_status", "ok"}, {"bundle_version", context.bundle_version()}};
  std::vector<std::string> warnings;
  for (auto client : {GuidanceClient::Claude, GuidanceClient::Codex}) {
    const std::string key_name(client_key(client));
    const fs::path file = context.home() / ".tolvane" / platform::utf8_path(".guidance-checked-" + key_name);
    const auto marker = read_install_marker(client, context.home());
    const json marker_json = marker ? install_marker_json(*marker) : json(nullptr);
    const json key = guidance_check_key(context, marker_key(marker));
    // A stored verdict ends the work for this client: the report then has no files or hooks, and
    // no warning is added even for out_of_sync. A mismatch is therefore announced when it is
    // found, not again while the key stays equal and the verdict is on disk.
    if (auto state = stored_state(file, key)) {
      report[key_name] = json{{"state", *state}, {"checked", "earlier"}, {"marker", marker_json}};
      continue;
    }
    const auto install = claude_install_state(client, context.home(), context.executable());
    if (auto warning = guidance_mismatch_warning(install)) warnings.push_back(*warning);
    const auto summary = report_summary(install);
    // The key is rebuilt from the marker the inspection returned, so the verdict is filed under
    // the marker it belongs to even if that changed after the first read.
    const json fresh_key = guidance_check_key(context, marker_key(install.marker));
    if (summary_name(summary) == std::string_view("not_installed")) {
      // Nothing of the client's is installed, so nothing of it is written
      // into the home folder either.
      if (path_exists(file)) (void)platform::file_system().remove_file(file);
    } else if (auto recorded = record_verdict(file, fresh_key, summary_name(summary)); !recorded) {
      // Failing to record is only logged: the fresh result is still reported, and without a
      // matching stored verdict the next start checks again.
      log::warn(kTarget, "could not record the " + std::string(client_display_name(client)) + " guidance check at " +
                             platform::display_path(file) + ": " + recorded.error().message());
    }
    json files = json::array(), hooks = json::array();
    for (const auto& item : install.items) files.push_back(item_json(item));
    for (const auto& hook : install.hooks) hooks.push_back(hook_json(hook));
    report[key_name] = json{{"state", std::string(summary_name(summary))},
                            {"checked", "now"},
                            {"marker", install.marker ? install_marker_json(*install.marker) : json(nullptr)},
                            {"files", std::move(files)},
                            {"hooks", std::move(hooks)}};
  }
  GuidanceDriftResult result{std::nullopt, std::move(report)};
  // Both clients can be out of step at once, so their warnings are joined into one text, a line
  // break between them; with none, the warning stays unset.
  if (!warnings.empty()) result.warning = text::joined(warnings, "\n");
  return result;
}

}  // namespace tolvane::install
