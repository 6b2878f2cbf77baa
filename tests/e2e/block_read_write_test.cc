// Single-block writes and reads through the real node and the relay double,
// as a client sends them.

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/block_layout.h"
#include "tests/e2e/block_client.h"
#include "tests/e2e/replication_double.h"
#include "tests/support/node_process.h"

namespace qel::test {
namespace {

using namespace std::string_literals;
using nlohmann::json;

// Sixteen lowercase hex digits; the same digits in capitals are refused with BLOCK_ID_INVALID
// further down. Every request here names this one block, so a test that writes twice is replacing
// its own earlier body.
constexpr const char* kRwBlock = "a1b2c3d4e5f60718";
// Base64url text: it uses '-' and '_' and carries no '=' padding, which the node's field check
// refuses.
const std::string kRwSignature = "bWwtZHNhLTY1LXNpZw-_";

// Names no expected_size or base_head_hash, so a plain write replaces whatever the block holds. A
// test that wants a conflict adds one of the two to the returned object.
json write_request(const std::string& body) {
  return {{"action", "write"},          {"protocol", "v3"},        {"block_id", kRwBlock},
          {"nonce_id", "block-nonce"},  {"signature", kRwSignature}, {"auth", {{"kind", "block_sig"}}},
          {"data_b64", to_base64(body)}};
}

// The signature and auth_kind send this read to the relay's /block/validate, as a write is. The
// unsigned form is checked at /wallet/nonce/verify instead, so the two cover both ways a read is
// authorised.
json signed_read() {
  return {{"action", "read"},          {"protocol", "v3"},        {"block_id", kRwBlock},
          {"nonce_id", "read-nonce"},  {"signature", kRwSignature}, {"auth_kind", "block_validate"}};
}

json unsigned_read() {
  return {{"action", "read"}, {"protocol", "v3"}, {"block_id", kRwBlock}, {"nonce_id", "read-nonce"}};
}

// GoogleTest builds a new fixture for each test, so each has its own node and connection. The node
// is not started in SetUp because tests need different settings: each calls start first. Members
// are destroyed in reverse order, so the client goes before the node it talks to.
class BlockReadWrite : public ::testing::Test {
 protected:
  // Takes dotted setting names with their values as text, such as "storage.max_block_bytes" with
  // "64"; without an argument the node gets no overrides. The client connects second because the
  // port is asked of the started node.
  void start(std::map<std::string, std::string> settings = {}) {
    ASSERT_EQ(node_.start({.settings = std::move(settings)}), "");
    ASSERT_EQ(client_.connect(node_.ws_port()), "");
  }

  std::vector<json> relay_bodies(const std::string& path) {
    // The namespace must be spelled out: inside the class the bare name finds this one-argument
    // member and hides the free function.
    return qel::test::relay_bodies(node_, path);
  }

  NodeProcess node_{QEL_BIN_DIR};
  BlockClient client_;
};

TEST_F(BlockReadWrite, WriteThenReadReturnsTheSameBytesSizeAndHeadHash) {
  start();
  // Built with its full length: the NUL and 0xff bytes are part of the body.
  const std::string body = "The quick brown fox\n\x00\xff tail"s;
  // Guards the literal: 19 letters and spaces, a newline, the NUL, 0xff and 5 more characters make
  // 27. Without the s suffix the string would end at the NUL with 20 bytes, and the test would no
  // longer cover binary data.
  ASSERT_EQ(body.size(), 27u);
  const json written = client_.call(write_request(body));
  ASSERT_EQ(written["status"], "ok") << written;
  const std::string head = openssl_sha3(node_.path("scratch"), "", body);
  // openssl_sha3 returns an empty or short string when the tool cannot run. Stopping here keeps
  // that from looking like a wrong hash from the node.
  ASSERT_EQ(head.size(), 64u);
  EXPECT_EQ(written["head_hash"], head);
  // The content hash covers a fixed prefix before the body, so it differs from the head hash,
  // which covers the body alone.
  EXPECT_EQ(written["content_hash"],
            openssl_sha3(node_.path("scratch"), "qel-storage-block-content-v1|linear|", body));
  EXPECT_EQ(written["bytes"], body.size());

  for (const json& request : {signed_read(), unsigned_read()}) {
    const json read = client_.call(request);
    ASSERT_EQ(read["status"], "ok") << read;
    EXPECT_EQ(read["data_b64"], to_base64(body));
    EXPECT_EQ(read["bytes"], body.size());
    EXPECT_EQ(read["head_hash"], head);
    EXPECT_EQ(read["last_commit_id"], written["commit_id"]);
    // Room left under the default 4 MiB block limit: 4194304 - 27 = 4194277.
    EXPECT_EQ(read["free_bytes"], 4194304 - body.size());
  }

  // What the relay was asked to authorise.
  const auto validations = relay_bodies("/block/validate");
  // The write and the signed read, in that order; the unsigned read shows up under the nonce path
  // below.
  ASSERT_EQ(validations.size(), 2u);
  EXPECT_EQ(validations[0]["block_id"], kRwBlock);
  EXPECT_EQ(validations[0]["nonce_id"], "block-nonce");
  // The kind the client sent in auth, block_sig, reaches the relay as auth_kind, while auth itself
  // says block_validate.
  EXPECT_EQ(validations[0]["auth"], json({{"kind", "block_validate"}}));
  EXPECT_EQ(validations[0]["auth_kind"], "block_sig");
  EXPECT_EQ(validations[0]["crypto_profile"], "qel-pq-v1");
  // Comparing the whole list proves there was exactly one such call and that its body had no
  // further members.
  EXPECT_EQ(relay_bodies("/wallet/nonce/verify"),
            std::vector<json>{json::parse(
                R"({"nonce_id":"read-nonce","scope":"read","block_ids":["a1b2c3d4e5f60718"]})")});
}

// A billing object may add members to the relay body but not replace the
// request's own.
TEST_F(BlockReadWrite, BillingOverrideNeverReachesTheRelay) {
  start();
  json request = write_request("billed");
  // The wallet members and billing_nonce_id are new to the relay body; block_id, signature,
  // auth_kind and op clash with the request's own and must lose to them.
  request["billing"] = {{"wallet_id", std::string(32, 'W')},
                        {"server_wallet_id", std::string(32, 'S')},
                        {"relay_wallet_id", std::string(32, 'R')},
                        {"billing_nonce_id", "wallet-nonce"},
                        {"block_id", "ffffffffffffffff"},
                        {"signature", "forged"},
                        {"auth_kind", "nonce"},
                        {"op", "read"}};
  ASSERT_EQ(client_.call(request)["status"], "ok");
  const auto validations = relay_bodies("/block/validate");
  ASSERT_EQ(validations.size(), 1u);
  EXPECT_EQ(validations[0]["block_id"], kRwBlock);
  EXPECT_EQ(validations[0]["signature"], kRwSignature);
  EXPECT_EQ(validations[0]["auth_kind"], "block_sig");
  EXPECT_EQ(validations[0]["op"], "write");
  EXPECT_EQ(validations[0]["billing_nonce_id"], "wallet-nonce");
  EXPECT_EQ(validations[0]["wallet_id"], std::string(32, 'W'));
}

TEST_F(BlockReadWrite, ConflictAndTooLargeCarryTheBlockState) {
  start({{"storage.max_block_bytes", "64"}});
  const json first = client_.call(write_request("first"));
  ASSERT_EQ(first["status"], "ok") << first;
  json stale = write_request("second");
  // The block holds the 5 bytes of "first", so an expected size of 3 is stale.
  stale["expected_size"] = 3;
  const json conflict = client_.call(stale);
  EXPECT_EQ(conflict["error"]["code"], "CONFLICT");
  EXPECT_EQ(conflict["error"]["details"],
            json({{"reason", "conflict"},
                  {"current_head_hash", first["head_hash"]},
                  {"current_size", 5},
                  {"current_generation", 1}}));
  json wrong_base = write_request("second");
  // A well-formed hash that is not the head of "first", so the refusal comes from the comparison
  // and not from the format.
  wrong_base["base_head_hash"] = std::string(64, '0');
  EXPECT_EQ(client_.call(wrong_base)["error"]["code"], "CONFLICT");

  // One byte over the limit of 64 set above.
  const json large = client_.call(write_request(std::string(65, 'x')));
  EXPECT_EQ(large["error"]["code"], "BLOCK_TOO_LARGE");
  EXPECT_EQ(large["error"]["details"]["current_size"], 0);
}

// A block whose body cannot be read answers IO_ERROR with the state its
// manifest records; one whose manifest cannot be read tells no state rather
// than zeros it does not have.
TEST_F(BlockReadWrite, IoErrorTellsTheBlockStateOnlyWhenItIsKnown) {
  start();
  const json first = client_.call(write_request("abc"));
  ASSERT_EQ(first["status"], "ok") << first;
  const std::filesystem::path body = storage::block_body_path(node_.blocks_dir(), kRwBlock);
  std::filesystem::path manifest = body;
  manifest += ".manifest";
  // A directory in a file's place: it opens, but reads fail (even as root).
  auto make_unreadable = [](const std::filesystem::path& file) {
    // The rename must come first, since a directory cannot be created where a file still stands.
    std::filesystem::rename(file, file.string() + ".saved");
    std::filesystem::create_directory(file);
  };
  // Only the body is replaced, so the manifest can still tell size 3 and generation 1 for "abc".
  make_unreadable(body);
  const json unreadable_body = client_.call(write_request("new"));
  EXPECT_EQ(unreadable_body["error"]["code"], "IO_ERROR") << unreadable_body;
  EXPECT_EQ(unreadable_body["error"]["details"],
            json({{"reason", "io error"},
                  {"current_head_hash", first["head_hash"]},
                  {"current_size", 3},
                  {"current_generation", 1}}));
  make_unreadable(manifest);
  const json unreadable_manifest = client_.call(write_request("new"));
  EXPECT_EQ(unreadable_manifest["error"]["code"], "IO_ERROR") << unreadable_manifest;
  // Equality of the whole object proves that the current_ members are absent, not merely zero.
  EXPECT_EQ(unreadable_manifest["error"]["details"], json({{"reason", "io error"}}));
}

TEST_F(BlockReadWrite, RelayRefusalsMapToClientCodes) {
  start();
  // The client code depends on the path as well as on the relay's code: SIGNATURE_INVALID stays
  // itself from /block/validate but becomes NONCE_INVALID from /wallet/nonce/verify, where the
  // request carried no signature. FORBIDDEN becomes RELAY_REJECTED from either.
  struct Case {
    json request;
    std::string path;
    std::string relay_code;
    std::string client_code;
    std::string reason;  // the client code as words
  };
  const std::vector<Case> cases = {
      {signed_read(), "/block/validate", "NONCE_EXPIRED", "NONCE_INVALID", "nonce invalid"},
      {signed_read(), "/block/validate", "SIGNATURE_INVALID", "SIGNATURE_INVALID",
       "signature invalid"},
      {unsigned_read(), "/wallet/nonce/verify", "SIGNATURE_INVALID", "NONCE_INVALID",
       "nonce invalid"},
      {unsigned_read(), "/wallet/nonce/verify", "FORBIDDEN", "RELAY_REJECTED", "relay rejected"},
      {write_request("x"), "/block/validate", "SIGNATURE_INVALID", "SIGNATURE_INVALID",
       "signature invalid"},
      {write_request("x"), "/block/validate", "NONCE_EXPIRED", "NONCE_INVALID", "nonce invalid"},
      {write_request("x"), "/block/validate", "FORBIDDEN", "RELAY_REJECTED", "relay rejected"},
  };
  for (const auto& c : cases) {
    // The answer has to be in place before the request goes out, and its path must be the one that
    // kind of request uses.
    ASSERT_TRUE(node_.relay().script(c.path, ScriptedAnswer::error(403, c.relay_code, "refused")));
    const json reply = client_.call(c.request);
    EXPECT_EQ(reply["error"]["code"], c.client_code) << c.relay_code << " " << reply;
    EXPECT_EQ(reply["error"]["details"],
              json({{"reason", c.reason}, {"relay_code", c.relay_code}, {"relay_error", "refused"}}));
    EXPECT_EQ(reply["block_id"], kRwBlock);
  }
  // No refused write may leave a body behind. The block id maps to seven directories of two digits
  // each, and its last two digits, 18, make the file name 1.8.
  EXPECT_FALSE(std::filesystem::exists(node_.blocks_dir() + "/a1/b2/c3/d4/e5/f6/07/1.8"));
}

TEST_F(BlockReadWrite, FieldChecksAnswerBeforeTheRelay) {
  start();
  json no_nonce = unsigned_read();
  no_nonce.erase("nonce_id");
  EXPECT_EQ(client_.call(no_nonce)["error"]["code"], "INVALID_INPUT");
  json upper = unsigned_read();
  upper["block_id"] = "A1B2C3D4E5F60718";
  EXPECT_EQ(client_.call(upper)["error"]["code"], "BLOCK_ID_INVALID");
  // Valid apart from the signature, so the reason can only be the '=' padding or the length of
  // "abc=".
  json padded = write_request("x");
  padded["signature"] = "abc=";
  EXPECT_EQ(client_.call(padded)["error"]["details"]["reason"],
            "signature must be base64url ML-DSA-65 transport");
  EXPECT_TRUE(relay_bodies("/block/validate").empty());
}

class StrictQuorum : public BlockReadWrite {
 protected:
  // With one active peer the quorum is 2: this node's own commit and peer-1. The argument is the
  // text of the whole quorum setting, so each test picks its own timeout and fallback.
  void start_strict(const std::string& quorum) {
    start({{"storage_sync.enabled", "true"},
           {"storage_sync.peers", R"([{node_id: "peer-1", role: "active"}])"},
           {"storage_sync.quorum", quorum}});
  }
};

TEST_F(StrictQuorum, AcknowledgementFileReleasesTheReply) {
  start_strict("{strict_enabled: true, write_timeout_ms: 20000}");
  json reply;
  {
    // Plays the replication component.
    QuorumAcknowledger acknowledger(
        node_.data_dir(), R"({"applied_acks":2,"status":"applied_quorum","peers":{"peer-1":"ok"}})");
    // The call blocks until the node replies, so the acknowledger must exist before it and live
    // until it returns. The reply is declared outside the scope to outlast it.
    reply = client_.call(write_request("replicated"));
  }
  EXPECT_EQ(reply["status"], "ok") << reply;
  EXPECT_EQ(reply["replication"], json::parse(R"({"policy":"strict_quorum","required_acks":2,
      "applied_acks":2,"peers":{"peer-1":"ok"}})"));
}

TEST_F(StrictQuorum, DegradedTimeoutIsAccepted) {
  // Nobody acknowledges here, so the 200 ms run out; allow_degraded_async turns that into an
  // accepted write instead of the error the next test expects.
  start_strict("{strict_enabled: true, write_timeout_ms: 200, allow_degraded_async: true}");
  const json reply = client_.call(write_request("degraded"));
  EXPECT_EQ(reply["status"], "accepted") << reply;
  EXPECT_EQ(reply["replication"]["policy"], "degraded_async");
  EXPECT_EQ(reply["replication"]["pending_nodes"], json::array());
}

TEST_F(StrictQuorum, TimeoutIsQuorumNotReached) {
  start_strict("{strict_enabled: true, write_timeout_ms: 200}");
  const json reply = client_.call(write_request("strict"));
  EXPECT_EQ(reply["error"]["code"], "QUORUM_NOT_REACHED") << reply;
  EXPECT_EQ(reply["error"]["details"]["required_acks"], 2);
  // The one acknowledgement is the node's own commit; peer-1 never answers.
  EXPECT_EQ(reply["error"]["details"]["applied_acks"], 1);
  EXPECT_EQ(reply["error"]["details"]["timeout_ms"], 200);
  // The commit itself is durable on this node: a read returns it.
  EXPECT_EQ(client_.call(unsigned_read())["data_b64"], to_base64("strict"));
}

}  // namespace
}  // namespace qel::test
