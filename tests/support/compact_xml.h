// A document or node as the XML library prints it in its compact stream form
// (no line feeds, no indentation), for comparing documents: equal texts mean
// equal documents. Test code only; any thread.
#ifndef DVRCORE_TESTS_SUPPORT_COMPACT_XML_H
#define DVRCORE_TESTS_SUPPORT_COMPACT_XML_H

#include <tinyxml.h>

#include <string>

namespace dvrtest {

inline std::string CompactXml(const TiXmlNode& node) {
  TiXmlPrinter printer;
  printer.SetStreamPrinting();
  node.Accept(&printer);
  return printer.Str();
}

}  // namespace dvrtest

#endif  // DVRCORE_TESTS_SUPPORT_COMPACT_XML_H
