// Holds an exclusive flock on the file named by argv[1] until stdin closes,
// so tests can play "another process holds the writer lock".
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: lock_holder <path>\n");
    return 2;
  }
  const int fd = ::open(argv[1], O_RDWR | O_CREAT | O_CLOEXEC, 0660);
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    std::perror("lock_holder");
    return 1;
  }
  std::printf("locked\n");
  std::fflush(stdout);
  char byte;
  while (::read(0, &byte, 1) > 0) {
  }
  return 0;
}
