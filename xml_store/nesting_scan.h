// The pre-pass that enforces the nesting limit before TinyXML parses a text.
#ifndef DVRCORE_XML_STORE_NESTING_SCAN_H
#define DVRCORE_XML_STORE_NESTING_SCAN_H

#include <tinyxml.h>

#include <cstddef>
#include <cstdint>

namespace dvr::xml {

// NUL bytes a scanned text must carry after its terminator: on malformed UTF-8
// the library's character reading steps up to three bytes past the end, and the
// scan reads through the same library code.
inline constexpr std::size_t kNestingScanPadding = 4;

// Reads `text` the way TinyXML's document parser does and returns the first
// "<" inside an element's content (other than one starting an end tag) where
// the element, its ancestors and the document together number more than
// `maxDepth`: the point where the parser would start a child node (element,
// comment, CDATA section, declaration or other markup) beyond the limit.
// Returns nullptr when the parser would finish, or stop at an error of its own,
// before any such point. Any thread; reads only its arguments and the library's
// white-space setting.
const char* FindNestingViolation(const char* text, TiXmlEncoding encoding, std::int32_t maxDepth);

}  // namespace dvr::xml

#endif  // DVRCORE_XML_STORE_NESTING_SCAN_H
