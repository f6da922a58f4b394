// The core's XML document: a TinyXML document with a nesting limit on parsing,
// a crash-safe save and a load that falls back to the backup an interrupted
// save leaves behind.
#ifndef DVRCORE_XML_STORE_XML_DOCUMENT_H
#define DVRCORE_XML_STORE_XML_DOCUMENT_H

#include <tinyxml.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dvr::xml {

// The layer's own error code, numbered after the library's last one. The
// library's error table has no slot for it, so it is reported by
// XmlDocument::ErrorCode() and XmlDocument::ErrorText(), not by ErrorId().
inline constexpr int TIXML_ERROR_NESTING_TOO_DEEP = TiXmlBase::TIXML_ERROR_STRING_COUNT;

// The nesting limit every document starts with; the core never changes it.
inline constexpr std::int32_t kDefaultMaxParseDepth = 100;

// The largest settings file a load reads; a larger one is not a settings file.
inline constexpr std::size_t kMaxSettingsFileBytes = 16 * 1024 * 1024;

// What a load found under one file name.
enum class FileCondition {
  kLoaded,      // read and parsed
  kMissing,     // no such file
  kUnparsable,  // read, but the text does not parse (the nesting limit included)
  kUnreadable,  // there, but not usable: not a regular file, too large, no permission, a read error
};

// One file that a load found there but could not use.
struct FileProblem {
  std::string name;
  FileCondition condition = FileCondition::kUnparsable;  // kUnparsable or kUnreadable
  std::string reason;                                    // the parser's description, or why the file cannot be read
  int row = 0;  // kUnparsable: where the parser stopped, from 1; 0 when it has no position
  int column = 0;
  // kUnparsable: the name of the byte-for-byte copy kept beside the file
  // (name + ".broken"); empty when the copy could not be made, keepError then says why.
  std::string keptAs;
  std::string keepError;
};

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
// layer's own record for the failures the library cannot describe (a parse
// nested too deeply, a file that cannot be read, a failed safe save).
// ErrorCode() and ErrorText() show the layer's record while there is one and
// the library's state otherwise; every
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
  // becomes `name` again, but only when `name` is missing or does not parse: a
  // file that is there and cannot be read is left alone, and so is its
  // backup. A file that does not parse (`name` or the backup) is first kept
  // byte for byte as <its name>.broken (mode 0600, replacing an older copy);
  // when that copy cannot be made, nothing further is tried or changed.
  // Returns false when nothing loads; the error is then that of the last file
  // tried. LoadProblems() lists every file found there but not used.
  bool LoadFileWithFallback(const std::string& name);

  // Loads `name` alone, read as LoadFileWithFallback reads it (a regular file
  // of at most kMaxSettingsFileBytes, never blocking) and parsed as
  // LoadFile parses; changes no file. Anything but kLoaded leaves the error:
  // the parser's for kUnparsable, the library's TIXML_ERROR_OPENING_FILE for
  // kMissing, and for kUnreadable that code with the reason as ErrorText().
  FileCondition LoadFileChecked(const std::string& name);

  // The files the last LoadFileWithFallback found there but could not use, in
  // the order tried.
  const std::vector<FileProblem>& LoadProblems() const { return loadProblems; }

  // The layer's view of the last error: its own code, or the library's ErrorId().
  int ErrorCode() const;
  // The layer's view of the last error: the nesting text, a save's reason, or
  // the library's ErrorDesc(). The reference is valid until the document next
  // changes.
  const std::string& ErrorText() const;
  // Where the last parse error lies, from 1 (the library's position, or the
  // nesting limit's point counted in lines and bytes); 0 when it has none.
  int ErrorLine() const;
  int ErrorColumn() const;

  std::int32_t MaxParseDepth() const { return maxParseDepth; }

 private:
  void RecordLayerError(int id, std::string text, int line = 0, int column = 0);
  void ClearLayerError();
  // LoadFileChecked, noting a file that is there but unusable in loadProblems
  // and keeping a copy of one that does not parse. False: stop, change nothing more.
  bool TryLoad(const std::string& name, FileCondition& condition);
  // LoadFileChecked, handing back the bytes read.
  FileCondition LoadChecked(const std::string& name, std::string& bytes);

  std::int32_t maxParseDepth = kDefaultMaxParseDepth;
  int layerErrorId = 0;  // 0 while the library's error state tells the whole story
  std::string layerErrorText;
  int layerErrorLine = 0;  // the layer's error position, 0 when it has none
  int layerErrorColumn = 0;
  std::vector<FileProblem> loadProblems;
  mutable std::string libraryErrorText;  // ErrorText()'s copy of the library's description
};

}  // namespace dvr::xml

#endif  // DVRCORE_XML_STORE_XML_DOCUMENT_H
