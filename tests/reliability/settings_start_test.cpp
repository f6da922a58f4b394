// Settings files and the working directory at the real executable's start:
// files that are there but cannot be read refuse the start and stay as they
// are, and a second core in a working directory that a core holds refuses to
// start without adding anything to the directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "tests/harness/harness.h"

namespace dvrtest {
namespace {

// The console colour that opens a level-100 line.
const std::string kLevel100 = "\033[31m";

// The one console line (escapes kept) containing text; empty when there is not exactly one.
std::string OnlyLineWith(const CoreProcess& core, const std::string& text) {
  std::vector<std::string> found;
  for (const std::string& line : core.Lines()) {
    if (StripAnsi(line).find(text) != std::string::npos) found.push_back(line);
  }
  return found.size() == 1 ? found[0] : std::string();
}

std::set<std::string> Entries(const std::filesystem::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) names.insert(entry.path().filename());
  return names;
}

const char* const kGoodCoreXml = "<Qorv><Memory Throttling=\"0\"/></Qorv>";

struct UnusableCase {
  const char* name;
  std::function<void(const StagedCore&)> plant;
  const char* line;  // the level-100 line's text after the time and source name
};

void PrintTo(const UnusableCase& c, std::ostream* out) { *out << c.name; }

class UnusableSettingsFile : public testing::TestWithParam<UnusableCase> {};

// None of these may block the start or end it with an exception, and none may
// be replaced by a default: the core says which file and why, and exits with 2
// before it has loaded a plug-in or written a file.
TEST_P(UnusableSettingsFile, RefusesTheStartAndIsLeftAlone) {
  StagedCore stage;
  GetParam().plant(stage);
  const std::set<std::string> before = Entries(stage.WorkDir());
  CoreProcess core(stage, CoreOptions::WithSocket());
  ASSERT_EQ(core.WaitForExit(kWaitLimit), ExitStatus::Code(2)) << core.Transcript();
  EXPECT_EQ(core.StderrRaw(), "failed to initialize core\n");
  const std::string line = OnlyLineWith(core, GetParam().line);
  EXPECT_EQ(line.rfind(kLevel100, 0), 0u) << core.Transcript();
  EXPECT_EQ(Entries(stage.WorkDir()), before);
}

void MakeFifo(const std::filesystem::path& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }

INSTANTIATE_TEST_SUITE_P(
    Files, UnusableSettingsFile,
    testing::Values(
        UnusableCase{"core_xml_is_a_directory",
                     [](const StagedCore& s) { std::filesystem::create_directory(s.WorkFile("core.xml")); },
                     "settings file core.xml cannot be read: it is a directory; not starting"},
        UnusableCase{"product_xml_is_a_fifo", [](const StagedCore& s) { MakeFifo(s.WorkFile("product.xml")); },
                     "settings file product.xml cannot be read: it is a FIFO; not starting"},
        UnusableCase{"core_xml_links_to_a_device",
                     [](const StagedCore& s) { std::filesystem::create_symlink("/dev/zero", s.WorkFile("core.xml")); },
                     "settings file core.xml cannot be read: it is a device; not starting"},
        UnusableCase{"core_xml_is_a_sparse_100_gb_file",
                     [](const StagedCore& s) {
                       s.WriteFile("core.xml", "");
                       std::filesystem::resize_file(s.WorkFile("core.xml"), 100ull << 30);
                     },
                     "settings file core.xml cannot be read: it holds 107374182400 bytes, more than the 16777216 a "
                     "settings file may hold; not starting"},
        UnusableCase{"backup_is_a_directory",
                     [](const StagedCore& s) { std::filesystem::create_directory(s.WorkFile("core.xml.bak")); },
                     "settings file core.xml.bak cannot be read: it is a directory; not starting"},
        // A good backup does not stand in for a file that is there: it is
        // the operator's, not what an interrupted save leaves.
        UnusableCase{"unreadable_with_a_good_backup",
                     [](const StagedCore& s) {
                       MakeFifo(s.WorkFile("core.xml"));
                       s.WriteFile("core.xml.bak", kGoodCoreXml);
                     },
                     "settings file core.xml cannot be read: it is a FIFO; not starting"}),
    [](const testing::TestParamInfo<UnusableCase>& test) { return std::string(test.param.name); });

// The lock: taken before any settings file is read, held on the directory's
// own descriptor (no file added), closed on exec.
TEST(WorkingDirectoryLock, SecondCoreRefusesToStartWhileTheFirstRuns) {
  StagedCore stage;
  stage.WriteFile("core.xml", kGoodCoreXml);
  CoreProcess first(stage);
  ASSERT_TRUE(first.WaitForLine("successfully started core version", kWaitLimit)) << first.Transcript();
  const std::set<std::string> running = Entries(stage.WorkDir());
  EXPECT_EQ(running, (std::set<std::string>{"core.xml", "plugins.xml"}));

  // The descriptor that holds the lock is the directory's, and close-on-exec.
  bool found = false;
  const std::string proc = "/proc/" + std::to_string(first.Pid());
  for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(fd.path(), error) != std::filesystem::canonical(stage.WorkDir())) continue;
    std::ifstream info(proc + "/fdinfo/" + fd.path().filename().string());
    std::string key;
    std::string flags;
    while (info >> key >> flags && key != "flags:") {
    }
    EXPECT_NE(std::stoul(flags, nullptr, 8) & O_CLOEXEC, 0u) << flags;
    found = true;
  }
  EXPECT_TRUE(found) << "no descriptor of the working directory in " << proc;

  CoreProcess second(stage);
  ASSERT_EQ(second.WaitForExit(kWaitLimit), ExitStatus::Code(2)) << second.Transcript();
  EXPECT_EQ(second.StderrRaw(), "failed to initialize core\n");
  const std::string line = OnlyLineWith(
      second, "another core holds the working directory " + std::filesystem::canonical(stage.WorkDir()).string());
  EXPECT_EQ(line.rfind(kLevel100, 0), 0u) << second.Transcript();
  EXPECT_EQ(Entries(stage.WorkDir()), running);

  ASSERT_TRUE(first.Signal(SIGTERM));
  EXPECT_EQ(first.WaitForExit(kWaitLimit), ExitStatus::Code(0)) << first.Transcript();
  // Released with the process: the next core starts.
  CoreProcess third(stage);
  EXPECT_TRUE(third.WaitForLine("successfully started core version", kWaitLimit)) << third.Transcript();
}

}  // namespace
}  // namespace dvrtest
