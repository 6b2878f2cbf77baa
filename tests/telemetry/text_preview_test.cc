// Message previews made in one pass over the text, and from a parse, against
// the preview the parse made before: byte for byte, for every JSON kind, at
// and past the preview's bound.
#include "telemetry/text_preview.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "json_input/bounded_json.h"
#include "telemetry/client_text.h"
#include "telemetry/credential_mask.h"
#include "telemetry/ws_session_logger.h"

namespace qel::telemetry {
namespace {

using nlohmann::json;

// The preview writer as it was, over the parse: the yardstick.
std::string reference_shortened(const std::string& s) {
  // The 16 is in bytes, and the cut falls between characters: fifteen digits and a two-byte
  // character make 17 bytes, so the digits alone stay, followed by the dots.
  return s.size() > 16 ? utf8_prefix(s, 16) + "..." : s;
}

// Writes a parsed value as compact JSON with long strings shortened and credentials masked, and
// stops soon after the output passes the limit. The result may then be malformed or longer than
// the limit, so the caller has to cut it.
class ReferenceWriter {
 public:
  ReferenceWriter(std::string& out, std::size_t limit) : out_(out), limit_(limit) {}

  void write(const json& value) {
    if (full()) return;
    if (value.is_object()) {
      out_ += '{';
      for (auto it = value.begin(); it != value.end() && !full(); ++it) {
        if (it != value.begin()) out_ += ',';
        // Copies no more of a key than the room left plus one byte: with a limit of 28 and only
        // the brace written, 28 bytes. The min() keeps the unsigned subtraction from wrapping when
        // the comma has just taken the output past the limit. Unlike string values, a cut key gets
        // no dots.
        write_string(utf8_prefix(it.key(), limit_ + 1 - std::min(limit_, out_.size())));
        out_ += ':';
        // Tests the whole key, not the cut copy, so a shortened credential name is still
        // recognised. The value is replaced whatever its kind and is never descended into.
        if (is_credential_key(it.key())) {
          write_string(kRedacted);
        } else {
          write(it.value());
        }
      }
      // Also written when the loop stopped early; the output is then past the limit already, so
      // the stray brace lies in the part that gets cut.
      out_ += '}';
    } else if (value.is_array()) {
      out_ += '[';
      for (auto it = value.begin(); it != value.end() && !full(); ++it) {
        if (it != value.begin()) out_ += ',';
        write(*it);
      }
      out_ += ']';
    } else if (value.is_string()) {
      // Shortening comes before escaping, so the 16 bytes are counted in the raw string and the
      // escaped form can be longer.
      write_string(reference_shortened(value.get_ref<const std::string&>()));
    } else {
      out_ += value.dump();
    }
  }

 private:
  bool full() const { return out_.size() > limit_; }
  void write_string(std::string text) {
    // The replace handler turns invalid UTF-8 into the replacement character; the default handler
    // would throw.
    out_ += json(std::move(text)).dump(-1, ' ', false, json::error_handler_t::replace);
  }

  // The caller's string, which also serves as the measure of how far the writer has come.
  std::string& out_;
  const std::size_t limit_;
};

std::string reference_preview(std::string_view text, std::size_t max_body) {
  if (text.empty()) return {};
  // The writer may go 8 bytes beyond max_body, so that bounded_text still sees a text that is too
  // long and marks the cut.
  const std::size_t reach = max_body + 8;
  const json parsed = json_input::parse_bounded_json_preview(text, 17);
  // Text that does not parse is shown as it stands, but masked before it is cut.
  if (parsed.is_discarded()) return bounded_text(mask_credentials_in_text(text, reach), max_body);
  std::string preview;
  ReferenceWriter(preview, reach).write(parsed);
  return bounded_text(preview, max_body);
}

// Texts as the node serialises its replies: every JSON kind, long and
// escaped strings, credentials at any depth.
std::vector<std::string> own_texts() {
  // The dumps are compact with sorted keys, the form the one-pass preview accepts. The integers
  // include both ends of the 64-bit range. The explicit length of 9 in "escapes" keeps the bytes
  // after the embedded zero, which a plain literal would lose.
  const json values[] = {
      json::object(),
      json::array(),
      json(nullptr),
      json(true),
      json(-42),
      json(18446744073709551615u),
      json(-9223372036854775807LL - 1),
      json(0.5),
      json(-0.0),
      json(1e300),
      json(123456789012.25),
      json("short"),
      json(std::string(40, 'a') + "\xC3\xA9\"\\\n\x01" + std::string(30, 'b') + "\xF0\x9F\x98\x80"),
      json(std::string(5000, 'b')),
      {{"action", "pong"}, {"ts", 1765000000123}},
      {{"action", "read"},
       {"data_b64", std::string(100000, 'A')},
       {"bytes", 75000},
       {"head_hash", "0123456789abcdef0123456789abcdef"},
       {"ok", true},
       {"status", "ok"}},
      {{"status", "error"},
       {"error", {{"code", "CONFLICT"}, {"message", "size \"changed\"\n\ttab"}}},
       {"details", {{"expected", 3}, {"actual", nullptr}, {"list", {1, 2.25, "x", false}}}}},
      {{"nonce_id", "secret-value"},
       {"nested", {{"signature", {{"deep", 1}}}, {"key_phrase", json::array({1, 2})}}},
       {"auth_token", 5}},
      {{"unicode", "кириллица и ещё немного текста"},
       {"emoji", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80"},
       {"cut_inside", "123456789012345\xC3\xA9"},
       {"escapes", std::string("a\0b\x01\x1f\"\\/", 9)}},
      {{std::string(3000, 'k'), "a key longer than the preview"}},
      {{"keys", {{"", 1}, {"A", 2}, {"a", 3}, {"\xC3\xA9", 4}, {"\x7f", 5}}}},
      {{"deep", {{{{{{{{{{{{{"x", 1}}}}}}}}}}}}}}},
      json::array({json::array(), json::object(), json::array({json::array({1})})}),
  };
  std::vector<std::string> texts;
  for (const json& value : values) texts.push_back(value.dump());
  // Many members, so the bound falls at every kind of place.
  json many = json::object();
  // Starting at 1000 keeps all keys at four digits, so they sort in the order they are made. The
  // six kinds of value take turns, and the nested nonce puts a masked value among them.
  for (int i = 0; i < 400; ++i) {
    const std::string key = "k" + std::to_string(1000 + i);
    switch (i % 6) {
      case 0: many[key] = i; break;
      case 1: many[key] = "value-with-\"quotes\"-" + std::to_string(i); break;
      case 2: many[key] = json::array({i, -i, 0.25}); break;
      case 3: many[key] = {{"nonce", i}}; break;
      case 4: many[key] = nullptr; break;
      default: many[key] = 1.5e-9; break;
    }
  }
  texts.push_back(many.dump());
  // The same members one level deeper, inside an array.
  texts.push_back(json::array({many, many}).dump());
  return texts;
}

// Texts not in the node's form: the parse decides, and the preview is the
// same.
const std::string kOtherTexts[] = {
    R"({"b":1,"a":2})",
    R"({"a":1,"a":2})",
    R"({"z":{"b":1,"a":2},"a":0})",
    " {\"a\" : [ 1 , 2 ] }\n",
    R"({"a":"\u00e9\ud83d\ude00\u0041\/"})",
    R"({"a":"\ud800"})",
    R"({"a":"\udc00x"})",
    R"({"a":"\x"})",
    R"({"a":1.0e+2,"b":-0,"c":1E-2,"d":123456789012345678901234567890})",
    R"({"a":01})",
    R"({"a":1.})",
    R"({"a":-})",
    R"({"a":tru})",
    R"({"a":1,})",
    R"([1,2)",
    R"({"a":1} x)",
    "{\"a\":\"raw\ncontrol\"}",
    "{\"a\":\"bad \xFF utf8\"}",
    "{\"a\":\"" + std::string(40, 'a') + "\xFF\"}",
    "{\"a\":\"" + std::string(40, 'a') + "\x01\"}",
    "{\"a\":\"" + std::string(40, 'a') + "\\q\"}",
    "{\"a\":\"" + std::string(40, 'a') + "\\u00e9\\ud83d\\ude00\"}",
    "{\"a\":\"" + std::string(40, 'a'),
    "\xEF\xBB\xBF{\"a\":1}",
    "not json at all \"nonce_id\":\"secret\"",
    "idle timeout",
    std::string(300, '[') + std::string(300, ']'),
    std::string(70, '[') + std::string(70, ']'),
    "   ",
    "\"\"",
    R"({"nonce_id":{"b":1,"a":2}})",
    R"({"a":[{"b":2,"a":1}]})",
};

TEST(TextPreview, OwnTextsArePreviewedInOnePassAsTheParseWas) {
  for (const std::string& text : own_texts()) {
    for (std::int32_t max_body : {0, 1, 20, 64, 200, 2048}) {
      // A preview needs no writer, so null will do here.
      WsSessionLogger logger(nullptr, 0, max_body);
      // body_preview may fall back to the parse and still give the right text, so this check
      // proves that the one-pass route accepted the text. It uses the same reach of 8 extra bytes
      // as the reference.
      ASSERT_TRUE(text_preview(text, static_cast<std::size_t>(max_body) + 8).has_value())
          << text.substr(0, 200);
      EXPECT_EQ(logger.body_preview(text), reference_preview(text, max_body))
          << text.substr(0, 200) << " at " << max_body;
    }
  }
}

TEST(TextPreview, OtherTextsArePreviewedAsTheParseWas) {
  // Nothing is asserted here about which route makes the preview, only that the outcome matches
  // the reference.
  for (const std::string& text : kOtherTexts) {
    for (std::int32_t max_body : {0, 5, 2048}) {
      WsSessionLogger logger(nullptr, 0, max_body);
      EXPECT_EQ(logger.body_preview(text), reference_preview(text, max_body))
          << text.substr(0, 200) << " at " << max_body;
    }
  }
}

TEST(TextPreview, TextsItCannotTellLeaveItToTheParse) {
  // Parsing sorts the keys and keeps the last of two equal ones, so {"b":1,"a":2} has to read
  // {"a":2,"b":1}, which copying in text order cannot give. Trailing text shows only at the end
  // that the whole was not JSON.
  for (const char* text : {R"({"b":1,"a":2})", R"({"a":1,"a":2})", R"({"a":1} x)", "idle",
                           "{\"a\":\"bad \xFF\"}", "\xEF\xBB\xBF{}"}) {
    EXPECT_FALSE(text_preview(text, 100).has_value()) << text;
  }
}

TEST(TextPreview, ParsedMessagesArePreviewedAsBefore) {
  std::vector<std::string> texts = own_texts();
  texts.insert(texts.end(), std::begin(kOtherTexts), std::end(kOtherTexts));
  for (const std::string& text : texts) {
    for (std::int32_t max_body : {0, 20, 2048}) {
      WsSessionLogger logger(nullptr, 0, max_body);
      const json parsed = json_input::parse_bounded_json(text);
      // The text goes along with the parse because many of these do not parse, and the preview
      // must then come from the text.
      EXPECT_EQ(logger.body_preview(parsed, text), reference_preview(text, max_body))
          << text.substr(0, 200) << " at " << max_body;
    }
  }
}

}  // namespace
}  // namespace qel::telemetry
