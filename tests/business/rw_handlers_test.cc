/*
 * Sends read and write requests as JSON through the fixture and checks the reply, the bodies the
 * scripted relay received and what reached the block store. Small builder functions make one
 * well-formed request of each sort, and the tests spoil or extend a single member with with() and
 * without(). Two parameterised suites cover refusals: those made before the relay is asked, and
 * those that map a relay error to the node's own code. The remaining tests cover storing and
 * reading back, size limits, write conditions, enforcement and waiting for a quorum. Where a test
 * changes config_ or enforcement_, it does so before start().
 */
#include "business/rw_handlers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "business/request_field_checks.h"
#include "protocol/base64.h"
#include "storage/block_layout.h"
#include "tests/business/enforcement_fixture.h"
#include "tests/business/handler_fixture.h"
#include "tests/support/eventually.h"
#include "tests/business/sha3_hex.h"
#include "tests/support/json_edits.h"

namespace qel::business {
namespace {

using nlohmann::json;
using qel::test::with;
using qel::test::without;
using qel::test::ScriptedAnswer;

// Sixteen lowercase hex digits, the form a block id must have. The refusal cases break it by
// dropping a digit or by using upper case.
constexpr const char* kRwBlock = "0123456789abcdef";
// Holds both '-' and '_', the two characters that set base64url apart from standard base64, and no
// padding. Signatures with '+', '/' or '=' are refused, so a change here must stay within that
// alphabet.
const std::string kRwSignature = "c2lnbmF0dXJl-_";

// Standard base64, which data_b64 uses in requests and replies, unlike the base64url of the
// signature.
std::string b64(const std::string& text) {
  return protocol::base64_encode(std::vector<std::uint8_t>(text.begin(), text.end()));
}

// Names the kind in the nested "auth" object, while write_request uses the top-level "auth_kind",
// so between them the tests exercise both accepted spellings.
json signed_read(const std::string& block_id = kRwBlock) {
  return {{"action", "read"},  {"protocol", "v3"},           {"block_id", block_id},
          {"nonce_id", "n-1"}, {"signature", kRwSignature},     {"auth", {{"kind", "block_sig"}}},
          {"request_id", "r-1"}};
}

// Has no signature and no kind, which sends the read to the relay's nonce verification instead of
// block validation. It has no request_id either, so a refusal of it has none to echo.
json unsigned_read(const std::string& block_id = kRwBlock) {
  return {{"action", "read"}, {"protocol", "v3"}, {"block_id", block_id}, {"nonce_id", "n-1"}};
}

// The nonce "n-2" differs from the reads' "n-1", so relay bodies can be told apart.
// same_nonce_write repeats the literal "n-2" and must change together with it.
json write_request(const std::string& body, const std::string& block_id = kRwBlock) {
  return {{"action", "write"},      {"protocol", "v3"},          {"block_id", block_id},
          {"nonce_id", "n-2"},      {"signature", kRwSignature},   {"auth_kind", "block_sig"},
          {"data_b64", b64(body)},  {"request_id", "r-2"}};
}

// Wallet ids are 32 characters long, and the billing nonce differs from the block nonces used
// above. Both are needed to pass: a five-character wallet id or a repeated block nonce is refused.
json valid_rw_billing() {
  return {{"wallet_id", std::string(32, 'a')},
          {"server_wallet_id", std::string(32, 'b')},
          {"relay_wallet_id", std::string(32, 'c')},
          {"billing_nonce_id", "wallet-nonce"}};
}

// One request that the handler must refuse before any relay call.
struct RefusalCase {
  // Becomes part of the generated test name, so it must be unique within its suite and use only
  // letters, digits and underscores.
  const char* name;
  json request;
  std::string code;
  std::string reason;  // details "reason": every refusal says why
  // False when the request's id is empty or not a string. A string of the wrong form, such as an
  // upper-case id, is still echoed.
  bool echoes_block_id;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the short name. Without
// it, a failure would show the parameter as raw bytes.
void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class RequestRefusals : public test::HandlerFixture,
                        public ::testing::WithParamInterface<RefusalCase> {};

// Compares the reason text as well as the code, because many cases share INVALID_INPUT and only
// the reason proves that the intended check fired.
TEST_P(RequestRefusals, AnswerWithTheExactErrorAndCallNoRelay) {
  start();
  const RefusalCase& c = GetParam();
  const json reply = call(c.request);
  EXPECT_EQ(reply["status"], "error");
  EXPECT_EQ(reply["action"], c.request["action"]);
  EXPECT_EQ(reply["protocol"], "v3");
  EXPECT_EQ(reply["error"]["code"], c.code);
  EXPECT_EQ(reply.contains("block_id"), c.echoes_block_id);
  // Only the router's own refusals (a member of the wrong type, named in
  // "field") echo the request's id.
  const bool by_router = reply["error"]["details"].contains("field");
  // Compares two booleans, so it fails both when an id is missing and when one appears
  // unexpectedly. For example, numeric_nonce echoes "r-1", while no_nonce carries the same id but
  // must not echo it.
  EXPECT_EQ(reply.contains("request_id"), by_router && c.request.contains("request_id"));
  EXPECT_EQ(reply["error"]["details"]["reason"], c.reason);
  // The fixture's relay records what it is asked, so an empty list shows that the refusal came
  // before any authorisation was sought.
  EXPECT_TRUE(relay().requests().empty());
}

json bad_billing_read() {
  json billing = valid_rw_billing();
  billing["wallet_id"] = "short";
  return with(signed_read(), "billing", billing);
}

// Gives the billing nonce under the other name, "nonce_id", and sets it to the write's own "n-2".
// The refusal shows that this spelling is compared with the block nonce too.
json same_nonce_write() {
  json billing = valid_rw_billing();
  billing.erase("billing_nonce_id");
  billing["nonce_id"] = "n-2";
  return with(write_request("x"), "billing", billing);
}

// Most cases hold a single fault. padded_signature_before_profile holds two, a padded signature
// and an unknown profile, and so fixes the order of the checks: the signature's form is reported
// first. wrong_profile differs from the accepted name only in case, so the comparison is exact.
INSTANTIATE_TEST_SUITE_P(
    Read, RequestRefusals,
    ::testing::Values(
        RefusalCase{"no_nonce", without(signed_read(), "nonce_id"), "INVALID_INPUT",
                    "nonce_id is required", true},
        RefusalCase{"numeric_nonce", with(signed_read(), "nonce_id", 5), "INVALID_INPUT",
                    "nonce_id must be a string", true},
        RefusalCase{"empty_block_id", with(unsigned_read(), "block_id", ""), "INVALID_INPUT",
                    "block_id is empty", false},
        RefusalCase{"short_block_id", unsigned_read("0123456789abcde"), "BLOCK_ID_INVALID",
                    kReasonBlockIdForm, true},
        RefusalCase{"upper_block_id", unsigned_read("0123456789ABCDEF"), "BLOCK_ID_INVALID",
                    kReasonBlockIdForm, true},
        RefusalCase{"padded_signature_before_profile",
                    with(with(signed_read(), "signature", "abc="), "crypto_profile", "x"),
                    "INVALID_INPUT", "signature must be base64url ML-DSA-65 transport", true},
        RefusalCase{"wrong_profile", with(signed_read(), "crypto_profile", "QEL-PQ-V1"),
                    "UNSUPPORTED_PROTOCOL",
                    "crypto_profile must be qel-pq-v1 for signed Protocol v3 requests", true},
        RefusalCase{"signature_without_kind", without(signed_read(), "auth"), "INVALID_INPUT",
                    "signature requires auth.kind block_sig or block_validate (or top-level "
                    "auth_kind)",
                    true},
        RefusalCase{"kind_without_signature",
                    with(unsigned_read(), "auth_kind", "block_validate"), "INVALID_INPUT",
                    "block_sig/block_validate requires non-empty signature", true},
        RefusalCase{"bad_billing_wallet", bad_billing_read(), "INVALID_INPUT",
                    "invalid_billing_wallet_ids", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Two cases depend on details that are easy to lose. upper_block_id_without_signature has two
// faults and shows that the id's form is checked before the signature. no_signature removes
// auth_kind as well, since a kind left behind gives the different reason seen in
// kind_without_signature. A null crypto_profile counts as a wrong value, not as an absent one, and
// blank text passes the alphabet check but is refused for decoding to nothing.
INSTANTIATE_TEST_SUITE_P(
    Write, RequestRefusals,
    ::testing::Values(
        RefusalCase{"no_nonce", without(write_request("x"), "nonce_id"), "INVALID_INPUT",
                    "nonce_id is required", true},
        RefusalCase{"numeric_block_id", with(write_request("x"), "block_id", 7), "INVALID_INPUT",
                    "block_id must be a string", false},
        RefusalCase{"no_data", without(write_request("x"), "data_b64"), "INVALID_INPUT",
                    "data_b64 is required", true},
        RefusalCase{"upper_block_id_without_signature",
                    without(write_request("x", "0123456789ABCDEF"), "signature"),
                    "BLOCK_ID_INVALID", kReasonBlockIdForm, true},
        RefusalCase{"only_padding", with(write_request("x"), "data_b64", "===="),
                    "INVALID_PAYLOAD",
                    "data_b64 is not standard base64: '=' at offset 0 is not padding of the "
                    "final group",
                    true},
        RefusalCase{"no_base64_characters", with(write_request("x"), "data_b64", "!!*"),
                    "INVALID_PAYLOAD",
                    "data_b64 is not standard base64: '!' at offset 0 is outside the alphabet",
                    true},
        RefusalCase{"blank_body", with(write_request("x"), "data_b64", " \n"), "INVALID_PAYLOAD",
                    "data_b64 decodes to nothing", true},
        RefusalCase{"no_signature", without(without(write_request("x"), "signature"), "auth_kind"),
                    "INVALID_INPUT", "signature is required for write", true},
        RefusalCase{"kind_without_signature", without(write_request("x"), "signature"),
                    "INVALID_INPUT", "block_sig/block_validate requires non-empty signature",
                    true},
        RefusalCase{"standard_base64_signature",
                    with(write_request("x"), "signature", "ab+/cd=="), "INVALID_INPUT",
                    "signature must be base64url ML-DSA-65 transport", true},
        RefusalCase{"wrong_profile", with(write_request("x"), "crypto_profile", nullptr),
                    "UNSUPPORTED_PROTOCOL",
                    "crypto_profile must be qel-pq-v1 for signed Protocol v3 requests", true},
        RefusalCase{"unsigned_kind", with(write_request("x"), "auth_kind", "nonce"),
                    "INVALID_INPUT",
                    "signature requires auth.kind block_sig or block_validate (or top-level "
                    "auth_kind)",
                    true},
        RefusalCase{"billing_nonce_is_block_nonce", same_nonce_write(), "INVALID_INPUT",
                    "billing_nonce_matches_block_nonce", true}),
    [](const auto& info) { return std::string(info.param.name); });

class RwHandlersTest : public test::HandlerFixture {};

TEST_F(RwHandlersTest, WriteThenReadReturnsTheSameBytesAndHashes) {
  start();
  // Fourteen bytes, ending in a newline and two control characters, so that any trimming or text
  // handling on the way would change the size and the hashes.
  const std::string body = "hello block\n\x01\x02";
  const json written = call(write_request(body));
  ASSERT_EQ(written["status"], "ok") << written;
  EXPECT_EQ(written["action"], "write");
  EXPECT_EQ(written["block_id"], kRwBlock);
  EXPECT_EQ(written["bytes"], body.size());
  // The head hash after a first write covers the body alone, while the content hash puts a fixed
  // prefix before the same bytes, so the two differ for one body.
  EXPECT_EQ(written["head_hash"], test::sha3_hex("", body));
  EXPECT_EQ(written["content_hash"], test::sha3_hex("qel-storage-block-content-v1|linear|", body));
  EXPECT_EQ(written["entry_set_root"], "");
  EXPECT_EQ(written["generation"], 1);
  // The request carried "r-2", yet a successful reply from the handler does not repeat it.
  EXPECT_FALSE(written.contains("request_id"));
  EXPECT_FALSE(written.contains("replication"));
  EXPECT_EQ(written["commit_id"].get<std::string>().size(), 64u);
  // Counts decoded bytes: 14 here, not the 20 characters of their base64 form.
  EXPECT_EQ(metrics_.bytes_written.load(), body.size());

  // Both ways of authorising a read must give the same block, and its hashes, commit and
  // generation must be those the write reported. The generation stays 1, so reading does not
  // advance it.
  for (const json& request : {unsigned_read(), signed_read()}) {
    const json read = call(request);
    ASSERT_EQ(read["status"], "ok") << read;
    EXPECT_EQ(read["data_b64"], b64(body));
    EXPECT_EQ(read["bytes"], body.size());
    EXPECT_EQ(read["free_bytes"], config_.storage.max_block_bytes - body.size());
    EXPECT_EQ(read["head_hash"], written["head_hash"]);
    EXPECT_EQ(read["state_hash"], written["state_hash"]);
    EXPECT_EQ(read["last_commit_id"], written["commit_id"]);
    EXPECT_EQ(read["generation"], 1);
    EXPECT_FALSE(read.contains("request_id"));
  }
}

// A body past the connection thread's limits is decoded on a worker and
// stored whole; its read is answered from the block's file as it goes (the
// session sees the reply's fields and the start of its body).
TEST_F(RwHandlersTest, LargeBodyDecodedOnAWorkerIsStoredAndReadBackStreamed) {
  // The block limit must admit the body below, which is about three quarters of this value, so
  // that its size is not what decides the reply.
  config_.storage.max_block_bytes = RwHandlers::kStrandDecodeMax;
  start();
  // Three bytes become four base64 characters, so max / 4 * 3 bytes fill the limit when it is a
  // multiple of four. The two extra bytes need one more group of four characters, which takes the
  // encoded text just past it.
  std::string body(RwHandlers::kStrandDecodeMax / 4 * 3 + 2, '\0');
  // i * 13 alone would repeat every 256 bytes. Adding i / 251 shifts the pattern as it goes, so a
  // piece stored in the wrong place changes the hash.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 13 + i / 251);
  const json written = call(write_request(body));
  // Only the first 300 characters are printed on failure, since a reply can be very large.
  ASSERT_EQ(written["status"], "ok") << written.dump().substr(0, 300);
  EXPECT_EQ(written["bytes"], body.size());
  EXPECT_EQ(written["head_hash"], test::sha3_hex("", body));
  const json read = call(signed_read());
  ASSERT_EQ(read["status"], "ok");
  EXPECT_EQ(read["bytes"], body.size());
  EXPECT_EQ(read["head_hash"], written["head_hash"]);
  // Twelve bytes encode to exactly 16 characters without padding, so the encoding of this prefix
  // is also the start of the whole body's encoding.
  EXPECT_EQ(read["data_b64"], b64(body.substr(0, 12)) + "...");
}

// A body up to kStreamAbove is read and its reply built whole; a larger
// one's reply is streamed from its file.
TEST_F(RwHandlersTest, ReadsOverTheThresholdAreStreamedFromTheBlocksFile) {
  // Leaves room to store the case that is one byte over the streaming threshold.
  config_.storage.max_block_bytes = 2 * RwHandlers::kStreamAbove;
  start();
  struct Case {
    const char* block_id;
    std::size_t size;
    bool streamed;
  };
  // The two sizes sit on either side of the boundary: exactly kStreamAbove is still built whole,
  // and one byte more is streamed. Separate block ids make each write the first one to its block.
  const Case cases[] = {{"0a0b0c0d0e0f0001", RwHandlers::kStreamAbove, false},
                        {"0a0b0c0d0e0f0002", RwHandlers::kStreamAbove + 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string body(c.size, 'r');
    ASSERT_EQ(call(write_request(body, c.block_id))["status"], "ok");
    // Uses a session of its own instead of call(), because the outbound slots of that same session
    // are inspected after the reply.
    test::RecordingSession reader = connection();
    router_.dispatch(reader.session(), signed_read(c.block_id).dump());
    const json reply = reader.wait_reply();
    ASSERT_EQ(reply["status"], "ok");
    EXPECT_EQ(reply["bytes"], c.size);
    // Compares inside EXPECT_TRUE so that a mismatch does not print two very long strings.
    EXPECT_TRUE(reply["data_b64"] == (c.streamed ? b64(body.substr(0, 12)) + "..." : b64(body)));
    // The slot goes back with the reply built whole, or with the stream
    // once its write ends (here it fails: the session has no peer).
    EXPECT_TRUE(qel::test::eventually(
        [&] { return reader.session()->outbound()->slots_taken() == 0; }));
  }
}

// The relay must authorise exactly what the request says: billing members
// are added to the body but never replace the request's own members.
TEST_F(RwHandlersTest, RelayBodiesAsTheRelayReceivesThem) {
  start();
  // Valid billing with hostile extras: five members that clash with the request's own or with the
  // operation. The checks below expect the write's values for each of them, for example op "write"
  // although billing says "read".
  json billing = valid_rw_billing();
  billing["block_id"] = "ffffffffffffffff";
  billing["signature"] = "forged";
  billing["auth"] = {{"kind", "nonce"}};
  billing["op"] = "read";
  billing["nonce_id"] = "billing-side";
  ASSERT_EQ(call(with(write_request("abc"), "billing", billing))["status"], "ok");
  ASSERT_EQ(call(unsigned_read())["status"], "ok");
  // Billing of another type is refused, not dropped, and asks the relay nothing.
  const json refused = call(with(signed_read(), "billing", "not an object"));
  EXPECT_EQ(refused["error"]["details"]["reason"], "billing must be an object") << refused;
  ASSERT_EQ(call(signed_read())["status"], "ok");

  const auto validations = relay().requests_to("/block/validate");
  // Two, for the write and the last signed read: the unsigned read goes to the other path, and the
  // read with text as billing is refused first. The indexes below rely on that order.
  ASSERT_EQ(validations.size(), 2u);
  const json& write_body = validations[0].json;
  EXPECT_EQ(write_body["protocol"], "v3");
  EXPECT_EQ(write_body["block_id"], kRwBlock);
  EXPECT_EQ(write_body["nonce_id"], "n-2");
  EXPECT_EQ(write_body["signature"], kRwSignature);
  EXPECT_EQ(write_body["auth_kind"], "block_sig");
  // The relay gets the client's kind in auth_kind, while auth.kind is block_validate whatever the
  // client sent. The signed read below shows the same, though its own auth.kind was block_sig.
  EXPECT_EQ(write_body["auth"], json({{"kind", "block_validate"}}));
  EXPECT_EQ(write_body["crypto_profile"], "qel-pq-v1");
  EXPECT_EQ(write_body["op"], "write");
  EXPECT_EQ(write_body["wallet_id"], std::string(32, 'a'));
  EXPECT_EQ(write_body["billing_nonce_id"], "wallet-nonce");
  // Neither the amount nor the block count is in the billing object; the node adds them. The exact
  // comparison below shows that they are left out when there is no billing.
  EXPECT_EQ(write_body["relay_amount"], "0.000000000");
  EXPECT_EQ(write_body["blocks_count"], 1);

  // A signed read without billing sends no billing members.
  EXPECT_EQ(validations[1].json,
            json::parse(R"({"protocol":"v3","block_id":"0123456789abcdef","nonce_id":"n-1",
                "signature":"c2lnbmF0dXJl-_","auth_kind":"block_sig",
                "auth":{"kind":"block_validate"},"crypto_profile":"qel-pq-v1"})"));

  const auto nonces = relay().requests_to("/wallet/nonce/verify");
  ASSERT_EQ(nonces.size(), 1u);
  EXPECT_EQ(nonces[0].json,
            json::parse(R"({"nonce_id":"n-1","scope":"read","block_ids":["0123456789abcdef"]})"));
}

// The profile is checked only for signed requests. The write comes first so that the read has a
// block to find and can end in "ok".
TEST_F(RwHandlersTest, UnsignedReadWithAnyCryptoProfileGoesToNonceVerification) {
  start();
  call(write_request("x"));
  const json reply = call(with(unsigned_read(), "crypto_profile", "whatever"));
  EXPECT_EQ(reply["status"], "ok");
  EXPECT_EQ(relay().requests_to("/wallet/nonce/verify").size(), 1u);
}

struct RwRelayRefusalCase {
  const char* name;
  json request;
  std::string path;
  ScriptedAnswer answer;
  std::string code;
  std::string relay_error;
};

void PrintTo(const RwRelayRefusalCase& c, std::ostream* out) { *out << c.name; }

class RelayRefusals : public test::HandlerFixture,
                      public ::testing::WithParamInterface<RwRelayRefusalCase> {};

// The relay is scripted to fail on the one path the request uses. The reply must carry the node's
// code and keep the relay's message in the details, and for a write no block file may exist
// afterwards.
TEST_P(RelayRefusals, MapTheRelayCodeAndStoreNothing) {
  start();
  const RwRelayRefusalCase& c = GetParam();
  relay().script(c.path, c.answer, 0);
  const json reply = call(c.request);
  EXPECT_EQ(reply["error"]["code"], c.code) << reply;
  EXPECT_EQ(reply["block_id"], kRwBlock);
  const json& details = reply["error"]["details"];
  EXPECT_EQ(details["relay_error"], c.relay_error);
  EXPECT_TRUE(details.contains("relay_code"));
  EXPECT_FALSE(std::filesystem::exists(storage::block_body_path(config_.storage.blocks_dir, kRwBlock)));
}

// The node's code depends on the path as well as on the relay's code. SIGNATURE_INVALID stays as
// it is for a signed request but becomes NONCE_INVALID for an unsigned read, which has no
// signature to blame. Codes without a mapping of their own become RELAY_REJECTED. A relay message
// that is not ASCII is replaced by the HTTP status, here "HTTP 403".
INSTANTIATE_TEST_SUITE_P(
    Codes, RelayRefusals,
    ::testing::Values(
        RwRelayRefusalCase{"signed_read_nonce_expired", signed_read(), "/block/validate",
                         ScriptedAnswer::error(401, "NONCE_EXPIRED", "expired"), "NONCE_INVALID",
                         "expired"},
        RwRelayRefusalCase{"signed_read_signature", signed_read(), "/block/validate",
                         ScriptedAnswer::error(401, "SIGNATURE_INVALID", "bad sig"),
                         "SIGNATURE_INVALID", "bad sig"},
        RwRelayRefusalCase{"unsigned_read_signature", unsigned_read(), "/wallet/nonce/verify",
                         ScriptedAnswer::error(401, "SIGNATURE_INVALID", "x"), "NONCE_INVALID",
                         "x"},
        RwRelayRefusalCase{"unsigned_read_forbidden", unsigned_read(), "/wallet/nonce/verify",
                         ScriptedAnswer::error(403, "FORBIDDEN", "no"), "RELAY_REJECTED", "no"},
        RwRelayRefusalCase{"write_signature", write_request("x"), "/block/validate",
                         ScriptedAnswer::error(401, "SIGNATURE_INVALID", "bad"),
                         "SIGNATURE_INVALID", "bad"},
        RwRelayRefusalCase{"write_other_code", write_request("x"), "/block/validate",
                         ScriptedAnswer::error(500, "RELAY_ERROR", "boom"), "RELAY_REJECTED",
                         "boom"},
        RwRelayRefusalCase{"write_non_ascii_message", write_request("x"), "/block/validate",
                         ScriptedAnswer::error(403, "FORBIDDEN", "запрещено"), "RELAY_REJECTED",
                         "HTTP 403"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RwHandlersTest, UnreachableRelayRejectsTheWrite) {
  // Points at a local port where no relay is expected, so the connection itself fails and
  // relay_code is NETWORK_ERROR instead of a code from a relay answer.
  config_.relay.url = "https://127.0.0.1:1";
  start();
  const json reply = call(write_request("x"));
  EXPECT_EQ(reply["error"]["code"], "RELAY_REJECTED");
  EXPECT_EQ(reply["error"]["details"]["relay_code"], "NETWORK_ERROR");
}

TEST_F(RwHandlersTest, ConflictReportsTheCurrentState) {
  start();
  const json first = call(write_request("first"));
  ASSERT_EQ(first["status"], "ok");
  // Each request breaks one condition on its own: the size is 5, not 99, and "00" is not the head
  // hash. The second pass still reports generation 1, so the first refused write left the block as
  // it was.
  for (const json& request : {with(write_request("second"), "expected_size", 99),
                              with(write_request("second"), "base_head_hash", "00")}) {
    const json reply = call(request);
    EXPECT_EQ(reply["error"]["code"], "CONFLICT") << reply;
    EXPECT_EQ(reply["error"]["details"]["current_head_hash"], first["head_hash"]);
    EXPECT_EQ(reply["error"]["details"]["current_size"], 5);
    EXPECT_EQ(reply["error"]["details"]["current_generation"], 1);
  }
  // Conditions that are not unsigned integers are refused, never ignored.
  for (const json& size : {json(-1), json(5.0), json("5")}) {
    const json reply = call(with(write_request("third"), "expected_size", size));
    EXPECT_EQ(reply["error"]["details"]["reason"], "expected_size must be an unsigned integer")
        << reply;
  }
  // With both conditions true at once the write goes through, which also confirms that none of the
  // refused writes changed the size or the head.
  json matching = with(write_request("second"), "expected_size", 5);
  matching["base_head_hash"] = first["head_hash"];
  EXPECT_EQ(call(matching)["status"], "ok");
}

// An oversized body is answered as the store would answer it, but before
// the relay is asked; the request's own checks still come first.
TEST_F(RwHandlersTest, OversizedBodyIsRefusedBeforeTheRelay) {
  start();
  const json oversized = write_request(std::string(config_.storage.max_block_bytes + 1, 'z'));
  const json reply = call(oversized);
  EXPECT_EQ(reply["error"]["code"], "BLOCK_TOO_LARGE");
  // The block was never written, so its current state is reported as an empty hash, size 0 and
  // generation 0.
  EXPECT_EQ(reply["error"]["details"],
            json::parse(R"({"current_head_hash":"","current_size":0,"current_generation":0,
                             "reason":"block too large"})"));
  EXPECT_EQ(reply["block_id"], kRwBlock);
  // This request and the next are oversized and also malformed. INVALID_INPUT instead of
  // BLOCK_TOO_LARGE shows that the signature and billing checks run before the size check.
  EXPECT_EQ(call(with(oversized, "signature", "ab+/cd=="))["error"]["code"], "INVALID_INPUT");
  json billing = valid_rw_billing();
  billing["wallet_id"] = "short";
  EXPECT_EQ(call(with(oversized, "billing", billing))["error"]["code"], "INVALID_INPUT");
  // Must stay ahead of the accepted write below, which does ask the relay. That write is exactly
  // max_block_bytes long, so the limit itself is allowed.
  EXPECT_TRUE(relay().requests().empty());
  EXPECT_EQ(call(write_request(std::string(config_.storage.max_block_bytes, 'z')))["status"],
            "ok");
}

TEST_F(RwHandlersTest, MissingBlockIsNotFound) {
  start();
  const json reply = call(unsigned_read());
  EXPECT_EQ(reply["error"]["code"], "BLOCK_NOT_FOUND");
}

// A full store queue is a temporary refusal, never a missing block.
TEST_F(RwHandlersTest, FullStoreQueueIsServiceUnavailable) {
  // Zero leaves the store queue no room, so store work is turned away. The relay's approval does
  // not help: both the read and the write end in SERVICE_UNAVAILABLE.
  start(0);
  const json read = call(unsigned_read());
  EXPECT_EQ(read["error"]["code"], "SERVICE_UNAVAILABLE");
  EXPECT_EQ(read["error"]["details"],
            json::parse(R"({"local_head_hash":"","local_generation":0,"sync_status":"ok",
                "last_commit_id":"","reason":"service unavailable"})"));
  EXPECT_EQ(call(write_request("x"))["error"]["code"], "SERVICE_UNAVAILABLE");
}

TEST_F(RwHandlersTest, BlocklistGateStopsReadsAndWritesBeforeTheRelay) {
  config_.system.enforcement_mode = "enforce";
  enforcement_ = test::enforcement_state_with_entries();
  start();
  EXPECT_EQ(call(unsigned_read(test::kBlockedId))["error"]["code"], "STORAGE_NETWORK_BLOCKLISTED");
  const json refused = call(write_request("x", test::kTombstonedId));
  EXPECT_EQ(refused["error"]["code"], "STORAGE_DELETE_TOMBSTONE_ACTIVE");
  EXPECT_EQ(refused["error"]["details"]["physical_delete_required"], true);
  // Checked before the write to the free id, since that one passes the gate and reaches the relay.
  EXPECT_TRUE(relay().requests().empty());
  EXPECT_EQ(call(write_request("x", test::kFreeId))["status"], "ok");
}

TEST_F(RwHandlersTest, WarnModeLetsABlockedWriteThrough) {
  config_.system.enforcement_mode = "warn";
  enforcement_ = test::enforcement_state_with_entries();
  start();
  ::testing::internal::CaptureStderr();
  const json reply = call(write_request("x", test::kBlockedId));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(reply["status"], "ok");
  // The reply looks like that of any accepted write, so this line on standard error is the only
  // sign here that the entry matched. The id is spelled out and must agree with test::kBlockedId.
  EXPECT_NE(err.find("storage_enforcement_warn action=write block_id=00000000000000b1"),
            std::string::npos);
}

// Turns on strict quorum with a single peer. The replies then ask for two acknowledgements and
// report one when the peer is silent, so the node's own commit counts as the first. The 300 ms
// timeout keeps the tests that run into it short.
class StrictQuorumWrite : public test::HandlerFixture {
 protected:
  void SetUp() override {
    HandlerFixture::SetUp();
    config_.storage_sync.enabled = true;
    config_.storage_sync.quorum.strict_enabled = true;
    config_.storage_sync.quorum.write_timeout_ms = 300;
    SyncPeerConfig peer;
    peer.node_id = "peer-1";
    config_.storage_sync.peers = {peer};
  }
};

TEST_F(StrictQuorumWrite, AcknowledgedCommitIsReportedReplicated) {
  // Far longer than the acknowledgement should take, so that a slow machine does not turn this
  // into a timeout.
  config_.storage_sync.quorum.write_timeout_ms = 20000;
  start();
  // Plays the replication component: acknowledges every commit it sees.
  std::atomic<bool> done{false};
  // Needs its own thread because call() does not return until the write is acknowledged or times
  // out, and the commit's name is known only once its file appears.
  std::thread acknowledger([&] {
    const std::filesystem::path commits = std::filesystem::path(config_.storage.data_dir) /
                                          "sync" / "commits";
    while (!done) {
      std::error_code ec;
      // The directory may not exist until the first commit. With an error code the iterator
      // becomes the end iterator instead of throwing, so such a pass does nothing and the next one
      // tries again.
      for (const auto& entry : std::filesystem::directory_iterator(commits, ec)) {
        const std::string name = entry.path().stem().string();
        dir_.write_text("data/sync/quorum_acks/" + name + ".json.tmp",
                        R"({"applied_acks":2,"peers":{"peer-1":"applied"}})");
        // Writing under a temporary name and renaming within the same directory means the waiting
        // node sees either no acknowledgement or a complete one, never half of the JSON. Later
        // passes replace the file with the same content.
        std::filesystem::rename(
            dir_.path() / ("data/sync/quorum_acks/" + name + ".json.tmp"),
            dir_.path() / ("data/sync/quorum_acks/" + name + ".json"), ec);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const json reply = call(write_request("replicated"));
  // Stops the loop and joins before the checks, because destroying a thread that is still joinable
  // ends the process.
  done = true;
  acknowledger.join();
  EXPECT_EQ(reply["status"], "ok") << reply;
  EXPECT_EQ(reply["replication"], json::parse(R"({"policy":"strict_quorum","required_acks":2,
      "applied_acks":2,"peers":{"peer-1":"applied"}})"));
}

// With allow_degraded_async set, running out of time is not an error: the reply is "accepted"
// instead of "ok", names the policy that was applied and still reports the 8 bytes of "degraded"
// as written.
TEST_F(StrictQuorumWrite, DegradedTimeoutIsAccepted) {
  config_.storage_sync.quorum.allow_degraded_async = true;
  start();
  const json reply = call(write_request("degraded"));
  EXPECT_EQ(reply["status"], "accepted") << reply;
  EXPECT_EQ(reply["replication"], json::parse(R"({"policy":"degraded_async","required_acks":2,
      "applied_acks":1,"pending_nodes":[]})"));
  EXPECT_EQ(reply["bytes"], 8);
}

// The same silent peer without the degraded option gives an error. The details still carry a
// commit id, so the commit was made before the wait began and a client can tell which write is
// short of acknowledgements.
TEST_F(StrictQuorumWrite, TimeoutIsQuorumNotReached) {
  start();
  const json reply = call(write_request("strict"));
  EXPECT_EQ(reply["error"]["code"], "QUORUM_NOT_REACHED") << reply;
  EXPECT_EQ(reply["block_id"], kRwBlock);
  const json& details = reply["error"]["details"];
  EXPECT_EQ(details["required_acks"], 2);
  EXPECT_EQ(details["applied_acks"], 1);
  EXPECT_EQ(details["retryable"], true);
  EXPECT_EQ(details["timeout_ms"], 300);
  EXPECT_EQ(details["commit_id"].get<std::string>().size(), 64u);
}

// Nobody acknowledges here either, so under the strict policy this write would end in
// QUORUM_NOT_REACHED. A plain "ok" without a replication member shows that the request's own
// policy skips the wait.
TEST_F(StrictQuorumWrite, OtherReplicationPolicyDoesNotWait) {
  start();
  const json reply = call(with(write_request("async"), "replication_policy", "async"));
  EXPECT_EQ(reply["status"], "ok");
  EXPECT_FALSE(reply.contains("replication"));
}

}  // namespace
}  // namespace qel::business
