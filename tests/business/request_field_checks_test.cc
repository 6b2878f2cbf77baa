/*
 * Pins down the rules for the authentication fields of a request: which kind it declares, what
 * text a signature may hold, which crypto profile it may name, and which fault is reported first
 * when several apply. The readers turn a missing or mistyped field into an empty string, and the
 * checks then work on plain values. signed_fields_fault is given the signature, the kind and the
 * profile verdict already extracted, so its cases need no JSON. The tests share no state and can
 * run in any order.
 */
#include "business/request_field_checks.h"

#include <gtest/gtest.h>

namespace qel::business {
namespace {

using nlohmann::json;

struct AuthKindCase {
  const char* name;
  json request;
  std::string kind;
};

TEST(RequestFieldChecks, AuthKindPrefersAuthObjectAndFallsBackToTopLevel) {
  // The "auth" object is read first, but only a string "kind" inside it counts: with 7 there, the
  // top-level "auth_kind" is used instead. When neither place yields a string the result is empty,
  // also for an array.
  const std::vector<AuthKindCase> cases = {
      {"auth object wins", {{"auth", {{"kind", "block_sig"}}}, {"auth_kind", "block_validate"}},
       "block_sig"},
      {"non-string kind falls through", {{"auth", {{"kind", 7}}}, {"auth_kind", "block_sig"}},
       "block_sig"},
      {"auth as a string is not read", {{"auth", "block_sig"}}, ""},
      {"auth object without kind", {{"auth", json::object()}, {"auth_kind", "x"}}, "x"},
      {"top-level only", {{"auth_kind", "block_validate"}}, "block_validate"},
      {"top-level not a string", {{"auth_kind", 1}}, ""},
      {"nothing", json::object(), ""},
      {"not an object", json::array({1}), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(get_auth_kind(c.request), c.kind) << c.name;
}

TEST(RequestFieldChecks, SignedKindsAreExactlyTwo) {
  EXPECT_TRUE(is_signed_auth_kind("block_sig"));
  EXPECT_TRUE(is_signed_auth_kind("block_validate"));
  // Matching is exact, so a change of case or a trailing space makes a kind unsigned.
  for (const char* kind : {"", "Block_sig", "BLOCK_VALIDATE", "block_sig ", "nonce"}) {
    EXPECT_FALSE(is_signed_auth_kind(kind)) << kind;
  }
}

TEST(RequestFieldChecks, SignatureFormIsBase64UrlWithoutPadding) {
  // The empty string passes here because only form is judged; whether a signature may be absent is
  // decided by signed_fields_fault.
  for (const std::string& ok : std::vector<std::string>{"", "abcXYZ019", "-_-_", std::string(5000, 'A')}) {
    EXPECT_TRUE(signature_form_ok(ok)) << ok;
  }
  for (const std::string& bad : std::vector<std::string>{"abc=", "ab+c", "ab/c", "ab c", "ab\xc3\xa9", "\x80", "a\nb"}) {
    EXPECT_FALSE(signature_form_ok(bad)) << bad;
  }
}

TEST(RequestFieldChecks, CryptoProfileMustBeAbsentOrExact) {
  EXPECT_TRUE(crypto_profile_ok(json::object()));
  EXPECT_TRUE(crypto_profile_ok({{"crypto_profile", "qel-pq-v1"}}));
  // A key that is present with null is refused, unlike a key that is absent.
  for (const json& value : {json("QEL-PQ-V1"), json(""), json(nullptr), json(1), json::object()}) {
    EXPECT_FALSE(crypto_profile_ok({{"crypto_profile", value}})) << value;
  }
  // The getter does not reveal a mismatch: a request naming "other" still yields "qel-pq-v1", so
  // crypto_profile_ok has to be asked separately.
  EXPECT_EQ(get_crypto_profile({{"crypto_profile", "other"}}), "qel-pq-v1");
}

// One order for every signed path: an empty signature, its form, the
// profile, the kind. Only an empty signature with no signed kind tells the
// two rules apart.
TEST(RequestFieldChecks, SignedFieldsAreCheckedInOneOrder) {
  using protocol::ErrorCode;
  struct Case {
    const char* name;
    std::string signature;
    std::string kind;
    bool profile_ok;
    std::optional<ErrorCode> code;  // nothing: the fields pass
    std::string reason;
    std::optional<ErrorCode> required_code;  // where a signature is required
    std::string required_reason;
  };
  const ErrorCode invalid = ErrorCode::INVALID_INPUT;
  const ErrorCode profile = ErrorCode::UNSUPPORTED_PROTOCOL;
  // Rows that break several rules at once fix the order. "a=" comes with no kind and a wrong
  // profile, yet the form is reported. With no signature and no signed kind, a wrong profile goes
  // unreported under both rules.
  const std::vector<Case> cases = {
      {"signed", "abc", "block_sig", true, {}, "", {}, ""},
      {"signed, block_validate", "abc", "block_validate", true, {}, "", {}, ""},
      {"unsigned", "", "", true, {}, "", invalid, kReasonSignatureRequired},
      {"unsigned, other profile", "", "nonce", false, {}, "", invalid, kReasonSignatureRequired},
      {"kind without signature", "", "block_sig", false, invalid, kReasonKindNeedsSignature,
       invalid, kReasonKindNeedsSignature},
      {"bad form before profile and kind", "a=", "", false, invalid, kReasonSignatureForm, invalid,
       kReasonSignatureForm},
      {"profile before kind", "abc", "", false, profile, kReasonCryptoProfile, profile,
       kReasonCryptoProfile},
      {"kind", "abc", "Block_sig", true, invalid, kReasonSignatureNeedsKind, invalid,
       kReasonSignatureNeedsKind},
  };
  for (const auto& c : cases) {
    for (const SignatureRule rule : {SignatureRule::optional, SignatureRule::required}) {
      const bool required = rule == SignatureRule::required;
      const auto fault = signed_fields_fault(c.signature, c.kind, c.profile_ok, rule);
      const std::optional<ErrorCode> code = required ? c.required_code : c.code;
      // This must stop the test on a mismatch, since the lines below dereference both optionals.
      ASSERT_EQ(fault.has_value(), code.has_value()) << c.name << " " << required;
      if (!fault) continue;
      EXPECT_EQ(fault->code, *code) << c.name << " " << required;
      EXPECT_EQ(std::string(fault->reason), required ? c.required_reason : c.reason)
          << c.name << " " << required;
    }
  }
}

TEST(RequestFieldChecks, PutAuthKindSendsBlockSigAsBlockValidate) {
  struct Case {
    std::string kind;
    json expected;
  };
  // Only the nested kind is rewritten; the top-level one keeps "block_sig". An empty kind leaves
  // the body untouched.
  const std::vector<Case> cases = {
      {"block_sig", {{"x", 1}, {"auth_kind", "block_sig"}, {"auth", {{"kind", "block_validate"}}}}},
      {"block_validate",
       {{"x", 1}, {"auth_kind", "block_validate"}, {"auth", {{"kind", "block_validate"}}}}},
      {"other", {{"x", 1}, {"auth_kind", "other"}, {"auth", {{"kind", "other"}}}}},
      {"", {{"x", 1}}},
  };
  for (const auto& c : cases) {
    json body = {{"x", 1}};
    put_auth_kind(body, c.kind);
    EXPECT_EQ(body, c.expected) << c.kind;
  }
  // An "auth" that is already a string has to be replaced whole, as nlohmann::json throws when a
  // string is indexed by key.
  json body = {{"auth", "old"}, {"auth_kind", 3}};
  put_auth_kind(body, "block_sig");
  EXPECT_EQ(body["auth"], json({{"kind", "block_validate"}}));
}

// A missing key, a number and a non-object all read as empty, so callers cannot tell them apart.
TEST(RequestFieldChecks, JsonGetStringReadsOnlyStrings) {
  EXPECT_EQ(json_get_string({{"k", "v"}}, "k"), "v");
  EXPECT_EQ(json_get_string({{"k", 5}}, "k"), "");
  EXPECT_EQ(json_get_string({{"k", "v"}}, "missing"), "");
  EXPECT_EQ(json_get_string(json("k"), "k"), "");
}

}  // namespace
}  // namespace qel::business
