/*
 * Wraps a handler so that each call first resolves the session id to its state, which the local
 * shared pointer keeps alive until the handler returns.
 */
#include "business/session_state_handler.h"

#include <utility>

#include "business/request.h"

namespace qel::business {

MessageHandler with_session_state(SessionStateLookup lookup,
                                            SessionStateHandler handler) {
  return [lookup = std::move(lookup), handler = std::move(handler)](
             std::shared_ptr<Request> session, nlohmann::json& request) {
    std::shared_ptr<SessionState> state = lookup(session->id());
    if (!state) return;
    handler(std::move(session), request, state);
  };
}

}  // namespace qel::business
