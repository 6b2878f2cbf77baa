// Loaded into a node with LD_PRELOAD by end-to-end tests: a disk that
// breaks while the node changes a block. QEL_FAILING_DISK names a control
// directory. Once a rename onto a path ending with the text of its
// "break_after" file succeeds, the file "broken" is made there (once: the
// break_after file goes, so the undo renaming onto the same path does not
// break the healed disk again); while that
// file exists every call that would change a regular file or a directory
// fails with EIO, as a disk that went away does. Removing it heals the disk.
// Sockets, pipes and the terminal are never failed, nor the control
// directory itself. Apart from that, while the control directory holds a
// file "full", a write to a regular file whose path begins with that file's
// text fails with ENOSPC, as a full disk does (a file without a name is
// known by the path it was made in). And while it holds a file
// "unflushable", every flush of the directory whose absolute path is that
// file's text fails with EIO, as a directory on a failing device does.

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

const std::string& control_dir() {
  static const std::string dir = [] {
    const char* value = std::getenv("QEL_FAILING_DISK");
    return std::string(value != nullptr ? value : "");
  }();
  return dir;
}

bool is_control(const char* path) {
  return path != nullptr && !control_dir().empty() &&
         std::strncmp(path, control_dir().c_str(), control_dir().size()) == 0;
}

bool broken() {
  if (control_dir().empty()) return false;
  return ::access((control_dir() + "/broken").c_str(), F_OK) == 0;
}

bool fails_path(const char* path) { return !is_control(path) && broken(); }

bool fails_fd(int fd) {
  if (!broken()) return false;
  struct stat st{};
  if (::fstat(fd, &st) != 0) return false;
  return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode);
}

int fail() {
  errno = EIO;
  return -1;
}

// The text of a control file, or "" when there is none.
std::string control_text(const char* name) {
  if (control_dir().empty()) return "";
  using OpenFn = int (*)(const char*, int, ...);
  static const OpenFn real_open = next<OpenFn>("open");
  const int fd = real_open((control_dir() + "/" + name).c_str(), O_RDONLY);
  if (fd < 0) return "";
  char text[4096];
  const ssize_t n = ::read(fd, text, sizeof(text));
  ::close(fd);
  return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : "";
}

bool unflushable(int fd) {
  const std::string dir = control_text("unflushable");
  if (dir.empty()) return false;
  char path[4096];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof(path));
  return n > 0 && std::string(path, static_cast<std::size_t>(n)) == dir;
}

bool fills_up(int fd) {
  const std::string prefix = control_text("full");
  if (prefix.empty()) return false;
  char path[4096];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof(path));
  return n > 0 && std::string(path, static_cast<std::size_t>(n)).rfind(prefix, 0) == 0;
}

ssize_t fail_full() {
  errno = ENOSPC;
  return -1;
}

using OpenFn = int (*)(const char*, int, ...);

// Breaks the disk when `to` ends with the break_after file's text.
void note_rename(const char* to) {
  if (control_dir().empty() || to == nullptr) return;
  static const OpenFn real_open = next<OpenFn>("open");
  const int fd = real_open((control_dir() + "/break_after").c_str(), O_RDONLY);
  if (fd < 0) return;
  char text[4096];
  const ssize_t n = ::read(fd, text, sizeof(text) - 1);
  ::close(fd);
  if (n <= 0) return;
  text[n] = '\0';
  const std::size_t length = std::strlen(to);
  const std::size_t suffix = static_cast<std::size_t>(n);
  if (length < suffix || std::strcmp(to + length - suffix, text) != 0) return;
  const int made = real_open((control_dir() + "/broken").c_str(), O_WRONLY | O_CREAT, 0644);
  if (made >= 0) ::close(made);
  ::unlink((control_dir() + "/break_after").c_str());
}

mode_t mode_of(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

bool changes(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0; }

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  static const OpenFn real = next<OpenFn>("open");
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  if (changes(flags) && fails_path(path)) return fail();
  return real(path, flags, mode);
}

// The same function under its large-file name.
int open64(const char* path, int flags, ...) __attribute__((alias("open")));

ssize_t write(int fd, const void* data, size_t length) {
  static const auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
  if (fills_up(fd)) return fail_full();
  return fails_fd(fd) ? fail() : real(fd, data, length);
}

ssize_t pwrite(int fd, const void* data, size_t length, off_t offset) {
  static const auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  return fails_fd(fd) ? fail() : real(fd, data, length, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t length, off_t offset) {
  static const auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite64");
  return fails_fd(fd) ? fail() : real(fd, data, length, offset);
}

int fsync(int fd) {
  static const auto real = next<int (*)(int)>("fsync");
  return fails_fd(fd) || unflushable(fd) ? fail() : real(fd);
}

int fdatasync(int fd) {
  static const auto real = next<int (*)(int)>("fdatasync");
  return fails_fd(fd) || unflushable(fd) ? fail() : real(fd);
}

int ftruncate(int fd, off_t length) {
  static const auto real = next<int (*)(int, off_t)>("ftruncate");
  return fails_fd(fd) ? fail() : real(fd, length);
}

int rename(const char* from, const char* to) {
  static const auto real = next<int (*)(const char*, const char*)>("rename");
  if (fails_path(to)) return fail();
  const int rc = real(from, to);
  if (rc == 0) note_rename(to);
  return rc;
}

int unlink(const char* path) {
  static const auto real = next<int (*)(const char*)>("unlink");
  return fails_path(path) ? fail() : real(path);
}

int link(const char* from, const char* to) {
  static const auto real = next<int (*)(const char*, const char*)>("link");
  return fails_path(to) ? fail() : real(from, to);
}

int mkdir(const char* path, mode_t mode) {
  static const auto real = next<int (*)(const char*, mode_t)>("mkdir");
  return fails_path(path) ? fail() : real(path, mode);
}

}  // extern "C"
