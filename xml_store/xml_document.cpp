#include "xml_store/xml_document.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "xml_store/nesting_scan.h"

namespace dvrcore_xml {
namespace {

constexpr const char* NESTING_TOO_DEEP_TEXT =
    "Elements nested too deeply (exceeds the configured maximum parse depth).";

}  // namespace

const char* XmlDocument::Parse(const char* text, TiXmlParsingData* data, TiXmlEncoding encoding) {
  ClearLayerError();
  if (!text) return TiXmlDocument::Parse(text, data, encoding);

  // The library parses a padded copy: the scan and the parser then read the
  // same bytes, and a copy cut short at a violation ends exactly there.
  const std::size_t length = std::strlen(text);
  std::string copy(text, length);
  copy.append(NESTING_SCAN_PADDING, '\0');

  if (const char* violation = FindNestingViolation(copy.c_str(), encoding, maxParseDepth)) {
    // Cut before the offending "<": the library links everything up to it and
    // then fails at the end of its text, deepest recursion within the limit.
    const auto kept = static_cast<std::size_t>(violation - copy.c_str());
    copy.resize(kept);
    copy.append(NESTING_SCAN_PADDING, '\0');
    TiXmlDocument::Parse(copy.c_str(), data, encoding);
    // The nesting failure is the first error of this parse; the library's error
    // about the cut end must not stand. Its table has no slot for the layer's
    // code, so it records its generic error, without a position.
    ClearError();
    SetError(TIXML_ERROR, nullptr, nullptr, encoding);
    RecordLayerError(TIXML_ERROR_NESTING_TOO_DEEP, NESTING_TOO_DEEP_TEXT);
    return nullptr;
  }

  const char* end = TiXmlDocument::Parse(copy.c_str(), data, encoding);
  if (!end) return nullptr;
  return text + std::min(static_cast<std::size_t>(end - copy.c_str()), length);
}

int XmlDocument::ErrorCode() const { return layerErrorId != 0 ? layerErrorId : ErrorId(); }

const std::string& XmlDocument::ErrorText() const {
  if (layerErrorId != 0) return layerErrorText;
  libraryErrorText = ErrorDesc();
  return libraryErrorText;
}

void XmlDocument::RecordLayerError(int id, std::string text) {
  layerErrorId = id;
  layerErrorText = std::move(text);
}

void XmlDocument::ClearLayerError() {
  layerErrorId = 0;
  layerErrorText.clear();
}

}  // namespace dvrcore_xml
