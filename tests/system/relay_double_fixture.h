#pragma once

#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "relay/relay_client.h"
#include "relay/relay_config.h"
#include "tests/support/relay_double.h"
#include "tests/support/test_certificates.h"
#include "tests/telemetry/temp_dir.h"

namespace qel::system::testing {

// A relay client talking to a real relay double over TLS. The I/O context is
// run on the test thread by run_io(), which returns once every relay call
// and its callback chain has finished (one-shot requests leave no work
// behind), so tests need no sleeps.
class RelayDoubleFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(relay_double_.start(), "");
    ASSERT_EQ(test::write_certificate_files(test::loopback_certificates(), dir_.path()), "");
    RelayConfig config;
    config.url = relay_double_.url();
    config.ca_bundle = dir_.file("ca.pem");
    config.http_pool_enabled = false;
    config.max_retries = 0;
    config.read_timeout_ms = 3000;
    relay_ = std::make_unique<relay::RelayClient>(io_, config, nullptr, nullptr);
  }

  void TearDown() override { relay_double_.stop(); }

  void run_io() {
    io_.restart();
    io_.run();
  }

  void script_json(const std::string& path, const nlohmann::json& body, int status = 200) {
    relay_double_.script(path, test::ScriptedAnswer::json(status, body));
  }

  std::vector<nlohmann::json> bodies_sent_to(const std::string& path) const {
    std::vector<nlohmann::json> bodies;
    for (const auto& request : relay_double_.requests_to(path)) bodies.push_back(request.json);
    return bodies;
  }

  telemetry::testing::TempDir dir_;
  test::RelayDouble relay_double_;
  boost::asio::io_context io_;
  std::unique_ptr<relay::RelayClient> relay_;
};

}  // namespace qel::system::testing
