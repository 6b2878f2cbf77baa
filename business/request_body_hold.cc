#include "business/request_body_hold.h"

#include <utility>

#include "business/reply_text.h"
#include "protocol/base64.h"
#include "protocol/error_code.h"

namespace qel::business {

std::uint64_t decoded_size_bound(std::string_view text) {
  // Padding decodes to nothing, every other character to six bits at most;
  // leftover bits make no byte. Exact for padded base64.
  std::uint64_t size = text.size();
  while (size > 0 && text[size - 1] == '=') --size;
  return size / 4 * 3 + size % 4 * 3 / 4;
}

namespace {

// Granted: `session` holds the claim from now on. Refused: the error reply.
std::shared_ptr<BudgetClaim> keep_or_refuse(std::shared_ptr<Request>& session,
                                            std::shared_ptr<BudgetClaim> claim,
                                            BudgetVerdict verdict, std::string_view action,
                                            const std::string& block_id) {
  if (verdict != BudgetVerdict::granted) {
    // Whichever bound it passed, the node is busy: the client retries later.
    send_error_reply(session, protocol::ErrorCode::SERVICE_UNAVAILABLE, action, block_id,
                     budget_refusal_details(verdict, "buffered bytes"));
    return nullptr;
  }
  session = Request::with_hold(session, claim);
  return claim;
}

}  // namespace

std::shared_ptr<BudgetClaim> hold_request_body(std::shared_ptr<Request>& session,
                                               const std::shared_ptr<SessionBudget>& budget,
                                               std::uint64_t bytes, std::string_view action,
                                               const std::string& block_id) {
  auto claim = std::make_shared<BudgetClaim>(BudgetClaim::for_bytes(budget));
  const BudgetVerdict verdict = claim->reserve_buffered(bytes);
  return keep_or_refuse(session, std::move(claim), verdict, action, block_id);
}

std::shared_ptr<BudgetClaim> hold_base64_body(std::shared_ptr<Request>& session,
                                              const std::shared_ptr<SessionBudget>& budget,
                                              std::string_view text, std::string_view action,
                                              const std::string& block_id) {
  auto claim = std::make_shared<BudgetClaim>(BudgetClaim::for_bytes(budget));
  const std::uint64_t bound = decoded_size_bound(text);
  BudgetVerdict verdict = claim->reserve_buffered(bound);
  if (verdict != BudgetVerdict::granted) {
    // Only a text with whitespace (or one that is not base64) decodes to
    // less than its bound; then the decoded size decides, as if it had been
    // asked.
    const std::uint64_t exact = protocol::base64_decoded_size(text);
    if (exact != bound) verdict = claim->reserve_buffered(exact);
  }
  return keep_or_refuse(session, std::move(claim), verdict, action, block_id);
}

}  // namespace qel::business
