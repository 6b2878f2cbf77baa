#include "business/request_body_hold.h"

#include <utility>

#include "business/reply_text.h"
#include "protocol/error_code.h"

namespace qel::business {

std::uint64_t decoded_size_bound(std::string_view text) {
  // Padding decodes to nothing, every other character to six bits at most;
  // leftover bits make no byte. Exact for padded base64.
  std::uint64_t size = text.size();
  while (size > 0 && text[size - 1] == '=') --size;
  return size / 4 * 3 + size % 4 * 3 / 4;
}

std::shared_ptr<BudgetClaim> hold_request_body(std::shared_ptr<transport::WsSession>& session,
                                               const std::shared_ptr<SessionBudget>& budget,
                                               std::uint64_t bytes, std::string_view action,
                                               const std::string& block_id) {
  auto claim = std::make_shared<BudgetClaim>(BudgetClaim::for_bytes(budget));
  const BudgetVerdict verdict = claim->reserve_buffered(bytes);
  if (verdict != BudgetVerdict::granted) {
    // Whichever bound it passed, the node is busy: the client retries later.
    send_error_reply(session, protocol::ErrorCode::SERVICE_UNAVAILABLE, action, block_id,
                     budget_refusal_details(verdict, "buffered bytes"));
    return nullptr;
  }
  session = transport::WsSession::with_hold(session, claim);
  return claim;
}

}  // namespace qel::business
