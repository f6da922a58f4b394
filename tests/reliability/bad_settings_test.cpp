// Bad settings files and bad settings updates against one core object: what
// the core takes from each (defaults where nothing usable is found), and that
// it rewrites core.xml only when a level really changed.
#include <gtest/gtest.h>
#include <tinyxml.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <string>

#include "core/dvrcore.h"
#include "core/full_state.h"
#include "tests/reliability/settings_documents.h"
#include "tests/support/recording_core.h"
#include "tests/support/test_access.h"

namespace {

using Access = DvrcoreTestAccess;
using Levels = std::map<unsigned, int>;  // index -> level; every other index -1

// The closing tags match the opening ones in number, so the text is well formed and only its depth
// can be at issue: Nested(2) gives two opening tags followed by two closing ones.
std::string Nested(int levels) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += "<e>";
  for (int i = 0; i < levels; ++i) text += "</e>";
  return text;
}

// A core for the settings code alone: no log output, nothing started.
constexpr auto kQuiet = dvrtest::RecordingCore::Output::kQuiet;

// Each test runs in a fresh working directory of its own.
class SettingsDirectory : public testing::Test {
 protected:
  // The tests name their files without a directory, as in core.xml, so the working directory
  // decides which files they see. The old one is saved before the change, because TearDown has to
  // return to it.
  void SetUp() override {
    ASSERT_TRUE(scratch.Valid());
    previous = std::filesystem::current_path();
    std::filesystem::current_path(scratch.Path());
  }
  // Leaves the scratch directory while the fixture still holds it: the fixture's members, scratch
  // among them, are destroyed only after TearDown.
  void TearDown() override { std::filesystem::current_path(previous); }

  // The stream is a temporary that ends with the statement, so the content is flushed and the file
  // closed before the core reads it. Binary mode keeps the bytes as given.
  static void Write(const std::string& name, const std::string& content) {
    std::ofstream(name, std::ios::binary) << content;
  }
  // A file that cannot be opened reads as an empty string. The one comparison made with it expects
  // a non-empty backup text, so a missing core.xml still fails there.
  static std::string Read(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Collects the indexes whose level is not -1, so comparing the result with an expected map
  // checks the whole array: a level stored at a wrong index fails a test just as a missing one
  // does.
  static Levels SetLevels(dvrcore& core) {
    Levels levels;
    for (unsigned i = 0; i < LOG_LEVEL_ARRAY_SIZE; ++i) {
      if (Access::logLevels(core)[i].load() != -1) levels[i] = Access::logLevels(core)[i].load();
    }
    return levels;
  }

  dvrtest::reliability::ScratchDirectory scratch;
  std::filesystem::path previous;
};

// The texts are held as bare pointers, so they must outlive the test parameters. String literals
// do, and kTooDeep does because it is a namespace-scope string.
struct FileCase {
  const char* name;
  const char* coreXml;  // nullptr: no such file
  const char* backup;   // core.xml.bak; nullptr: none
  bool throttling;
  Levels levels;
  bool restored = false;  // the backup loads and takes the damaged file's place
};

void PrintTo(const FileCase& c, std::ostream* out) { *out << c.name; }

class BadSettingsFile : public SettingsDirectory, public testing::WithParamInterface<FileCase> {};

TEST_P(BadSettingsFile, YieldsWhatIsUsableAndDefaultsForTheRest) {
  const FileCase& c = GetParam();
  if (c.coreXml != nullptr) Write("core.xml", c.coreXml);
  if (c.backup != nullptr) Write("core.xml.bak", c.backup);
  dvrtest::RecordingCore core(kQuiet);
  Access::ReadSettings(core);
  EXPECT_EQ(Access::throttlingEnabled(core), c.throttling);
  EXPECT_EQ(SetLevels(core), c.levels);
  // None of the documents names a product family, so the default must come out in each case, even
  // where other settings load.
  EXPECT_EQ(Access::productFamily(core), "Kestrune");
  // A good backup replaces the damaged file; nothing else is written.
  if (c.restored) {
    // Comparing the bytes shows that the backup's own text ended up in core.xml, not a document
    // printed anew from the parsed settings.
    EXPECT_EQ(Read("core.xml"), c.backup);
    EXPECT_FALSE(std::filesystem::exists("core.xml.bak"));
  }
  EXPECT_FALSE(std::filesystem::exists("core.xml.pending"));
}

// The Throttling value of 0 stands ahead of the nesting. If the part before the limit were kept,
// throttling would come out false, while the case expects the default, true.
const std::string kTooDeep = "<Qorv><Memory Throttling=\"0\"/>" + Nested(100) + "</Qorv>";

// An ID carries the index above its low 16 bits: 65536 is index 1, 327680 is index 5. In
// out_of_range, 16646144 / 65536 = 254 is taken with level 100, while 16711680 (255) and 19660800
// (300) are dropped, as are the levels 101 and -2. A bad entry costs only itself, so wrong_types
// still yields level 7 at index 2. A text that does not parse yields nothing, even where a usable
// value precedes the damage, as in truncated.
INSTANTIATE_TEST_SUITE_P(
    Files, BadSettingsFile,
    testing::Values(
        FileCase{"missing", nullptr, nullptr, true, {}}, FileCase{"empty", "", nullptr, true, {}},
        FileCase{"not_xml", "this is not XML at all", nullptr, true, {}},
        FileCase{"truncated",
                 "<Qorv><Memory Throttling=\"0\"/><Modules><Module><Plugin ID=\"65536\" LogL",
                 nullptr,
                 true,
                 {}},
        // 101 levels: the nesting limit refuses the whole file, Memory included.
        FileCase{"too_deep", kTooDeep.c_str(), nullptr, true, {}},
        FileCase{
            "wrong_types",
            "<Qorv><Memory Throttling=\"off\"/><Modules><Module><Plugin ID=\"x\" LogLevel=\"5\"/>"
            "<Plugin ID=\"65536\" LogLevel=\"high\"/><Plugin ID=\"131072\" LogLevel=\"7\"/></Module></Modules></Qorv>",
            nullptr,
            true,
            {{2, 7}}},
        FileCase{"out_of_range",
                 "<Qorv><Modules><Module><Plugin ID=\"65536\" LogLevel=\"101\"/><Plugin ID=\"131072\" LogLevel=\"-2\"/>"
                 "<Plugin ID=\"16711680\" LogLevel=\"5\"/><Plugin ID=\"19660800\" LogLevel=\"5\"/>"
                 "<Plugin ID=\"16646144\" LogLevel=\"100\"/><Plugin ID=\"-2147483648\" LogLevel=\"-1\"/>"
                 "</Module></Modules></Qorv>",
                 nullptr,
                 true,
                 {{254, 100}}},
        FileCase{"missing_attributes",
                 "<Qorv><Memory/><Modules><Module><Plugin ID=\"65536\"/><Plugin LogLevel=\"3\"/>"
                 "<Plugin ID=\"196608\" LogLevel=\"3\"/></Module></Modules></Qorv>",
                 nullptr,
                 true,
                 {{3, 3}}},
        FileCase{"elements_where_attributes_belong",
                 "<Qorv><Memory><Throttling>0</Throttling></Memory><Modules><Plugin ID=\"65536\" LogLevel=\"4\"/>"
                 "</Modules></Qorv>",
                 nullptr,
                 true,
                 {}},
        FileCase{"any_root_name", "<Other><Memory Throttling=\"0\"/></Other>", nullptr, false, {}},
        FileCase{"damaged_with_good_backup",
                 "<Qorv><Memory Throttling=",
                 "<Qorv><Memory Throttling=\"0\"/><Modules><Module><Plugin ID=\"327680\" LogLevel=\"50\"/>"
                 "</Module></Modules></Qorv>",
                 false,
                 {{5, 50}},
                 true},
        FileCase{"damaged_with_damaged_backup", "<Qorv><Memory Throttling=", "<Qorv", true, {}}),
    [](const testing::TestParamInfo<FileCase>& test) { return std::string(test.param.name); });

// An empty map means that index 1 went back to -1, not that nothing happened; an update without
// effect is written as index 1 at level 20.
struct UpdateCase {
  const char* name;
  std::string text;
  Levels levels;  // after the update, starting from index 1 at level 20
};

void PrintTo(const UpdateCase& c, std::ostream* out) { *out << c.name; }

class BadSettingsUpdate : public SettingsDirectory, public testing::WithParamInterface<UpdateCase> {};

TEST_P(BadSettingsUpdate, ChangesOnlyValidLevelsAndSavesOnlyOnAChange) {
  const UpdateCase& c = GetParam();
  dvrtest::RecordingCore core(kQuiet);
  // Stored directly in the array, so the starting level is in place without a settings file having
  // been written. The updates can then change it, repeat it or unset it.
  Access::logLevels(core)[1].store(20);
  Access::ApplySettingsUpdate(core, c.text);
  EXPECT_EQ(SetLevels(core), c.levels);
  // The expected map also decides whether a save is expected. The directory starts without
  // core.xml, so the file exists afterwards only if this update wrote it: same_level expects no
  // file, unset_again expects one.
  const bool changed = c.levels != Levels{{1, 20}};
  EXPECT_EQ(std::filesystem::exists("core.xml"), changed);
}

// The broadcast loop hands a configuration text over only when it is not a
// full state it can tell without parsing: it must never hold back a text that
// would change a level.
TEST_P(BadSettingsUpdate, NoTextThatChangesALevelLooksLikeAFullState) {
  const UpdateCase& c = GetParam();
  // The check is one-sided, since holding back a text that changes nothing loses no level. The
  // telling case is delta_01: its 01 counts as 1 and sets level 9, so a shortcut that looked only
  // at the leading 0 would lose that change.
  if (c.levels != Levels{{1, 20}}) {
    EXPECT_FALSE(dvr::IsPublishedFullState(c.text.data(), c.text.size()));
  }
}

// ... while the documents the core publishes, printed as the core prints
// them, are recognised.
TEST(FullStateShortcut, RecognisesThePublishedDocuments) {
  TiXmlDocument document;
  document.LinkEndChild(new TiXmlDeclaration("", "", ""));
  auto* root = new TiXmlElement("Qorv");
  // The document takes ownership of the linked node itself, not of a copy, so root stays usable
  // for the later attribute change and must not be deleted here.
  document.LinkEndChild(root);
  root->SetAttribute("Delta", 0);
  root->LinkEndChild(new TiXmlElement("Modules"));
  std::string text;
  text << document;
  EXPECT_TRUE(dvr::IsPublishedFullState(text.data(), text.size())) << text;
  root->SetAttribute("Delta", 1);
  // Printing to a string appends. Without the clear, the second check would look at a text that
  // still begins with the Delta 0 document.
  text.clear();
  text << document;
  EXPECT_FALSE(dvr::IsPublishedFullState(text.data(), text.size())) << text;
}

const std::string kPrefix = "<Qorv Delta=\"1\"><Modules><Module>";
const std::string kSuffix = "</Module></Modules></Qorv>";

// Delta is judged before any level: when it is absent, 0 or a word, nothing is applied, and with
// two roots the first one counts. Unlike a settings file, an update that stops parsing keeps what
// came before the damage: cut_short_keeps_its_parsed_part still sets index 1 to 9, although its
// second Plugin is incomplete.
INSTANTIATE_TEST_SUITE_P(
    Updates, BadSettingsUpdate,
    testing::Values(
        UpdateCase{"empty", "", {{1, 20}}}, UpdateCase{"not_xml", "no XML here", {{1, 20}}},
        UpdateCase{
            "delta_0", "<Qorv Delta=\"0\"><Modules><Module><Plugin ID=\"65536\" LogLevel=\"9\"/>" + kSuffix, {{1, 20}}},
        UpdateCase{
            "delta_0_then_1",
            "<?xml ?><Qorv Delta=\"0\" Delta=\"1\"><Modules><Module><Plugin ID=\"65536\" LogLevel=\"9\"/>" + kSuffix,
            {{1, 20}}},
        UpdateCase{"delta_01",
                   "<?xml ?><Qorv Delta=\"01\"><Modules><Module><Plugin ID=\"65536\" LogLevel=\"9\"/>" + kSuffix,
                   {{1, 9}}},
        UpdateCase{
            "delta_1_after_0_in_another_root",
            "<Qorv Delta=\"0\"/><Qorv Delta=\"1\"><Modules><Module><Plugin ID=\"65536\" LogLevel=\"9\"/>" + kSuffix,
            {{1, 20}}},
        UpdateCase{"no_delta", "<Qorv><Modules><Module><Plugin ID=\"65536\" LogLevel=\"9\"/>" + kSuffix, {{1, 20}}},
        UpdateCase{"delta_not_a_number",
                   "<Qorv Delta=\"one\"><Modules><Module><Plugin ID=\"65536\" LogLevel=\"9\"/>" + kSuffix,
                   {{1, 20}}},
        UpdateCase{"same_level", kPrefix + "<Plugin ID=\"65536\" LogLevel=\"20\"/>" + kSuffix, {{1, 20}}},
        UpdateCase{"out_of_range",
                   kPrefix + "<Plugin ID=\"65536\" LogLevel=\"101\"/><Plugin ID=\"16711680\" LogLevel=\"5\"/>" +
                       "<Plugin ID=\"65536\" LogLevel=\"-2\"/>" + kSuffix,
                   {{1, 20}}},
        UpdateCase{"cut_short_keeps_its_parsed_part",
                   kPrefix + "<Plugin ID=\"65536\" LogLevel=\"9\"/><Plugin ID=\"131072\" LogLe",
                   {{1, 9}}},
        UpdateCase{"too_deep_keeps_its_parsed_part",
                   kPrefix + "<Plugin ID=\"65536\" LogLevel=\"9\"/>" + Nested(101) + kSuffix,
                   {{1, 9}}},
        UpdateCase{"unset_again", kPrefix + "<Plugin ID=\"65536\" LogLevel=\"-1\"/>" + kSuffix, {}}),
    [](const testing::TestParamInfo<UpdateCase>& test) { return std::string(test.param.name); });

}  // namespace
