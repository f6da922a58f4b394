// In-process fixture for the settings and status documents: one core object in
// a fresh temporary working directory, fake plug-in records, and the documents
// the core published, taken from the event queue and delivered through the
// broadcast loop to a recording plug-in. Test code only; main thread only.
#ifndef DVRCORE_TESTS_DOCUMENTS_DOCUMENT_FIXTURE_H
#define DVRCORE_TESTS_DOCUMENTS_DOCUMENT_FIXTURE_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/dvrcore.h"
#include "tests/documents/compact_document.h"
#include "tests/support/fake_plugin.h"
#include "tests/support/recording_core.h"
#include "tests/support/test_access.h"

namespace dvrtest::documents {

using A = DvrcoreTestAccess;

// Texts of the configuration documents delivered to the recording plug-in.
inline std::vector<std::string>& DeliveredConfigTexts() {
  static std::vector<std::string> texts;
  return texts;
}

inline int32_t RecordConfig(_IoctlParmsIn* in, _IoctlParmsOut*) {
  if (in->code == IOCTL_UPDATE_CONFIG) {
    DeliveredConfigTexts().emplace_back(static_cast<const char*>(in->data.pointer), in->data.length);
  }
  return 0;
}

inline std::string ReadFile(const std::string& name) {
  std::ifstream file(name, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

inline void WriteFile(const std::string& name, const std::string& text) {
  std::ofstream(name, std::ios::binary) << text;
}

class DocumentFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    previousDirectory = cwd;
    char pattern[] = "/tmp/dvrcore-documents-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory = pattern;
    ASSERT_EQ(chdir(directory.c_str()), 0);
    DeliveredConfigTexts().clear();
    core =
        std::make_unique<dvrtest::RecordingCore>(dvrtest::RecordingCore::Output::kQuiet, "/opt/kestrune/bin/dvrcore");
    A::coreVersion(*core) = dvr::kBuiltInVersion;
  }

  void TearDown() override {
    if (!drained) Drain();  // frees the queued copies
    core.reset();
    EXPECT_EQ(chdir(previousDirectory.c_str()), 0);
    std::filesystem::remove_all(directory);
  }

  // Adds a loaded plug-in record; the recording one receives configuration documents.
  PLUGININFO& AddPlugin(uint64_t id, const std::string& fileName, int64_t loadTimeMs = 0, int64_t openTimeMs = 0,
                        int32_t openCode = 0, bool recording = false) {
    auto plugin = dvrtest::FakePlugin(id, fileName);
    plugin->loadTimeMs = loadTimeMs;
    plugin->openTimeMs = openTimeMs;
    plugin->openCode = openCode;
    if (recording) {
      plugin->IOCTL = RecordConfig;
      haveRecorder = true;
    }
    return dvrtest::Install(*core, std::move(plugin));
  }

  // Takes the log records out of the queue (freeing them) and returns their
  // texts; the documents stay queued, in order.
  std::vector<std::string> TakeLogTexts() {
    return A::WithQueueLock(*core, [this] {
      std::vector<std::string> texts;
      std::vector<_EventParmsIn> kept;
      auto& queue = A::eventQueue(*core);
      for (; !queue.empty(); queue.pop_front()) {
        const _EventParmsIn& record = queue.front();
        if (record.eventClass != EVENT_CLASS_LOG) {
          kept.push_back(record);
          continue;
        }
        texts.emplace_back(static_cast<const char*>(record.data));  // a log text ends in its zero byte
        free(record.data);
      }
      for (const _EventParmsIn& record : kept) queue.push_back(record);
      return texts;
    });
  }

  // Checks every queued record as a published document, then stops the core
  // and lets the broadcast loop deliver them. Returns the delivered texts.
  std::vector<std::string> Drain() {
    drained = true;
    std::vector<int32_t> lengths;
    A::WithQueueLock(*core, [&] {
      const auto& queue = A::eventQueue(*core);
      for (std::size_t i = 0; i < queue.size(); ++i) {
        const _EventParmsIn& record = queue[i];
        EXPECT_EQ(record.size, 224u);
        EXPECT_EQ(record.version, 1u);
        EXPECT_EQ(record.source, CORE_SOURCE_ID);
        EXPECT_EQ(record.request, 0u);
        EXPECT_EQ(record.eventClass, EVENT_CLASS_CONFIG);
        EXPECT_EQ(record.eventType, 0x1000010u);
        for (uint64_t word : record.params) EXPECT_EQ(word, 0u);
        lengths.push_back(record.length);
      }
    });
    A::RequestStop(*core, false);
    A::BroadcastEvents(*core);
    std::vector<std::string> texts = DeliveredConfigTexts();
    if (haveRecorder) {
      EXPECT_EQ(texts.size(), lengths.size());
      for (std::size_t i = 0; i < texts.size() && i < lengths.size(); ++i)
        EXPECT_EQ(static_cast<int32_t>(texts[i].size()), lengths[i]);
    }
    return texts;
  }

  std::string previousDirectory;
  std::string directory;
  std::unique_ptr<dvrtest::RecordingCore> core;
  bool drained = false;
  bool haveRecorder = false;
};

}  // namespace dvrtest::documents

#endif  // DVRCORE_TESTS_DOCUMENTS_DOCUMENT_FIXTURE_H
