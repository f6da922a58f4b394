#include "xml_store/file_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace dvr::xml {
namespace {

std::string WithErrno(const char* what, int error) { return what + std::to_string(error); }

// Why a file of this status cannot be a settings file; empty when it can.
std::string Unusable(const struct stat& status) {
  if (S_ISDIR(status.st_mode)) return "it is a directory";
  if (S_ISFIFO(status.st_mode)) return "it is a FIFO";
  if (S_ISSOCK(status.st_mode)) return "it is a socket";
  if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode)) return "it is a device";
  if (!S_ISREG(status.st_mode)) return "it is not a regular file";
  if (static_cast<unsigned long long>(status.st_size) > kMaxSettingsFileBytes) {
    return "it holds " + std::to_string(status.st_size) + " bytes, more than the " +
           std::to_string(kMaxSettingsFileBytes) + " a settings file may hold";
  }
  return {};
}

}  // namespace

FileCondition ReadSettingsFile(const std::string& name, std::string& bytes, std::string& reason) {
  bytes.clear();
  // A look before the open: opening a device or a FIFO may have effects of its own.
  struct stat status {};
  if (::stat(name.c_str(), &status) != 0) {
    if (errno == ENOENT) return FileCondition::kMissing;
    reason = std::strerror(errno);
    return FileCondition::kUnreadable;
  }
  reason = Unusable(status);
  if (!reason.empty()) return FileCondition::kUnreadable;

  const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return FileCondition::kMissing;
    reason = std::strerror(errno);
    return FileCondition::kUnreadable;
  }
  // What was opened is what counts: the name may have changed since the look.
  if (::fstat(fd, &status) != 0) {
    reason = std::strerror(errno);
  } else {
    reason = Unusable(status);
  }
  // Read to the end, but never more than the bound: a file that grows while it
  // is read is refused, not followed.
  while (reason.empty()) {
    char chunk[65536];
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      reason = std::strerror(errno);
    } else if (got == 0) {
      break;
    } else if (bytes.size() + static_cast<std::size_t>(got) > kMaxSettingsFileBytes) {
      reason = "it grew beyond the " + std::to_string(kMaxSettingsFileBytes) + " bytes a settings file may hold";
    } else {
      bytes.append(chunk, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  if (!reason.empty()) {
    bytes.clear();
    return FileCondition::kUnreadable;
  }
  return FileCondition::kLoaded;
}

bool WriteNewFile(const std::string& name, const std::string& bytes, std::string& reason) {
  std::size_t written = 0;
  int fd = -1;
  if (std::remove(name.c_str()) == 0 || errno == ENOENT) {
    fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  FILE* file = fd < 0 ? nullptr : ::fdopen(fd, "wb");
  if (file == nullptr) {
    reason = WithErrno("create error ", errno);
    if (fd >= 0) ::close(fd);
  } else {
    written = std::fwrite(bytes.data(), 1, bytes.size(), file);
    if (std::ferror(file)) {
      reason = WithErrno("write error ", errno);
    } else if (std::fflush(file) != 0 || ::fsync(::fileno(file)) != 0) {
      // Flushed and synced before the close, so that the text is on the disk
      // before it can replace anything; a failure here is a failure to write.
      reason = WithErrno("write error ", errno);
    }
    if (std::fclose(file) != 0 && reason.empty()) reason = WithErrno("close error ", errno);
  }
  if (reason.empty() && written != bytes.size()) {
    reason = "only wrote " + std::to_string(written) + " of " + std::to_string(bytes.size()) + " bytes";
  }
  if (reason.empty()) return true;
  if (fd >= 0) std::remove(name.c_str());
  return false;
}

bool SyncDirectoryOf(const std::string& name, std::string& reason) {
  std::filesystem::path directory = std::filesystem::path(name).parent_path();
  if (directory.empty()) directory = ".";
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0 && ::fsync(fd) == 0) {
    ::close(fd);
    return true;
  }
  reason = WithErrno("write error ", errno);
  if (fd >= 0) ::close(fd);
  return false;
}

}  // namespace dvr::xml
