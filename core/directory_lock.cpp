/*
 * Opens a directory and takes a non-blocking exclusive flock on it; the open descriptor itself is
 * the lock, so success leaves it to the caller to close.
 */
#include "core/directory_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace dvr {

int LockDirectory(const std::string& directory, bool& heldElsewhere, std::string& reason) {
  heldElsewhere = false;
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    reason = std::strerror(errno);
    return -1;
  }
  int result = 0;
  do {
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result == 0) return fd;
  // Both outputs are read from errno before close, which may overwrite it.
  heldElsewhere = errno == EWOULDBLOCK;
  reason = std::strerror(errno);
  ::close(fd);
  return -1;
}

}  // namespace dvr
