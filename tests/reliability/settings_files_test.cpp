// What the core does with settings files that it can read but not use, with
// links planted where it saves, and with saves that fail: against one core
// object in a fresh working directory, its log lines recorded.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/dvrcore.h"
#include "tests/reliability/settings_documents.h"
#include "tests/support/recording_core.h"
#include "tests/support/test_access.h"

namespace {

using Access = DvrcoreTestAccess;
namespace fs = std::filesystem;

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void Write(const fs::path& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

mode_t ModeOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return status.st_mode;
}

class SettingsFiles : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch.Valid());
    previous = fs::current_path();
    fs::current_path(scratch.Path());
  }
  void TearDown() override { fs::current_path(previous); }

  dvrtest::reliability::ScratchDirectory scratch;
  fs::path previous;
  dvrtest::RecordingCore core;  // the settings code alone, its log lines kept
};

struct UnparsableCase {
  const char* name;
  const char* file;
  std::string text;
  const char* line;  // the level-50 line
};

void PrintTo(const UnparsableCase& c, std::ostream* out) { *out << c.name; }

class UnparsableSettingsFile : public SettingsFiles, public testing::WithParamInterface<UnparsableCase> {};

// The start goes on, the operator hears which file failed where, and the text
// survives, byte for byte, the saves that follow.
TEST_P(UnparsableSettingsFile, IsReportedAndKeptBeforeAnythingReplacesIt) {
  const UnparsableCase& c = GetParam();
  Write(c.file, c.text);
  Write(std::string(c.file) + ".broken", "an older copy");
  ASSERT_TRUE(Access::ReadSettings(core));
  ASSERT_EQ(core.Lines().size(), 1u);
  EXPECT_EQ(core.Lines()[0], (dvrtest::LevelText{50, c.line}));
  EXPECT_EQ(Read(std::string(c.file) + ".broken"), c.text);
  EXPECT_EQ(ModeOf(std::string(c.file) + ".broken") & 07777, 0600u);
  EXPECT_TRUE(Access::throttlingEnabled(core));  // defaults for what could not be read

  Access::SaveCoreSettings(core);
  EXPECT_EQ(Read(std::string(c.file) + ".broken"), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Files, UnparsableSettingsFile,
    testing::Values(
        UnparsableCase{"stray_ampersand", "core.xml", "<Qorv><Memory Throttling=\"0\" & /></Qorv>",
                       "settings file core.xml does not parse: Error reading Attributes. at row 1, column 30; "
                       "kept as core.xml.broken"},
        UnparsableCase{"truncated", "core.xml",
                       "<Qorv>\n<Memory Throttling=\"0\"/>\n<Modules><Module><Plugin ID=\"65536\" LogL",
                       "settings file core.xml does not parse: Error reading Attributes. at row 3, column 37; "
                       "kept as core.xml.broken"},
        UnparsableCase{"empty", "core.xml", "",
                       "settings file core.xml does not parse: Error document empty.; kept as core.xml.broken"},
        UnparsableCase{"unclosed_product", "product.xml", "<P>\n\t<Product Version=\"8.2\">\n</P>",
                       "settings file product.xml does not parse: Error reading end tag. at row 3, column 1; kept as "
                       "product.xml.broken"}),
    [](const testing::TestParamInfo<UnparsableCase>& test) { return std::string(test.param.name); });

TEST_F(SettingsFiles, NestingBeyondTheLimitIsReportedWhereItStarts) {
  std::string text = "<Qorv>\n  ";
  for (int i = 0; i < 100; ++i) text += "<e>";
  Write("core.xml", text);
  ASSERT_TRUE(Access::ReadSettings(core));
  ASSERT_EQ(core.Lines().size(), 1u);
  EXPECT_EQ(core.Lines()[0].text,
            "settings file core.xml does not parse: Elements nested too deeply (exceeds the configured maximum parse "
            "depth). at row 2, column 300; kept as core.xml.broken");
}

// A broken file that cannot be kept must not be lost to the next save either.
TEST_F(SettingsFiles, BrokenFileThatCannotBeKeptRefusesTheStart) {
  Write("core.xml", "<Qorv");
  fs::create_directory("core.xml.broken");
  Write("core.xml.broken/inside", "");
  Write("core.xml.bak", "<Qorv/>");
  EXPECT_FALSE(Access::ReadSettings(core));
  ASSERT_EQ(core.Lines().size(), 1u);
  EXPECT_EQ(core.Lines()[0].level, 100u);
  EXPECT_EQ(core.Lines()[0].text.rfind("settings file core.xml does not parse (", 0), 0u) << core.Lines()[0].text;
  EXPECT_NE(core.Lines()[0].text.find("cannot be kept as core.xml.broken: create error "), std::string::npos);
  EXPECT_EQ(Read("core.xml"), "<Qorv");  // the backup did not replace it
  EXPECT_EQ(Read("core.xml.bak"), "<Qorv/>");
}

// Links planted where the core writes are replaced, never written through, and
// what the core writes is its owner's alone, whatever the earlier file's mode.
TEST_F(SettingsFiles, SavesNeitherFollowPlantedLinksNorKeepEarlierModes) {
  const mode_t previousMask = umask(022);
  fs::create_directory("elsewhere");
  Write("elsewhere/victim", "precious");
  fs::create_symlink("elsewhere/victim", "core.xml.pending");
  fs::create_symlink("elsewhere/victim", "plugins.xml.pending");
  Write("core.xml", "<Qorv/>");
  fs::permissions("core.xml", fs::perms(0644));
  Write("plugins.xml", "<Qorv/>");
  fs::permissions("plugins.xml", fs::perms(0644));

  Access::SaveCoreSettings(core);
  Access::WritePluginStatus(core);
  // A link standing under the file's own name is moved aside, not written through.
  fs::remove("plugins.xml");
  fs::create_symlink("elsewhere/victim", "plugins.xml");
  Access::WritePluginStatus(core);
  umask(previousMask);

  EXPECT_EQ(Read("elsewhere/victim"), "precious");
  for (const char* name : {"core.xml", "plugins.xml"}) {
    EXPECT_TRUE(S_ISREG(ModeOf(name))) << name;
    EXPECT_EQ(ModeOf(name) & 07777, 0600u) << name;
    EXPECT_NE(Read(name).find("<Qorv Delta=\"0\">"), std::string::npos) << name;
  }
  for (const char* left : {"core.xml.pending", "core.xml.bak", "plugins.xml.pending", "plugins.xml.bak"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(left))) << left;
  }
  EXPECT_TRUE(core.Lines().empty()) << ::testing::PrintToString(core.Lines());
}

// A level change that cannot be saved is in force, and the operator hears that
// it is not saved; the file keeps what it had.
TEST_F(SettingsFiles, FailedSaveIsReportedAndTheFileKeepsItsText) {
  Write("core.xml", "<Qorv/>");
  fs::create_directory("core.xml.pending");
  Write("core.xml.pending/inside", "");
  Access::ApplySettingsUpdate(core,
                              "<Qorv Delta=\"1\"><Modules><Module><Plugin ID=\"327680\" LogLevel=\"40\"/>"
                              "</Module></Modules></Qorv>");
  EXPECT_EQ(Access::logLevels(core)[5].load(), 40);
  ASSERT_EQ(core.Lines().size(), 1u);
  EXPECT_EQ(core.Lines()[0],
            (dvrtest::LevelText{50, "failed to save core.xml: create error " + std::to_string(ENOTEMPTY) +
                                        "; the settings in force are not saved and the next start will not "
                                        "have them"}));
  EXPECT_EQ(Read("core.xml"), "<Qorv/>");
}

}  // namespace
