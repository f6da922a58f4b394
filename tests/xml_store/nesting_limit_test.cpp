/*
 * Checks that a parse stops at 100 levels of nodes and reports the nesting error as its own code
 * and text. Inputs come mostly from Nested(), which wraps content in a given number of elements;
 * ElementLevels() and Innermost() then inspect the tree that remains, and ExpectNestingFailure()
 * checks the error state. The boundary is tried from both sides, 100 passing and 101 failing, then
 * with each kind of node, with misleading markup and encodings, through copies, and from a file.
 */
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

#include "tests/xml_store/xml_test_support.h"
#include "xml_store/xml_document.h"

namespace dvrtest {
namespace {

using dvr::xml::TIXML_ERROR_NESTING_TOO_DEEP;
using dvr::xml::XmlDocument;
using xml_store::ElementLevels;
using xml_store::Innermost;
using xml_store::Nested;

const std::string kNestingText = "Elements nested too deeply (exceeds the configured maximum parse depth).";

// The error shows on two levels: ErrorCode() gives the layer's own code, while the library's
// ErrorId() holds only the general TIXML_ERROR. Row 0 means that no position is recorded, since
// the library counts rows from 1.
void ExpectNestingFailure(const XmlDocument& doc) {
  EXPECT_TRUE(doc.Error());
  EXPECT_EQ(doc.ErrorCode(), TIXML_ERROR_NESTING_TOO_DEEP);
  EXPECT_EQ(doc.ErrorText(), kNestingText);
  EXPECT_EQ(doc.ErrorId(), TiXmlBase::TIXML_ERROR);
  EXPECT_EQ(doc.ErrorRow(), 0);
}

// Taking the number right after the library's last error keeps the two sets of codes from
// overlapping, so one int can carry either.
TEST(NestingLimit, ErrorCodeFollowsTheLibraryCodes) {
  EXPECT_EQ(TIXML_ERROR_NESTING_TOO_DEEP, TiXmlBase::TIXML_ERROR_DOCUMENT_TOP_ONLY + 1);
}

TEST(NestingLimit, HundredLevelsParse) {
  XmlDocument doc;
  doc.Parse(Nested(100, "deepest text").c_str());
  EXPECT_FALSE(doc.Error()) << doc.ErrorText();
  EXPECT_EQ(ElementLevels(doc), 100);
  EXPECT_STREQ(Innermost(doc)->GetText(), "deepest text");
}

// The failing parse returns null but keeps what it read: the hundredth element stays in the tree,
// and the one on level 101 is not linked under it.
TEST(NestingLimit, HundredAndOneLevelsFailKeepingTheHundredRead) {
  XmlDocument doc;
  EXPECT_EQ(doc.Parse(Nested(101).c_str()), nullptr);
  ExpectNestingFailure(doc);
  EXPECT_EQ(ElementLevels(doc), 100);
  EXPECT_TRUE(Innermost(doc)->NoChildren());
}

// One kind of content placed inside the hundredth element, where a node would land on level 101.
struct LevelHundredContent {
  const char* name;
  std::string content;
  bool fails;
};

void PrintTo(const LevelHundredContent& row, std::ostream* out) { *out << row.name; }

class ContentOnLevelHundred : public ::testing::TestWithParam<LevelHundredContent> {};

// Any node on level 101 fails, whatever its kind; text there never counts.
TEST_P(ContentOnLevelHundred, FailsOnlyForNodes) {
  XmlDocument doc;
  doc.Parse(Nested(100, GetParam().content).c_str());
  // An assertion that ends the test here, because the checks below dereference Innermost() and
  // rely on it being the hundredth element.
  ASSERT_EQ(ElementLevels(doc), 100);
  if (GetParam().fails) {
    ExpectNestingFailure(doc);
    EXPECT_TRUE(Innermost(doc)->NoChildren());
  } else {
    EXPECT_FALSE(doc.Error()) << doc.ErrorText();
    EXPECT_NE(Innermost(doc)->FirstChild()->ToText(), nullptr);
  }
}

// "< x>" counts as an unknown node because a name must follow "<" directly. In the entities row
// the escaped "<" and ">" are character data, so the content remains a single text and passes.
INSTANTIATE_TEST_SUITE_P(Kinds, ContentOnLevelHundred,
                         ::testing::Values(LevelHundredContent{"element", "<x/>", true},
                                           LevelHundredContent{"comment", "<!-- note -->", true},
                                           LevelHundredContent{"cdata", "<![CDATA[data]]>", true},
                                           LevelHundredContent{"declaration", "<?xml version=\"1.0\"?>", true},
                                           LevelHundredContent{"doctype", "<!DOCTYPE d>", true},
                                           LevelHundredContent{"unknown", "< x>", true},
                                           LevelHundredContent{"text", "plain text", false},
                                           LevelHundredContent{"entities", "a &lt; b &#x3c; c &gt; d", false}),
                         [](const auto& test) { return std::string(test.param.name); });

// The text comes before the element that fails, so it is already a child of level 100 when parsing
// stops. Its trailing blank is lost to the library's whitespace condensing, hence "kept" without a
// space.
TEST(NestingLimit, TextReadBeforeTheFailureStaysLinked) {
  XmlDocument doc;
  doc.Parse(Nested(100, "kept <x/>").c_str());
  ExpectNestingFailure(doc);
  const TiXmlNode* only = Innermost(doc)->FirstChild();
  ASSERT_NE(only, nullptr);
  EXPECT_STREQ(only->Value(), "kept");
  EXPECT_EQ(only->NextSibling(), nullptr);
}

// Covers each way a document is made here: three constructors, copy construction, assignment and
// Clone(), whose result the caller owns. A path that lost the limit would accept the 101 levels.
TEST(NestingLimit, EveryDocumentCarriesTheLimitThroughCopies) {
  XmlDocument empty;
  XmlDocument named("core.xml");
  XmlDocument stringNamed(std::string("core.xml"));
  XmlDocument copied(named);
  XmlDocument assigned;
  assigned = stringNamed;
  std::unique_ptr<XmlDocument> cloned(empty.Clone());
  for (XmlDocument* doc : {&empty, &named, &stringNamed, &copied, &assigned, cloned.get()}) {
    EXPECT_EQ(doc->MaxParseDepth(), 100);
    doc->Parse(Nested(101).c_str());
    ExpectNestingFailure(*doc);
  }
}

// Here the copies are made after the failure, so the layer's code and text have to travel along
// with the library's error state.
TEST(NestingLimit, CopiesKeepTheLayerError) {
  XmlDocument doc;
  doc.Parse(Nested(101).c_str());
  const XmlDocument copy(doc);
  std::unique_ptr<XmlDocument> clone(doc.Clone());
  ExpectNestingFailure(copy);
  ExpectNestingFailure(*clone);
}

// In the second text the repeated attribute x breaks the outermost tag before the parser reaches
// the deep part inside it, so the element error is the one reported.
TEST(NestingLimit, OnlyTheFirstErrorCounts) {
  XmlDocument tooDeepFirst;
  tooDeepFirst.Parse((Nested(101) + "</wrong><<<").c_str());
  ExpectNestingFailure(tooDeepFirst);

  XmlDocument malformedFirst;
  malformedFirst.Parse(("<a x='1' x='2'>" + Nested(101) + "</a>").c_str());
  EXPECT_TRUE(malformedFirst.Error());
  EXPECT_EQ(malformedFirst.ErrorCode(), TiXmlBase::TIXML_ERROR_PARSING_ELEMENT);
  EXPECT_EQ(malformedFirst.ErrorText(), "Error parsing Element.");
}

// The library parses child elements recursively, so without a limit this text would need a million
// nested calls. None of the tags is closed, which shows that the failure does not wait for a
// matching end tag.
TEST(NestingLimit, AMillionOpenTagsFailCleanly) {
  std::string text;
  for (int i = 0; i < 1000000; ++i) text += "<a>";
  XmlDocument doc;
  doc.Parse(text.c_str());
  ExpectNestingFailure(doc);
  EXPECT_EQ(ElementLevels(doc), 100);
}

// Clear() removes the hundred levels kept from the failed parse, so that the second text starts
// from an empty tree.
TEST(NestingLimit, ANewParseStartsWithoutTheNestingError) {
  XmlDocument doc;
  doc.Parse(Nested(101).c_str());
  doc.Clear();
  doc.Parse("<Qorv/>");
  EXPECT_FALSE(doc.Error());
  EXPECT_EQ(doc.ErrorCode(), 0);
  EXPECT_EQ(doc.ErrorText(), "");
}

// Markup characters inside attribute values, comments, CDATA sections and
// declarations open and close nothing: 100 levels of such elements parse, 101 do not.
TEST(NestingLimit, MarkupInsideValuesAndCommentsIsNotNesting) {
  // Each copy opens one element and leaves it open. The comment, CDATA section and declaration are
  // its children, so they sit one level below it.
  const std::string level =
      "<e a=\"<x>\" b='/>' c=\"</e>\" d='<!--'><!-- <x> </e> <y/> --><![CDATA[<x></e>]]>"
      "<?xml version='1.0'?>";
  // The loops add levels - 1 copies around a plain innermost element. With 100, the last copy is
  // on level 99 and its comment on level 100, which is allowed. With 101, the last copy is on
  // level 100, and its comment on level 101 already breaks the limit.
  auto build = [&](int levels) {
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    for (int i = 1; i < levels; ++i) text += level;
    text += "<e a='>' b=\"<e>\">x &lt; y > z</e>";
    for (int i = 1; i < levels; ++i) text += "</e>";
    return text;
  };
  XmlDocument hundred;
  hundred.Parse(build(100).c_str());
  EXPECT_FALSE(hundred.Error()) << hundred.ErrorText();
  EXPECT_EQ(ElementLevels(hundred), 100);

  XmlDocument hundredAndOne;
  hundredAndOne.Parse(build(101).c_str());
  ExpectNestingFailure(hundredAndOne);
  EXPECT_EQ(ElementLevels(hundredAndOne), 100);
}

// The prolog settles how the bytes of the content are read, so the same content can pass in one
// row and fail in another.
struct EncodedContent {
  const char* name;
  std::string prolog;
  std::string content;  // on level 100
  bool fails;
};

void PrintTo(const EncodedContent& row, std::ostream* out) { *out << row.name; }

class EncodingOnLevelHundred : public ::testing::TestWithParam<EncodedContent> {};

// Whether a "<" opens a node is the library's reading: in UTF-8 a lead byte
// takes the following bytes with it, and a numeric character reference runs
// to its ";".
TEST_P(EncodingOnLevelHundred, FollowsTheLibrarysReading) {
  XmlDocument doc;
  doc.Parse((GetParam().prolog + Nested(100, GetParam().content)).c_str());
  EXPECT_EQ(ElementLevels(doc), 100);
  if (GetParam().fails) {
    ExpectNestingFailure(doc);
  } else {
    EXPECT_FALSE(doc.Error()) << doc.ErrorText();
  }
}

// With UTF-8, declared or marked by the BOM, 0xC3 starts a two-byte character and takes "<" as its
// second byte, leaving "x/>" as text. In the other encodings it is one character, and "<x/>" opens
// an element on level 101. In the last row the reference swallows "<x/>" on its way to the
// semicolon.
INSTANTIATE_TEST_SUITE_P(
    Readings, EncodingOnLevelHundred,
    ::testing::Values(EncodedContent{"utf8_declared", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "\xC3<x/>", false},
                      EncodedContent{"utf8_by_bom", "\xEF\xBB\xBF", "\xC3<x/>", false},
                      EncodedContent{"legacy_declared", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", "\xC3<x/>",
                                     true},
                      EncodedContent{"undeclared", "", "\xC3<x/>", true},
                      EncodedContent{"reference_over_markup", "", "&#x<x/>x;", false}),
    [](const auto& test) { return std::string(test.param.name); });

class NestingLimitFile : public xml_store::TempDirTest {};

// Loading from disk has to end in the same state as Parse(): the nesting error set and the first
// hundred levels kept.
TEST_F(NestingLimitFile, LoadFileOfATooDeepFileFails) {
  const std::string path = PathOf("deep.xml");
  xml_store::WriteFile(path, Nested(101));
  XmlDocument doc;
  EXPECT_FALSE(doc.LoadFile(path));
  ExpectNestingFailure(doc);
  EXPECT_EQ(ElementLevels(doc), 100);
}

}  // namespace
}  // namespace dvrtest
