#include "xml_store/xml_document.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "xml_store/nesting_scan.h"

namespace dvr::xml {
namespace {

constexpr const char* kNestingTooDeepText = "Elements nested too deeply (exceeds the configured maximum parse depth).";

}  // namespace

const char* XmlDocument::Parse(const char* text, TiXmlParsingData* data, TiXmlEncoding encoding) {
  ClearLayerError();
  if (!text) return TiXmlDocument::Parse(text, data, encoding);

  // The library parses a padded copy: the scan and the parser then read the
  // same bytes, and a copy cut short at a violation ends exactly there.
  const std::size_t length = std::strlen(text);
  std::string copy(text, length);
  copy.append(kNestingScanPadding, '\0');

  if (const char* violation = FindNestingViolation(copy.c_str(), encoding, maxParseDepth)) {
    // The library has no position for it; the layer counts lines and bytes to
    // the offending "<" so that an operator can find it.
    const char* lineStart = copy.c_str();
    int line = 1;
    for (const char* p = copy.c_str(); p < violation; ++p) {
      if (*p == '\n') {
        ++line;
        lineStart = p + 1;
      }
    }
    const int column = static_cast<int>(violation - lineStart) + 1;
    // Cut before the offending "<": the library links everything up to it and
    // then fails at the end of its text, deepest recursion within the limit.
    const auto kept = static_cast<std::size_t>(violation - copy.c_str());
    copy.resize(kept);
    copy.append(kNestingScanPadding, '\0');
    TiXmlDocument::Parse(copy.c_str(), data, encoding);
    // The nesting failure is the first error of this parse; the library's error
    // about the cut end must not stand. Its table has no slot for the layer's
    // code, so it records its generic error, without a position.
    ClearError();
    SetError(TIXML_ERROR, nullptr, nullptr, encoding);
    RecordLayerError(TIXML_ERROR_NESTING_TOO_DEEP, kNestingTooDeepText, line, column);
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

int XmlDocument::ErrorLine() const { return layerErrorId != 0 ? layerErrorLine : ErrorRow(); }

int XmlDocument::ErrorColumn() const { return layerErrorId != 0 ? layerErrorColumn : ErrorCol(); }

void XmlDocument::RecordLayerError(int id, std::string text, int line, int column) {
  layerErrorId = id;
  layerErrorText = std::move(text);
  layerErrorLine = line;
  layerErrorColumn = column;
}

void XmlDocument::ClearLayerError() {
  layerErrorId = 0;
  layerErrorText.clear();
  layerErrorLine = 0;
  layerErrorColumn = 0;
}

}  // namespace dvr::xml
