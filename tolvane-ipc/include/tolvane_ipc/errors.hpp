// The error vocabulary of the KiCad IPC client. Every failure is a
// tolvane::Error; the typed payloads below sit somewhere in its chain, and
// callers find them with `err.find<P>()` or sort the whole failure with
// `classify_ipc_error`. Each payload's `text()` is its own message text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "tolvane_platform/error.hpp"

namespace tolvane::ipc {

enum class IpcTransportClass : std::uint8_t {
  not_configured = 0,
  no_listener = 1,
  access_denied = 2,
  handshake_failed = 3,
  transport_error = 4,
};
std::string_view transport_class_name(IpcTransportClass c);

// The bottom of every transport failure; an IpcTransportFailure lies on top.
struct TransportUnreachable {
  std::string text() const { return "KiCad IPC transport unreachable"; }
};

struct IpcTransportFailure {
  std::string message;
  IpcTransportClass transport_class = IpcTransportClass::transport_error;
  std::string text() const { return message; }
};

struct ApiStatusError {
  std::int32_t code = 0;
  std::string code_name;
  std::string message;
  std::string text() const;
};

struct IpcOutcomeUnknown {
  std::string command;
  std::string reason;
  std::string text() const;
};

struct IpcBatchRecovered {
  std::string commit_id;
  std::string text() const;
};

struct LateReply {
  std::string text() const { return "KiCad answered after the operation timeout"; }
};

struct DocumentBindingError {
  struct NoOpenDocuments {
    std::string requested;
  };
  struct WrongDocument {
    std::string requested;
    std::vector<std::string> open_documents;
  };
  struct AmbiguousDocument {
    std::string requested;
    std::vector<std::string> candidates;
  };
  struct UnresolvedDocumentIdentities {
    std::string requested;
    std::vector<std::string> reasons;
  };
  struct StaleDocument {
    std::string requested;
    std::string previously_bound;
    std::vector<std::string> open_documents;
  };
  std::variant<NoOpenDocuments, WrongDocument, AmbiguousDocument, UnresolvedDocumentIdentities,
               StaleDocument>
      value;
  std::string text() const;
};

struct FootprintLookupError {
  struct Missing {
    std::string reference;
  };
  struct Ambiguous {
    std::string reference;
    std::size_t matches = 0;
  };
  std::variant<Missing, Ambiguous> value;
  std::string text() const;
};

// A net the board KiCad holds does not have: copper for it cannot be made.
struct NetNotOnBoard {
  std::string net;
  std::string text() const { return "Net '" + net + "' not found on board"; }
};

// An edit tolvane declined to send: KiCad never received the request, so
// nothing on the board it holds has changed.
struct RefusedBeforeSending {
  std::string reason;
  std::string text() const { return reason; }
};

struct PolygonEditError {
  struct Missing { std::string reference, uuid; };
  struct NotPolygon { std::string uuid, kind; };
  struct Outlines { std::string uuid; std::size_t outlines = 0; };
  struct Holes { std::string uuid; std::size_t holes = 0; };
  struct ArcNodes { std::string uuid; };
  struct NoOutline { std::string uuid; };
  struct OutOfRange { std::size_t index = 0; std::string axis; };
  std::variant<Missing, NotPolygon, Outlines, Holes, ArcNodes, NoOutline, OutOfRange> value;
  std::string text() const;
};

enum class IpcEditorKind : std::uint8_t { schematic = 0, pcb = 1 };
std::string_view editor_kind_name(IpcEditorKind kind);

enum class IpcSelectionMutation : std::uint8_t { clear = 0, add = 1, remove = 2 };
std::string_view selection_mutation_name(IpcSelectionMutation op);

struct IpcSelectionMutationError {
  enum class Kind : std::uint8_t { InvalidRequest, ReadbackMismatch };
  Kind kind = Kind::InvalidRequest;
  IpcSelectionMutation operation = IpcSelectionMutation::clear;
  std::vector<std::string> requested_kiids;
  std::vector<std::string> before_kiids;
  std::vector<std::string> after_kiids;
  std::string reason;
  std::string text() const;
};

struct IpcDocumentObservationError {
  IpcEditorKind editor = IpcEditorKind::pcb;
  std::string reason;
  std::string text() const;
};

struct IpcSelectionObservationError {
  enum class Kind : std::uint8_t {
    WrongProject,
    WrongDocument,
    WrongSheetInstance,
    AmbiguousDocument,
    StaleEditorState,
    UnsupportedObjectType,
    MalformedSelectedObject,
  };
  Kind kind = Kind::WrongDocument;
  IpcEditorKind editor = IpcEditorKind::pcb;
  std::string requested;
  std::vector<std::string> candidates;
  std::string reason;
  std::string text() const;
};

// An error whose own text is the payload's text.
template <typename Payload>
Error ipc_error(Payload payload) {
  std::string text = payload.text();
  return Error(std::move(text), std::move(payload));
}

// The transport failure: an IpcTransportFailure context over TransportUnreachable.
Error transport_failure(std::string message, IpcTransportClass transport_class);

// What the live-board tools turn every IPC failure into.
struct IpcFailureClass {
  enum class Kind : std::uint8_t { Unreachable, Other, OutcomeUnknown, BatchRecovered, DocumentBinding };
  Kind kind = Kind::Other;
  std::string text;  // the full text of the failure
  std::optional<DocumentBindingError> binding;  // only for DocumentBinding
};

IpcFailureClass classify_ipc_error(Error error);

struct IpcPingOutcome {
  enum class Kind : std::uint8_t { reachable, transport_failure, request_failed };
  Kind kind = Kind::reachable;
  std::string message;
  IpcTransportClass transport_class = IpcTransportClass::transport_error;
};

// JSON null for a reachable KiCad, else {"kind": ..., "message": ...}.
nlohmann::ordered_json ipc_failure_kind(const IpcPingOutcome& outcome);

}  // namespace tolvane::ipc
