/*
 * Checks how a client's billing object is merged into the body of a relay request and how the
 * result is judged. put_billing comes first: it copies members, fills in defaults and settles
 * billing_nonce_id. check_billing_wallet_ids then reads the merged body and returns null when it
 * passes, or an object of details saying what is wrong. The request's own members and the block's
 * nonce must come through the merge unchanged.
 */
#include "business/billing_fields.h"

#include <gtest/gtest.h>

namespace qel::business {
namespace {

using nlohmann::json;

// Three valid ids of exactly 32 characters, which together use lower case, upper case and digits.
// The first needs parentheses: with braces it would be a two-character string, not 32 times 'a'.
const std::string kWalletA(32, 'a');
const std::string kWalletB = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
const std::string kWalletC = "0123456789abcdefABCDEF0123456789";

// The nonce here differs from the one in valid_billing() in both text and length (11 against 12),
// so a test can tell which of them ended up where.
json request_body() {
  return {{"protocol", "v3"},          {"block_id", "0123456789abcdef"},
          {"nonce_id", "block-nonce"}, {"signature", "sig"},
          {"auth_kind", "block_sig"},  {"auth", {{"kind", "block_validate"}}},
          {"crypto_profile", "qel-pq-v1"}};
}

json valid_billing() {
  return {{"wallet_id", kWalletA},
          {"server_wallet_id", kWalletB},
          {"relay_wallet_id", kWalletC},
          {"billing_nonce_id", "wallet-nonce"}};
}

// Billing is optional. Without it the body gains nothing, not even op, and the check must pass
// although no wallet ids are there.
TEST(BillingFields, NullOrEmptyBillingLeavesBodyAndPasses) {
  for (const json& billing : {json(nullptr), json::object()}) {
    json body = request_body();
    put_billing(body, billing, "write");
    EXPECT_EQ(body, request_body());
    EXPECT_TRUE(check_billing_wallet_ids(body, "write").is_null());
  }
}

TEST(BillingFields, MergeAddsMembersDefaultsAndBillingNonce) {
  json body = request_body();
  json billing = valid_billing();
  billing["relay_amount"] = 2.5;
  billing["extra"] = {1, 2};
  put_billing(body, billing, "write");
  EXPECT_EQ(body["op"], "write");
  EXPECT_EQ(body["wallet_id"], kWalletA);
  EXPECT_EQ(body["billing_nonce_id"], "wallet-nonce");
  EXPECT_EQ(body["relay_amount"], 2.5);  // the client's own value is kept
  EXPECT_EQ(body["blocks_count"], 1);
  // Members the merge has no rule for are carried over as they are.
  EXPECT_EQ(body["extra"], json({1, 2}));
  EXPECT_EQ(body["nonce_id"], "block-nonce");
  EXPECT_TRUE(check_billing_wallet_ids(body, "write").is_null());

  json defaults = request_body();
  put_billing(defaults, valid_billing(), "read");
  // The default amount is a string with nine decimals, while a client's number, 2.5 above, keeps
  // its type.
  EXPECT_EQ(defaults["relay_amount"], "0.000000000");
  EXPECT_EQ(defaults["blocks_count"], 1);
}

// The relay authorises what the request's own members say: a billing object
// may add members but must never replace them.
TEST(BillingFields, BillingCannotReplaceTheRequestsOwnMembers) {
  json billing = valid_billing();
  for (const char* key : {"block_id", "nonce_id", "signature", "protocol", "crypto_profile",
                          "auth_kind", "op"}) {
    // The op member is not in request_body(): put_billing sets it from its last argument, and that
    // too must win over the billing object's value.
    billing[key] = std::string("forged-") + key;
  }
  billing["auth"] = {{"kind", "nonce"}};
  json body = request_body();
  put_billing(body, billing, "write");
  json expected = request_body();
  // The expected body has a name because items() only refers to the object it walks; a temporary
  // would be gone before the loop ended.
  for (const auto& [key, value] : expected.items()) EXPECT_EQ(body[key], value) << key;
  EXPECT_EQ(body["op"], "write");
}

TEST(BillingFields, BillingNonceFallsBackToNonceId) {
  struct Case {
    json billing;
    std::string nonce;
  };
  // A nonce counts if it is a non-empty string; otherwise nonce_id is tried by the same rule, and
  // failing that the result is empty. So 5 with "n" gives "n", and 3 alone gives "". Billing that
  // is not an object also gives "" instead of throwing.
  const std::vector<Case> cases = {
      {{{"billing_nonce_id", "b"}, {"nonce_id", "n"}}, "b"},
      {{{"billing_nonce_id", ""}, {"nonce_id", "n"}}, "n"},
      {{{"billing_nonce_id", 5}, {"nonce_id", "n"}}, "n"},
      {{{"nonce_id", ""}}, ""},
      {{{"nonce_id", 3}}, ""},
      {json("text"), ""},
      {json::array({"b"}), ""},
      {json(nullptr), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(billing_nonce_id(c.billing), c.nonce) << c.billing;

  json body = request_body();
  put_billing(body, {{"billing_nonce_id", ""}, {"nonce_id", "n"}}, "write");
  // The empty billing_nonce_id sent by the client must not survive the merge, or the fallback
  // would be lost.
  EXPECT_EQ(body["billing_nonce_id"], "n");
}

TEST(BillingFields, OnlyNonceIdGivesInvalidWalletIds) {
  json body = request_body();
  put_billing(body, {{"nonce_id", "wallet-nonce"}}, "write");
  EXPECT_EQ(body["billing_nonce_id"], "wallet-nonce");
  EXPECT_EQ(body["nonce_id"], "block-nonce");
  const json details = check_billing_wallet_ids(body, "write");
  ASSERT_TRUE(details.is_object());
  // Four more than the ten members describe_billing_wallet_ids gives further down. The exact count
  // makes a member added or dropped in the details show up here.
  EXPECT_EQ(details.size(), 14u);
  EXPECT_EQ(details["reason"], "invalid_billing_wallet_ids");
  EXPECT_EQ(details["retryable"], false);
  EXPECT_EQ(details["retryable_reason"], "client_must_send_32_alnum_wallet_ids");
  EXPECT_EQ(details["message"],
            "wallet_id, server_wallet_id and relay_wallet_id must be exactly 32 latin letters "
            "or digits");
  EXPECT_EQ(details["source"], "write");
  // A wallet id that was not sent is reported with length 0 and as not valid, rather than left
  // out.
  for (const char* key : {"wallet_id_len", "server_wallet_id_len", "relay_wallet_id_len"}) {
    EXPECT_EQ(details[key], 0) << key;
  }
  for (const char* key : {"wallet_id_valid", "server_wallet_id_valid", "relay_wallet_id_valid"}) {
    EXPECT_EQ(details[key], false) << key;
  }
  EXPECT_EQ(details["block_nonce_id_len"], 11);
  EXPECT_EQ(details["billing_nonce_id_len"], 12);
}

TEST(BillingFields, BillingNonceEqualToBlockNonceIsRefused) {
  json billing = valid_billing();
  // Without billing_nonce_id the merge falls back to nonce_id, here the block's own nonce. The
  // three wallet ids are valid, so the shared nonce is the one fault left to report.
  billing.erase("billing_nonce_id");
  billing["nonce_id"] = "block-nonce";
  json body = request_body();
  put_billing(body, billing, "read");
  const json details = check_billing_wallet_ids(body, "read");
  ASSERT_TRUE(details.is_object());
  EXPECT_EQ(details["reason"], "billing_nonce_matches_block_nonce");
  EXPECT_EQ(details["retryable_reason"], "client_must_separate_block_and_billing_nonces");
  EXPECT_EQ(details["message"],
            "billing_nonce_id must be the wallet write nonce, not the block validation nonce");
  EXPECT_EQ(details["billing_nonce_matches_block_nonce"], true);

  // Both faults: the wallet ids are reported first.
  body["wallet_id"] = "short";
  const json both = check_billing_wallet_ids(body, "read");
  EXPECT_EQ(both["reason"], "invalid_billing_wallet_ids");
  // The reason can name one fault, but the flag still shows the other.
  EXPECT_EQ(both["billing_nonce_matches_block_nonce"], true);
}

// Two empty nonces are equal as strings, yet must not count as a match, or missing nonces would be
// reported as one nonce used twice.
TEST(BillingFields, EmptyNoncesNeverMatch) {
  const json details = describe_billing_wallet_ids({{"nonce_id", ""}, {"billing_nonce_id", ""}},
                                                   "json_b64");
  EXPECT_EQ(details.size(), 10u);
  EXPECT_EQ(details["billing_nonce_matches_block_nonce"], false);
}

// Billing of another type is neither dropped nor spread over the body: it is stored whole under
// "billing" and gets no defaults. The check then refuses the body, so the client learns of the
// mistake.
TEST(BillingFields, NonObjectBillingIsCopiedAndChecked) {
  json body = request_body();
  put_billing(body, json("wallet"), "write");
  EXPECT_EQ(body["op"], "write");
  EXPECT_EQ(body["billing"], "wallet");
  EXPECT_FALSE(body.contains("relay_amount"));
  EXPECT_EQ(check_billing_wallet_ids(body, "write")["reason"], "invalid_billing_wallet_ids");
}

TEST(BillingFields, WalletIdRule) {
  EXPECT_TRUE(is_valid_wallet_id(kWalletA));
  EXPECT_TRUE(is_valid_wallet_id(kWalletB));
  EXPECT_TRUE(is_valid_wallet_id(kWalletC));
  // Both neighbours of 32 are refused, and so is the empty string. The last two are 32 bytes long
  // and fail on their characters alone: a hyphen, and an accented letter that takes two bytes in
  // UTF-8.
  for (const std::string& bad : {std::string(31, 'a'), std::string(33, 'a'), std::string(),
                                std::string(31, 'a') + "-", std::string(30, 'a') + "\xc3\xa9"}) {
    EXPECT_FALSE(is_valid_wallet_id(bad)) << bad;
  }
}

}  // namespace
}  // namespace qel::business
