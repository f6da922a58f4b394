#include <cstdio>
#include <string>

#include "xml_store/xml_document.h"

// Repairs what an interrupted XmlDocument::SaveFileSafely leaves: N is taken
// whenever it loads (a leftover backup is then stale); otherwise the backup
// holds the last complete text and is put back under N. The pending file is
// never read.

namespace dvrcore_xml {

bool XmlDocument::LoadFileWithFallback(const std::string& name) {
  const std::string backup = name + ".bak";
  if (LoadFileAfresh(name)) {
    std::remove(backup.c_str());
    return true;
  }
  if (!LoadFileAfresh(backup)) return false;
  std::remove(name.c_str());
  std::rename(backup.c_str(), name.c_str());
  return true;
}

bool XmlDocument::LoadFileAfresh(const std::string& fileName) {
  // The library records only the first error and does not clear it when a file
  // fails to open; cleared here, a failed attempt reports its own failure.
  ClearError();
  ClearLayerError();
  return LoadFile(fileName);
}

}  // namespace dvrcore_xml
