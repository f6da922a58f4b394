// Two settings documents for the crash-safety tests, different in every part
// (root attributes, number of children, texts), so that any mixture of the
// two, or a truncated one, compares equal to neither. Test code only.
#ifndef DVRCORE_TESTS_RELIABILITY_SETTINGS_DOCUMENTS_H
#define DVRCORE_TESTS_RELIABILITY_SETTINGS_DOCUMENTS_H

#include <tinyxml.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/compact_xml.h"
#include "xml_store/xml_document.h"

namespace dvrtest::reliability {

// Document "A" (children = 40) or "B" (children = 70), as built in memory.
inline dvr::xml::XmlDocument SettingsDocument(char which) {
  const int children = which == 'A' ? 40 : 70;
  dvr::xml::XmlDocument document;
  document.LinkEndChild(new TiXmlDeclaration("", "", ""));
  auto* root = new TiXmlElement("Qorv");
  document.LinkEndChild(root);
  root->SetAttribute("Delta", 0);
  root->SetAttribute("Which", std::string(1, which));
  for (int i = 0; i < children; ++i) {
    auto* item = new TiXmlElement("Plugin");
    item->SetAttribute("ID", i * 65536);
    item->SetAttribute("LogLevel", which == 'A' ? i % 100 : 100 - i % 100);
    item->LinkEndChild(new TiXmlText(std::string(which == 'A' ? 10 : 25, which)));
    root->LinkEndChild(item);
  }
  return document;
}

// 'A' or 'B' when the loaded document is exactly that one, '?' for anything else.
inline char WhichDocument(const TiXmlNode& loaded) {
  const std::string text = CompactXml(loaded);
  if (text == CompactXml(SettingsDocument('A'))) return 'A';
  if (text == CompactXml(SettingsDocument('B'))) return 'B';
  return '?';
}

// A fresh directory, removed with everything in it on destruction.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "dvrcore_reliability_XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  ~ScratchDirectory() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  bool Valid() const { return !path_.empty(); }
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace dvrtest::reliability

#endif  // DVRCORE_TESTS_RELIABILITY_SETTINGS_DOCUMENTS_H
