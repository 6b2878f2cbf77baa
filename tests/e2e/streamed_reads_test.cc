// Reads of large blocks through the real node: the reply is the block as it
// was at the read, sent from its file as the client takes it, whatever is
// committed to the block meanwhile and whatever the client does.

#include <limits.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/append_client.h"
#include "tests/e2e/block_client.h"
#include "tests/e2e/message_requests.h"
#include "tests/support/eventually.h"
#include "tests/support/node_process.h"
#include "tests/support/ws_test_client.h"

namespace qel::test {
namespace {

using nlohmann::json;

constexpr const char* kBlock = "5ea1ed0000000b0d";
constexpr std::size_t kBodyBytes = 3 << 20;

std::string patterned(std::size_t size, char seed) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>(seed + i % 251);
  return body;
}

class StreamedReads : public ::testing::Test {
 protected:
  void SetUp() override {
    // Appends are written in place, into the very file a read holds open.
    ASSERT_EQ(node_.start({.settings = {{"storage.true_append_fast_path", "true"}}}), "");
    ASSERT_EQ(writer_.connect(node_.ws_port()), "");
    const json written = writer_.call(block_write_request(kBlock, original_));
    ASSERT_EQ(written["status"], "ok") << written;
    head_hash_ = written["head_hash"];
  }

  // How many descriptors the node holds on the block's body (a read's
  // reply being sent holds one).
  std::size_t open_bodies() const {
    const std::string body = node_.blocks_dir() + "/5e/a1/ed/00/00/00/0b/0.d";
    std::size_t count = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(
             "/proc/" + std::to_string(node_.pid()) + "/fd", ec)) {
      char target[PATH_MAX];
      const ssize_t n = ::readlink(entry.path().c_str(), target, sizeof(target) - 1);
      if (n > 0 && std::string(target, static_cast<std::size_t>(n)).rfind(body, 0) == 0) ++count;
    }
    return count;
  }

  void append(const std::string& data) {
    AppendClient appender;
    ASSERT_EQ(appender.connect(node_.ws_port()), "");
    const json ready = appender.call({{"action", "append_entries"}, {"protocol", "v3"},
                                      {"block_id", kBlock}, {"batch_id", "tail"},
                                      {"nonce_id", "n"}, {"bytes", data.size()}});
    ASSERT_EQ(ready["action"], "append_ready") << ready;
    appender.send_append_chunk(kBlock, 0, data);
    const json done = appender.call({{"action", "append_finish"}, {"protocol", "v3"},
                                     {"block_id", kBlock}, {"batch_id", "tail"}});
    ASSERT_EQ(done["action"], "append_complete") << done;
  }

  void expect_original(const WsMessage& message) {
    ASSERT_TRUE(message.ok) << message.error.message();
    const json reply = json::parse(message.data);
    EXPECT_EQ(reply["status"], "ok");
    EXPECT_EQ(reply["bytes"], kBodyBytes);
    EXPECT_EQ(reply["head_hash"], head_hash_);
    EXPECT_TRUE(reply["data_b64"] == to_base64(original_)) << "another body than the read's";
  }

  NodeProcess node_{QEL_BIN_DIR};
  BlockClient writer_;
  const std::string original_ = patterned(kBodyBytes, 'a');
  json head_hash_;
};

// Appended to in place, then replaced, while its reply waits for a client
// that reads nothing: the reply is the block as it was at the read.
TEST_F(StreamedReads, AReplyIsTheBlockAtTheReadWhateverIsCommittedWhileItIsSent) {
  WsTestClient reader(std::chrono::seconds(30));
  reader.set_receive_buffer(4096);
  ASSERT_FALSE(reader.connect(node_.ws_port()));
  reader.send_text(block_read_request(kBlock).dump());
  ASSERT_TRUE(eventually([&] { return open_bodies() == 1; })) << "the read held no body open";

  append(patterned(100000, 'x'));
  const json replaced = writer_.call(block_write_request(kBlock, patterned(kBodyBytes, 'r')));
  ASSERT_EQ(replaced["status"], "ok") << replaced;
  append(patterned(5000, 'y'));

  expect_original(reader.read());
  EXPECT_TRUE(eventually([&] { return open_bodies() == 0; }));
}

// A client that asks for many reads and reads none holds two bodies open,
// no more; once it reads, every reply arrives whole, while others are served
// meanwhile.
TEST_F(StreamedReads, AClientThatDoesNotReadHoldsTwoBodiesAndGetsEveryReplyOnceItReads) {
  constexpr int kReads = 8;
  WsTestClient reader(std::chrono::seconds(30));
  reader.set_receive_buffer(4096);
  ASSERT_FALSE(reader.connect(node_.ws_port()));
  for (int i = 0; i < kReads; ++i) reader.send_text(block_read_request(kBlock).dump());
  ASSERT_TRUE(eventually([&] { return open_bodies() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(open_bodies(), 2u);

  BlockClient other;
  ASSERT_EQ(other.connect(node_.ws_port()), "");
  EXPECT_EQ(other.call({{"action", "ping"}})["action"], "pong");
  const json read = other.call(block_read_request(kBlock));
  EXPECT_TRUE(read["data_b64"] == to_base64(original_));

  for (int i = 0; i < kReads; ++i) {
    SCOPED_TRACE(i);
    expect_original(reader.read());
  }
  EXPECT_TRUE(eventually([&] { return open_bodies() == 0; }));
}

// A client gone in the middle of a reply: the node lets the body go and
// serves the block to the next.
TEST_F(StreamedReads, AClientGoneMidReplyLetsItsBodyGo) {
  {
    WsTestClient reader(std::chrono::seconds(30));
    reader.set_receive_buffer(4096);
    ASSERT_FALSE(reader.connect(node_.ws_port()));
    reader.send_text(block_read_request(kBlock).dump());
    ASSERT_TRUE(eventually([&] { return open_bodies() == 1; }));
    reader.reset();
  }
  EXPECT_TRUE(eventually([&] { return open_bodies() == 0; }));
  WsTestClient next(std::chrono::seconds(30));
  ASSERT_FALSE(next.connect(node_.ws_port()));
  next.send_text(block_read_request(kBlock).dump());
  expect_original(next.read());
}

}  // namespace
}  // namespace qel::test
