/*
 * Checks that a request member of the wrong JSON type is refused by name instead of being treated
 * as absent. A table of hand-written requests fixes the exact reason text, and further tests fix
 * the details given for a list item and the integer limits that are accepted. A seeded fuzz test
 * then takes a well-formed sample request, changes one member, and expects acceptance or a refusal
 * naming that member. Requests reach the parser as text, because the spelling of a number decides
 * the type it gets.
 */
#include "protocol/request_field_rules.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "protocol/request_parser.h"
#include "tests/support/field_mutations.h"

namespace qel::protocol {
namespace {

using nlohmann::json;

// The refusal of `text`, which must be one.
json refusal_of(const std::string& text) {
  // The checks are EXPECT and not ASSERT because ASSERT can only be used in a function returning
  // void. If the text is accepted, the failure is recorded and the caller still receives the
  // response.
  const ParseResult parsed = parse_request(text);
  EXPECT_FALSE(parsed.ok) << text;
  EXPECT_EQ(parsed.error, ErrorCode::INVALID_INPUT) << text;
  return parsed.error_response;
}

// One request and the complete reason expected in the reply, which begins with the path of the
// offending member.
struct WrongTypeCase {
  std::string request;  // JSON text: number types as a client's text gives them
  std::string reason;
};

class WrongTypedMember : public ::testing::TestWithParam<WrongTypeCase> {};

// Compares the whole reason, so a change of wording, path or index style in the parser's messages
// shows up here.
TEST_P(WrongTypedMember, IsRefusedNamingTheMemberNeverReadAsAbsent) {
  const json reply = refusal_of(GetParam().request);
  EXPECT_EQ(reply["error"]["code"], "INVALID_INPUT");
  EXPECT_EQ(reply["error"]["details"]["reason"], GetParam().reason) << reply;
  EXPECT_EQ(reply["status"], "error");
}

// Builds a complete write request and splices `member` in as raw JSON at the end. It must not be
// empty, or the comma before it would leave invalid JSON. When it repeats a member already
// present, as the data_b64 and auth cases do, the test expects the later, wrong-typed one to be
// refused.
std::string write_with(const std::string& member) {
  return R"({"action":"write","protocol":"v3","block_id":"00000000000000a1","nonce_id":"n",)"
         R"("data_b64":"aGk=","signature":"s","auth":{"kind":"block_sig"},)" +
         member + "}";
}

// Builds a request from just the action, the protocol and the given members. Much of what the
// action normally carries is left out, so the cases using it also require that a missing member is
// not reported in place of the wrong-typed one. `members` must not be empty, for the same reason
// as in write_with.
std::string v3(const std::string& action, const std::string& members) {
  return R"({"action":")" + action + R"(","protocol":"v3",)" + members + "}";
}

// Paths join nested names with dots and number list items from 0, so the second block is
// blocks[1]. The value 4294967296 is 2^32, one past what records_count can hold, though it is a
// valid unsigned integer elsewhere. An explicit null is refused, not read as absent; a commit's
// base_head_hash is the exception, and its reason says "string or null". A bad element in parents
// is reported against the whole array.
INSTANTIATE_TEST_SUITE_P(
    Cases, WrongTypedMember,
    ::testing::Values(
        // A condition written as text, a fraction, an exponent, below 0 or
        // past 64 bits would have let the write through unconditionally.
        WrongTypeCase{write_with(R"("expected_size":"999")"),
                      "expected_size must be an unsigned integer"},
        WrongTypeCase{write_with(R"("expected_size":6.0)"),
                      "expected_size must be an unsigned integer"},
        WrongTypeCase{write_with(R"("expected_size":1e3)"),
                      "expected_size must be an unsigned integer"},
        WrongTypeCase{write_with(R"("expected_size":-1)"),
                      "expected_size must be an unsigned integer"},
        WrongTypeCase{write_with(R"("expected_size":18446744073709551616)"),
                      "expected_size must be an unsigned integer"},
        WrongTypeCase{write_with(R"("expected_size":null)"),
                      "expected_size must be an unsigned integer"},
        WrongTypeCase{write_with(R"("base_head_hash":5)"), "base_head_hash must be a string"},
        WrongTypeCase{write_with(R"("lease_epoch":"3")"), "lease_epoch must be an unsigned integer"},
        WrongTypeCase{write_with(R"("data_b64":["aGk="])"), "data_b64 must be a string"},
        WrongTypeCase{write_with(R"("auth":"block_sig")"), "auth must be an object"},
        WrongTypeCase{write_with(R"("billing":{"nonce_id":1})"),
                      "billing.nonce_id must be a string"},
        WrongTypeCase{v3("append_entries", R"("block_id":"00000000000000a1","expected_size":"0")"),
                      "expected_size must be an unsigned integer"},
        WrongTypeCase{v3("append_entries", R"("block_id":"00000000000000a1","bytes":4.5)"),
                      "bytes must be an unsigned integer"},
        WrongTypeCase{v3("append_entries", R"("meta_chain_link":"true")"),
                      "meta_chain_link must be a boolean"},
        WrongTypeCase{v3("append_finish", R"("batch_id":7)"), "batch_id must be a string"},
        WrongTypeCase{v3("append_batch", R"("records_count":4294967296)"),
                      "records_count must be an unsigned 32-bit integer"},
        WrongTypeCase{v3("append_batch", R"("blocks":[{"block_id":"a"},{"lease_epoch":true}])"),
                      "blocks[1].lease_epoch must be an unsigned integer"},
        WrongTypeCase{v3("append_batch", R"("blocks":{"block_id":"a"})"),
                      "blocks must be an array"},
        WrongTypeCase{v3("write_batch", R"("requests":[{"request_id":"r1","bytes":"12"}])"),
                      "requests[0].bytes must be an unsigned integer"},
        WrongTypeCase{v3("write_batch", R"("requests":[{"request_id":"r1"},{"data_b64":null}])"),
                      "requests[1].data_b64 must be a string"},
        WrongTypeCase{v3("write_batch", R"("requests":[{"request_id":"r1"},{"data_b64":{}}])"),
                      "requests[1].data_b64 must be a string"},
        WrongTypeCase{v3("write_batch", R"("requests":[{"request_id":1}])"),
                      "requests[0].request_id must be a string"},
        WrongTypeCase{v3("write_batch", R"("requests":["r1"])"), "requests[0] must be an object"},
        WrongTypeCase{v3("write_batch", R"("requests":[{"auth":{"kind":true}}])"),
                      "requests[0].auth.kind must be a string"},
        WrongTypeCase{v3("read_batch", R"("requests":[{"block_id":9}])"),
                      "requests[0].block_id must be a string"},
        WrongTypeCase{v3("read_batch_ack", R"("next_offset":1.5)"),
                      "next_offset must be an unsigned integer"},
        WrongTypeCase{v3("sync_get_chunk", R"("offset":"0")"), "offset must be an unsigned integer"},
        WrongTypeCase{v3("sync_pull_plan", R"("have_size":-3)"),
                      "have_size must be an unsigned integer"},
        WrongTypeCase{v3("sync_compare_block", R"("deep_scrub":"yes")"),
                      "deep_scrub must be a boolean"},
        WrongTypeCase{v3("sync_commit_apply", R"("commit":{"commit_id":7})"),
                      "commit.commit_id must be a string"},
        WrongTypeCase{v3("sync_apply_commit", R"("body_b64":false)"), "body_b64 must be a string"},
        WrongTypeCase{v3("sync_apply_commit", R"("commit":{"base_head_hash":7})"),
                      "commit.base_head_hash must be a string or null"},
        WrongTypeCase{v3("sync_apply_commit",
                         R"("commit":{"mergeable_entry":{"parents":["p",1]}})"),
                      "commit.mergeable_entry.parents must be an array of strings"},
        WrongTypeCase{v3("sync_outbox_pull", R"("limit":"10")"), "limit must be an unsigned integer"},
        WrongTypeCase{R"({"action":"heartbeat","message_id":7})", "message_id must be a string"},
        WrongTypeCase{R"({"action":"signup","output":5})", "output must be a string"}));

// The fault is in the second item while the first is well formed, so an index or id taken from the
// wrong item would be noticed.
TEST(WrongTypedMember, ItemRefusalNamesTheItemAndTheRequestsIds) {
  const json reply = refusal_of(
      v3("write_batch", R"("batch_id":"b1","requests":[{"request_id":"r1","block_id":"00000000000000a1"},)"
                        R"({"request_id":"r2","block_id":"00000000000000a2","expected_size":"5"}])"));
  EXPECT_EQ(reply["action"], "write_batch");
  // The batch id comes from the top level of the request, which lets a client match the refusal to
  // its batch.
  EXPECT_EQ(reply["batch_id"], "b1");
  const json& details = reply["error"]["details"];
  // The field carries the full path, while item_index repeats the position as a number. item_id is
  // the item's own request_id, and block_id is that of the same item, not of the first one.
  EXPECT_EQ(details["field"], "requests[1].expected_size");
  EXPECT_EQ(details["item_index"], 1);
  EXPECT_EQ(details["item_id"], "r2");
  EXPECT_EQ(details["block_id"], "00000000000000a2");
}

// The accepting side of the table above. 18446744073709551615 is 2^64 - 1, the largest value that
// fits, and -0 counts as zero although the JSON library stores it as a signed integer.
TEST(TypedMember, EveryUnsignedIntegerTokenIsTaken) {
  for (const char* value : {"0", "-0", "999", "18446744073709551615"}) {
    SCOPED_TRACE(value);
    EXPECT_TRUE(parse_request(write_with(std::string(R"("expected_size":)") + value)).ok);
  }
  // 4294967295 is 2^32 - 1, the neighbour of the refused 4294967296. The request has neither a
  // batch id nor blocks and is still accepted here, so this stage does not insist on their
  // presence.
  EXPECT_TRUE(parse_request(v3("append_batch", R"("records_count":4294967295)")).ok);
  // Members the node does not read are not looked at.
  EXPECT_TRUE(parse_request(write_with(R"("comment":[1,{"x":null}])")).ok);
}

// One well-formed request per action, every member the action reads
// present (an item or block list with two entries).
const char* const kSamples[] = {
    R"({"action":"signup","block_id":"00000000000000a1","nonce_id":"n","key_phrase":"k",
        "additional_phrase":"a","output":"o","block_protected_secret":"s"})",
    R"({"action":"heartbeat","message_id":"m"})",
    R"({"action":"read","protocol":"v3","block_id":"00000000000000a1","nonce_id":"n",
        "signature":"s","auth":{"kind":"block_sig"},"auth_kind":"block_sig",
        "billing":{"billing_nonce_id":"b","nonce_id":"n","wallet_id":"w",
                   "server_wallet_id":"s","relay_wallet_id":"r"}})",
    R"({"action":"write","protocol":"v3","block_id":"00000000000000a1","nonce_id":"n",
        "data_b64":"aGk=","signature":"s","auth":{"kind":"block_sig"},"auth_kind":"block_sig",
        "billing":{"nonce_id":"n"},"expected_size":2,"base_head_hash":"h","lease_epoch":1,
        "fencing_token":"f","replication_policy":"strict"})",
    R"({"action":"write_batch","protocol":"v3","batch_id":"b","transfer":"binary_chunks",
        "requests":[{"request_id":"r1","block_id":"00000000000000a1","nonce_id":"n",
                     "bytes":3,"signature":"s","auth":{"kind":"block_sig"},"expected_size":0,
                     "base_head_hash":"h","lease_epoch":0,"fencing_token":"f",
                     "replication_policy":"strict","billing":{"wallet_id":"w"}},
                    {"request_id":"r2","block_id":"00000000000000a2","nonce_id":"n",
                     "data_b64":"aGk=","signature":"s","auth_kind":"block_sig"}]})",
    R"({"action":"write_batch_finish","protocol":"v3","batch_id":"b"})",
    R"({"action":"append_entries","protocol":"v3","block_id":"00000000000000a1",
        "batch_id":"b","nonce_id":"n","bytes":4,"expected_size":9,"signature":"s",
        "auth":{"kind":"block_sig"},"base_head_hash":"h","consistency_mode":"linear",
        "client_microtimestamp":5,"lease_epoch":1,"fencing_token":"f",
        "replication_policy":"strict","meta_chain_link":false,"legacy_meta_rollover":false})",
    R"({"action":"append_finish","protocol":"v3","block_id":"00000000000000a1","batch_id":"b"})",
    R"({"action":"append_batch","protocol":"v3","batch_id":"b","nonce_id":"n",
        "total_bytes":10,"records_count":2,
        "blocks":[{"block_id":"00000000000000a1","expected_size":3,"base_head_hash":"h",
                   "consistency_mode":"linear","client_microtimestamp":1,"lease_epoch":2,
                   "fencing_token":"f","replication_policy":"strict",
                   "meta_chain_link":false,"legacy_meta_rollover":false},
                  {"block_id":"00000000000000a2"}]})",
    R"({"action":"append_batch_finish","protocol":"v3","batch_id":"b"})",
    R"({"action":"read_batch","protocol":"v3","batch_id":"b","nonce_id":"n",
        "requests":[{"request_id":"r1","block_id":"00000000000000a1"},
                    {"request_id":"r2","block_id":"00000000000000a2"}]})",
    R"({"action":"read_batch_ack","protocol":"v3","batch_id":"b","item_id":"r1",
        "next_offset":65536})",
    R"({"action":"sync_head","protocol":"v3","block_id":"00000000000000a1"})",
    R"({"action":"sync_push_manifest","protocol":"v3","block_id":"00000000000000a1",
        "body_b64":"aGk=","commit":{"block_id":"00000000000000a1","commit_id":"c"}})",
    R"({"action":"sync_pull_plan","protocol":"v3","block_id":"00000000000000a1",
        "have_head_hash":"h","want_head_hash":"w","have_size":3})",
    R"({"action":"sync_get_chunk","protocol":"v3","block_id":"00000000000000a1","offset":0,
        "size":10,"hash":"h"})",
    R"({"action":"sync_apply_commit","protocol":"v3","body_b64":"aGk=",
        "commit":{"block_id":"00000000000000a1","commit_id":"c","op":"append",
                  "consistency_mode":"linear","base_head_hash":"h","base_size":1,
                  "new_head_hash":"n","content_hash":"c","state_hash":"s",
                  "physical_body_hash":"p","new_size":3,"body_hash":"b","merkle_root":"m",
                  "entry_set_root":"e","entries_count":1,"generation":2,
                  "origin_node_id":"o","created_at_us":5,"client_microtimestamp":5,
                  "lease_epoch":1,"fencing_token":"f","billing_nonce_id":"n",
                  "replication_policy":"strict","payload_ref":"r","status":"committed",
                  "outbox_required":false,"meta_chain_sealed":false,
                  "mergeable_entry":{"entry_hash":"e","payload_hash":"p","size_bytes":2,
                                     "origin_hlc":1,"client_microtimestamp":5,
                                     "origin_node_id":"o","commit_id":"c","offset":1}}})",
    R"({"action":"sync_commit_apply","protocol":"v3","body_b64":"aGk=",
        "commit":{"block_id":"00000000000000a1","commit_id":"c"}})",
    R"({"action":"sync_prepare_commit","protocol":"v3",
        "commit":{"block_id":"00000000000000a1","commit_id":"c"}})",
    R"({"action":"sync_ack","protocol":"v3","commit_id":"c","status":"applied"})",
    R"({"action":"sync_prepare_ack","protocol":"v3","commit_id":"c","status":"prepared"})",
    R"({"action":"sync_apply_ack","protocol":"v3","commit_id":"c","status":"applied"})",
    R"({"action":"sync_compare_root","protocol":"v3","root_data_hash":"d",
        "root_state_hash":"s"})",
    R"({"action":"sync_compare_folder","protocol":"v3","prefix":"00","folder_data_hash":"d",
        "folder_state_hash":"s"})",
    R"({"action":"sync_compare_block","protocol":"v3","block_id":"00000000000000a1",
        "deep_scrub":false})",
    R"({"action":"sync_repair_plan","protocol":"v3","mode":"dry_run"})",
    R"({"action":"sync_peer_ping","protocol":"v3","nonce":"x"})",
    R"({"action":"sync_commit_abort","protocol":"v3","commit_id":"c"})",
    R"({"action":"sync_commit_status","protocol":"v3","commit_id":"c"})",
    R"({"action":"sync_outbox_pull","protocol":"v3","limit":10})",
    R"({"action":"sync_lease_observe","protocol":"v3","block_id":"00000000000000a1"})",
};

// Seeded mutations of every member of every action: one member is given a
// value of another JSON type, or one of its own type, or removed. A value
// of another type is refused naming that member; anything else passes.
TEST(RequestFieldFuzz, EveryMemberOfEveryActionIsTakenOrRefusedByName) {
  // With a fixed seed the generator yields the same sequence on every run, so a failing round can
  // be reproduced.
  std::mt19937 random(0x91a);
  constexpr int kRounds = 5000;
  int refused = 0;
  int taken = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Each round parses its sample afresh, so a mutation never carries over into a later round.
    json request = json::parse(kSamples[random() % std::size(kSamples)]);
    // The untouched sample must pass first; otherwise a refusal further down could not be blamed
    // on the mutation.
    ASSERT_TRUE(check_parsed_request(request).ok) << request;
    // A sample with no members to change is skipped and counts as neither refused nor taken, so
    // the two counters may add up to less than kRounds.
    if (test::request_members(request).empty()) continue;
    const test::Mutation mutation = test::mutate_one_member(request, random);
    // The changed request goes back through text, so its numbers are typed by the parser as a
    // client's would be. The text is also the trace, which makes a failure repeatable by hand.
    const std::string text = request.dump();
    SCOPED_TRACE(text);
    const ParseResult parsed = parse_request(text);
    // A count of records is held in 32 bits.
    const bool too_wide = mutation.member.path == "records_count" &&
                          mutation.after.is_number_unsigned() && mutation.after > UINT32_MAX;
    // A peer's commit writes an empty base head hash as null.
    const bool null_hash = mutation.member.path == "commit.base_head_hash" &&
                           mutation.after.is_null();
    // Three kinds of change must be accepted: a removed member, null for a commit's base head
    // hash, and a new value of the same kind. The last has one exception: records_count changed
    // from 2 to something above 4294967295 is still an unsigned integer but belongs with the
    // refusals below.
    if (mutation.removed || null_hash ||
        (test::json_kind(mutation.after) == test::json_kind(mutation.before) && !too_wide)) {
      EXPECT_TRUE(parsed.ok) << parsed.error_response;
      ++taken;
      continue;
    }
    // ASSERT ends the test here because the lines below read error details that belong to a
    // refusal.
    ASSERT_FALSE(parsed.ok);
    ++refused;
    const json& details = parsed.error_response["error"]["details"];
    EXPECT_EQ(parsed.error, ErrorCode::INVALID_INPUT);
    // The path must match exactly, list index included, so blaming a neighbouring item or only the
    // enclosing object fails.
    EXPECT_EQ(details["field"], mutation.member.path);
    // Calling rfind with position 0 tests for a prefix. For requests[0].bytes the reason has to
    // start with "requests[0].bytes must be "; the rest depends on the expected type and is left
    // to the table of cases.
    EXPECT_EQ(details["reason"].get<std::string>().rfind(mutation.member.path + " must be ", 0),
              0u)
        << details;
  }
  // Both outcomes are exercised, in numbers that do not change by chance.
  EXPECT_GT(refused, kRounds / 2);
  // Guards against a run that passes by exercising one outcome only. Of 5000 rounds more than 2500
  // must be refusals and more than 500 acceptances, so a change to the samples or the mutations
  // that upsets this balance fails the test.
  EXPECT_GT(taken, kRounds / 10);
}

}  // namespace
}  // namespace qel::protocol
