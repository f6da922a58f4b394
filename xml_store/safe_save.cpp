#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

#include "xml_store/xml_document.h"

// The file N is never rewritten in place. The new text goes to N.pending; N is
// moved aside to N.bak; N.pending becomes N; N.bak goes. Whatever step a crash
// interrupts, N or N.bak holds a complete old or new text, and
// XmlDocument::LoadFileWithFallback picks it up.

namespace dvrcore_xml {
namespace {

std::string WithErrno(const char* what, int error) { return what + std::to_string(error); }

// Removes `path`; true when it is gone, including when it never existed.
bool RemoveIfPresent(const std::string& path) { return std::remove(path.c_str()) == 0 || errno == ENOENT; }

// Renames `from` to `to`; true when done, or when `from` does not exist.
bool RenameIfPresent(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str()) == 0 || errno == ENOENT;
}

// Makes the directory entries of the directory holding `name` durable. On
// failure errno tells why.
bool SyncDirectoryOf(const std::string& name) {
  std::filesystem::path directory = std::filesystem::path(name).parent_path();
  if (directory.empty()) directory = ".";
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  const int syncError = errno;
  ::close(fd);
  errno = syncError;
  return synced;
}

}  // namespace

bool XmlDocument::SaveFileSafely(const std::string& name) {
  TiXmlPrinter printer;  // default layout: four spaces per level, "\n" line ends, no byte-order mark
  Accept(&printer);
  const std::string& text = printer.Str();
  const std::string pending = name + ".pending";
  const std::string backup = name + ".bak";

  std::string reason;
  std::size_t written = 0;
  if (FILE* file = std::fopen(pending.c_str(), "wb"); !file) {
    reason = WithErrno("create error ", errno);
  } else {
    written = std::fwrite(text.data(), 1, text.size(), file);
    if (std::ferror(file)) {
      reason = WithErrno("write error ", errno);
    } else if (std::fflush(file) != 0 || ::fsync(::fileno(file)) != 0) {
      // Flushed and synced before the close, so that the text is on the disk
      // before it can replace N; a failure here is a failure to write.
      reason = WithErrno("write error ", errno);
    }
    if (std::fclose(file) != 0 && reason.empty()) reason = WithErrno("close error ", errno);
  }
  if (reason.empty() && written != text.size()) {
    reason = "only wrote " + std::to_string(written) + " of " + std::to_string(text.size()) + " bytes";
  }
  if (!reason.empty()) {
    std::remove(pending.c_str());
    RecordLayerError(TIXML_ERROR_OPENING_FILE, reason);
    return false;
  }

  if (!RemoveIfPresent(backup) || !RenameIfPresent(name, backup)) {
    std::remove(pending.c_str());
    RecordLayerError(TIXML_ERROR_OPENING_FILE, "xml file swap failed");
    return false;
  }
  if (std::rename(pending.c_str(), name.c_str()) != 0) {
    std::remove(pending.c_str());
    std::rename(backup.c_str(), name.c_str());
    RecordLayerError(TIXML_ERROR_OPENING_FILE, "xml file swap failed");
    return false;
  }
  // The rename is made durable before the backup goes: were the backup's
  // removal to reach the disk without the rename, neither name would hold the
  // text. If the sync fails the backup stays; the next load takes the new N
  // and removes it.
  if (!SyncDirectoryOf(name)) {
    RecordLayerError(TIXML_ERROR_OPENING_FILE, WithErrno("write error ", errno));
    return false;
  }
  std::remove(backup.c_str());
  return true;
}

}  // namespace dvrcore_xml
