// The compact form of a document as the XML library lays out its files, for
// comparing a saved file with the published text. Test code only; any thread.
#ifndef DVRCORE_TESTS_DOCUMENTS_COMPACT_DOCUMENT_H
#define DVRCORE_TESTS_DOCUMENTS_COMPACT_DOCUMENT_H

#include <cstddef>
#include <string>

namespace dvrtest::documents {

// The library's file layout with its line feeds and indentation taken out: the
// compact form of the same document (the documents hold no text content).
inline std::string Compact(const std::string& pretty) {
  std::string compact;
  for (std::size_t i = 0; i < pretty.size(); ++i) {
    if (pretty[i] != '\n') {
      compact += pretty[i];
      continue;
    }
    while (i + 1 < pretty.size() && pretty[i + 1] == ' ') ++i;
  }
  return compact;
}

}  // namespace dvrtest::documents

#endif  // DVRCORE_TESTS_DOCUMENTS_COMPACT_DOCUMENT_H
