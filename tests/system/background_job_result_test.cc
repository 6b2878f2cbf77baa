/*
 * Checks which result a background job ends up with when its action returns a text, throws, or has
 * its result set from elsewhere. Three jobs cover a result set during the action, one set before a
 * throw, and one set after the action returned. The I/O context is never run, so the results come
 * from what start() does itself and from the direct set_job_result calls.
 */
#include "telemetry/background_job_manager.h"

#include <chrono>
#include <stdexcept>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace qel::system {
namespace {

using nlohmann::json;

telemetry::TickClock fixed_clock(std::int64_t unix_now) {
  // Time stands still at `unix_now`, and every wait becomes a day whatever its length.
  return telemetry::TickClock{[unix_now] { return unix_now; },
                             [](std::int64_t) { return std::chrono::hours(24); }};
}

// A relay answer may arrive before the action that sent the request has
// returned; the final result must not be replaced by the request text.
TEST(BackgroundJobResult, ResultSetWhileTheActionRunsIsKept) {
  boost::asio::io_context io;
  telemetry::BackgroundJobManager manager(io, nullptr, fixed_clock(1000));
  manager.add_job({"early_answer", "d", 60,
                   [&manager] {
                     manager.set_job_result("early_answer", "error", "NETWORK_ERROR: refused");
                     return std::string("request sent");
                   },
                   false});
  manager.add_job({"throws_after_answer", "d", 60,
                   [&manager]() -> std::string {
                     manager.set_job_result("throws_after_answer", "ok", "fine");
                     // An exception outranks a result set earlier in the same run: the "ok" gives
                     // way to "error" with the exception's text.
                     throw std::runtime_error("broken");
                   },
                   false});
  manager.add_job({"late_answer", "d", 60, [] { return std::string("request sent"); }, false});
  manager.start();
  // Here the order is reversed: the action has returned its text by now, and the later result
  // replaces it.
  manager.set_job_result("late_answer", "ok", "relay HTTP 200");

  json jobs = manager.jobs_status();
  EXPECT_EQ(jobs[0]["status"], "error");
  EXPECT_EQ(jobs[0]["last_result"], "NETWORK_ERROR: refused");
  EXPECT_EQ(jobs[0]["last_run_ts"], 1000);
  EXPECT_EQ(jobs[1]["status"], "error");
  EXPECT_EQ(jobs[1]["last_result"], "broken");
  EXPECT_EQ(jobs[2]["status"], "ok");
  EXPECT_EQ(jobs[2]["last_result"], "relay HTTP 200");
  manager.stop();
}

}  // namespace
}  // namespace qel::system
