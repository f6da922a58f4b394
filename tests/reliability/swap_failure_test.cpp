// Crash safety of the settings file against failing file operations: every
// rename, remove and fsync that a safe save makes is failed in turn (and every
// pair of them, which reaches the undo steps of a failed swap), from each
// state a file can be in before a save. After each failed or successful save
// the fallback load must yield exactly the old or the new document, never a
// mixture and never nothing, and the next save must work again.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/reliability/file_fault_seam.h"
#include "tests/reliability/settings_documents.h"
#include "xml_store/xml_document.h"

namespace dvrtest {
namespace {

using reliability::SettingsDocument;
using reliability::WhichDocument;

struct StartState {
  const char* name;
  bool staleBackup;   // a core.xml.bak left by an earlier interrupted save
  bool stalePending;  // a partial core.xml.pending left likewise
};

void PrintTo(const StartState& state, std::ostream* out) { *out << state.name; }

class SwapFailure : public ::testing::TestWithParam<StartState> {
 protected:
  // A directory holding core.xml = A (saved for real) and the stale files of the state.
  void Prepare() {
    scratch = std::make_unique<reliability::ScratchDirectory>();
    ASSERT_TRUE(scratch->Valid());
    name = (scratch->Path() / "core.xml").string();
    ASSERT_TRUE(SettingsDocument('A').SaveFileSafely(name));
    if (GetParam().staleBackup) {
      ASSERT_TRUE(SettingsDocument('A').SaveFileSafely(name + ".bak"));
    }
    if (GetParam().stalePending) std::ofstream(name + ".pending") << "<Qorv Which=\"B\"><Plug";
  }

  // Saves B with the given calls failing; returns the save's result.
  bool SaveWithFaults(const std::vector<int>& failing) {
    dvr::xml::XmlDocument document = SettingsDocument('B');
    FileFaultArm(failing.data(), static_cast<int>(failing.size()), EIO);
    const bool saved = document.SaveFileSafely(name);
    lastCalls = FileFaultDisarm();
    return saved;
  }

  std::unique_ptr<reliability::ScratchDirectory> scratch;
  std::string name;
  int lastCalls = 0;  // fault-capable calls the last SaveWithFaults made
};

TEST_P(SwapFailure, EveryFailingStepLeavesTheOldOrTheNewDocument) {
  // How many fault-capable calls a save from this state makes.
  Prepare();
  ASSERT_TRUE(SaveWithFaults({}));
  const int calls = lastCalls;
  // At least the file's sync, the backup's removal and the two renames.
  ASSERT_GE(calls, 4) << FileFaultTrace();

  std::vector<std::vector<int>> plans;
  for (int first = 1; first <= calls; ++first) {
    plans.push_back({first});
    for (int second = first + 1; second <= calls; ++second) plans.push_back({first, second});
  }

  for (const std::vector<int>& plan : plans) {
    Prepare();
    const bool saved = SaveWithFaults(plan);
    const std::string trace = FileFaultTrace();

    dvr::xml::XmlDocument loaded;
    ASSERT_TRUE(loaded.LoadFileWithFallback(name)) << "nothing loads after:\n" << trace << loaded.ErrorText();
    const char which = WhichDocument(loaded);
    ASSERT_NE(which, '?') << "a mixture loads after:\n" << trace;
    if (saved) {
      EXPECT_EQ(which, 'B') << "the save reported success, yet the old document loads, after:\n" << trace;
    }

    // Whatever was left behind, the next save works and is what loads.
    ASSERT_TRUE(SettingsDocument('A').SaveFileSafely(name)) << "after:\n" << trace;
    dvr::xml::XmlDocument again;
    ASSERT_TRUE(again.LoadFileWithFallback(name));
    EXPECT_EQ(WhichDocument(again), 'A') << "after:\n" << trace;
    EXPECT_FALSE(std::filesystem::exists(name + ".bak")) << "after:\n" << trace;
  }
}

INSTANTIATE_TEST_SUITE_P(States, SwapFailure,
                         ::testing::Values(StartState{"clean", false, false}, StartState{"stale_backup", true, false},
                                           StartState{"stale_pending", false, true},
                                           StartState{"stale_both", true, true}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace dvrtest
