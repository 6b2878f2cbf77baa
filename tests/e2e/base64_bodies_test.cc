// Base64 bodies through the real node's three doors for them: a client's
// write, an inline write batch, and a peer's commit apply. Text that is not
// standard base64 is refused with the offset it failed at and nothing is
// stored; standard text broken into lines is stored byte for byte.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/batch_client.h"
#include "tests/e2e/peer_sync_fixture.h"

namespace qel::test::base64_bodies {
namespace {

using nlohmann::json;
using peer_sync::kBlock;
using peer_sync::request;

// Puts one set of malformed base64 texts through three request paths and checks that each is
// refused at its expected offset. bad_texts() supplies the texts with their offsets, and
// expect_refused_at() holds the refusal shape that the three tests share. Each test then reads the
// target block to show that the refusals changed nothing, and ends by sending a line-broken binary
// body that must come back unchanged. That order matters: a good body stored earlier could hide
// what a refused request left behind.
constexpr const char* kOtherBlock = "a1b2c3d4e5f60799";

// What a careless client sends, and the offset each stops being base64.
struct BadText {
  const char* label;
  std::string text;
  std::size_t offset;
};

// Offsets count characters of the encoded text, not decoded bytes.
std::vector<BadText> bad_texts() {
  // 1,024 bytes in base64url: the same request's signature is base64url.
  std::string url_safe = to_base64(std::string(1024, '\xfb'));
  // Bytes of 0xfb encode as "+/v7" over and over, so after the swap the text starts with "-_v7"
  // and its expected offset is 0.
  for (char& c : url_safe) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  // "aGVsbG8=" fills eight characters, so whatever follows its padding is reported at 8. Nine
  // characters leave one over after two groups of four, and its six bits cannot make a byte. The
  // non-ASCII literal is split in two because the "b" after \xa9 would otherwise be read as part
  // of the hex escape.
  return {
      {"base64url", url_safe, url_safe.find_first_of("-_")},
      {"not_base64", "!!!notbase64", 0},
      {"two_padded_texts", "aGVsbG8=d29ybGQ=", 8},
      {"padding_then_garbage", "aGVsbG8=garbage", 8},
      {"lone_last_character", "aGVsbG8gd", 8},
      {"non_ascii", "aGVs\xc3\xa9" "bG8=", 4},
      {"only_padding", "====", 0},
  };
}

// Standard base64 of `body` with a line break after every 76 characters,
// as MIME writes it.
std::string with_line_breaks(const std::string& body) {
  const std::string plain = to_base64(body);
  std::string text;
  // The 600-byte body becomes 800 characters: ten lines of 76 and one of 40, each followed by
  // CRLF, the last one too, so 822 in all.
  for (std::size_t at = 0; at < plain.size(); at += 76) text += plain.substr(at, 76) + "\r\n";
  return text;
}

std::string binary_body() {
  std::string body;
  // 37 is odd, so the values modulo 256 (11, 48, 85, ...) pass through all 256 bytes before
  // repeating. The body therefore holds NUL, CR, LF and bytes above 127.
  for (int i = 0; i < 600; ++i) body += static_cast<char>(i * 37 + 11);
  return body;
}

// The refusal a bad text must get: INVALID_PAYLOAD, its offset, a reason
// naming it.
void expect_refused_at(const json& reply, std::size_t offset) {
  ASSERT_TRUE(reply.is_object()) << reply;
  EXPECT_EQ(reply.value("status", ""), "error") << reply;
  EXPECT_EQ(reply["error"].value("code", ""), "INVALID_PAYLOAD") << reply;
  const json& details = reply["error"]["details"];
  // The default is the largest size_t, so a reply without an offset cannot pass for one that
  // reports offset 0.
  EXPECT_EQ(details.value("offset", std::size_t{0} - 1), offset) << reply;
  EXPECT_NE(details.value("reason", "").find("offset " + std::to_string(offset)),
            std::string::npos)
      << reply;
}

class Base64Bodies : public peer_sync::Replication {
 protected:
  json write_text(const std::string& block_id, const std::string& text) {
    json write = peer_sync::write_request(block_id, "");
    // Replaced after the request is built, so the text reaches the node exactly as given and is
    // not encoded again.
    write["data_b64"] = text;
    return writer_->call(write);
  }

  // What a client reads of the block: its bytes, or "!" and the error code.
  std::string body_on_a(const std::string& block_id) {
    const json read = writer_->call(
        request("read", {{"block_id", block_id}, {"nonce_id", "read-nonce"}}));
    if (read.value("status", "") != "ok") return "!" + read["error"].value("code", "?");
    const auto bytes = protocol::base64_decode(read.value("data_b64", "")).bytes;
    return std::string(bytes.begin(), bytes.end());
  }
};

TEST_F(Base64Bodies, WriteRefusesWhatIsNotBase64AndStoresLineBrokenTextExactly) {
  // A known body goes in first, so that reading it back later shows that no refused write replaced
  // or removed it.
  ASSERT_EQ(write_text(kBlock, to_base64("stored before"))["status"], "ok");
  for (const BadText& bad : bad_texts()) {
    SCOPED_TRACE(bad.label);
    expect_refused_at(write_text(kBlock, bad.text), bad.offset);
  }
  EXPECT_EQ(body_on_a(kBlock), "stored before");

  // Every refusal says why: the fields a careless client gets wrong.
  json no_nonce = peer_sync::write_request(kBlock, "x");
  no_nonce.erase("nonce_id");
  json number_nonce = peer_sync::write_request(kBlock, "x");
  number_nonce["nonce_id"] = 42;
  json empty_nonce = peer_sync::write_request(kBlock, "x");
  empty_nonce["nonce_id"] = "";
  json empty_body = peer_sync::write_request(kBlock, "");
  json blank_body = peer_sync::write_request(kBlock, "");
  // Whitespace alone is not an empty string, so it gets past the "is empty" refusal and is turned
  // down only once it decodes to zero bytes, under a different code.
  blank_body["data_b64"] = " \r\n ";
  const struct {
    const char* label;
    json request;
    const char* code;
    const char* reason;
  } refusals[] = {
      {"nonce_missing", no_nonce, "INVALID_INPUT", "nonce_id is required"},
      {"nonce_a_number", number_nonce, "INVALID_INPUT", "nonce_id must be a string"},
      {"nonce_empty", empty_nonce, "INVALID_INPUT", "nonce_id is empty"},
      {"data_empty", empty_body, "INVALID_INPUT", "data_b64 is empty"},
      {"data_decodes_to_nothing", blank_body, "INVALID_PAYLOAD", "data_b64 decodes to nothing"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.label);
    const json reply = writer_->call(r.request);
    EXPECT_EQ(reply["error"].value("code", ""), r.code) << reply;
    EXPECT_EQ(reply["error"]["details"].value("reason", ""), r.reason) << reply;
  }
  EXPECT_EQ(body_on_a(kBlock), "stored before");

  const std::string body = binary_body();
  const json written = write_text(kBlock, with_line_breaks(body));
  ASSERT_EQ(written["status"], "ok") << written;
  // The count is of decoded bytes, 600, not of the 822 characters sent.
  EXPECT_EQ(written["bytes"], body.size());
  EXPECT_EQ(body_on_a(kBlock), body);
}

TEST_F(Base64Bodies, InlineWriteBatchRefusesTheWholeBatchForOneBadItem) {
  ASSERT_EQ(write_text(kBlock, to_base64("stored before"))["status"], "ok");
  for (const BadText& bad : bad_texts()) {
    SCOPED_TRACE(bad.label);
    json bad_entry = json_entry("bad", kBlock, "");
    bad_entry["data_b64"] = bad.text;
    // The good item comes before the bad one, so a node that stored items as it went through the
    // list would leave kOtherBlock behind. Each case also gets its own batch id, such as
    // "b-base64url", and so never repeats an earlier one.
    const json reply = writer_->call(write_batch(
        std::string("b-") + bad.label, "json_b64",
        {json_entry("good", kOtherBlock, "would be stored"), bad_entry}));
    expect_refused_at(reply, bad.offset);
    EXPECT_EQ(reply["error"]["details"].value("item_id", ""), "bad") << reply;
  }
  EXPECT_EQ(body_on_a(kBlock), "stored before");
  EXPECT_EQ(body_on_a(kOtherBlock), "!BLOCK_NOT_FOUND");

  const std::string body = binary_body();
  json entry = json_entry("lines", kOtherBlock, "");
  entry["data_b64"] = with_line_breaks(body);
  const json done = writer_->call(write_batch("b-lines", "json_b64", {entry}));
  ASSERT_EQ(done["status"], "ok") << done;
  EXPECT_EQ(result_for(done, "lines")["success"], true) << done;
  EXPECT_EQ(body_on_a(kOtherBlock), body);
}

TEST_F(Base64Bodies, PeerApplyRefusesWhatIsNotBase64AndTakesLineBrokenText) {
  // The commit is a real one made on the first node, which leaves the body text as the only thing
  // wrong in the requests below.
  const json commit = write_on_a(binary_body());
  ASSERT_TRUE(commit.is_object());
  const std::string content = chunk_from_a()["content_b64"];
  for (const BadText& bad : bad_texts()) {
    SCOPED_TRACE(bad.label);
    expect_refused_at(
        to_b_->call(request("sync_apply_commit", {{"commit", commit}, {"body_b64", bad.text}})),
        bad.offset);
  }
  const json blank = to_b_->call(
      request("sync_apply_commit", {{"commit", commit}, {"body_b64", "\n"}}));
  EXPECT_EQ(blank["error"]["details"].value("reason", ""), "body_b64 decodes to nothing") << blank;
  // The second node has not accepted this block yet, so BLOCK_NOT_FOUND shows that none of the
  // refused applies stored it.
  const json nothing = to_b_->call(request("sync_get_chunk", {{"block_id", kBlock}}));
  EXPECT_EQ(nothing["error"].value("code", ""), "BLOCK_NOT_FOUND") << nothing;

  const auto bytes = protocol::base64_decode(content).bytes;
  // The same commit is accepted once its body is good, so the earlier refusals must not have
  // marked it as applied or failed.
  const json applied = to_b_->call(request(
      "sync_apply_commit",
      {{"commit", commit}, {"body_b64", with_line_breaks(std::string(bytes.begin(), bytes.end()))}}));
  ASSERT_EQ(applied["status"], "ok") << applied;
  EXPECT_EQ(to_b_->call(request("sync_get_chunk", {{"block_id", kBlock}}))["content_b64"], content);
}

}  // namespace
}  // namespace qel::test::base64_bodies
