#pragma once

// "write_batch" with "transfer" "json_b64" (or none): every item's data
// inline as base64. Checks the entries, refuses the whole request at the
// first broken rule (an item whose data is not standard base64 refuses it
// INVALID_PAYLOAD with the item, the reason and the offset), then hands
// the accepted items to a WriteBatchCommit: relay validation, one write
// per item, one "write_batch_complete" reply.
// The batch keeps no connection state; it blocks no batch id.

#include <exception>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "business/session_budget.h"
#include "business/session_state.h"
#include "business/write_batch_commit.h"
#include "system/storage_enforcement_state.h"
#include "business/request.h"

namespace qel::business {

// What an exception that escaped the preparation of an inline batch leaves:
// the log line and the INTERNAL_ERROR reply's details. A standard exception
// is named by its text; anything else is "unknown". Pure; any thread.
struct PrepareFailure {
  std::string log_line;
  nlohmann::json details;
};
PrepareFailure describe_prepare_exception(const std::string& batch_id, std::exception_ptr error);

class JsonB64WriteBatch {
 public:
  // `services` and what it refers to outlive this object; `enforcement`
  // may be empty (no blocklist).
  JsonB64WriteBatch(const WriteBatchServices& services, std::string origin_node_id,
                    std::shared_ptr<system::StorageEnforcementState> enforcement);

  // Runs on the connection's strand; returns once the relay validation has
  // started or the request was refused (one envelope reply). Items, the
  // open batch and the decoded bytes count against state.budget until the
  // batch's last callback has run; each item is stored in its turn among
  // the connection's changes to its block (state.change_order). Never
  // throws.
  void process(std::shared_ptr<Request> session, const nlohmann::json& request,
               const std::string& batch_id, SessionState& state) const;

 private:
  // True (with the reply's code and details) when the blocklist refuses
  // the entry's block in enforcing mode; warn mode logs and lets it pass.
  bool blocklist_refuses(const std::string& item_id, const std::string& block_id,
                         protocol::ErrorCode& code, nlohmann::json& details) const;

  const WriteBatchServices& services_;
  const std::string origin_node_id_;
  const std::shared_ptr<system::StorageEnforcementState> enforcement_;
};

}  // namespace qel::business
