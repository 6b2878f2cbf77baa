/*
 * Checks the wrapper that turns a handler needing a connection's state into a plain message
 * handler. On a message, the wrapper passes the session's id to the lookup it was given and hands
 * the state found, along with the request, to the inner handler. If the lookup returns null, the
 * inner handler does not run and nothing is sent.
 */
#include "business/session_state_handler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "recording_session.h"

namespace qel::business {
namespace {

TEST(WithSessionState, CallsTheHandlerWithTheConnectionsState) {
  test::RecordingSession client;
  auto state = std::make_shared<SessionState>(client.session()->id(), "127.0.0.1:1");
  std::string looked_up;
  std::shared_ptr<SessionState> seen;
  nlohmann::json seen_request;
  // Both lambdas write to the locals above by reference, so the wrapped handler must not outlive
  // this test.
  MessageHandler entry = with_session_state(
      [&](const std::string& id) {
        looked_up = id;
        return state;
      },
      [&](std::shared_ptr<Request>, const nlohmann::json& request,
          const std::shared_ptr<SessionState>& found) {
        seen = found;
        seen_request = request;
      });
  nlohmann::json request{{"action", "write_batch"}};
  entry(client.request(), request);
  EXPECT_EQ(looked_up, client.session()->id());
  EXPECT_EQ(seen, state);
  EXPECT_EQ(seen_request["action"], "write_batch");
}

TEST(WithSessionState, ClosedConnectionIsDroppedWithoutReply) {
  test::RecordingSession client;
  bool called = false;
  MessageHandler entry = with_session_state(
      [](const std::string&) { return std::shared_ptr<SessionState>(); },
      [&](std::shared_ptr<Request>, const nlohmann::json&,
          const std::shared_ptr<SessionState>&) { called = true; });
  nlohmann::json request = nlohmann::json::object();
  entry(client.request(), request);
  EXPECT_FALSE(called);
  EXPECT_TRUE(client.texts().empty());
}

}  // namespace
}  // namespace qel::business
