/*
 * Wraps a protobuf message in an Any under a type URL built from its full name, and tests an Any's
 * type by message name, not by whole URL.
 */
#include "tolvane_ipc/any.hpp"

#include <stdexcept>

namespace tolvane::ipc {

AnyItem pack_any(const google::protobuf::Message& message, std::string_view full_name) {
  AnyItem any;
  any.set_type_url(type_url_for(full_name));
  if (!message.SerializeToString(any.mutable_value())) throw std::logic_error("protobuf encode failed");
  return any;
}

std::string_view any_type_name(const AnyItem& any) { return message_name_of(any.type_url()); }

bool any_type_is(const AnyItem& any, std::string_view full_name) { return any_type_name(any) == full_name; }

}  // namespace tolvane::ipc
