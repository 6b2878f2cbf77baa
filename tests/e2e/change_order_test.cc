// Changes a client pipelines to one block on one connection apply in the
// order it sent them, whatever their sizes: bodies over the size decoded off
// the connection's thread beside small ones decoded on it, then an append
// stream and an append batch whose offsets must be read after all of them.
// Replies may come in any order.
//
// QEL_ORDER_ROUNDS sets the rounds per connection (default 2).

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/append_client.h"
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
  return parsed > 0 ? parsed : 2;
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

json write_of(const std::string& block, const std::string& body) {
  return block_write_request(block, body);
}

// One round, every request sent without waiting for the replies before it:
// four writes (large, small, large, small) and an append stream, whose data
// goes once it is ready; once it is stored, two more writes (large, small)
// and an append batch of one record. The block must end as the last write
// followed by the record.
void run_order_round(AppendClient& client, const std::string& block, int connection, int round,
                     OrderOutcome& outcome) {
  const std::size_t sizes[] = {kOrderLargeBody, kOrderSmallBody, kOrderLargeBody,
                               kOrderSmallBody, kOrderLargeBody, kOrderSmallBody};
  std::string last;
  auto send_write = [&](int step) {
    last = order_body(sizes[step], connection, round, step);
    client.send(write_of(block, last));
  };
  for (int step = 0; step < 4; ++step) send_write(step);
  const std::string appended = order_body(kOrderAppended, connection, round, 6);
  const std::string record = order_body(kOrderAppended, connection, round, 7);
  client.send({{"action", "append_entries"}, {"protocol", "v3"}, {"block_id", block},
               {"batch_id", "order"}, {"nonce_id", "append-nonce"},
               {"bytes", appended.size()}});
  int writes = 0;
  bool batch_done = false;
  while (writes < 6 || !batch_done) {
    const json reply = client.read();
    if (reply.is_null()) {
      outcome.failures.push_back("connection lost");
      return;
    }
    const std::string action = reply.value("action", "");
    if (action == "write") ++writes;
    if (reply.value("status", "") != "ok") {
      outcome.failures.push_back(reply.dump().substr(0, 300));
      if (action != "write") return;
      continue;
    }
    if (action == "append_ready") {
      client.send_append_chunk(block, 0, appended);
      client.send({{"action", "append_finish"}, {"protocol", "v3"}, {"block_id", block},
                   {"batch_id", "order"}});
    } else if (action == "append_complete") {
      send_write(4);
      send_write(5);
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
