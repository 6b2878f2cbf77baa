// One check of a signed request's fields serves every signed path, through
// the real node: a write, a read, an append opening and a write batch item
// of either transfer, each broken the same way, get the same code and
// reason (a batch names the item: "requests[0]." before it), in one order:
// signature present, its form, the crypto profile, then the auth kind.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/append_client.h"
#include "tests/e2e/batch_client.h"
#include "tests/e2e/message_requests.h"
#include "tests/support/node_process.h"

namespace qel::test::signed_fields {
namespace {

using nlohmann::json;

// Every request expects a refusal, so all rows and paths can share one block id without depending
// on what an earlier call stored.
constexpr const char* kBlock = "0000000000005f01";

// The test compares reasons whole, so these texts must match the node's word for word. They stay
// without the batch prefix, which is added at the comparison.
constexpr const char* kForm = "signature must be base64url ML-DSA-65 transport";
constexpr const char* kProfile = "crypto_profile must be qel-pq-v1 for signed Protocol v3 requests";
constexpr const char* kNeedsKind =
    "signature requires auth.kind block_sig or block_validate (or top-level auth_kind)";
constexpr const char* kNeedsSignature = "block_sig/block_validate requires non-empty signature";

// A well-formed signed request of each path; `edit` breaks its signed
// fields (the request's own, or its one batch item's).
struct Path {
  const char* name;
  bool batch;
  // A plain function pointer, so neither makers nor edits can capture anything. Each call builds a
  // new request, so one row's damage never carries over to the next.
  json (*make)(void (*edit)(json&));
};

json signed_read(void (*edit)(json&)) {
  json read = block_read_request(kBlock);
  read["signature"] = kTestSignature;
  read["auth"] = {{"kind", "block_sig"}};
  // The edit runs last in every maker, so it can overwrite or erase anything set before it.
  edit(read);
  return read;
}

json write(void (*edit)(json&)) {
  // Rows that erase `auth` expect kNeedsKind, so the helper has to put the kind there: a top-level
  // auth_kind would survive the erase and still count as a kind.
  json request = block_write_request(kBlock, "body");
  edit(request);
  return request;
}

json append_opening(void (*edit)(json&)) {
  json opening = {{"action", "append_entries"}, {"protocol", "v3"},
                  {"block_id", kBlock},         {"batch_id", "signed-append"},
                  {"nonce_id", "n"},            {"signature", kTestSignature},
                  {"auth", {{"kind", "block_sig"}}}};
  edit(opening);
  return opening;
}

json batch_of(bool binary, void (*edit)(json&)) {
  json item = binary ? binary_entry("i", kBlock, 4) : json_entry("i", kBlock, "body");
  // The kind moves from the top level into `auth`, where the rows look for it. Left in place,
  // auth_kind would still supply a kind after "no auth kind" erased `auth`.
  item.erase("auth_kind");
  item["auth"] = {{"kind", "block_sig"}};
  // The item is broken, not the batch around it. It is the only item, so the reason always names
  // index 0.
  edit(item);
  return write_batch(binary ? "signed-binary" : "signed-inline",
                     binary ? "binary_chunks" : "json_b64", {item});
}

// The flag must agree with the maker: true makes the test expect "requests[0]." before the reason.
// The lambdas only fix batch_of's first argument.
const std::vector<Path> kPaths = {
    {"write", false, write},
    {"read", false, signed_read},
    {"append_entries", false, append_opening},
    {"write_batch json_b64", true, [](void (*edit)(json&)) { return batch_of(false, edit); }},
    {"write_batch binary_chunks", true, [](void (*edit)(json&)) { return batch_of(true, edit); }},
};

struct Row {
  const char* name;
  void (*edit)(json&);
  std::string code;
  // A std::string, so that the batch prefix literal can be joined to it with +.
  std::string reason;
};

// Rows with one fault pin each check; rows with two pin the order, since only the earlier check's
// answer is accepted. A padded signature with another profile must give INVALID_INPUT and kForm,
// not UNSUPPORTED_PROTOCOL.
const std::vector<Row> kRows = {
    {"padded signature", [](json& r) { r["signature"] = "abc="; }, "INVALID_INPUT", kForm},
    {"standard base64 signature", [](json& r) { r["signature"] = "ab+/cd"; }, "INVALID_INPUT",
     kForm},
    {"signature with a space", [](json& r) { r["signature"] = "ab cd"; }, "INVALID_INPUT", kForm},
    {"other crypto_profile", [](json& r) { r["crypto_profile"] = "other"; },
     "UNSUPPORTED_PROTOCOL", kProfile},
    {"crypto_profile in capitals", [](json& r) { r["crypto_profile"] = "QEL-PQ-V1"; },
     "UNSUPPORTED_PROTOCOL", kProfile},
    {"no auth kind", [](json& r) { r.erase("auth"); }, "INVALID_INPUT", kNeedsKind},
    {"unsigned auth kind", [](json& r) { r["auth"] = {{"kind", "nonce"}}; }, "INVALID_INPUT",
     kNeedsKind},
    {"auth kind in capitals", [](json& r) { r["auth"] = {{"kind", "BLOCK_SIG"}}; },
     "INVALID_INPUT", kNeedsKind},
    {"other crypto_profile, no auth kind",
     [](json& r) {
       r["crypto_profile"] = "other";
       r.erase("auth");
     },
     "UNSUPPORTED_PROTOCOL", kProfile},
    {"padded signature, other crypto_profile",
     [](json& r) {
       r["signature"] = "abc=";
       r["crypto_profile"] = "other";
     },
     "INVALID_INPUT", kForm},
    {"padded signature, no auth kind",
     [](json& r) {
       r["signature"] = "abc=";
       r.erase("auth");
     },
     "INVALID_INPUT", kForm},
    {"auth kind without a signature", [](json& r) { r.erase("signature"); }, "INVALID_INPUT",
     kNeedsSignature},
    {"auth kind with an empty signature", [](json& r) { r["signature"] = ""; }, "INVALID_INPUT",
     kNeedsSignature},
    {"top-level auth_kind without a signature",
     [](json& r) {
       r.erase("signature");
       // With `auth` gone, the kind comes from auth_kind alone. The wrong profile set below must
       // not show, because the missing signature is reported first.
       r.erase("auth");
       r["auth_kind"] = "block_validate";
       r["crypto_profile"] = "other";
     },
     "INVALID_INPUT", kNeedsSignature},
};

TEST(SignedFields, EveryPathRefusesTheSameFieldsAlike) {
  NodeProcess node(QEL_BIN_DIR);
  ASSERT_EQ(node.start(), "");
  // One connection carries all the calls, so a refusal, even of an append opening, must leave it
  // usable for the next request.
  AppendClient client;
  ASSERT_EQ(client.connect(node.ws_port()), "");
  // Drops whatever the relay logged during startup, so the check at the end sees only what these
  // requests caused.
  ASSERT_TRUE(node.relay().clear_requests());
  for (const Row& row : kRows) {
    for (const Path& path : kPaths) {
      SCOPED_TRACE(std::string(row.name) + ", " + path.name);
      const json reply = client.call(path.make(row.edit));
      // Fatal, because the lines below index into `error`, and operator[] on a const json must not
      // be given a missing key.
      ASSERT_EQ(reply.value("status", ""), "error") << reply;
      EXPECT_EQ(reply["error"]["code"], row.code) << reply;
      const std::string reason = reply["error"]["details"].value("reason", "");
      EXPECT_EQ(reason, path.batch ? "requests[0]." + row.reason : row.reason) << reply;
    }
  }
  // Refused before the relay: nothing was asked.
  const json asked = node.relay().requests();
  ASSERT_TRUE(asked.is_array());
  for (const json& request : asked) {
    const std::string target = request.value("target", "");
    // A substring search, so a target with a query or a prefix around the path is caught too.
    EXPECT_EQ(target.find("/block/validate"), std::string::npos) << request;
    EXPECT_EQ(target.find("/wallet/nonce/verify"), std::string::npos) << request;
  }
}

}  // namespace
}  // namespace qel::test::signed_fields
