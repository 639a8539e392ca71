/*
 * Does the work that waits on KiCad's API or on the disk: a reachability probe, the reading or
 * editing of one placed footprint's 3D models, and the writing of a report. The model edit is
 * guarded by a revision hash: it goes ahead only when the hash the caller brings equals that of
 * the models read just before. Its outcomes, failures included, come back as alternatives of one
 * result type.
 */
#include "tolvane_core/board/blocking_jobs.hpp"

#include <cmath>

#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/kicad/document_errors.hpp"
#include "tolvane_core/board/live_board.hpp"
#include "tolvane_ipc/documents.hpp"
#include "tolvane_ipc/footprint_items.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/atomic.hpp"
#include "tolvane_sexp/digest.hpp"
#include "tolvane_sexp/path_text.hpp"

namespace fs = std::filesystem;

namespace tolvane::core {

bool probe_ipc_reachable_job(std::string endpoint) {
  ipc::IpcClient client = ipc::client_from_env(std::move(endpoint));
  return ipc::probe_ping(client);
}

// The hash covers the board's path text, not its contents, then the footprint's identity and its
// models in order. The NUL bytes keep neighbouring texts apart, so "R1" before "2" differs from
// "R" before "12". ordered_json keeps the keys as inserted; renaming or reordering them changes
// every revision.
std::string placed_models_revision(std::string_view board, const ipc::PlacedFootprintModels& snapshot) {
  ordered_json models = ordered_json::array();
  for (const auto& m : snapshot.models) {
    ordered_json entry = ordered_json::object();
    entry["filename"] = m.path;
    entry["offset_mm"] = ipc::to_json(m.offset_mm);
    entry["rotation_degrees"] = ipc::to_json(m.rotation_degrees);
    entry["scale"] = ipc::to_json(m.scale);
    entry["visible"] = m.visible;
    // JSON has no NaN or infinity, so such an opacity is hashed as null.
    entry["opacity"] = std::isfinite(m.opacity) ? ordered_json(m.opacity) : ordered_json();
    models.push_back(std::move(entry));
  }
  std::string data(board);
  data += '\0';
  data += snapshot.reference;
  data += '\0';
  data += snapshot.kiid;
  data += '\0';
  // A path that is not UTF-8 still gives a revision of its own bytes.
  data += models.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  return sexp::sha256_hex(data);
}

PlacedModelsJobResult edit_placed_models_job(PlacedModelsRequest request) {
  using R = PlacedModelsJobResult;
  ipc::IpcClient client = ipc::client_from_env(request.endpoint);
  const fs::path board = platform::utf8_path(request.board);
  auto bound = bind_board_at_its_kicad(client, request.endpoint, board);
  if (!bound) {
    // An error that carries a refusal status becomes Unsupported, with a flag for an unimplemented
    // call; other errors are logged and answered as IpcUnavailable.
    if (const auto* status = endpoint_refusal_status(bound.error()))
      return R{R::Unsupported{bound.error().describe(": "), status->code == kStatusUnimplemented}};
    warn_ipc_unreachable(request.endpoint, bound.error());
    return R{R::IpcUnavailable{ipc::classify_ipc_error(bound.error())}};
  }
  request.session->remember_live_board(board);
  auto read = ipc::read_placed_footprint_models(client, *bound, request.reference);
  // A plain read returns here whether it succeeded or failed. A failed read ends an edit here too,
  // so *read is valid below.
  if (!request.edit || !read) return R{R::ReadResult{std::move(read)}};
  std::string revision = placed_models_revision(request.board, *read);
  // A missing revision counts as a mismatch, so an edit cannot go ahead unconditionally. The
  // answer carries the fresh models and their revision, enough for the caller to try again.
  if (!request.expected_revision || *request.expected_revision != revision)
    return R{R::RevisionChanged{std::move(*read), std::move(revision)}};
  return R{R::Edited{ipc::edit_placed_footprint_models(client, *bound, request.reference, *read, *request.edit)}};
}

// The bytes are staged under the report's own file name and then published to its path. The lambda
// catches the early returns of both macros, so either failure gets the same outer message with its
// cause kept.
Status write_report_job(const cli::ExportStagingDir& staging, fs::path path, std::string text) {
  Status written = [&]() -> Status {
    TOLVANE_ASSIGN_OR_RETURN(auto staged, cli::stage_bytes(staging, path.filename(), text));
    TOLVANE_TRY(cli::publish_staged_artifact(staging, staged, path, "DRC report"));
    return ok();
  }();
  if (!written)
    return fail(Error("could not write report to " + sexp::display_path(path)).caused_by(std::move(written).error()));
  return ok();
}

}  // namespace tolvane::core
