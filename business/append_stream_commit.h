#pragma once

// A single-block append from append_finish to its one answer: the
// meta-chain shape check, the relay check (nonce verification when
// unsigned, block validation when signed), the store's append and the
// commit quorum wait, then "append_complete" or one error reply.

#include <memory>

#include "business/append_services.h"
#include "business/append_stream.h"
#include "relay/relay_result.h"
#include "storage/storage_records.h"
#include "business/request.h"

namespace qel::business {

// Stateless apart from the shared services; completions run on any I/O
// thread (or at once inside a store call the store refused) and touch only
// the stream they own and the session's send_text.
class AppendStreamCommit {
 public:
  using Session = std::shared_ptr<Request>;

  explicit AppendStreamCommit(const AppendServices& services) : services_(services) {}

  // `stream` is already out of the session: nothing else refers to it. Its
  // data is moved into the store's job; its budget claim is held until the
  // store answers (or a refusal), and given back before the reply. `session` is the append_finish request's: exactly one
  // reply goes to it.
  void commit_append(Session session, std::shared_ptr<AppendStream> stream);

  // The store's options for the stream's append: the offset and head seen at
  // opening as compare-and-swap values, the meta-chain reserve as size
  // limit with legacy_meta_rollover.
  storage::CommitOptions commit_options(const AppendStream& stream) const;

 private:
  void on_append_nonce_verified(const Session& session, std::shared_ptr<AppendStream> stream,
                                const relay::RelayResult& result);
  void on_append_block_validated(const Session& session, std::shared_ptr<AppendStream> stream,
                                 const relay::RelayResult& result);
  void refuse_relay(const Session& session, AppendStream& stream,
                    protocol::ErrorCode code, const relay::RelayResult& result);
  void do_append(const Session& session, std::shared_ptr<AppendStream> stream);
  void on_appended(const Session& session, const AppendStream& stream, std::uint64_t bytes,
                   const storage::AppendResult& result);

  const AppendServices& services_;
};

}  // namespace qel::business
