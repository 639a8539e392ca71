// Plain requests to a running KiCad, for the real-KiCad tests: one NNG
// request/reply exchange per call, built from KiCad's messages alone and never
// through tolvane's IPC client, so what these read is what KiCad holds and not
// what the code under test believes.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/message.h>

#include "kiapi/common/envelope.pb.h"
#include "kiapi/common/types.pb.h"

namespace tolvane::ipc::testing {

// One exchange: `command` packed into an ApiRequest, the ApiResponse as KiCad
// sent it (any status). The error holds why no reply came.
std::expected<kiapi::common::ApiResponse, std::string> plain_request(
    const std::string& address, const google::protobuf::Message& command,
    std::chrono::milliseconds limit = std::chrono::milliseconds(20000));

// The reply's message unpacked into `out` when KiCad answered AS_OK; else the
// error holds the status name and KiCad's text.
std::expected<void, std::string> plain_call(const std::string& address, const google::protobuf::Message& command,
                                            google::protobuf::Message& out,
                                            std::chrono::milliseconds limit = std::chrono::milliseconds(20000));

// The board documents KiCad has open.
std::vector<kiapi::common::types::DocumentSpecifier> open_boards(const std::string& address);
// Whether KiCad has a board of that file name open and answers item requests
// for it: the ready probe of the kit's LiveEditor.
bool board_is_open(const std::string& address, const std::filesystem::path& board);
// The specifier of the open board of that file name (what GetOpenDocuments gave).
std::expected<kiapi::common::types::DocumentSpecifier, std::string> board_document(
    const std::string& address, const std::filesystem::path& board);

// What KiCad holds of every footprint of that board.
struct LiveFootprint {
  std::string id;       // KIID
  std::string ref;
  std::string value;
  std::string fpid;     // "Lib:Name"
  int layer = 0;        // KiCad API layer number (F.Cu 3, B.Cu 34 in KiCad 9's enum)
  long long x_nm = 0;
  long long y_nm = 0;
  double angle_deg = 0;
};
std::expected<std::vector<LiveFootprint>, std::string> live_footprints(const std::string& address,
                                                                       const std::filesystem::path& board);
// Every item of these types on that board, packed as KiCad sent them.
std::expected<std::vector<google::protobuf::Any>, std::string> live_items(
    const std::string& address, const std::filesystem::path& board,
    const std::vector<kiapi::common::types::KiCadObjectType>& types);

}  // namespace tolvane::ipc::testing
