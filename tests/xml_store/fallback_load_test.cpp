#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>

#include "tests/xml_store/xml_test_support.h"
#include "xml_store/xml_document.h"

namespace {

using dvr::xml::XmlDocument;
using FileSet = std::map<std::string, std::string>;

const std::string kOldText = "<Qorv Version=\"old\" />";
const std::string kNewText = "<Qorv Version=\"new\" />";
const std::string kPartialText = "<Qorv Vers";

struct LeftBehind {
  const char* name;
  FileSet before;      // core.xml and its companions
  const char* loaded;  // Version of the loaded document; nullptr when the load fails
  FileSet after;
};

void PrintTo(const LeftBehind& row, std::ostream* out) { *out << row.name; }

class FallbackLoad : public dvrtest::xml_store::TempDirTest, public ::testing::WithParamInterface<LeftBehind> {};

// Whatever a save, interrupted at any step, or a damaged file leaves, the next
// load yields the old or the new document, never a mixture.
TEST_P(FallbackLoad, YieldsACompleteDocument) {
  for (const auto& [file, content] : GetParam().before) dvrtest::xml_store::WriteFile(PathOf(file), content);
  XmlDocument doc;
  doc.Parse("<Qorv");  // an earlier error must not stand in for this load's own
  const bool loaded = doc.LoadFileWithFallback(PathOf("core.xml"));
  if (GetParam().loaded) {
    ASSERT_TRUE(loaded) << doc.ErrorText();
    EXPECT_FALSE(doc.Error());
    EXPECT_STREQ(doc.RootElement()->Attribute("Version"), GetParam().loaded);
  } else {
    EXPECT_FALSE(loaded);
    EXPECT_EQ(doc.ErrorCode(), TiXmlBase::TIXML_ERROR_OPENING_FILE);
    EXPECT_EQ(doc.ErrorText(), "Failed to open file");
  }
  EXPECT_EQ(Files(), GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(
    States, FallbackLoad,
    ::testing::Values(
        LeftBehind{"writing_pending",
                   {{"core.xml", kOldText}, {"core.xml.pending", kPartialText}},
                   "old",
                   {{"core.xml", kOldText}, {"core.xml.pending", kPartialText}}},
        LeftBehind{"backup_removed",
                   {{"core.xml", kOldText}, {"core.xml.pending", kNewText}},
                   "old",
                   {{"core.xml", kOldText}, {"core.xml.pending", kNewText}}},
        LeftBehind{"moved_aside",
                   {{"core.xml.bak", kOldText}, {"core.xml.pending", kNewText}},
                   "old",
                   {{"core.xml", kOldText}, {"core.xml.pending", kNewText}}},
        LeftBehind{"swapped_in", {{"core.xml", kNewText}, {"core.xml.bak", kOldText}}, "new", {{"core.xml", kNewText}}},
        // A file that does not parse is kept, byte for byte, before the backup replaces it.
        LeftBehind{"damaged",
                   {{"core.xml", kPartialText}, {"core.xml.bak", kOldText}},
                   "old",
                   {{"core.xml", kOldText}, {"core.xml.broken", kPartialText}}},
        LeftBehind{"empty",
                   {{"core.xml", ""}, {"core.xml.bak", kOldText}, {"core.xml.broken", "an older copy"}},
                   "old",
                   {{"core.xml", kOldText}, {"core.xml.broken", ""}}},
        LeftBehind{"too_deep",
                   {{"core.xml", dvrtest::xml_store::Nested(101)}, {"core.xml.bak", kOldText}},
                   "old",
                   {{"core.xml", kOldText}, {"core.xml.broken", dvrtest::xml_store::Nested(101)}}},
        LeftBehind{"both_missing", {}, nullptr, {}}),
    [](const auto& test) { return std::string(test.param.name); });

class FallbackLoadBothDamaged : public dvrtest::xml_store::TempDirTest {};

TEST_F(FallbackLoadBothDamaged, FailsWithTheBackupsErrorAndKeepsACopyOfEach) {
  FileSet files = {{"core.xml", kPartialText}, {"core.xml.bak", dvrtest::xml_store::Nested(101)}};
  for (const auto& [file, content] : files) dvrtest::xml_store::WriteFile(PathOf(file), content);
  XmlDocument doc;
  EXPECT_FALSE(doc.LoadFileWithFallback(PathOf("core.xml")));
  EXPECT_EQ(doc.ErrorCode(), dvr::xml::TIXML_ERROR_NESTING_TOO_DEEP);
  files["core.xml.broken"] = files["core.xml"];
  files["core.xml.bak.broken"] = files["core.xml.bak"];
  EXPECT_EQ(Files(), files);
  // Each with the parser's description and position: the partial attribute on
  // row 1, the 101st level's "<" at byte 301.
  ASSERT_EQ(doc.LoadProblems().size(), 2u);
  EXPECT_EQ(doc.LoadProblems()[0].reason, "Error reading Attributes.");
  EXPECT_EQ(doc.LoadProblems()[0].row, 1);
  EXPECT_EQ(doc.LoadProblems()[1].reason, "Elements nested too deeply (exceeds the configured maximum parse depth).");
  EXPECT_EQ(doc.LoadProblems()[1].row, 1);
  EXPECT_EQ(doc.LoadProblems()[1].column, 301);
}

}  // namespace
