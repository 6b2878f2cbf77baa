#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qel::telemetry {

// Appends `text` as a JSON string exactly as the writer's compact
// serialisation of a string value writes it: quotes, the escapes \" \\ \b
// \f \n \r \t, \u00xx for the other control characters, every other
// character as it is, and one U+FFFD for each maximal ill-formed UTF-8
// subsequence.
void append_json_string(std::string& out, std::string_view text);

// Appends a number as the writer's compact serialisation writes it: a
// double as its shortest round-trip form (a whole one with ".0", "null"
// when not finite), integers in decimal.
void append_json_number(std::string& out, double value);
void append_json_number(std::string& out, std::int64_t value);
void append_json_number(std::string& out, std::uint64_t value);

// One telemetry record as the writer's line (without the newline), made
// field by field from the facts at hand instead of through a JSON tree.
// The caller adds the fields in the order the line shows them, which is the
// keys' byte order: the order the JSON tree of a record sorted them in.
// Keys are written as given (no escaping: they are the node's own names).
class RecordLine {
 public:
  RecordLine() { line_.reserve(256); }

  RecordLine& text(std::string_view key, std::string_view value);
  RecordLine& integer(std::string_view key, std::int64_t value);
  RecordLine& count(std::string_view key, std::uint64_t value);
  RecordLine& number(std::string_view key, double value);
  RecordLine& boolean(std::string_view key, bool value);
  RecordLine& null(std::string_view key);
  // `json` is a value already in the writer's compact form.
  RecordLine& raw(std::string_view key, std::string_view json);

  // The finished line; the builder is left empty.
  std::string take();

 private:
  void open_field(std::string_view key);

  std::string line_;
};

}  // namespace qel::telemetry
