#include "xml_store/nesting_scan.h"

#include <algorithm>
#include <string>
#include <vector>

// The scan follows the library parser's reading step by step: the same
// white-space and byte-order-mark skipping, the same choice of node kind at a
// "<", the same end of every leaf node (it runs the library's own leaf parsers
// on scratch nodes), the same encoding switch after a leading declaration.
// Only elements are walked here, iteratively, so the scan itself has no
// recursion whatever the input. Wherever the library's parse would fail, the
// scan stops with no violation: the library stops there too.

namespace dvr::xml {
namespace {

// Re-exports the library's protected lexical helpers, so that names, white
// space and markup starts are read by the library's own code. Never instantiated.
class LibraryLexis : public TiXmlBase {
 public:
  using TiXmlBase::IsAlpha;
  using TiXmlBase::ReadName;
  using TiXmlBase::SkipWhiteSpace;
  using TiXmlBase::StringEqual;
};

enum class NodeKind { Declaration, Comment, CData, Unknown, Element };

bool StartsWithUtf8Bom(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return u[0] == 0xefU && u[1] == 0xbbU && u[2] == 0xbfU;
}

// What the library makes of the node starting at the "<" under p.
NodeKind Identify(const char* p, TiXmlEncoding encoding) {
  if (LibraryLexis::StringEqual(p, "<?xml", true, encoding)) return NodeKind::Declaration;
  if (LibraryLexis::StringEqual(p, "<!--", false, encoding)) return NodeKind::Comment;
  if (LibraryLexis::StringEqual(p, "<![CDATA[", false, encoding)) return NodeKind::CData;
  if (LibraryLexis::StringEqual(p, "<!", false, encoding)) return NodeKind::Unknown;
  if (LibraryLexis::IsAlpha(static_cast<unsigned char>(p[1]), encoding) || p[1] == '_') {
    return NodeKind::Element;
  }
  return NodeKind::Unknown;
}

// Reads a node that cannot hold children with the library's own parser; returns
// where the library goes on, or nullptr where it fails. A declaration's
// encoding is stored in *declaredEncoding.
const char* SkipLeaf(NodeKind kind, const char* p, TiXmlEncoding encoding, std::string* declaredEncoding) {
  switch (kind) {
    case NodeKind::Declaration: {
      TiXmlDeclaration declaration;
      p = declaration.Parse(p, nullptr, encoding);
      *declaredEncoding = declaration.Encoding();
      return p;
    }
    case NodeKind::Comment: {
      TiXmlComment comment;
      return comment.Parse(p, nullptr, encoding);
    }
    case NodeKind::CData: {
      TiXmlText cdata("");
      cdata.SetCDATA(true);
      return cdata.Parse(p, nullptr, encoding);
    }
    case NodeKind::Unknown:
    case NodeKind::Element:
      break;
  }
  TiXmlUnknown unknown;
  return unknown.Parse(p, nullptr, encoding);
}

// The encoding the library parses with after a leading declaration.
TiXmlEncoding EncodingDeclared(const std::string& declared) {
  if (declared.empty() || LibraryLexis::StringEqual(declared.c_str(), "UTF-8", true, TIXML_ENCODING_UNKNOWN) ||
      LibraryLexis::StringEqual(declared.c_str(), "UTF8", true, TIXML_ENCODING_UNKNOWN)) {
    return TIXML_ENCODING_UTF8;
  }
  return TIXML_ENCODING_LEGACY;
}

// Reads an element's start tag from its "<". Returns where the library goes on
// (after "/>" or ">"; for ">" the element's end tag is pushed onto endTags), or
// nullptr where it fails.
const char* OpenElement(const char* p, TiXmlEncoding encoding, std::vector<std::string>& endTags) {
  p = LibraryLexis::SkipWhiteSpace(p + 1, encoding);
  std::string name;
  p = LibraryLexis::ReadName(p, &name, encoding);
  if (!p || !*p) return nullptr;
  std::vector<std::string> attributeNames;
  for (;;) {
    p = LibraryLexis::SkipWhiteSpace(p, encoding);
    if (!p || !*p) return nullptr;
    if (*p == '/') return p[1] == '>' ? p + 2 : nullptr;
    if (*p == '>') {
      endTags.push_back("</" + name);
      return p + 1;
    }
    TiXmlAttribute attribute;
    p = attribute.Parse(p, nullptr, encoding);
    if (!p || !*p) return nullptr;
    // The library refuses an attribute named twice.
    if (std::find(attributeNames.begin(), attributeNames.end(), attribute.NameTStr()) != attributeNames.end()) {
      return nullptr;
    }
    attributeNames.push_back(attribute.NameTStr());
  }
}

// Reads the end tag at the "</" under p; returns the position after it, or
// nullptr where the library fails (another element's end tag, or junk).
const char* CloseElement(const char* p, const std::string& endTag, TiXmlEncoding encoding) {
  if (!LibraryLexis::StringEqual(p, endTag.c_str(), false, encoding)) return nullptr;
  p = LibraryLexis::SkipWhiteSpace(p + endTag.size(), encoding);
  return (p && *p == '>') ? p + 1 : nullptr;
}

}  // namespace

const char* FindNestingViolation(const char* text, TiXmlEncoding encoding, std::int32_t maxDepth) {
  if (!text || !*text) return nullptr;
  if (encoding == TIXML_ENCODING_UNKNOWN && StartsWithUtf8Bom(text)) encoding = TIXML_ENCODING_UTF8;
  const bool condensed = TiXmlBase::IsWhiteSpaceCondensed();
  // End tags of the unfinished elements, outermost first; its size is the
  // depth of the element whose content is being read (root = 1).
  std::vector<std::string> endTags;
  std::string declaredEncoding;

  const char* p = LibraryLexis::SkipWhiteSpace(text, encoding);
  // The document's top level; the library stops reading at anything but "<".
  while (p && *p == '<') {
    const NodeKind kind = Identify(p, encoding);
    if (kind != NodeKind::Element) {
      p = SkipLeaf(kind, p, encoding, &declaredEncoding);
      if (encoding == TIXML_ENCODING_UNKNOWN && kind == NodeKind::Declaration) {
        encoding = EncodingDeclared(declaredEncoding);
      }
    } else {
      p = OpenElement(p, encoding, endTags);
      // The content of the open elements: text runs and nodes in any order.
      while (p && !endTags.empty()) {
        const char* withWhiteSpace = p;
        p = LibraryLexis::SkipWhiteSpace(p, encoding);
        if (!p || !*p) return nullptr;  // the text ends inside an element: the library fails
        if (*p != '<') {
          // The library reads the run from its first non-blank byte unless it keeps white space.
          TiXmlText run("");
          p = run.Parse(condensed ? p : withWhiteSpace, nullptr, encoding);
        } else if (LibraryLexis::StringEqual(p, "</", false, encoding)) {
          p = CloseElement(p, endTags.back(), encoding);
          endTags.pop_back();
        } else if (static_cast<std::int64_t>(endTags.size()) + 1 > maxDepth) {
          return p;  // the element, its ancestors and the document exceed the limit
        } else {
          const NodeKind child = Identify(p, encoding);
          p = child == NodeKind::Element ? OpenElement(p, encoding, endTags)
                                         : SkipLeaf(child, p, encoding, &declaredEncoding);
        }
      }
    }
    p = LibraryLexis::SkipWhiteSpace(p, encoding);
  }
  return nullptr;
}

}  // namespace dvr::xml
