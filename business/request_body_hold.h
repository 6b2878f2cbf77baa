#pragma once

// The room a single request's body takes (a "write"'s or a "signup"'s) on
// its connection's and the node's buffered-bytes budgets, the ones batches
// and streams draw on. It is held from the request's checks until its final
// reply has gone, so a client pipelining bodies behind a slow relay holds
// no more of them than the budgets allow.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "business/session_budget.h"
#include "business/request.h"

namespace qel::business {

// The most bytes `text` decodes to with protocol::base64_decode, exact for
// padded base64 without whitespace: room taken before the body is decoded.
std::uint64_t decoded_size_bound(std::string_view text);

// Takes `bytes` of buffered room on `budget` (a null budget counts
// nothing). Granted: `session` becomes a pointer that also holds the room
// until its last copy is gone, which is after the request's final reply
// whichever way it ends (refusal, relay error, store error, closed
// connection), and the claim is returned so the caller may give back what
// the body turned out not to need; touch it only on the calling thread
// before `session` is handed on. Refused: answers SERVICE_UNAVAILABLE with
// {"reason": "buffered bytes over the ... budget"} as `action`'s error reply
// for `block_id` and returns null; the request must go no further.
std::shared_ptr<BudgetClaim> hold_request_body(std::shared_ptr<Request>& session,
                                               const std::shared_ptr<SessionBudget>& budget,
                                               std::uint64_t bytes, std::string_view action,
                                               const std::string& block_id);

// The same for the body the base64 `text` decodes to, its size found without
// reading the text: decoded_size_bound(text) is held, or, only when that is
// refused, the exact decoded size, so a body is refused exactly when its
// decoded size does not fit. Once the body is decoded, give back through
// the claim what it held beyond the body's size.
std::shared_ptr<BudgetClaim> hold_base64_body(std::shared_ptr<Request>& session,
                                              const std::shared_ptr<SessionBudget>& budget,
                                              std::string_view text, std::string_view action,
                                              const std::string& block_id);

}  // namespace qel::business
