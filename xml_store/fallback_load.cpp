#include <cstdio>
#include <cstring>
#include <string>

#include "xml_store/file_access.h"
#include "xml_store/xml_document.h"

// Repairs what an interrupted XmlDocument::SaveFileSafely leaves: N is taken
// whenever it loads (a leftover backup is then stale); otherwise, when N is
// missing or does not parse, the backup holds the last complete text and is put
// back under N. A file that is there but cannot be read stops the load with no
// file changed: it is the operator's, not a crash's leftover. The pending file
// is never read.

namespace dvr::xml {

bool XmlDocument::LoadFileWithFallback(const std::string& name) {
  loadProblems.clear();
  const std::string backup = name + ".bak";
  FileCondition condition = FileCondition::kMissing;
  if (!TryLoad(name, condition)) return false;
  if (condition == FileCondition::kLoaded) {
    std::remove(backup.c_str());
    return true;
  }
  if (!TryLoad(backup, condition) || condition != FileCondition::kLoaded) return false;
  std::remove(name.c_str());
  std::rename(backup.c_str(), name.c_str());
  return true;
}

FileCondition XmlDocument::LoadFileChecked(const std::string& name) {
  std::string bytes;
  return LoadChecked(name, bytes);
}

FileCondition XmlDocument::LoadChecked(const std::string& name, std::string& bytes) {
  // The library records only the first error and does not clear it when a file
  // fails to open; cleared here, a failed attempt reports its own failure.
  ClearError();
  ClearLayerError();
  std::string reason;
  const FileCondition condition = ReadSettingsFile(name, bytes, reason);
  if (condition == FileCondition::kLoaded) {
    // The library's own load from the bytes read: its encoding detection and
    // line-end handling, and the parse (with the nesting limit) through Parse.
    SetValue(name);
    if (FILE* file = ::fmemopen(bytes.data(), bytes.size(), "rb")) {
      const bool parsed = LoadFile(file);
      std::fclose(file);
      return parsed ? FileCondition::kLoaded : FileCondition::kUnparsable;
    }
    reason = std::strerror(errno);
  }
  SetError(TIXML_ERROR_OPENING_FILE, nullptr, nullptr, TIXML_ENCODING_UNKNOWN);
  if (condition == FileCondition::kMissing) return condition;
  RecordLayerError(TIXML_ERROR_OPENING_FILE, reason);
  return FileCondition::kUnreadable;
}

bool XmlDocument::TryLoad(const std::string& name, FileCondition& condition) {
  std::string bytes;
  condition = LoadChecked(name, bytes);
  if (condition == FileCondition::kLoaded || condition == FileCondition::kMissing) return true;
  FileProblem problem{name, condition, ErrorText(), ErrorLine(), ErrorColumn(), {}, {}};
  bool goOn = false;
  if (condition == FileCondition::kUnparsable) {
    // Kept before anything can replace it: the fallback below, or the next save.
    const std::string copy = name + ".broken";
    goOn = WriteNewFile(copy, bytes, problem.keepError) && SyncDirectoryOf(copy, problem.keepError);
    if (goOn) problem.keptAs = copy;
  }
  loadProblems.push_back(std::move(problem));
  return goOn;
}

}  // namespace dvr::xml
