/*
 * Turns IPC failures into words and into coarser classes. The text() methods build the sentence
 * for each error type, visiting a variant where one type covers several cases, and the name
 * functions supply fixed strings for enum values. transport_failure builds a two-layer error whose
 * inner TransportUnreachable is what classify_ipc_error tests for, so the two must stay in step.
 * ipc_failure_kind renders a ping outcome as JSON instead.
 */
#include "tolvane_ipc/errors.hpp"

#include <cstdio>

#include "tolvane_platform/text.hpp"

namespace tolvane::ipc {
namespace {

// Merges several lambdas into one callable, so that std::visit picks the one whose parameter
// matches the held alternative. An alternative that no lambda accepts is a compile error, so a new
// case added to one of the variants below has to be given its text here.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
// Spelled out for compilers without class template argument deduction for
// aggregates (clang before 17).
template <class... F>
overloaded(F...) -> overloaded<F...>;

}  // namespace

std::string_view transport_class_name(IpcTransportClass c) {
  switch (c) {
    case IpcTransportClass::not_configured: return "not_configured";
    case IpcTransportClass::no_listener: return "no_listener";
    case IpcTransportClass::access_denied: return "access_denied";
    case IpcTransportClass::handshake_failed: return "handshake_failed";
    case IpcTransportClass::transport_error: return "transport_error";
  }
  // Reached only when c holds a value outside the enumerators; it is then reported as the general
  // transport failure.
  return "transport_error";
}

std::string_view editor_kind_name(IpcEditorKind kind) {
  return kind == IpcEditorKind::pcb ? "pcb" : "schematic";
}

std::string_view selection_mutation_name(IpcSelectionMutation op) {
  switch (op) {
    case IpcSelectionMutation::clear: return "clear";
    case IpcSelectionMutation::add: return "add";
    case IpcSelectionMutation::remove: return "remove";
  }
  return "clear";
}

std::string ApiStatusError::text() const {
  return "KiCad IPC error: " + message + " (" + code_name + ")";
}

std::string IpcOutcomeUnknown::text() const {
  return "KiCad IPC outcome unknown for " + command + ": " + reason +
         ". Do not retry the mutation until the live board has been reconciled";
}

std::string IpcBatchRecovered::text() const {
  return "KiCad batch " + commit_id +
         " aborted after a late reply; rollback confirmed and exact live snapshot restored";
}

// The wording depends on what was found: no documents open, others open, several candidates,
// identities that cannot be compared, or an earlier binding that no longer holds. Lists are joined
// into the sentence, so open boards a and b read "(open boards: a, b)".
std::string DocumentBindingError::text() const {
  return std::visit(
      overloaded{
          [](const NoOpenDocuments& e) {
            return "requested board '" + e.requested +
                   "' is not open because KiCad reports no PCB documents";
          },
          [](const WrongDocument& e) {
            return "requested board '" + e.requested + "' is not open in KiCad (open boards: " +
                   text::joined(e.open_documents, ", ") + ")";
          },
          [](const AmbiguousDocument& e) {
            return "requested board '" + e.requested + "' cannot be resolved uniquely (" +
                   text::joined(e.candidates, "; ") + ")";
          },
          [](const UnresolvedDocumentIdentities& e) {
            return "KiCad's open documents cannot be compared safely with requested board '" +
                   e.requested + "' (" + text::joined(e.reasons, "; ") + ")";
          },
          [](const StaleDocument& e) {
            return "requested board '" + e.requested + "' was bound to '" + e.previously_bound +
                   "', but that document is no longer uniquely open (open boards: " +
                   text::joined(e.open_documents, ", ") + ")";
          },
      },
      value);
}

std::string FootprintLookupError::text() const {
  return std::visit(overloaded{
                        [](const Missing& e) { return "Footprint '" + e.reference + "' not found"; },
                        [](const Ambiguous& e) {
                          return "Footprint reference '" + e.reference +
                                 "' is ambiguous: KiCad returned " + std::to_string(e.matches) +
                                 " matches";
                        },
                    },
                    value);
}

// The NotPolygon, Outlines, Holes, NoOutline and ArcNodes cases are raised by polygon_outline,
// because an edit replaces one plain list of vertices. Outlines also covers a polygon shape with
// none, which reads "has 0 outlines".
std::string PolygonEditError::text() const {
  return std::visit(
      overloaded{
          [](const Missing& e) {
            return "footprint '" + e.reference + "' has no graphic shape with UUID '" + e.uuid + "'";
          },
          [](const NotPolygon& e) {
            return "graphic '" + e.uuid + "' is a " + e.kind +
                   ", not a polygon; only polygon vertices can be edited";
          },
          [](const Outlines& e) {
            return "polygon '" + e.uuid + "' has " + std::to_string(e.outlines) +
                   " outlines; only a polygon with exactly one outline can be edited";
          },
          [](const Holes& e) {
            return "polygon '" + e.uuid + "' has " + std::to_string(e.holes) +
                   " hole(s); only a polygon without holes can be edited";
          },
          [](const ArcNodes& e) {
            return "polygon '" + e.uuid +
                   "' has arc segments in its outline, which replacing its vertices would erase";
          },
          [](const NoOutline& e) { return "polygon '" + e.uuid + "' has no outline to replace"; },
          [](const OutOfRange& e) {
            // The limit is the largest signed 32-bit number of nanometres.
            return "points[" + std::to_string(e.index) + "]." + e.axis +
                   " is outside KiCad's coordinate range of ±2147.483647 mm on the board";
          },
      },
      value);
}

std::string IpcSelectionMutationError::text() const {
  return "cannot verify " + std::string(selection_mutation_name(operation)) +
         " selection mutation: " + reason;
}

std::string IpcDocumentObservationError::text() const {
  return "KiCad returned a malformed " + std::string(editor_kind_name(editor)) +
         " document identity: " + reason;
}

std::string IpcSelectionObservationError::text() const {
  return "cannot observe " + std::string(editor_kind_name(editor)) + " selection for " + requested +
         ": " + reason;
}

// The inner error marks the failure as unreachable, while the outer one carries the message and
// the transport class. Without that marker classify_ipc_error would fall through to Other.
Error transport_failure(std::string message, IpcTransportClass transport_class) {
  Error bottom = ipc_error(TransportUnreachable{});
  Error top = ipc_error(IpcTransportFailure{std::move(message), transport_class});
  return std::move(top).caused_by(std::move(bottom));
}

// The order of the tests decides when one error matches several. An unknown outcome comes first,
// so an error carrying both IpcOutcomeUnknown and TransportUnreachable is reported as
// OutcomeUnknown and not as a plain Unreachable, which would hide that the mutation may have taken
// effect. binding is filled in the DocumentBinding case alone; text is set whatever the kind.
IpcFailureClass classify_ipc_error(Error error) {
  IpcFailureClass out;
  out.text = error.describe(": ");
  if (error.find<IpcOutcomeUnknown>() != nullptr) {
    out.kind = IpcFailureClass::Kind::OutcomeUnknown;
  } else if (error.find<IpcBatchRecovered>() != nullptr) {
    out.kind = IpcFailureClass::Kind::BatchRecovered;
  } else if (const auto* binding = error.find<DocumentBindingError>()) {
    out.kind = IpcFailureClass::Kind::DocumentBinding;
    out.binding = *binding;
  } else if (error.find<TransportUnreachable>() != nullptr) {
    out.kind = IpcFailureClass::Kind::Unreachable;
  } else {
    out.kind = IpcFailureClass::Kind::Other;
  }
  return out;
}

// A reachable outcome yields JSON null, not an empty object. For request_failed the transport
// class is ignored, and the kind is the fixed string.
nlohmann::ordered_json ipc_failure_kind(const IpcPingOutcome& outcome) {
  if (outcome.kind == IpcPingOutcome::Kind::reachable) return nullptr;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (outcome.kind == IpcPingOutcome::Kind::request_failed) {
    out["kind"] = "request_failed";
  } else {
    out["kind"] = std::string(transport_class_name(outcome.transport_class));
  }
  out["message"] = outcome.message;
  return out;
}

}  // namespace tolvane::ipc
