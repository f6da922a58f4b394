// Crash safety of the settings file: a writer process that keeps replacing
// core.xml with two different documents is killed with SIGKILL at many
// moments of its saves; after every kill the fallback load must yield exactly
// one of the two documents, never a mixture, and never nothing.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "tests/reliability/settings_documents.h"
#include "xml_store/xml_document.h"

namespace dvrtest {
namespace {

using reliability::SettingsDocument;
using reliability::WhichDocument;

constexpr int kKills = 200;
// The kill lands up to this long after the writer reported a completed save:
// several saves' worth, so that kills fall into every step of one.
constexpr int kMaxKillDelayMicroseconds = 4000;
constexpr int kReadyTimeoutMs = 20000;
// A writer that is never killed stops by itself after this many saves.
constexpr int kMaxSavesPerWriter = 100000;

// The writer: saves A and B alternately (starting with `first`) and writes one
// byte to `ready` after its first successful save. Runs in a forked child.
[[noreturn]] void RunWriter(const std::string& name, char first, int ready) {
  const dvr::xml::XmlDocument documents[2] = {SettingsDocument('A'), SettingsDocument('B')};
  int next = first == 'A' ? 0 : 1;
  bool announced = false;
  for (int i = 0; i < kMaxSavesPerWriter; ++i) {
    dvr::xml::XmlDocument document = documents[next];
    next ^= 1;
    if (document.SaveFileSafely(name) && !announced) {
      const char byte = 1;
      if (write(ready, &byte, 1) != 1) _exit(3);
      announced = true;
    }
  }
  _exit(0);
}

// Which of the three names exist, e.g. "N+bak" or "N+pending".
std::string FilesPresent(const std::string& name) {
  std::string present;
  for (const char* suffix : {"", ".bak", ".pending"}) {
    if (!std::filesystem::exists(name + suffix)) continue;
    if (!present.empty()) present += "+";
    present += *suffix == '\0' ? "N" : suffix + 1;
  }
  return present.empty() ? "none" : present;
}

TEST(SettingsCrash, KilledWriterLeavesTheOldOrTheNewDocument) {
  reliability::ScratchDirectory scratch;
  ASSERT_TRUE(scratch.Valid());
  const std::string name = (scratch.Path() / "core.xml").string();
  std::mt19937 random(20240601u);
  std::uniform_int_distribution<int> delay(0, kMaxKillDelayMicroseconds);
  std::map<std::string, int> statesSeen;  // files present right after a kill
  std::map<char, int> loaded;

  for (int round = 0; round < kKills; ++round) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      close(ready[0]);
      RunWriter(name, round % 2 == 0 ? 'A' : 'B', ready[1]);
    }
    close(ready[1]);
    pollfd readable{ready[0], POLLIN, 0};
    const int polled = poll(&readable, 1, kReadyTimeoutMs);
    char byte = 0;
    const bool announced = polled == 1 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    if (announced) std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    kill(writer, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(announced) << "writer " << round << " completed no save in time";

    ++statesSeen[FilesPresent(name)];
    dvr::xml::XmlDocument document;
    ASSERT_TRUE(document.LoadFileWithFallback(name))
        << "after kill " << round << " with " << FilesPresent(name) << ": " << document.ErrorText();
    const char which = WhichDocument(document);
    ASSERT_NE(which, '?') << "after kill " << round << " the loaded document is neither A nor B";
    ++loaded[which];
  }

  std::string summary;
  for (const auto& [state, count] : statesSeen) summary += state + "=" + std::to_string(count) + " ";
  RecordProperty("files_after_kill", summary);
  RecordProperty("loaded_A", loaded['A']);
  RecordProperty("loaded_B", loaded['B']);
}

}  // namespace
}  // namespace dvrtest
