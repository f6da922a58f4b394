#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tests/support/compact_xml.h"
#include "tests/xml_store/xml_test_support.h"
#include "xml_store/xml_document.h"

// The nesting pre-pass must read every text as the library does. Generated
// texts, deep enough to sit around the limit and full of markup that is easy to
// misread, are parsed by the plain library and by the layer: where the plain
// tree has a node below level 100 the layer must fail with the nesting error,
// and everywhere else it must give exactly the library's result.

namespace {

using dvr::xml::TIXML_ERROR_NESTING_TOO_DEEP;
using dvr::xml::XmlDocument;

// Depth of the deepest node other than plain text, the document being depth 1.
int MarkupDepth(const TiXmlNode& node) {
  int deepest = 0;
  for (const TiXmlNode* child = node.FirstChild(); child; child = child->NextSibling()) {
    const TiXmlText* text = child->ToText();
    if (!text || text->CDATA()) deepest = std::max(deepest, MarkupDepth(*child));
  }
  return deepest + 1;
}

// Kept packed by hand: the formatter would put one item on each line.
// clang-format off
const std::vector<std::string> kPrologs = {
    "", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "<?xml version='1.0' encoding='ISO-8859-1'?>",
    "\xEF\xBB\xBF", "<?xml version=\"1.0\"?>\n", "<!-- lead -->"};

const std::vector<std::string> kTokens = {
    "<f>", "</f>", "<f/>", "<g a='<f>'>", "</g>", "<g b=\"/>\" c='>'>", "<f a=1>", "<f a='1' a='2'>",
    "<!--", "-->", "<!-- <f> -->", "<![CDATA[", "]]>", "<![CDATA[<f>]]>", "<?xml", "?>",
    "<?xml version='>'?>", "<!DOCTYPE", "<!", "<", ">", "/>", "'", "\"", "=", " ", "\n", "\t",
    "&#x", "x;", "&#", "#;", ";", "&amp;", "&lt;", "\xC3", "\xE2\x82", "\xF0", "\xEF\xBB\xBF", "< f>",
    "<_f>", "</ f>", "</f >", "text", "</e>", "<e>", "<?pi?>", "<1>"};
// clang-format on

std::string Generate(std::mt19937& random) {
  std::string text = kPrologs[random() % kPrologs.size()];
  const int levels = 96 + static_cast<int>(random() % 5);
  for (int i = 0; i < levels; ++i) text += "<e>";
  const int tokens = 1 + static_cast<int>(random() % 14);
  for (int i = 0; i < tokens; ++i) text += kTokens[random() % kTokens.size()];
  if (random() % 2) {
    for (int i = 0; i < levels; ++i) text += "</e>";
  }
  // ASCII at the end keeps the plain library's UTF-8 reading inside the string.
  return text + "   ";
}

TEST(LibraryAgreement, LayerFailsExactlyWhereThePlainTreeIsTooDeep) {
  std::mt19937 random(20261221);
  int nestingFailures = 0;
  int successes = 0;
  for (int round = 0; round < 4000; ++round) {
    const std::string text = Generate(random);
    TiXmlDocument plain;
    const char* plainEnd = plain.Parse(text.c_str());
    XmlDocument layered;
    const char* layeredEnd = layered.Parse(text.c_str());

    if (MarkupDepth(plain) > 101) {
      ++nestingFailures;
      EXPECT_EQ(layered.ErrorCode(), TIXML_ERROR_NESTING_TOO_DEEP) << text;
      EXPECT_LE(MarkupDepth(layered), 101) << text;
      continue;
    }
    if (!plain.Error()) ++successes;
    EXPECT_EQ(layered.ErrorCode(), plain.ErrorId()) << text;
    EXPECT_EQ(layered.ErrorText(), plain.ErrorDesc()) << text;
    EXPECT_EQ(layered.ErrorRow(), plain.ErrorRow()) << text;
    EXPECT_EQ(layered.ErrorCol(), plain.ErrorCol()) << text;
    EXPECT_EQ(layeredEnd, plainEnd) << text;
    EXPECT_EQ(dvrtest::CompactXml(layered), dvrtest::CompactXml(plain)) << text;
  }
  // The generator must reach both sides of the limit to prove anything.
  EXPECT_GT(nestingFailures, 100);
  EXPECT_GT(successes, 100);
}

}  // namespace
