// Changes a client pipelines to one block on one connection apply in the
// order it sent them, whatever their sizes and paths: write bodies over the
// size decoded off the connection's thread beside small ones decoded on it,
// write batch items and signups among them, then an append stream and an
// append batch whose offsets must be read after all of them. Replies may
// come in any order.
//
// QEL_ORDER_ROUNDS sets the rounds per connection (default 3: each kind of
// change ends a round once).

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/append_client.h"
#include "tests/e2e/batch_client.h"
#include "tests/e2e/block_client.h"
#include "tests/e2e/message_requests.h"
#include "tests/support/node_process.h"

namespace qel::test {
namespace {

using nlohmann::json;

// Over 4 MiB of base64, yet under the default 4 MiB block limit.
constexpr std::size_t kOrderLargeBody = 3'500'000;
constexpr std::size_t kOrderSmallBody = 100'000;
constexpr std::size_t kOrderAppended = 1'000;

int order_rounds() {
  const char* value = std::getenv("QEL_ORDER_ROUNDS");
  const int parsed = value != nullptr ? std::atoi(value) : 0;
  return parsed > 0 ? parsed : 3;
}

std::string order_block(int connection) {
  char id[17];
  std::snprintf(id, sizeof id, "0a0b0c0d%08x", static_cast<unsigned>(connection));
  return id;
}

// Bodies that differ in their first bytes and their length, so a body of
// another step or round never passes for the one expected.
std::string order_body(std::size_t size, int connection, int round, int step) {
  std::string text = std::to_string(connection) + "/" + std::to_string(round) + "/" +
                     std::to_string(step) + "|";
  text.resize(size + static_cast<std::size_t>(step), static_cast<char>('a' + step));
  return text;
}

json order_read(const std::string& block) {
  return {{"action", "read"}, {"protocol", "v3"}, {"block_id", block}, {"nonce_id", "n"}};
}

// What one connection saw: rounds whose final body was not the last change
// sent, and replies that were not ok.
struct OrderOutcome {
  int wrong_bodies = 0;
  std::vector<std::string> failures;
};

// The kinds of change a round sends besides its append stream and batch.
enum class ChangeKind { write, batch_item, signup };
constexpr ChangeKind kChangeKinds[] = {ChangeKind::write, ChangeKind::batch_item,
                                       ChangeKind::signup};

struct OrderStep {
  ChangeKind kind;
  std::size_t size;
};

// The request of one change: a write, a write batch of one inline item, or
// a signup whose output is the body.
json change_of(ChangeKind kind, const std::string& block, const std::string& body,
               const std::string& batch_id) {
  switch (kind) {
    case ChangeKind::write:
      return block_write_request(block, body);
    case ChangeKind::batch_item:
      return write_batch(batch_id, "json_b64", json::array({json_entry("1", block, body)}));
    case ChangeKind::signup:
      break;
  }
  return {{"action", "signup"},      {"block_id", block},      {"nonce_id", "signup-nonce"},
          {"key_phrase", "k"},       {"additional_phrase", "a"}, {"output", body},
          {"block_protected_secret", "secret"}};
}

// The reply that ends a change, and whether it stored the change.
bool ends_a_change(const json& reply) {
  const std::string action = reply.value("action", "");
  return action == "write" || action == "write_batch_complete" || action == "signup";
}
bool change_stored(const json& reply) {
  if (reply.value("status", "") != "ok") return false;
  if (reply.value("action", "") != "write_batch_complete") return true;
  const json item = result_for(reply, "1");
  return item.is_object() && item.value("success", false);
}

// One round, every request sent without waiting for the replies before it:
// six changes to the block (large and small, by write, write batch item and
// signup; the last one's kind turns with the round) and an append stream,
// whose data goes once it is ready; once it is stored, two more changes
// (large, then small of the next kind) and an append batch of one record.
// The block must end as the last change's body followed by the record.
void run_order_round(AppendClient& client, const std::string& block, int connection, int round,
                     OrderOutcome& outcome) {
  const ChangeKind last_kind = kChangeKinds[round % 3];
  const ChangeKind later_kind = kChangeKinds[(round + 1) % 3];
  const OrderStep steps[] = {{ChangeKind::write, kOrderLargeBody},
                             {ChangeKind::write, kOrderSmallBody},
                             {ChangeKind::batch_item, kOrderLargeBody},
                             {ChangeKind::signup, kOrderSmallBody},
                             {ChangeKind::write, kOrderLargeBody},
                             {last_kind, kOrderSmallBody},
                             {ChangeKind::batch_item, kOrderLargeBody},
                             {later_kind, kOrderSmallBody}};
  std::string last;
  int changes_open = 0;
  auto send_change = [&](int step) {
    last = order_body(steps[step].size, connection, round, step);
    client.send(change_of(steps[step].kind, block, last,
                          "order-" + std::to_string(round) + "-" + std::to_string(step)));
    ++changes_open;
  };
  for (int step = 0; step < 6; ++step) send_change(step);
  const std::string appended = order_body(kOrderAppended, connection, round, 8);
  const std::string record = order_body(kOrderAppended, connection, round, 9);
  client.send({{"action", "append_entries"}, {"protocol", "v3"}, {"block_id", block},
               {"batch_id", "order"}, {"nonce_id", "append-nonce"},
               {"bytes", appended.size()}});
  bool second_sent = false;
  bool batch_done = false;
  while (changes_open > 0 || !second_sent || !batch_done) {
    const json reply = client.read();
    if (reply.is_null()) {
      outcome.failures.push_back("connection lost");
      return;
    }
    const std::string action = reply.value("action", "");
    if (ends_a_change(reply)) {
      --changes_open;
      if (!change_stored(reply)) outcome.failures.push_back(reply.dump().substr(0, 300));
      continue;
    }
    if (reply.value("status", "") != "ok") {
      outcome.failures.push_back(reply.dump().substr(0, 300));
      return;
    }
    if (action == "append_ready") {
      client.send_append_chunk(block, 0, appended);
      client.send({{"action", "append_finish"}, {"protocol", "v3"}, {"block_id", block},
                   {"batch_id", "order"}});
    } else if (action == "append_complete") {
      send_change(6);
      send_change(7);
      second_sent = true;
      client.send({{"action", "append_batch"}, {"protocol", "v3"}, {"batch_id", "order"},
                   {"nonce_id", "append-nonce"}, {"blocks", {{{"block_id", block}}}},
                   {"records_count", 1}});
      client.send_record_chunk("order", "1", 0, record);
    } else if (action == "append_batch_ready") {
      client.send({{"action", "append_batch_finish"}, {"protocol", "v3"}, {"batch_id", "order"}});
    } else if (action == "append_batch_complete") {
      batch_done = true;
    }
  }
  const json read = client.call(order_read(block));
  if (read.value("data_b64", "") != to_base64(last + record)) ++outcome.wrong_bodies;
}

// Runs `connections` clients at once, each on a block of its own.
std::vector<OrderOutcome> run_order_clients(NodeProcess& node, int connections) {
  std::vector<OrderOutcome> outcomes(connections);
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&node, &outcomes, c] {
      AppendClient client;
      if (const std::string error = client.connect(node.ws_port()); !error.empty()) {
        outcomes[c].failures.push_back(error);
        return;
      }
      for (int round = 0; round < order_rounds(); ++round) {
        run_order_round(client, order_block(c), c, round, outcomes[c]);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  return outcomes;
}

class ChangeOrder : public ::testing::TestWithParam<int> {
 protected:
  NodeProcess node_{QEL_BIN_DIR};
};

TEST_P(ChangeOrder, EveryBlockEndsWithTheLastChangeSent) {
  ASSERT_EQ(node_.start(), "");
  const std::vector<OrderOutcome> outcomes = run_order_clients(node_, GetParam());
  int wrong = 0;
  for (const OrderOutcome& outcome : outcomes) {
    wrong += outcome.wrong_bodies;
    for (const std::string& failure : outcome.failures) ADD_FAILURE() << failure;
  }
  EXPECT_EQ(wrong, 0) << "blocks ending with another body, of " << GetParam() * order_rounds();
}

// One connection, and several at once (their decodes share the work pool).
INSTANTIATE_TEST_SUITE_P(Connections, ChangeOrder, ::testing::Values(1, 6));

}  // namespace
}  // namespace qel::test
