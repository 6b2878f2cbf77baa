// Log lines: outside values cannot forge or garble a line, and lines written
// by concurrent threads stay whole.

#include "telemetry/log_line.h"

#include <unistd.h>

#include <cstdio>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qel::telemetry {
namespace {

struct EscapeCase {
  const char* name;
  std::string text;
  std::string escaped;

  friend void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }
};

class LogEscape : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(LogEscape, EscapesWhatCouldBreakALineAndNothingElse) {
  const auto& c = GetParam();
  EXPECT_EQ(log_escape(c.text), c.escaped);
  // Escaped text has nothing left to escape.
  EXPECT_EQ(log_escape(c.escaped), c.escaped);
}

using namespace std::string_literals;

// Printable ASCII, the backslash included, and well-formed UTF-8 text pass; a rejected byte
// becomes \x and two hex digits. The C1 row is well-formed UTF-8 but a control character, so both
// its bytes are escaped. The zero-byte row needs the s suffix, since a plain literal would end at
// the zero. The C1 row is split into two literals because the hex escape would otherwise take 31
// as more of its digits.
INSTANTIATE_TEST_SUITE_P(
    Table, LogEscape,
    ::testing::Values(
        EscapeCase{"PrintableAscii", "batch-1 ok: [x] \"q\" \\ ~", "batch-1 ok: [x] \"q\" \\ ~"},
        EscapeCase{"NewlineForgesNoLine", "b\nFAKE2: injected line", "b\\x0aFAKE2: injected line"},
        EscapeCase{"CarriageReturnAndTab", "a\rb\tc", "a\\x0db\\x09c"},
        EscapeCase{"TerminalEscape", "\x1b[31mred", "\\x1b[31mred"},
        EscapeCase{"ZeroByteAndDelete", "a\0b\x7f"s, "a\\x00b\\x7f"},
        EscapeCase{"InvalidByte", "id\xff", "id\\xff"},
        EscapeCase{"LoneContinuationByte", "\x80x", "\\x80x"},
        EscapeCase{"CutOffSequence", "ab\xe2\x82", "ab\\xe2\\x82"},
        EscapeCase{"BadSecondByteKeepsTheNextCharacter", "\xc3(", "\\xc3("},
        EscapeCase{"OverlongSlash", "\xc0\xaf", "\\xc0\\xaf"},
        EscapeCase{"EncodedSurrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        EscapeCase{"C1ControlCharacter", "\xc2\x9b" "31m", "\\xc2\\x9b31m"},
        EscapeCase{"RussianAndSymbolsPass", "файл «x» € \xf0\x9f\x98\x80 \xc2\xa0",
                   "файл «x» € \xf0\x9f\x98\x80 \xc2\xa0"},
        EscapeCase{"Empty", "", ""}));

// A pipe read by a thread, written through an unbuffered stdio stream like
// standard error.
class PipeCapture {
 public:
  // If the pipe cannot be made, stream_ stays null and no thread starts, which the long-line test
  // checks before it writes.
  PipeCapture() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    read_fd_ = fds[0];
    stream_ = ::fdopen(fds[1], "w");
    std::setvbuf(stream_, nullptr, _IONBF, 0);
    // Drains the pipe while the test is still writing. A pipe holds a limited amount, so without a
    // reader the writers would block for good.
    reader_ = std::thread([this] {
      char buffer[65536];
      for (;;) {
        const ssize_t n = ::read(read_fd_, buffer, sizeof buffer);
        // Zero means the writing end is closed and the pipe is empty; an error ends the thread
        // too.
        if (n <= 0) return;
        text_.append(buffer, static_cast<std::size_t>(n));
      }
    });
  }
  ~PipeCapture() { finish(); }

  std::FILE* stream() const { return stream_; }

  // Closes the writing end and returns everything written.
  std::string finish() {
    // A null stream means there is nothing left to close, so the destructor may call this again
    // after the test has.
    if (stream_ != nullptr) {
      // The order matters: closing the stream gives the reader its end of file, the join then
      // returns, and only after that may text_ be read without a lock.
      std::fclose(stream_);
      stream_ = nullptr;
      reader_.join();
      ::close(read_fd_);
    }
    return text_;
  }

 private:
  int read_fd_ = -1;
  std::FILE* stream_ = nullptr;
  std::thread reader_;
  std::string text_;
};

TEST(WriteLogLine, ConcurrentLongLinesStayWhole) {
  // Longer than a pipe writes atomically (4096 bytes), so only one call
  // under the stream's lock keeps them whole.
  constexpr std::size_t kLineBytes = 20000;
  constexpr int kThreads = 6;
  constexpr int kLinesPerThread = 40;
  PipeCapture capture;
  ASSERT_NE(capture.stream(), nullptr);
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&capture, t] {
      // One letter per thread, so a piece of another thread's line inside this one shows as a
      // foreign letter.
      const std::string line(kLineBytes, static_cast<char>('a' + t));
      for (int i = 0; i < kLinesPerThread; ++i) write_log_line(capture.stream(), line);
    });
  }
  for (auto& writer : writers) writer.join();
  const std::string text = capture.finish();

  std::istringstream lines(text);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    // The length is checked first: it catches cut or joined lines, and it makes line[0] below
    // valid.
    ASSERT_EQ(line.size(), kLineBytes);
    ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos) << "line " << count;
  }
  // 6 threads x 40 lines gives 240; a lost line would show only here.
  EXPECT_EQ(count, kThreads * kLinesPerThread);
}

TEST(WriteLogLine, OneOutsideValueMakesOneLine) {
  PipeCapture capture;
  write_log_line(capture.stream(), "write_batch_finish: status=ok batch_id=b\nFAKE2: injected line");
  EXPECT_EQ(capture.finish(),
            "write_batch_finish: status=ok batch_id=b\\x0aFAKE2: injected line\n");

  // The stream overload follows the same rule: the newline in the argument is escaped, and the
  // call adds its own at the end.
  std::ostringstream out;
  write_log_line(out, "io_ctx: uncaught exception: \xff\n");
  EXPECT_EQ(out.str(), "io_ctx: uncaught exception: \\xff\\x0a\n");
}

}  // namespace
}  // namespace qel::telemetry
