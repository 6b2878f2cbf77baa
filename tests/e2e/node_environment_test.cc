// The environment moves the node off its configuration file's ports, binds
// and directories, as `STORAGE_WS_PORT=... scripts/start.sh` does: the node
// listens, stores and logs where the environment says, and nothing lands
// where the file says.

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/eventually.h"
#include "tests/support/node_process.h"
#include "tests/support/ws_test_client.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using nlohmann::json;

bool has_files(const std::string& dir) {
  std::error_code ec;
  return fs::exists(dir, ec) && fs::recursive_directory_iterator(dir, ec) !=
                                    fs::recursive_directory_iterator();
}

TEST(NodeEnvironment, PortsBindsAndDirectoriesFollowTheEnvironment) {
  NodeProcess node(QEL_BIN_DIR);
  const std::uint16_t ws_port = pick_free_port();
  std::uint16_t health_port = pick_free_port();
  while (health_port == ws_port) health_port = pick_free_port();
  const std::string moved = node.path("moved");
  // The file binds the health port where no client of this test connects:
  // only the environment's address makes it reachable.
  ASSERT_EQ(node.start({.settings = {{"health_bind", "\"127.0.0.2\""}},
                        .env = {"STORAGE_WS_PORT=" + std::to_string(ws_port),
                                "STORAGE_HEALTH_PORT=" + std::to_string(health_port),
                                "STORAGE_WS_BIND=127.0.0.1",
                                "STORAGE_HEALTH_BIND=127.0.0.1",
                                "STORAGE_BLOCKS_DIR=" + moved + "/blocks",
                                "STORAGE_DATA_DIR=" + moved + "/data",
                                "STORAGE_TELEMETRY_JSON_DIR=" + moved + "/telemetry"}}),
            "");
  EXPECT_THAT(node.stdout_text(), HasSubstr("  WS:           127.0.0.1:" +
                                            std::to_string(ws_port) + "\n"));
  EXPECT_THAT(node.stdout_text(), HasSubstr("  Health:       127.0.0.1:" +
                                            std::to_string(health_port) + "\n"));
  EXPECT_EQ(http_request(health_port, "GET", "/healthz").status, 200);
  EXPECT_EQ(node.get("/healthz").status, 0);  // the file's port is not open

  WsTestClient client;
  ASSERT_FALSE(client.connect(ws_port));
  client.send_text(json{{"action", "write"},
                        {"protocol", "v3"},
                        {"block_id", "00000000000000e1"},
                        {"nonce_id", "n-1"},
                        {"data_b64", "aGVsbG8="},
                        {"signature", std::string(4412, 'A')},
                        {"auth", {{"kind", "block_sig"}}}}
                       .dump());
  const WsMessage reply = client.read();
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(json::parse(reply.data, nullptr, false).value("status", ""), "ok") << reply.data;

  EXPECT_TRUE(has_files(moved + "/blocks"));
  EXPECT_TRUE(fs::exists(moved + "/data/runtime/active-writer.lock"));
  // The telemetry writer's thread writes a moment after the reply.
  EXPECT_TRUE(eventually([&] { return has_files(moved + "/telemetry"); }));
  EXPECT_FALSE(has_files(node.blocks_dir()));
  EXPECT_FALSE(has_files(node.data_dir()));
}

}  // namespace
}  // namespace qel::test
