#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace qel::business::test {

// Sends standard error to a temporary file while alive, so a test can wait
// for a line written by an I/O thread.
class StderrCapture {
 public:
  StderrCapture() {
    char pattern[] = "/tmp/qel-stderr-XXXXXX";
    const int fd = ::mkstemp(pattern);
    path_ = pattern;
    ::fflush(stderr);
    saved_ = ::dup(2);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() {
    ::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    ::unlink(path_.c_str());
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string text() const {
    std::ifstream in(path_);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }

  // The captured text once it holds `needle`, or after 20 s whatever it is.
  std::string wait_for(const std::string& needle) const {
    for (int i = 0; i < 2000; ++i) {
      std::string current = text();
      if (current.find(needle) != std::string::npos) return current;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return text();
  }

 private:
  std::string path_;
  int saved_ = -1;
};

}  // namespace qel::business::test
