#pragma once

// The router entry of actions that work on a connection's request state
// (batches and appends): finds the state by session id, then calls the
// handler with it.

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "business/message_router.h"
#include "business/session_state.h"

namespace qel::business {

// The connection's state by session id, or null once the connection closed.
using SessionStateLookup =
    std::function<std::shared_ptr<SessionState>(const std::string& session_id)>;

// A handler of one state-bearing action. The state pointer may be kept by
// completions that outlive the call (the connection may close meanwhile);
// the request is the router's (see MessageHandler).
// The session pointer follows the router's in-flight rule: for a mutating
// action it keeps the request counted in flight, so it must never be stored
// in a stream record that outlives the request.
using SessionStateHandler = std::function<void(std::shared_ptr<Request> session,
                                               nlohmann::json& request,
                                               const std::shared_ptr<SessionState>& state)>;

// A router handler that looks the state up and calls `handler`; when the
// connection has no state any more the request is dropped without a reply.
MessageHandler with_session_state(SessionStateLookup lookup,
                                            SessionStateHandler handler);

}  // namespace qel::business
