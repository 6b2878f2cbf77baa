#pragma once

// An append batch from append_batch_finish to the start of its appends: the
// records that hold bytes, in record order; one nonce verification for the
// whole batch; then the sequential run (AppendBatchRun).

#include <memory>

#include "business/append_batch_stream.h"
#include "business/append_services.h"
#include "relay/relay_result.h"
#include "business/request.h"

namespace qel::business {

// Stateless apart from the shared services. The nonce completion runs on
// any I/O thread and owns what it touches.
class AppendBatchCommit {
 public:
  using Session = std::shared_ptr<Request>;

  explicit AppendBatchCommit(const AppendServices& services) : services_(services) {}

  // `batch` is ready and already out of the session; its records and budget
  // claim are moved out. `session` is the append_batch_finish request's:
  // exactly one reply goes to it, here or at the end of the run.
  void commit_append_batch(Session session, std::shared_ptr<AppendBatchStream> batch);

 private:
  struct Pending;
  void on_batch_nonce_verified(const std::shared_ptr<Pending>& pending,
                               const relay::RelayResult& result);

  const AppendServices& services_;
};

}  // namespace qel::business
