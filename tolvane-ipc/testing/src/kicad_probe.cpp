// Plain requests to a running KiCad for the real-KiCad tests.
#include "tolvane_ipc_testing/kicad_probe.hpp"

#include <nng/nng.h>
#include <nng/protocol/reqrep0/req.h>

#include "kiapi/board/types.pb.h"
#include "kiapi/common/commands.pb.h"

namespace tolvane::ipc::testing {

namespace fs = std::filesystem;
namespace common = kiapi::common;

std::expected<common::ApiResponse, std::string> plain_request(const std::string& address,
                                                              const google::protobuf::Message& command,
                                                              std::chrono::milliseconds limit) {
  common::ApiRequest request;
  request.mutable_header()->set_client_name("tolvane-kicad-probe");
  request.mutable_message()->PackFrom(command);
  std::string bytes = request.SerializeAsString();

  nng_socket socket;
  if (int rv = nng_req0_open(&socket); rv != 0) return std::unexpected(std::string("nng_req0_open: ") + nng_strerror(rv));
  nng_socket_set_ms(socket, NNG_OPT_RECVTIMEO, static_cast<nng_duration>(limit.count()));
  nng_socket_set_ms(socket, NNG_OPT_SENDTIMEO, static_cast<nng_duration>(limit.count()));
  auto fail = [&](const char* what, int rv) {
    nng_close(socket);
    return std::unexpected(std::string(what) + " " + address + ": " + nng_strerror(rv));
  };
  if (int rv = nng_dial(socket, address.c_str(), nullptr, 0); rv != 0) return fail("dial", rv);
  if (int rv = nng_send(socket, bytes.data(), bytes.size(), 0); rv != 0) return fail("send", rv);
  char* reply = nullptr;
  size_t size = 0;
  if (int rv = nng_recv(socket, &reply, &size, NNG_FLAG_ALLOC); rv != 0) return fail("receive", rv);
  common::ApiResponse response;
  bool parsed = response.ParseFromArray(reply, static_cast<int>(size));
  nng_free(reply, size);
  nng_close(socket);
  if (!parsed) return std::unexpected(std::string("reply is not an ApiResponse"));
  return response;
}

std::expected<void, std::string> plain_call(const std::string& address, const google::protobuf::Message& command,
                                            google::protobuf::Message& out, std::chrono::milliseconds limit) {
  auto response = plain_request(address, command, limit);
  if (!response) return std::unexpected(response.error());
  if (response->status().status() != common::AS_OK)
    return std::unexpected(common::ApiStatusCode_Name(response->status().status()) + ": " +
                           response->status().error_message());
  if (!response->message().UnpackTo(&out))
    return std::unexpected("reply holds " + response->message().type_url() + ", not " + out.GetTypeName());
  return {};
}

std::vector<common::types::DocumentSpecifier> open_boards(const std::string& address) {
  common::commands::GetOpenDocuments ask;
  ask.set_type(common::types::DOCTYPE_PCB);
  common::commands::GetOpenDocumentsResponse docs;
  if (!plain_call(address, ask, docs, std::chrono::milliseconds(5000))) return {};
  return {docs.documents().begin(), docs.documents().end()};
}

std::expected<common::types::DocumentSpecifier, std::string> board_document(const std::string& address,
                                                                          const fs::path& board) {
  common::commands::GetOpenDocuments ask;
  ask.set_type(common::types::DOCTYPE_PCB);
  common::commands::GetOpenDocumentsResponse docs;
  if (auto r = plain_call(address, ask, docs); !r) return std::unexpected(r.error());
  for (const auto& d : docs.documents())
    if (fs::path(d.board_filename()).filename() == board.filename()) return d;
  return std::unexpected("KiCad has no board " + board.filename().string() + " open");
}

std::expected<std::vector<google::protobuf::Any>, std::string> live_items(
    const std::string& address, const fs::path& board, const std::vector<common::types::KiCadObjectType>& types) {
  auto doc = board_document(address, board);
  if (!doc) return std::unexpected(doc.error());
  common::commands::GetItems ask;
  *ask.mutable_header()->mutable_document() = *doc;
  for (auto t : types) ask.add_types(t);
  common::commands::GetItemsResponse items;
  if (auto r = plain_call(address, ask, items); !r) return std::unexpected(r.error());
  return std::vector<google::protobuf::Any>(items.items().begin(), items.items().end());
}

bool board_is_open(const std::string& address, const fs::path& board) {
  auto items = live_items(address, board, {common::types::KOT_PCB_FOOTPRINT});
  return items.has_value();
}

std::expected<std::vector<LiveFootprint>, std::string> live_footprints(const std::string& address,
                                                                       const fs::path& board) {
  auto items = live_items(address, board, {common::types::KOT_PCB_FOOTPRINT});
  if (!items) return std::unexpected(items.error());
  std::vector<LiveFootprint> out;
  for (const auto& any : *items) {
    kiapi::board::types::FootprintInstance fp;
    if (!any.UnpackTo(&fp)) continue;
    LiveFootprint f;
    f.id = fp.id().value();
    f.ref = fp.reference_field().text().text().text();
    f.value = fp.value_field().text().text().text();
    f.fpid = fp.definition().id().library_nickname() + ":" + fp.definition().id().entry_name();
    f.layer = static_cast<int>(fp.layer());
    f.x_nm = fp.position().x_nm();
    f.y_nm = fp.position().y_nm();
    f.angle_deg = fp.orientation().value_degrees();
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace tolvane::ipc::testing
