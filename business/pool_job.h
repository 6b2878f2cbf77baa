#pragma once

// Jobs run on the work pool or the file pool on behalf of one request. An
// exception escaping a pool thread's job ends the process (the pool has no
// handler to return to), so such a job is wrapped here: the exception is
// written to standard error as one line, "<what>: pool job: " and its
// text, and the request is answered INTERNAL_ERROR on its connection.

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "business/request.h"

namespace qel::business {

// Runs `job`; if it throws, logs the line and runs `failed`, whose own
// exception is logged too and goes no further. Never throws.
void run_guarded(const char* what, const std::function<void()>& job,
                 const std::function<void()>& failed) noexcept;

// Runs `job`; if it throws, logs the line and sends `session` the
// INTERNAL_ERROR reply of `action` for `block_id`. Never throws. Any thread.
void run_for_request(const char* what, const std::shared_ptr<Request>& session,
                     const std::string& action, const std::string& block_id,
                     const std::function<void()>& job) noexcept;

// A pool job that runs `job` as run_for_request does; movable, for
// boost::asio::post and dispatch.
template <typename Job>
auto request_job(const char* what, std::shared_ptr<Request> session,
                 std::string action, std::string block_id, Job job) {
  return [what, session = std::move(session), action = std::move(action),
          block_id = std::move(block_id), job = std::move(job)]() mutable {
    run_for_request(what, session, action, block_id, [&job] { job(); });
  };
}

}  // namespace qel::business
