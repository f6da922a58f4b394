// The core's XML document: a TinyXML document with a nesting limit on parsing,
// a crash-safe save and a load that falls back to the backup an interrupted
// save leaves behind.
#ifndef DVRCORE_XML_STORE_XML_DOCUMENT_H
#define DVRCORE_XML_STORE_XML_DOCUMENT_H

#include <tinyxml.h>

#include <cstdint>
#include <string>

namespace dvrcore_xml {

// The layer's own error code, numbered after the library's last one. The
// library's error table has no slot for it, so it is reported by
// XmlDocument::ErrorCode() and XmlDocument::ErrorText(), not by ErrorId().
inline constexpr int TIXML_ERROR_NESTING_TOO_DEEP = TiXmlBase::TIXML_ERROR_STRING_COUNT;

// The nesting limit every document starts with; the core never changes it.
inline constexpr std::int32_t DEFAULT_MAX_PARSE_DEPTH = 100;

// A TinyXML document that refuses text nested deeper than maxParseDepth
// (counting each element, its ancestors and the document itself, so with the
// default the elements nest 100 levels, the root being level 1), saves files
// through a pending file and a backup, and loads with fallback to that backup.
//
// Everything else is the library's document, used as it is. A document is
// owned by one thread at a time and has no lock: any thread may build, parse,
// load or save its own documents; two threads never use one document at once.
//
// Error state: the library's flag, code and description as usual, plus the
// layer's own record for the two failures the library cannot describe (a parse
// nested too deeply, a failed safe save). ErrorCode() and ErrorText() show the
// layer's record while there is one and the library's state otherwise; every
// parse (and so every load that parses) and every fallback load starts without
// one.
class XmlDocument : public TiXmlDocument {
 public:
  XmlDocument() = default;
  explicit XmlDocument(const char* documentName) : TiXmlDocument(documentName) {}
  explicit XmlDocument(const std::string& documentName) : TiXmlDocument(documentName) {}

  // Parses like the library, but stops before the parser would start any node
  // (element, comment, CDATA section, declaration or other markup) inside an
  // element that already sits at the limit. Such a parse fails: the nodes read
  // so far stay linked, Error() is true, ErrorCode() is
  // TIXML_ERROR_NESTING_TOO_DEEP and ErrorText() its description; the library
  // keeps its generic TIXML_ERROR without a position. LoadFile parses through
  // here, so it is limited too.
  const char* Parse(const char* text, TiXmlParsingData* data = nullptr,
                    TiXmlEncoding encoding = TIXML_DEFAULT_ENCODING) override;

  // A new document equal to this one, limit and error state included; the
  // caller owns it.
  XmlDocument* Clone() const override { return new XmlDocument(*this); }

  // Replaces the file `name` with this document, printed in the library
  // printer's default layout, through name + ".pending" and name + ".bak", so
  // that a crash at any moment leaves the old or the new text for
  // LoadFileWithFallback. Returns true when the new text is in place. On
  // failure the reason is the layer's error (code TIXML_ERROR_OPENING_FILE);
  // the tree and the library's error state are left as they were.
  bool SaveFileSafely(const std::string& name);

  // Loads `name`, or else the backup an interrupted save left, which then
  // becomes `name` again. Any failure to open, read or parse counts, the
  // nesting limit included. Returns false when neither loads; the error is then
  // the backup's.
  bool LoadFileWithFallback(const std::string& name);

  // The layer's view of the last error: its own code, or the library's ErrorId().
  int ErrorCode() const;
  // The layer's view of the last error: the nesting text, a save's reason, or
  // the library's ErrorDesc(). The reference is valid until the document next
  // changes.
  const std::string& ErrorText() const;

  std::int32_t MaxParseDepth() const { return maxParseDepth; }

 private:
  void RecordLayerError(int id, std::string text);
  void ClearLayerError();
  // One load attempt whose failure, whatever the document held before, is the one recorded.
  bool LoadFileAfresh(const std::string& fileName);

  std::int32_t maxParseDepth = DEFAULT_MAX_PARSE_DEPTH;
  int layerErrorId = 0;  // 0 while the library's error state tells the whole story
  std::string layerErrorText;
  mutable std::string libraryErrorText;  // ErrorText()'s copy of the library's description
};

}  // namespace dvrcore_xml

#endif  // DVRCORE_XML_STORE_XML_DOCUMENT_H
