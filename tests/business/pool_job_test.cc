/*
 * Checks that an exception thrown by a job stops at the wrapper around it. Jobs run either on a
 * real thread pool through request_job or directly on the test's thread, while a recording
 * connection collects the replies and captured standard error shows the logged lines.
 */
#include "business/pool_job.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "tests/business/recording_session.h"
#include "tests/business/stderr_capture.h"

namespace qel::business {
namespace {

// name becomes the suffix of the generated test name, so it may hold only letters, digits and
// underscores. line leaves out the newline, which the test adds to match the end of the line.
struct ThrowCase {
  const char* name;
  std::function<void()> job;
  std::string line;  // the standard error line
};

class PoolJobTest : public ::testing::TestWithParam<ThrowCase> {};

// A job that throws on a real pool thread is logged and answered
// INTERNAL_ERROR on its connection; the process and the pool go on (an
// exception leaving a pool thread would end the process).
TEST_P(PoolJobTest, AThrowingJobIsLoggedAndAnsweredAndThePoolGoesOn) {
  test::StderrCapture capture;
  test::RecordingSession connection;
  // With a single thread, the second job can run only if the thread that ran the throwing job
  // survived it.
  boost::asio::thread_pool pool(1);
  boost::asio::post(pool, request_job("rw_handlers", connection.request(), "write",
                                      "0123456789abcdef", GetParam().job));
  const nlohmann::json reply = connection.wait_reply();
  EXPECT_EQ(reply["status"], "error");
  EXPECT_EQ(reply["action"], "write");
  EXPECT_EQ(reply["block_id"], "0123456789abcdef");
  EXPECT_EQ(reply["error"]["code"], "INTERNAL_ERROR");
  std::promise<void> next;
  boost::asio::post(pool, [&next] { next.set_value(); });
  EXPECT_EQ(next.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // Joining lets both jobs finish before the captured text is read.
  pool.join();
  EXPECT_NE(capture.text().find(GetParam().line + "\n"), std::string::npos) << capture.text();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PoolJobTest,
    ::testing::Values(
        ThrowCase{"StandardException", [] { throw std::runtime_error("no room"); },
                  "rw_handlers: pool job: no room"},
        ThrowCase{"OtherException", [] { throw 42; }, "rw_handlers: pool job: unknown exception"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PoolJob, AJobThatReturnsSendsNothingAndAFailingAnswerGoesNoFurther) {
  test::StderrCapture capture;
  test::RecordingSession connection;
  bool ran = false;
  run_for_request("read", connection.request(), "read", "", [&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_TRUE(connection.texts().empty());
  // The second callback answers for the failed job and throws as well; both errors are logged in
  // order and neither reaches the test.
  run_guarded(
      "reply", [] { throw std::runtime_error("first"); },
      [] { throw std::runtime_error("second"); });
  EXPECT_NE(capture.text().find("reply: pool job: first\nreply: pool job: second\n"),
            std::string::npos)
      << capture.text();
}

}  // namespace
}  // namespace qel::business
