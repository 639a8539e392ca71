// The blocking work of some live-board and report tools, as jobs a handler
// runs off its own thread (ipc::run_blocking_job) and awaits. A job owns
// every input it is given, builds its own IPC client, and ends in a plain
// result that the handler turns into the tool's answer; no job retries.
#pragma once

#include "tolvane_core/kicad/cli/publish.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "tolvane_core/board/board_session.hpp"
#include "tolvane_ipc/errors.hpp"
#include "tolvane_ipc/live_edits.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::core {

// Whether a KiCad IPC endpoint answers a ping (an empty endpoint: the
// environment, then auto-detection, decide). Every failure is false.
bool probe_ipc_reachable_job(std::string endpoint);

// The revision of a placed footprint's 3D-model list that an inspection hands
// out and a change must bring back: SHA-256 (64 lowercase hex digits) of the
// board text as given, a zero byte, the reference, a zero byte, the KIID, a
// zero byte and the entries as compact JSON (keys in the order filename,
// offset_mm, rotation_degrees, scale, visible, opacity; vectors x, y, z; a
// number that is not finite as null).
std::string placed_models_revision(std::string_view board, const ipc::PlacedFootprintModels& snapshot);

struct PlacedModelsRequest {
  std::string endpoint;
  std::string board;  // the board file as the client named it
  BoardSession* session = &board_session();
  std::string reference;
  std::optional<ipc::ModelEdit> edit;  // none: inspect
  std::optional<std::string> expected_revision;
};

struct PlacedModelsJobResult {
  // Inspection, or a change whose read failed.
  struct ReadResult {
    Result<ipc::PlacedFootprintModels> read;
  };
  // A change without the current revision: nothing was sent.
  struct RevisionChanged {
    ipc::PlacedFootprintModels current;
    std::string revision;
  };
  struct Edited {
    ipc::ModelEditOutcome outcome;
  };
  // KiCad answered the binding with AS_UNHANDLED or AS_UNIMPLEMENTED.
  struct Unsupported {
    std::string message;
    bool unimplemented = false;
  };
  struct IpcUnavailable {
    ipc::IpcFailureClass failure;
  };
  std::variant<ReadResult, RevisionChanged, Edited, Unsupported, IpcUnavailable> value;
};

// Binds the board, remembers it in the session, reads the footprint's 3D-model
// entries and, for a change whose expected revision is the current one byte
// for byte, edits them (ipc::edit_placed_footprint_models).
PlacedModelsJobResult edit_placed_models_job(PlacedModelsRequest request);

// Writes a report file: staged in `staging` (made beside it, its folder held
// since before the check ran) and published by the output rule. "could not
// write report to <path>", with the underlying error as its cause.
Status write_report_job(const cli::ExportStagingDir& staging, std::filesystem::path path, std::string text);

}  // namespace tolvane::core
