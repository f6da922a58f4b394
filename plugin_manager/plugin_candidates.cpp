// Gathering and ordering the candidate plug-in files. Called by the load pass
// on the main thread; nothing here touches the core object.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <system_error>

#include "base/file_names.h"
#include "plugin_manager/plugin_candidates.h"

namespace fs = std::filesystem;

namespace dvr {

void ScanPluginDirectory(const fs::path& directory, const std::string& extension, std::vector<fs::path>& candidates) {
  std::error_code error;
  const fs::file_status directoryStatus = fs::status(directory, error);
  if (error || !fs::is_directory(directoryStatus)) return;

  fs::directory_iterator entry(directory, error);
  // A failed open or a failed step ends the walk; what was found stays.
  for (; !error && entry != fs::directory_iterator(); entry.increment(error)) {
    // The name first: it costs no system call. The type then comes from the
    // directory entry itself where it names one (a regular file is one,
    // whatever stat would add); a link, or an entry of unknown type, is
    // looked up following links.
    if (FileExtension(entry->path().filename().native()) != extension) continue;
    std::error_code entryError;
    if (!entry->is_regular_file(entryError) || entryError) continue;
    candidates.push_back(entry->path());
  }
}

namespace {

constexpr std::string_view kFirstToken = "vomlet";

// Element by element (root, directories, file name), each element compared as a
// byte string, a path that is a prefix of another first.
bool ElementsBefore(const fs::path& a, const fs::path& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
}

}  // namespace

bool ComparePluginPaths(const fs::path& a, const fs::path& b) {
  const bool aFirst = a.native().find(kFirstToken) != std::string::npos;
  const bool bFirst = b.native().find(kFirstToken) != std::string::npos;
  if (aFirst != bFirst) return aFirst;
  // Paths that both carry the token keep the same element-wise order among
  // themselves as the paths without it.
  return ElementsBefore(a, b);
}

std::string UntrustedReason(const fs::path& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return {};
  if (info.st_uid != 0) return "owned by uid " + std::to_string(info.st_uid) + ", not by root";
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return std::string("writable by group or others (mode ") + mode + ")";
  }
  return {};
}

}  // namespace dvr
