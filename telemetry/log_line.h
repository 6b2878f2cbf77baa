#pragma once

// Lines of standard error (and of any other plain-text log): each one a line
// of its own, whatever the values in it hold and however many threads write.

#include <cstdio>
#include <ostream>
#include <string>
#include <string_view>

namespace qel::telemetry {

// `text` with every byte that could forge, split or garble a line written as
// \xNN (two lower-case hex digits): control bytes (below 0x20, and 0x7f), the
// bytes of a C1 control character (U+0080..U+009F) and every byte that is not
// part of a well-formed UTF-8 character. Printable ASCII and well-formed
// UTF-8 (Russian text included) pass unchanged, so escaping twice changes
// nothing more.
std::string log_escape(std::string_view text);

// Writes log_escape(line) and an end of line with one fwrite, then flushes.
// stdio holds the stream's lock for the whole call, so lines of concurrent
// threads never mix. Any thread; never throws.
void write_log_line(std::FILE* stream, std::string_view line);

// write_log_line(stderr, line).
void write_stderr_line(std::string_view line);

// The same for an output stream given as a seam: one insertion of the escaped
// line with its end of line, then a flush.
void write_log_line(std::ostream& out, std::string_view line);

}  // namespace qel::telemetry
