/*
 * Checks that SaveFileSafely() either puts the complete new document in place or leaves the old
 * file as it was. Tests prepare files in a temporary directory, save, and compare what is on disk
 * afterwards; the failure tests also check the recorded reason and that the tree is unchanged.
 * Failures are provoked by a backup name that cannot be cleared, an unwritable directory and a
 * full disk. The last two need privileges for part of their setup and skip when these are refused.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <ostream>
#include <string>

#include "tests/support/compact_xml.h"
#include "tests/xml_store/xml_test_support.h"
#include "xml_store/xml_document.h"

namespace dvrtest {
namespace {

using dvr::xml::XmlDocument;
using xml_store::ReadFile;
using xml_store::WriteFile;

const std::string kOldText = "<Qorv Delta=\"0\" Version=\"old\" />\n";

// Builds an equal tree on each call, which lets ExpectFailedSave() use a fresh one as the
// reference for an unchanged document. That helper therefore suits only tests that save this
// document.
XmlDocument NewDocument() {
  XmlDocument doc;
  doc.Parse("<Qorv Delta=\"0\" Version=\"new\"><Core Level=\"25\">text</Core><!-- c --></Qorv>");
  return doc;
}

// The library printer's default layout.
const std::string kNewText =
    "<Qorv Delta=\"0\" Version=\"new\">\n"
    "    <Core Level=\"25\">text</Core>\n"
    "    <!-- c -->\n"
    "</Qorv>\n";

// A failed save records its reason and leaves the tree and the library's error state alone.
void ExpectFailedSave(const XmlDocument& doc, const std::string& reason) {
  EXPECT_EQ(doc.ErrorText(), reason);
  EXPECT_EQ(doc.ErrorCode(), TiXmlBase::TIXML_ERROR_OPENING_FILE);
  EXPECT_FALSE(doc.Error());
  EXPECT_EQ(CompactXml(doc), CompactXml(NewDocument()));
}

class SafeSave : public xml_store::TempDirTest {};

// Comparing the whole directory also catches a pending or backup file left behind.
TEST_F(SafeSave, NewNameLeavesOnlyTheFileInTheDefaultLayout) {
  XmlDocument doc = NewDocument();
  EXPECT_TRUE(doc.SaveFileSafely(PathOf("core.xml")));
  EXPECT_EQ(Files(), (std::map<std::string, std::string>{{"core.xml", kNewText}}));
}

// The library remembers a byte order mark seen while parsing and would write it back in its own
// save.
TEST_F(SafeSave, ByteOrderMarkOfTheLoadedTextIsNotWritten) {
  XmlDocument doc;
  doc.Parse("\xEF\xBB\xBF<Qorv />");
  EXPECT_TRUE(doc.SaveFileSafely(PathOf("core.xml")));
  EXPECT_EQ(ReadFile(PathOf("core.xml")), "<Qorv />\n");
}

// Leftovers of an earlier interrupted save must neither block the next one nor survive it.
TEST_F(SafeSave, StaleBackupAndPendingFilesAreReplaced) {
  WriteFile(PathOf("core.xml"), kOldText);
  WriteFile(PathOf("core.xml.bak"), "<Qorv Version=\"stale\" />");
  WriteFile(PathOf("core.xml.pending"), "<Qorv Ver");
  XmlDocument doc = NewDocument();
  EXPECT_TRUE(doc.SaveFileSafely(PathOf("core.xml")));
  EXPECT_EQ(Files(), (std::map<std::string, std::string>{{"core.xml", kNewText}}));
}

TEST_F(SafeSave, BackupThatCannotBeRemovedFailsTheSwap) {
  WriteFile(PathOf("core.xml"), kOldText);
  // The inner directory matters: an empty directory could simply be removed, one with an entry
  // cannot.
  std::filesystem::create_directories(dir / "core.xml.bak" / "occupied");
  XmlDocument doc = NewDocument();
  EXPECT_FALSE(doc.SaveFileSafely(PathOf("core.xml")));
  ExpectFailedSave(doc, "xml file swap failed");
  EXPECT_EQ(ReadFile(PathOf("core.xml")), kOldText);
  EXPECT_FALSE(std::filesystem::exists(PathOf("core.xml.pending")));
}

// Root may write anywhere, so the save runs in a child that has dropped to an
// unprivileged user; the directory is readable but not writable for it.
TEST_F(SafeSave, UnwritableDirectoryGivesCreateError) {
  WriteFile(PathOf("core.xml"), kOldText);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec |
                                        std::filesystem::perms::group_read | std::filesystem::perms::group_exec |
                                        std::filesystem::perms::others_read | std::filesystem::perms::others_exec);
  // The child's memory is separate after the fork, so its result comes back through this pipe as
  // text.
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(report[0]);
    // The group is dropped first, since a process that has given up root may no longer change it.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    XmlDocument doc = NewDocument();
    const std::string outcome = doc.SaveFileSafely(PathOf("core.xml")) ? "saved" : doc.ErrorText();
    const bool sent = write(report[1], outcome.data(), outcome.size()) == static_cast<ssize_t>(outcome.size());
    // _exit() ends the child without running the test framework's exit handlers or flushing output
    // buffers copied from the parent. Status 2 means the user could not be changed, 3 that the
    // report was not fully sent.
    _exit(sent ? 0 : 3);
  }
  // While the parent holds a write end open, read() would not see the end of the data when the
  // child exits.
  close(report[1]);
  std::string outcome;
  pollfd readable{report[0], POLLIN, 0};
  char chunk[256];
  // Waits up to 30 seconds for each chunk; the child's exit closes the pipe, and read() then
  // returns 0.
  while (poll(&readable, 1, 30000) == 1) {
    const ssize_t got = read(report[0], chunk, sizeof chunk);
    if (got <= 0) break;
    outcome.append(chunk, static_cast<std::size_t>(got));
  }
  close(report[0]);
  kill(child, SIGKILL);  // only matters if the child hung past the time limit
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child killed after the time limit fails here, because it ended by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot drop to uid 65534 to lose root's permission override";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(outcome, "create error " + std::to_string(EACCES));
  EXPECT_EQ(Files(), (std::map<std::string, std::string>{{"core.xml", kOldText}}));
}

// A small tmpfs mounted on a directory, filled up, unmounted at the end.
class FullDisk {
 public:
  explicit FullDisk(const std::filesystem::path& where) : mountPoint(where) {
    std::filesystem::create_directory(mountPoint);
    // Mounting normally needs root. A refusal is kept as text, so that the test can skip with the
    // reason.
    if (mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=64k") != 0) {
      mountError = std::strerror(errno);
      return;
    }
    mounted = true;
  }
  ~FullDisk() {
    // A lazy unmount succeeds even if a file there is still open. It runs when the test body ends,
    // before the fixture is torn down.
    if (mounted) umount2(mountPoint.c_str(), MNT_DETACH);
  }
  // Fills what is left of the disk.
  void Fill() const {
    std::ofstream filler(mountPoint / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    // At most 64 blocks of 4096 bytes, 256 KiB, are tried on a 64 KiB disk, so space runs out
    // first. Flushing after each block brings the failure to the stream at once, which ends the
    // loop.
    for (int i = 0; i < 64 && filler.write(block.data(), block.size()); ++i) filler.flush();
  }

  const std::filesystem::path mountPoint;
  bool mounted = false;
  std::string mountError;
};

struct FullDiskCase {
  const char* name;
  std::size_t attributeBytes;  // the document's size: within the stdio buffer, or beyond the disk
};

void PrintTo(const FullDiskCase& row, std::ostream* out) { *out << row.name; }

class SafeSaveFullDisk : public xml_store::TempDirTest, public ::testing::WithParamInterface<FullDiskCase> {};

// The old file is written before the disk is filled, so its content has its space. A document of
// about 100 bytes can wait in the stdio buffer and fail only on closing, while 200000 bytes exceed
// the disk and fail during writing; either reason is accepted.
TEST_P(SafeSaveFullDisk, GivesWriteOrCloseError) {
  FullDisk disk(dir / "disk");
  if (!disk.mounted) GTEST_SKIP() << "mounting a small tmpfs is not permitted here: " << disk.mountError;
  const std::filesystem::path name = disk.mountPoint / "core.xml";
  WriteFile(name, kOldText);
  disk.Fill();

  XmlDocument doc;
  doc.Parse("<Qorv />");
  doc.RootElement()->SetAttribute("Fill", std::string(GetParam().attributeBytes, 'y'));
  // This tree differs from NewDocument(), so a snapshot taken before the save is the reference.
  const std::string before = CompactXml(doc);
  EXPECT_FALSE(doc.SaveFileSafely(name.string()));
  const std::string& reason = doc.ErrorText();
  EXPECT_TRUE(reason == "write error " + std::to_string(ENOSPC) || reason == "close error " + std::to_string(ENOSPC))
      << reason;
  EXPECT_FALSE(doc.Error());
  EXPECT_EQ(CompactXml(doc), before);
  // The old content is intact under its own name, and neither companion file remains to take up
  // space.
  EXPECT_EQ(ReadFile(name), kOldText);
  EXPECT_FALSE(std::filesystem::exists(name.string() + ".pending"));
  EXPECT_FALSE(std::filesystem::exists(name.string() + ".bak"));
}

INSTANTIATE_TEST_SUITE_P(Sizes, SafeSaveFullDisk,
                         ::testing::Values(FullDiskCase{"buffered", 100}, FullDiskCase{"larger_than_disk", 200000}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace dvrtest
