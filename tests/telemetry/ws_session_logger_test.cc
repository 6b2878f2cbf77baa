/*
 * Checks what WsSessionLogger records for a session's events and how it previews message bodies.
 * Tests of whole records log through a real JsonWriter into a temporary directory, stop the writer
 * and only then read ws_sessions.jsonl back. Tests of the preview alone pass a null writer and
 * call the preview functions directly. Between them they cover shortening, masking of credentials
 * in JSON and in broken text, cuts at character borders, and the limits the constructor accepts.
 */
#include "telemetry/ws_session_logger.h"

#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>

#include "json_input/bounded_json.h"
#include "telemetry/client_text.h"
#include "telemetry/json_writer.h"
#include "tests/telemetry/temp_dir.h"

namespace qel::telemetry {
namespace {

using testing::read_jsonl;
using testing::TempDir;

// Relies on the JSON parser refusing invalid UTF-8 inside a string. The argument must hold no
// quotes, backslashes or control characters, since those would change or fail the parse for other
// reasons.
bool valid_utf8(const std::string& s) {
  return !nlohmann::json::parse("\"" + s + "\"", nullptr, false).is_discarded();
}

// One logged event and the record expected of it; type also selects which log method is called. In
// the table, truncated is true even for JSON that lost only a space, and for binary data unless it
// is empty.
struct LogCase {
  const char* name;
  std::string type;
  std::string body;
  bool binary;
  std::int32_t max_body;
  std::string expected_body;
  bool truncated;

  // Found by GoogleTest through the argument's type. It prints the case's name in place of a dump
  // of the object's bytes.
  friend void PrintTo(const LogCase& c, std::ostream* os) { *os << c.name; }
};

class WsSessionLog : public ::testing::TestWithParam<LogCase> {};

TEST_P(WsSessionLog, WritesOneRecordWithPreview) {
  const auto& c = GetParam();
  // Declared outside the block so that the directory is still there when the file is read, after
  // logger and writer are gone.
  TempDir dir;
  {
    JsonWriter writer(dir.path(), 10, 16, 2, nullptr);
    writer.start();
    WsSessionLogger logger(&writer, 5000, c.max_body);
    if (c.type == "connect") {
      logger.log_connect("s1", "127.0.0.1:5000");
    } else if (c.type == "disconnect") {
      logger.log_disconnect("s1", "127.0.0.1:5000", c.body);
    } else if (c.type == "in") {
      logger.log_in("s1", "127.0.0.1:5000", c.body, c.binary);
    } else {
      logger.log_out("s1", "127.0.0.1:5000", c.body, c.binary);
    }
    // The entry is counted when it is logged, before the writer has been stopped.
    EXPECT_EQ(logger.entry_count(), 1u);
    // The file is read only after the writer has stopped, so the record is complete by then.
    writer.stop();
  }
  const auto lines = read_jsonl(dir.file("ws_sessions.jsonl"));
  ASSERT_EQ(lines.size(), 1u);
  const auto& r = lines[0];
  EXPECT_EQ(r["type"], c.type);
  EXPECT_EQ(r["session_id"], "s1");
  EXPECT_EQ(r["remote"], "127.0.0.1:5000");
  EXPECT_EQ(r["body"], c.expected_body);
  EXPECT_EQ(r["binary"], c.binary);
  EXPECT_EQ(r["truncated"], c.truncated);
  // The size of the body as given, before any shortening, and for binary data too.
  EXPECT_EQ(r["original_size"], c.body.size());
  EXPECT_EQ(r["schema_version"], 1);
  // The seconds are the milliseconds divided and rounded down: 1999 ms gives 1.
  EXPECT_EQ(r["ts"].get<std::int64_t>(), r["ts_ms"].get<std::int64_t>() / 1000);
}

// An incoming text logged from its parse reads as the text itself would.
TEST_P(WsSessionLog, IncomingTextLoggedFromItsParseReadsTheSame) {
  const auto& c = GetParam();
  if (c.type != "in" || c.binary) GTEST_SKIP() << "only incoming text is logged from its parse";
  TempDir dir;
  {
    JsonWriter writer(dir.path(), 10, 16, 2, nullptr);
    writer.start();
    WsSessionLogger logger(&writer, 5000, c.max_body);
    // The body goes along with its parse, because cases such as "hello" are not JSON and must be
    // previewed from the text.
    logger.log_in_parsed("s1", "127.0.0.1:5000", json_input::parse_bounded_json(c.body), c.body);
    writer.stop();
  }
  const auto lines = read_jsonl(dir.file("ws_sessions.jsonl"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["type"], "in");
  EXPECT_EQ(lines[0]["body"], c.expected_body);
  EXPECT_EQ(lines[0]["truncated"], c.truncated);
  EXPECT_EQ(lines[0]["original_size"], c.body.size());
}

// Longer than the 2048 bytes allowed, so the preview of plain text has to be cut.
const std::string kLongText(3000, 'x');
// A block's worth of base64 and a key longer than any string shown.
const std::string kLongData(300000, 'Q');
const std::string kLongKey(300, 'k');

// Strings are shortened first and the whole is cut afterwards. In CutAfterPreview the long value
// becomes 16 letters and dots, then the limit of 10 leaves the six bytes {"a":" and four letters.
// The truncation mark comes on top of the limit. Parsed objects come out with sorted keys, which
// is why data_b64 precedes status in LongReplyDataCut.
INSTANTIATE_TEST_SUITE_P(
    Table, WsSessionLog,
    ::testing::Values(
        LogCase{"Connect", "connect", "", false, 2048, "", false},
        LogCase{"Disconnect", "disconnect", "closed", false, 2048, "closed", false},
        LogCase{"JsonReserialised", "in", R"({"action": "ping"})", false, 2048,
                R"({"action":"ping"})", true},
        LogCase{"CompactJsonUnchanged", "out", R"({"a":1})", false, 2048, R"({"a":1})", false},
        LogCase{"LongStringCut", "in", R"({"s":"abcdefghijklmnopqrst"})", false, 2048,
                R"({"s":"abcdefghijklmnop..."})", true},
        LogCase{"LongReplyDataCut", "out",
                R"({"status":"ok","data_b64":")" + kLongData + R"("})", false, 2048,
                R"({"data_b64":"QQQQQQQQQQQQQQQQ...","status":"ok"})", true},
        LogCase{"LongKeyKeptWhole", "in", "{\"" + kLongKey + "\":\"" + kLongData + "\"}", false,
                2048, "{\"" + kLongKey + "\":\"QQQQQQQQQQQQQQQQ...\"}", true},
        LogCase{"Binary", "in", "\x01\x02\x03\x04\xff", true, 2048, "(binary 5 bytes)", true},
        LogCase{"EmptyBinary", "out", "", true, 2048, "(binary 0 bytes)", false},
        LogCase{"LongNonJson", "in", kLongText, false, 2048,
                std::string(2048, 'x') + "... [truncated]", true},
        LogCase{"ZeroMaxBody", "in", "hello", false, 0, "... [truncated]", true},
        LogCase{"CutAfterPreview", "in", R"({"a":"bbbbbbbbbbbbbbbbbbbbbbbb"})", false, 10,
                R"({"a":"bbbb... [truncated])", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WsSessionPreview, CredentialsAreMaskedWhateverTheirLengthOrDepth) {
  WsSessionLogger logger(nullptr, 5000, 2048);
  // The secrets include one-letter strings, a number and an array, at the top level, in an object
  // and in an array, so neither length, kind nor depth can decide the masking.
  const std::string text = R"({"action":"read","nonce":"n","nonce_id":7,"signature":"s",)"
                           R"("auth":{"secret_key":"k","key_phrase":["a"]},)"
                           R"("items":[{"additional_phrase":"p","block_protected_secret":"x"}],)"
                           R"("peer":{"auth_token":"t","peer_auth_token":"c","authorization":"b"}})";
  // The preview stays below the limit, so it is uncut and must itself parse.
  const auto preview = nlohmann::json::parse(logger.body_preview(text));
  // An ordinary member keeps its value, so masking everything would fail here.
  EXPECT_EQ(preview["action"], "read");
  EXPECT_EQ(preview["nonce"], kRedacted);
  EXPECT_EQ(preview["nonce_id"], kRedacted);
  EXPECT_EQ(preview["signature"], kRedacted);
  EXPECT_EQ(preview["auth"]["secret_key"], kRedacted);
  EXPECT_EQ(preview["auth"]["key_phrase"], kRedacted);
  EXPECT_EQ(preview["items"][0]["additional_phrase"], kRedacted);
  EXPECT_EQ(preview["items"][0]["block_protected_secret"], kRedacted);
  for (const char* key : {"auth_token", "peer_auth_token", "authorization"}) {
    EXPECT_EQ(preview["peer"][key], kRedacted) << key;
  }
}

TEST(WsSessionPreview, CredentialsAreMaskedInTextThatIsNotJson) {
  WsSessionLogger logger(nullptr, 5000, 2048);
  const std::vector<std::string> cases = {
      R"({"signature": "SECRETSIG", "x":1)",   // unterminated object
      R"({"nonce":12345678,"a":)",             // number value, cut
      R"({"secret_key":"SECRETSIG)",           // unterminated string
      R"(garbage "key_phrase" : "SECRETSIG")",  // not JSON at all
      R"({"key_phrase":["a","SECRETSIG"],"x":)",  // array value
      R"({"signature":{"v":"SECRETSIG"}, "x)",    // object value
      R"({"nonce":["SECRETSIG)",                   // cut inside an array
      // The key as the text names it, escapes undone.
      R"({"non\u0063e_id":"SECRETSIG", "action":"ping",})",
      R"({"\u0073ignature":"SECRETSIG")",
      R"({"secret\u005Fkey" : "SECRETSIG", "x":1,})",
      R"({"key_\u0070hrase":12345678 "x")",
      R"({"a\"":"x","nonce\/": 1, "signatur\u0065":"SECRETSIG",})",
  };
  for (const auto& text : cases) {
    const std::string preview = logger.body_preview(text);
    EXPECT_EQ(preview.find("SECRETSIG"), std::string::npos) << preview;
    // Numbers carry no quotes, so their masking has to find the end of the value in another way
    // and is checked separately.
    EXPECT_EQ(preview.find("12345678"), std::string::npos) << preview;
    // The mark has to be there: an empty preview would pass the two searches above.
    EXPECT_NE(preview.find(kRedacted), std::string::npos) << preview;
  }
}

TEST(WsSessionPreview, DeeplyNestedJsonIsShownAsText) {
  // Parsed and serialised again, it would overflow the stack.
  WsSessionLogger logger(nullptr, 5000, 2048);
  const std::string text = std::string(100000, '[') + std::string(100000, ']');
  // The bounded parser refuses this depth, so the text is treated like any other that is not JSON:
  // its first 2048 bytes and the mark.
  EXPECT_EQ(logger.body_preview(text), std::string(2048, '[') + "... [truncated]");
}

TEST(WsSessionPreview, CutsNeverSplitAUtf8Character) {
  // 'a' then ten two-byte characters: byte 16 is the middle of one.
  std::string s = "a";
  // The string is 21 bytes long. Seven of the two-byte characters end at byte 15 and an eighth
  // would end at 17, so seven are kept.
  for (int i = 0; i < 10; ++i) s += "é";
  nlohmann::json v = s;
  // Shortens the value in place.
  json_preview(v);
  const std::string cut = v.get<std::string>();
  EXPECT_EQ(cut, "a" + std::string("ééééééé") + "...");
  EXPECT_TRUE(valid_utf8(cut));

  WsSessionLogger logger(nullptr, 5000, 4);
  const std::string preview = logger.truncate_preview("ééé");  // 6 bytes, limit 4
  EXPECT_EQ(preview, "éé... [truncated]");
  WsSessionLogger odd(nullptr, 5000, 3);
  // With a limit of 3 the second character would end at byte 4, so only the first one stays.
  EXPECT_EQ(odd.truncate_preview("ééé"), "é... [truncated]");
  EXPECT_EQ(utf8_prefix("€", 2), "");  // three-byte character does not fit
}

TEST(WsSessionPreview, InvalidUtf8TextStillReachesTheFile) {
  TempDir dir;
  {
    JsonWriter writer(dir.path(), 10, 16, 2, nullptr);
    writer.start();
    WsSessionLogger logger(&writer, 5000, 2048);
    // The byte c3 opens a two-byte character but 28 cannot continue it. Serialising such a string
    // strictly would throw, and the record would be lost.
    logger.log_in("s", "r", "bad \xc3\x28 text", false);
    logger.log_in("s", "r", "after", false);
    writer.stop();
  }
  const auto lines = read_jsonl(dir.file("ws_sessions.jsonl"));
  // Both records must arrive: the bad text may cost neither its own line nor the one that follows.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_FALSE(lines[0].is_discarded());
  EXPECT_EQ(lines[1]["body"], "after");
}

TEST(WsSessionLogger, ARemoteNamedByAProxyIsCut) {
  TempDir dir;
  const std::string remote(8000, 'f');
  {
    JsonWriter writer(dir.path(), 10, 16, 2, nullptr);
    writer.start();
    WsSessionLogger(&writer, 5000, 2048).log_connect("s", remote);
    writer.stop();
  }
  const auto lines = read_jsonl(dir.file("ws_sessions.jsonl"));
  ASSERT_EQ(lines.size(), 1u);
  // Compared with bounded_text at its default limit, not with a fixed length. The 8000 bytes must
  // stay above that limit for the test to see a cut.
  EXPECT_EQ(lines[0]["remote"], bounded_text(remote));
}

// The preview is made only as far as it is shown: at every limit it reads
// as the whole value's preview cut there, whether the cut falls in a key,
// a string, a credential's mark or between members.
TEST(WsSessionPreview, APreviewMadeOnlyAsFarAsItIsShownReadsAsTheWholeOneCut) {
  nlohmann::json request = nlohmann::json::parse(
      R"({"action":"write_batch","batch_id":"b1","requests":[)"
      R"({"block_id":"00000000000000a1","data_b64":"QUFBQUFBQUFBQUFBQUFBQUFB","signature":"s"},)"
      R"({"block_id":"00000000000000a2","nonce_id":7,"n":[1,2.5,true,null,{}],"é€":"ééééééééééé"}],)"
      R"("zz_last":"end"})");
  // Sorted between "batch_id" and "requests", this key takes up some 300 bytes of the preview, so
  // many of the limits tried below fall inside it.
  request[std::string(300, 'k')] = "long key";
  // A copy, since json_preview changes its argument and the request has to stay whole for the
  // logger.
  nlohmann::json reference = request;
  json_preview(reference);
  const std::string whole = reference.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Runs two past the full size, so it also covers limits at which nothing is cut and no mark may
  // appear.
  for (std::int32_t limit = 0; limit <= static_cast<std::int32_t>(whole.size()) + 2; ++limit) {
    const WsSessionLogger logger(nullptr, 5000, limit);
    // The text argument is deliberately unlike the request: a preview made from it and not from
    // the parsed value would not match.
    EXPECT_EQ(logger.body_preview(request, "x"), logger.truncate_preview(whole)) << limit;
  }
}

TEST(WsSessionPreview, TextMaskedOnlyAsFarAsItIsShownIsTheWholeMaskedTextsHead) {
  const std::string text = R"({"signature": "SECRETSIG", "a":"bbbb", "n\u006fnce" :  12345678,)"
                           R"( "key_phrase":["x","y"], "c":{"secret_key":"k"}, "tail":"not json)";
  // Called without a limit, this masks the text to its end and gives the yardstick for the loop.
  const std::string whole = mask_credentials_in_text(text);
  EXPECT_EQ(whole.find("SECRETSIG"), std::string::npos);
  for (std::size_t limit = 0; limit <= whole.size() + 2; ++limit) {
    // One byte more than the limit is returned when there is that much, so a caller can tell that
    // text was left out: limit 0 gives the first byte, and a limit of at least the full size gives
    // everything.
    EXPECT_EQ(mask_credentials_in_text(text, limit), whole.substr(0, limit + 1)) << limit;
  }
}

TEST(WsSessionLogger, NegativeLimitsAreRefused) {
  // Each number is refused on its own when negative. Zero is a valid body limit and shows nothing
  // but the mark.
  EXPECT_THROW(WsSessionLogger(nullptr, -1, 10), std::invalid_argument);
  EXPECT_THROW(WsSessionLogger(nullptr, 10, -1), std::invalid_argument);
}

}  // namespace
}  // namespace qel::telemetry
