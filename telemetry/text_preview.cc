#include "telemetry/text_preview.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <nlohmann/json.hpp>

#include "json_input/utf8_sequence.h"
#include "telemetry/credential_mask.h"
#include "telemetry/record_line.h"

namespace qel::telemetry {
namespace {

// Past this the parse decides (it refuses only far deeper texts).
constexpr std::size_t kMaxScanDepth = 64;

// One pass over the text that checks it as the library's parser would and
// writes, while the preview is not full, what the preview writer writes of
// each value. Every check the parser makes is made here too: a text this
// scan accepts is one the parse accepts, with the same value.
class PreviewScan {
 public:
  PreviewScan(std::string_view text, std::size_t limit, std::string& out)
      : text_(text), limit_(limit), out_(out) {}

  bool run() {
    skip_whitespace();
    if (!value(0, true)) return false;
    skip_whitespace();
    return pos_ == text_.size();
  }

 private:
  bool full() const { return out_.size() > limit_; }
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  void skip_whitespace() {
    while (!at_end() && (peek() == ' ' || peek() == '\n' || peek() == '\r' || peek() == '\t')) {
      ++pos_;
    }
  }

  // Writes the value when `shown` and the preview is not yet full.
  bool value(std::size_t depth, bool shown) {
    if (at_end()) return false;
    const bool write = shown && !full();
    switch (peek()) {
      case '{': return depth < kMaxScanDepth && object(depth, write);
      case '[': return depth < kMaxScanDepth && array(depth, write);
      case '"': return string_value(write);
      case 't': return literal("true", write);
      case 'f': return literal("false", write);
      case 'n': return literal("null", write);
      default: return number(write);
    }
  }

  bool object(std::size_t depth, bool write) {
    ++pos_;
    if (write) out_ += '{';
    skip_whitespace();
    if (!at_end() && peek() == '}') return close('}', write);
    std::string previous;
    for (bool first = true;; first = false) {
      std::string key;
      if (at_end() || peek() != '"' || !string_token(key, std::string::npos)) return false;
      // The parse keeps keys sorted and the last of repeated ones.
      if (!first && !(previous < key)) return false;
      skip_whitespace();
      if (at_end() || peek() != ':') return false;
      ++pos_;
      skip_whitespace();
      const bool member = write && !full();
      if (member) {
        if (!first) out_ += ',';
        // A key is shown whole, as far as the preview reaches.
        append_json_string(out_, utf8_prefix(key, limit_ + 1 - std::min(limit_, out_.size())));
        out_ += ':';
      }
      const bool credential = is_credential_key(key);
      if (member && credential) append_json_string(out_, kRedacted);
      if (!value(depth + 1, member && !credential)) return false;
      previous = std::move(key);
      skip_whitespace();
      if (at_end()) return false;
      if (peek() == '}') return close('}', write);
      if (peek() != ',') return false;
      ++pos_;
      skip_whitespace();
    }
  }

  bool array(std::size_t depth, bool write) {
    ++pos_;
    if (write) out_ += '[';
    skip_whitespace();
    if (!at_end() && peek() == ']') return close(']', write);
    for (bool first = true;; first = false) {
      const bool element = write && !full();
      if (element && !first) out_ += ',';
      if (!value(depth + 1, element)) return false;
      skip_whitespace();
      if (at_end()) return false;
      if (peek() == ']') return close(']', write);
      if (peek() != ',') return false;
      ++pos_;
      skip_whitespace();
    }
  }

  bool close(char bracket, bool write) {
    ++pos_;
    if (write) out_ += bracket;
    return true;
  }

  bool string_value(bool write) {
    std::string head;
    std::size_t length = 0;
    if (!string_token(head, kPreviewStringBytes + 1, &length)) return false;
    if (!write) return true;
    if (length > kPreviewStringBytes) {
      append_json_string(out_, utf8_prefix(head, kPreviewStringBytes) + "...");
    } else {
      append_json_string(out_, head);
    }
    return true;
  }

  // Reads the string token at pos_ (its opening quote), keeping the first
  // `keep` bytes of its value in `head` and its value's length in `length`.
  bool string_token(std::string& head, std::size_t keep, std::size_t* length = nullptr) {
    ++pos_;
    std::size_t total = 0;
    const auto put = [&](std::string_view bytes) {
      if (head.size() < keep) head.append(bytes.substr(0, keep - head.size()));
      total += bytes.size();
    };
    while (!at_end()) {
      // Past what is kept, plain ASCII is only stepped over, 8 bytes at a
      // time: a block's base64 is megabytes of it.
      if (head.size() >= keep) total += skip_plain();
      if (at_end()) break;
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++pos_;
        if (length != nullptr) *length = total;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!escape(put)) return false;
        continue;
      }
      const std::size_t n = c < 0x80 ? 1 : json_input::utf8_sequence_length(text_, pos_);
      if (n == 0) return false;
      put(text_.substr(pos_, n));
      pos_ += n;
    }
    return false;
  }

  // Steps over bytes 0x20..0x7F other than '"' and '\\'; returns how many.
  std::size_t skip_plain() {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    const auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
    const std::size_t from = pos_;
    while (pos_ + 8 <= text_.size()) {
      std::uint64_t v = 0;
      std::memcpy(&v, text_.data() + pos_, 8);
      const std::uint64_t stop = (v & kHighs) | ((v - kOnes * 0x20) & ~v & kHighs) |
                                 has_zero(v ^ (kOnes * '"')) | has_zero(v ^ (kOnes * '\\'));
      if (stop != 0) break;
      pos_ += 8;
    }
    while (!at_end()) {
      const auto c = static_cast<unsigned char>(peek());
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
      ++pos_;
    }
    return pos_ - from;
  }

  template <typename Put>
  bool escape(const Put& put) {
    if (pos_ + 1 >= text_.size()) return false;
    const char kind = text_[pos_ + 1];
    pos_ += 2;
    switch (kind) {
      case '"': put("\""); return true;
      case '\\': put("\\"); return true;
      case '/': put("/"); return true;
      case 'b': put("\b"); return true;
      case 'f': put("\f"); return true;
      case 'n': put("\n"); return true;
      case 'r': put("\r"); return true;
      case 't': put("\t"); return true;
      case 'u': break;
      default: return false;
    }
    long code = hex4();
    if (code < 0 || (code >= 0xDC00 && code <= 0xDFFF)) return false;
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') return false;
      pos_ += 2;
      const long low = hex4();
      if (low < 0xDC00 || low > 0xDFFF) return false;
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    char bytes[4];
    std::size_t n = 0;
    if (code < 0x80) {
      bytes[n++] = static_cast<char>(code);
    } else if (code < 0x800) {
      bytes[n++] = static_cast<char>(0xC0 | (code >> 6));
      bytes[n++] = static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      bytes[n++] = static_cast<char>(0xE0 | (code >> 12));
      bytes[n++] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      bytes[n++] = static_cast<char>(0x80 | (code & 0x3F));
    } else {
      bytes[n++] = static_cast<char>(0xF0 | (code >> 18));
      bytes[n++] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      bytes[n++] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      bytes[n++] = static_cast<char>(0x80 | (code & 0x3F));
    }
    put(std::string_view(bytes, n));
    return true;
  }

  // Four hex digits at pos_ as a number, -1 when they are not.
  long hex4() {
    if (pos_ + 4 > text_.size()) return -1;
    long code = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = text_[pos_++];
      int digit = 0;
      if (h >= '0' && h <= '9') {
        digit = h - '0';
      } else if (h >= 'a' && h <= 'f') {
        digit = h - 'a' + 10;
      } else if (h >= 'A' && h <= 'F') {
        digit = h - 'A' + 10;
      } else {
        return -1;
      }
      code = code * 16 + digit;
    }
    return code;
  }

  bool literal(std::string_view word, bool write) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    if (write) out_ += word;
    return true;
  }

  bool digits() {
    const std::size_t from = pos_;
    while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
    return pos_ > from;
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  bool number(bool write) {
    const std::size_t from = pos_;
    if (peek() == '-') ++pos_;
    if (at_end()) return false;
    if (peek() == '0') {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    bool plain = true;
    if (!at_end() && peek() == '.') {
      ++pos_;
      if (!digits()) return false;
      plain = false;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!digits()) return false;
      plain = false;
    }
    if (!write) return true;
    const std::string_view token = text_.substr(from, pos_ - from);
    // An integer of up to 18 digits reads and writes back as it is; any
    // other number as the library reads and writes it.
    if (plain && token != "-0" && token.size() <= 18) {
      out_ += token;
      return true;
    }
    const nlohmann::json parsed = nlohmann::json::parse(token, nullptr, false);
    if (parsed.is_discarded()) return false;
    out_ += parsed.dump();
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  const std::size_t limit_;
  std::string& out_;
};

}  // namespace

std::string utf8_prefix(const std::string& text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t cut = max_bytes;
  // Step back over continuation bytes (10xxxxxx) to a character start.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

std::optional<std::string> text_preview(std::string_view text, std::size_t reach) {
  std::string out;
  if (!PreviewScan(text, reach, out).run()) return std::nullopt;
  return out;
}

}  // namespace qel::telemetry
