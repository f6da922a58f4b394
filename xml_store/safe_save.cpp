#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "xml_store/file_access.h"
#include "xml_store/xml_document.h"

// The file N is never rewritten in place. The new text goes to N.pending (made
// afresh, mode 0600, never through a link planted under that name); N is
// moved aside to N.bak; N.pending becomes N; N.bak goes. Whatever step a crash
// interrupts, N or N.bak holds a complete old or new text, and
// XmlDocument::LoadFileWithFallback picks it up.

namespace dvr::xml {
namespace {

// Whether the save may move `name` aside: when nothing is there, or a file, or
// a link (the link itself is replaced, never written through). A directory or
// a device that stands under the name is not the core's to replace.
bool Replaceable(const std::string& name) {
  struct stat status {};
  if (::lstat(name.c_str(), &status) != 0) return errno == ENOENT;
  return S_ISREG(status.st_mode) || S_ISLNK(status.st_mode);
}

// Removes `path`; true when it is gone, including when it never existed.
bool RemoveIfPresent(const std::string& path) { return std::remove(path.c_str()) == 0 || errno == ENOENT; }

// Renames `from` to `to`; true when done, or when `from` does not exist.
bool RenameIfPresent(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str()) == 0 || errno == ENOENT;
}

}  // namespace

bool XmlDocument::SaveFileSafely(const std::string& name) {
  TiXmlPrinter printer;  // default layout: four spaces per level, "\n" line ends, no byte-order mark
  Accept(&printer);
  const std::string& text = printer.Str();
  const std::string pending = name + ".pending";
  const std::string backup = name + ".bak";

  std::string reason;
  if (!WriteNewFile(pending, text, reason)) {
    RecordLayerError(TIXML_ERROR_OPENING_FILE, reason);
    return false;
  }
  if (!Replaceable(name) || !RemoveIfPresent(backup) || !RenameIfPresent(name, backup)) {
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
  if (!SyncDirectoryOf(name, reason)) {
    RecordLayerError(TIXML_ERROR_OPENING_FILE, reason);
    return false;
  }
  std::remove(backup.c_str());
  return true;
}

}  // namespace dvr::xml
