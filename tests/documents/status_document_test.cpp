// The plug-in status document: plugins.xml byte for byte, its publication, and
// the number forms of IDs and times.
#include <tinyxml.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/documents/document_fixture.h"

namespace dvrtest::documents {
namespace {

using StatusDocument = DocumentFixture;

// The totals add the low 32 bits of each plug-in's times: 12 + 5 = 17 for loading and 7 + 2 = 9
// for opening. The 3 in 0x30000 and the 5 in 0x180050000 are these plug-ins' log level slots, and
// slot 0 belongs to the core; a level that is not set shows as -1.
TEST_F(StatusDocument, FullRunIsWrittenAndPublishedExactly) {
  AddPlugin(0x30000, "alpha.so", 12, 7, 0, true);
  // Bits 32-63 of the ID and of the load time are not written; bit 31 makes the ID negative.
  AddPlugin(0x180050000ULL, "beta.so", 0x100000005LL, 2, -3);
  A::logLevels(*core)[0] = 40;
  A::logLevels(*core)[3] = 25;
  A::defaultLogLevels(*core)[3] = 50;
  A::defaultLogLevels(*core)[5] = 10;
  // b.so is entered before a.so, yet the document lists a.so first: failures come out in name
  // order and are numbered from 1. Each appears twice, as a Plugin entry under the core's module
  // and as a Module whose Version holds the error text.
  A::failedPlugins(*core)["b.so"] = "b.so: invalid ELF header";
  A::failedPlugins(*core)["a.so"] = "a.so: file too short";
  A::supervisorFileName(*core) = "kestruned-bin";
  A::supervisorVersion(*core) = "4.2.1";

  A::WritePluginStatus(*core);

  const std::string expected =
      "<?xml ?>\n"
      "<Qorv Delta=\"0\">\n"
      "    <Modules TotalLoadTimeMs=\"17\" TotalOpenTimeMs=\"9\">\n"
      "        <Module ID=\"-2147483648\" Name=\"Core\" Version=\"19.12.6.0\">\n"
      "            <Plugin ID=\"-2147483648\" Filename=\"dvrcore\" Opened=\"1\" LoadTimeMs=\"0\" OpenTimeMs=\"0\""
      " OpenCode=\"0\" LogLevel=\"40\" LogLevelDefault=\"-1\" />\n"
      "            <Plugin ID=\"196608\" Filename=\"alpha.so\" Opened=\"1\" LoadTimeMs=\"12\" OpenTimeMs=\"7\""
      " OpenCode=\"0\" LogLevel=\"25\" LogLevelDefault=\"50\" />\n"
      "            <Plugin ID=\"-2147155968\" Filename=\"beta.so\" Opened=\"1\" LoadTimeMs=\"5\" OpenTimeMs=\"2\""
      " OpenCode=\"-3\" LogLevel=\"-1\" LogLevelDefault=\"10\" />\n"
      "            <Library Name=\"kestruned\" Filename=\"kestruned-bin\" Version=\"4.2.1\" />\n"
      "            <Plugin ID=\"1\" Filename=\"a.so\" Opened=\"1\" LoadTimeMs=\"0\" OpenTimeMs=\"0\""
      " OpenCode=\"79\" LogLevel=\"-1\" LogLevelDefault=\"-1\" />\n"
      "            <Plugin ID=\"2\" Filename=\"b.so\" Opened=\"1\" LoadTimeMs=\"0\" OpenTimeMs=\"0\""
      " OpenCode=\"79\" LogLevel=\"-1\" LogLevelDefault=\"-1\" />\n"
      "        </Module>\n"
      "        <Module ID=\"1\" Name=\"a.so\" Version=\"a.so: file too short\" />\n"
      "        <Module ID=\"2\" Name=\"b.so\" Version=\"b.so: invalid ELF header\" />\n"
      "    </Modules>\n"
      "</Qorv>\n";
  EXPECT_EQ(ReadFile("plugins.xml"), expected);

  // Published once, compact, the attribute-less declaration printed as "<?xml ?>".
  const std::vector<std::string> published = Drain();
  // A wrong count has to end the test here, because the checks below index published[0].
  ASSERT_EQ(published.size(), 1u);
  // The prefix and newline checks state the compact form directly, while the full comparison after
  // them relies on Compact for its expected text.
  EXPECT_EQ(published[0].rfind("<?xml ?><Qorv Delta=\"0\"><Modules TotalLoadTimeMs=", 0), 0u) << published[0];
  EXPECT_EQ(published[0].find('\n'), std::string::npos);
  EXPECT_EQ(published[0], Compact(expected));
}

// With no failures recorded and no supervisor identity set, the Library element and the extra
// Module entries are absent altogether rather than written empty, and the core's own levels show
// as -1.
TEST_F(StatusDocument, NoPluginsAndNoIdentityGiveOnlyTheCore) {
  A::WritePluginStatus(*core);
  EXPECT_EQ(ReadFile("plugins.xml"),
            "<?xml ?>\n"
            "<Qorv Delta=\"0\">\n"
            "    <Modules TotalLoadTimeMs=\"0\" TotalOpenTimeMs=\"0\">\n"
            "        <Module ID=\"-2147483648\" Name=\"Core\" Version=\"19.12.6.0\">\n"
            "            <Plugin ID=\"-2147483648\" Filename=\"dvrcore\" Opened=\"1\" LoadTimeMs=\"0\""
            " OpenTimeMs=\"0\" OpenCode=\"0\" LogLevel=\"-1\" LogLevelDefault=\"-1\" />\n"
            "        </Module>\n"
            "    </Modules>\n"
            "</Qorv>\n");
}

// The supervisor's file name alone, without a version, is not an identity to show.
TEST_F(StatusDocument, LibraryNeedsTheVersionText) {
  A::supervisorFileName(*core) = "kestruned";
  A::WritePluginStatus(*core);
  EXPECT_EQ(ReadFile("plugins.xml").find("Library"), std::string::npos);
}

// The identity may arrive on the I/O service thread while the document is
// built (the start-up wait has run out): it is taken whole under queueMutex.
TEST_F(StatusDocument, IdentityArrivingMeanwhileIsTakenWhole) {
  std::atomic<bool> arrived{false};
  std::thread ioThread([&] {
    for (int i = 0; i < 200; ++i) {
      // Both strings change within one hold of the lock, so a reader that takes the same lock sees
      // a name and a version that belong together.
      A::WithQueueLock(*core, [this, i] {
        A::supervisorFileName(*core) = "kestruned";
        // The last pass has i = 199, which is odd, so "6.0" is the version left behind for the
        // final check.
        A::supervisorVersion(*core) = i % 2 == 0 ? "5.0.1" : "6.0";
      });
    }
    arrived = true;
  });
  // The body runs at least once, even if the thread has already finished. These writes provide the
  // overlap; their documents are not compared.
  do {
    A::WritePluginStatus(*core);
  } while (!arrived);
  ioThread.join();
  // The last document of the loop may have been built before the last update, so one more is
  // written after the join, when the identity can no longer change.
  A::WritePluginStatus(*core);
  EXPECT_NE(ReadFile("plugins.xml").find("<Library Name=\"kestruned\" Filename=\"kestruned\" Version=\"6.0\" />"),
            std::string::npos);
}

// The load total is added in 32 bits: 2147483647 + 1 becomes -2147483648. The ID
// 0xFFFFFFFF80070000 keeps 0x80070000, which reads as -2147024896 when signed.
TEST_F(StatusDocument, IdsAndTimesAreLow32BitsAndTotalsWrap) {
  AddPlugin(0xFFFFFFFF80070000ULL, "wide.so", 0x17FFFFFFFLL, 0);  // index 7, load 2147483647
  AddPlugin(0xFF0000, "last.so", 1, 0);                           // index 255: no level slot
  // Slot 254 is filled so that a lookup for index 255 that fell back to its neighbour would show 9
  // instead of the expected -1.
  A::logLevels(*core)[254] = 9;
  A::defaultLogLevels(*core)[254] = 9;
  A::WritePluginStatus(*core);

  TiXmlDocument document;
  ASSERT_TRUE(document.LoadFile("plugins.xml"));
  // TiXmlHandle passes a missing element along as null, so a broken path is caught by the
  // assertion below instead of crashing in the chain.
  TiXmlElement* modules = TiXmlHandle(&document).FirstChild("Qorv").FirstChild("Modules").ToElement();
  ASSERT_NE(modules, nullptr);
  EXPECT_STREQ(modules->Attribute("TotalLoadTimeMs"), "-2147483648");
  EXPECT_STREQ(modules->Attribute("TotalOpenTimeMs"), "0");
  // Child counts from 0 and entry 0 is the core itself, so the added plug-ins are 1 and 2, in the
  // order they were added and not in ID order.
  TiXmlElement* wide = TiXmlHandle(modules).FirstChild("Module").Child("Plugin", 1).ToElement();
  TiXmlElement* last = TiXmlHandle(modules).FirstChild("Module").Child("Plugin", 2).ToElement();
  ASSERT_NE(wide, nullptr);
  ASSERT_NE(last, nullptr);
  EXPECT_STREQ(wide->Attribute("ID"), "-2147024896");
  EXPECT_STREQ(wide->Attribute("LoadTimeMs"), "2147483647");
  EXPECT_STREQ(last->Attribute("ID"), "16711680");
  EXPECT_STREQ(last->Attribute("LogLevel"), "-1");
  EXPECT_STREQ(last->Attribute("LogLevelDefault"), "-1");
}

TEST_F(StatusDocument, UnwritableFileIsReportedAndStillPublished) {
  // A directory holding the target name makes the save fail at its last step, the swap, which is
  // the failure named in the log line below.
  std::filesystem::create_directory("plugins.xml");  // not a file: the save does not replace it
  AddPlugin(0x30000, "alpha.so", 0, 0, 0, true);
  A::WritePluginStatus(*core);
  EXPECT_TRUE(std::filesystem::is_directory("plugins.xml"));
  const std::vector<std::string> lines = TakeLogTexts();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "failed to save plugins.xml: xml file swap failed");
  // Publication does not depend on the save: the document still goes out exactly once.
  EXPECT_EQ(Drain().size(), 1u);
}

}  // namespace
}  // namespace dvrtest::documents
