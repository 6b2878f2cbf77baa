/*
 * Wraps a job in two layers of catching, so that neither the job nor the answer to its failure can
 * throw out of a noexcept function, which would end the process. The job runs on the calling
 * thread, and its failure callback runs there too, only after a throw.
 */
#include "business/pool_job.h"

#include "business/reply_text.h"
#include "protocol/error_code.h"
#include "telemetry/capped_lines.h"
#include "telemetry/log_line.h"

namespace qel::business {

namespace {

void log_exception(const char* what, std::exception_ptr error) noexcept {
  try {
    try {
      // Rethrowing brings back the type, so that what() can be read where there is one.
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      telemetry::write_capped_stderr_line(std::string(what) + ": pool job",
                                          std::string(what) + ": pool job: " + e.what());
    } catch (...) {
      telemetry::write_capped_stderr_line(std::string(what) + ": pool job",
                                          std::string(what) + ": pool job: unknown exception");
    }
  } catch (...) {
    // Not even the line could be written (out of memory): the job's
    // failure is still answered.
  }
}

}  // namespace

void run_guarded(const char* what, const std::function<void()>& job,
                 const std::function<void()>& failed) noexcept {
  try {
    job();
    return;
  } catch (...) {
    log_exception(what, std::current_exception());
  }
  try {
    failed();
  } catch (...) {
    log_exception(what, std::current_exception());
  }
}

void run_for_request(const char* what, const std::shared_ptr<Request>& session,
                     const std::string& action, const std::string& block_id,
                     const std::function<void()>& job) noexcept {
  // Capturing by reference is enough: run_guarded calls the lambda before it returns, never later.
  run_guarded(what, job, [&] {
    send_error_reply(session, protocol::ErrorCode::INTERNAL_ERROR, action, block_id);
  });
}

}  // namespace qel::business
