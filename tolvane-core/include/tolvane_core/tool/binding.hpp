// How a toolset's descriptor table turns a handler body into a ToolHandler,
// and the handler of a tool whose body is not in this build.
//
// Every call works on its own copy of the arguments (an object, even when the
// client sent none) and its own reference to the context, both released when
// the body returns; nothing is kept between calls. A failure that carries a
// Refusal is answered here as the is_error value it describes, which is what
// callers of a handler rely on; any other failure goes on to the pipeline,
// which shapes it by its cause.
#pragma once

#include <memory>
#include <string>

#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tool/tool.hpp"

namespace tolvane::core {

// The arguments as an object: a client may send none, or null.
json object_arguments(const json& arguments);

// A failure that carries a Refusal becomes its answer; a value, or any other
// failure, comes back as it is.
ToolAnswer answered(ToolAnswer outcome);

// A body that takes the typed request `read` makes of the arguments; a
// request that cannot be read is refused before the body runs. The second
// form hands the body a view of the context (`context_of` makes it per call).
template <typename Request>
ToolHandler bind_request(Result<Request> (*read)(const json&), ToolAnswer (*body)(const Request&, const ServerContext&)) {
  return [read, body](const json& arguments, std::shared_ptr<ServerContext> context) -> ToolAnswer {
    const json args = object_arguments(arguments);
    auto request = read(args);
    if (!request) return answered(std::unexpected(std::move(request).error()));
    return answered(body(*request, *context));
  };
}

template <typename Request, typename Ctx>
ToolHandler bind_request(Result<Request> (*read)(const json&), ToolAnswer (*body)(const Request&, const Ctx&),
                         Ctx (*context_of)(const ServerContext&)) {
  return [read, body, context_of](const json& arguments, std::shared_ptr<ServerContext> context) -> ToolAnswer {
    const json args = object_arguments(arguments);
    auto request = read(args);
    if (!request) return answered(std::unexpected(std::move(request).error()));
    return answered(body(*request, context_of(*context)));
  };
}

// "'<tool>' is not available in this build. Nothing was read or written.",
// as an error result; the tool's schema is still published and its
// arguments still checked.
ToolHandler not_built_tool(std::string name);

}  // namespace tolvane::core
