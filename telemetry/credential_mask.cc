#include "telemetry/credential_mask.h"

#include <array>
#include <optional>

namespace qel::telemetry {
namespace {

constexpr std::array<std::string_view, 10> kCredentialKeys = {
    "nonce_id",   "nonce",          "signature",       "secret_key",   "key_phrase",
    "additional_phrase", "block_protected_secret", "auth_token", "peer_auth_token",
    "authorization"};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Past the string starting at `pos` (its closing quote), or the text's end.
std::size_t string_end(std::string_view text, std::size_t pos) {
  for (std::size_t i = pos + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

// End of the JSON value starting at `pos`, as far as text that may not be
// valid JSON lets us tell: a string to its closing quote, an object or array
// to its matching bracket, anything else to the next delimiter; the text's
// end when it is cut short.
std::size_t value_end(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return pos;
  if (text[pos] == '"') return string_end(text, pos);
  if (text[pos] == '{' || text[pos] == '[') {
    int depth = 0;
    for (std::size_t i = pos; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '"') {
        i = string_end(text, i) - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return text.size();
  }
  std::size_t i = pos;
  while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' &&
         !is_space(text[i])) {
    ++i;
  }
  return i;
}

constexpr std::size_t kLongestKey = 22;  // "block_protected_secret"

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The JSON string starting with the quote at `pos`, unescaped, as long as
// it could still be a credential key (ASCII, at most kLongestKey bytes);
// nullopt otherwise. `end` is set past its closing quote.
std::optional<std::string> short_ascii_string(std::string_view text, std::size_t pos,
                                              std::size_t& end) {
  std::string out;
  for (std::size_t i = pos + 1; i < text.size() && out.size() <= kLongestKey; ++i) {
    char c = text[i];
    if (c == '"') {
      end = i + 1;
      return out;
    }
    if (c == '\\') {
      if (++i >= text.size()) return std::nullopt;
      switch (text[i]) {
        case '"': case '\\': case '/': c = text[i]; break;
        case 'b': c = '\b'; break;
        case 'f': c = '\f'; break;
        case 'n': c = '\n'; break;
        case 'r': c = '\r'; break;
        case 't': c = '\t'; break;
        case 'u': {
          int code = 0;
          for (int k = 1; k <= 4; ++k) {
            const int digit = i + k < text.size() ? hex_digit(text[i + k]) : -1;
            if (digit < 0) return std::nullopt;
            code = code * 16 + digit;
          }
          if (code >= 0x80) return std::nullopt;
          c = static_cast<char>(code);
          i += 4;
          break;
        }
        default:
          return std::nullopt;
      }
    }
    out += c;
  }
  return std::nullopt;
}

struct KeyAt {
  std::size_t start = 0;  // its opening quote
  std::size_t end = 0;    // past its closing quote; 0: none found
};

// The first string starting in [from, reach) that names a credential key,
// escaped or not ("non\u0063e_id" names "nonce_id").
KeyAt find_credential_key(std::string_view text, std::size_t from, std::size_t reach) {
  for (std::size_t pos = text.find('"', from); pos < reach && pos != std::string_view::npos;
       pos = text.find('"', pos + 1)) {
    std::size_t end = 0;
    const auto name = short_ascii_string(text, pos, end);
    if (name && is_credential_key(*name)) return {pos, end};
  }
  return {};
}

}  // namespace

std::string mask_credentials_in_text(std::string_view text, std::size_t max_bytes) {
  const std::string marker = std::string("\"") + kRedacted + "\"";
  // The bytes of the result to make.
  const std::size_t want = max_bytes == std::string_view::npos ? max_bytes : max_bytes + 1;
  std::string masked;
  std::size_t copied = 0;  // text before this is in `masked`
  std::size_t from = 0;    // where the next key is looked for
  while (masked.size() < want) {
    // A key that starts past what the result still takes of the text
    // cannot change it: the search never reads further.
    const std::size_t reach = copied + std::min(want - masked.size(), text.size() - copied);
    const KeyAt key = find_credential_key(text, from, reach);
    if (key.end == 0) break;
    std::size_t pos = key.end;
    while (pos < text.size() && is_space(text[pos])) ++pos;
    if (pos >= text.size() || text[pos] != ':') {
      from = key.start + 1;
      continue;
    }
    ++pos;
    while (pos < text.size() && is_space(text[pos])) ++pos;
    masked.append(text.substr(copied, std::min(pos - copied, want - masked.size())));
    if (masked.size() >= want) return masked;
    masked += marker;
    if (masked.size() >= want) return masked.substr(0, want);
    copied = from = value_end(text, pos);
  }
  masked.append(text.substr(copied, want - std::min(want, masked.size())));
  return masked;
}

bool is_credential_key(std::string_view key) {
  for (auto k : kCredentialKeys) {
    if (k == key) return true;
  }
  return false;
}

void mask_credentials(nlohmann::json& value) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (is_credential_key(it.key())) {
        it.value() = kRedacted;
      } else {
        mask_credentials(it.value());
      }
    }
  } else if (value.is_array()) {
    for (auto& element : value) mask_credentials(element);
  }
}

}  // namespace qel::telemetry
