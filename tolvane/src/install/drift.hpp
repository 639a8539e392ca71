// Whether the guidance installed in each client still matches the bundle of
// the serving program: checked at most once per process, on the first call
// of either probe operation, and remembered per client in a small check file
// so that a verdict is computed afresh only when the install changed.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::install {

struct GuidanceDriftResult {
  std::optional<std::string> warning;
  core::json report;
};

class GuidanceInstallContext final : public core::GuidanceProbe {
 public:
  GuidanceInstallContext(std::filesystem::path home, std::string executable, std::string bundle_version);

  core::json guidance_report() override;
  std::optional<std::string> take_guidance_notice() override;

  const std::filesystem::path& home() const { return home_; }
  const std::string& executable() const { return executable_; }
  const std::string& bundle_version() const { return bundle_version_; }

 private:
  GuidanceDriftResult& result_locked();

  std::filesystem::path home_;
  std::string executable_;
  std::string bundle_version_;
  std::mutex mu_;
  std::optional<GuidanceDriftResult> result_;
  bool warning_taken_ = false;
};

// The home folder and the executable of this process, with this build's
// bundle version; fails without a home folder or an executable path.
Result<std::shared_ptr<GuidanceInstallContext>> guidance_install_context();

// The check itself; every error inside is handled (a warning log line when a
// verdict cannot be recorded).
GuidanceDriftResult check_guidance_drift(const GuidanceInstallContext& context);

// What a stored verdict is keyed by: the install marker, the bundle version
// and the executable, so an upgrade or a move is checked afresh.
core::json guidance_check_key(const GuidanceInstallContext& context, const core::json& marker);

}  // namespace tolvane::install
