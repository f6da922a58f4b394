// product.xml and core.xml: reading at start, the saved and published core
// settings document, and settings updates.
#include <tinyxml.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/documents/document_fixture.h"

namespace dvrtest::documents {
namespace {

using Settings = DocumentFixture;

// The exact text expected from the first save, so attribute order, spacing and the four-space
// indentation all count. The recorder's ID 327680 is 0x50000, which is index 5 in the upper 16
// bits. Its LogLevel stays -1 beside a LogLevelDefault of 20: a default is written separately and
// does not fill in the level.
const char* const kDefaultCoreXml =
    "<?xml ?>\n"
    "<Qorv Delta=\"0\">\n"
    "    <Memory ID=\"-2147483648\" Throttling=\"1\" />\n"
    "    <Modules>\n"
    "        <Module ID=\"-2147483648\" Name=\"Core\" Version=\"19.12.6.0\">\n"
    "            <Plugin ID=\"-2147483648\" Filename=\"dvrcore\" Opened=\"1\" LoadTimeMs=\"0\" OpenTimeMs=\"0\""
    " OpenCode=\"0\" LogLevel=\"-1\" LogLevelDefault=\"-1\" />\n"
    "            <Plugin ID=\"327680\" Filename=\"recorder.so\" Opened=\"1\" LoadTimeMs=\"3\" OpenTimeMs=\"4\""
    " OpenCode=\"-3\" LogLevel=\"-1\" LogLevelDefault=\"20\" />\n"
    "        </Module>\n"
    "    </Modules>\n"
    "</Qorv>\n";

TEST_F(Settings, NoFilesKeepDefaultsAndTheFirstSaveCreatesCoreXml) {
  // The values 3, 4 and -3 come back as LoadTimeMs, OpenTimeMs and OpenCode in kDefaultCoreXml.
  // The last argument makes this the recording plug-in, without which Drain would return no texts.
  AddPlugin(0x50000, "recorder.so", 3, 4, -3, true);
  A::defaultLogLevels(*core)[5] = 20;
  A::ReadSettings(*core);
  EXPECT_EQ(A::productFamily(*core), "Kestrune");
  EXPECT_EQ(A::coreVersion(*core), dvr::kBuiltInVersion);
  EXPECT_TRUE(A::throttlingEnabled(*core));
  for (const auto& level : A::logLevels(*core)) EXPECT_EQ(level.load(), -1);
  EXPECT_FALSE(std::filesystem::exists("core.xml"));

  A::SaveCoreSettings(*core);
  EXPECT_EQ(ReadFile("core.xml"), kDefaultCoreXml);

  // The published document is the file's content with Product as the root's last child.
  const std::vector<std::string> published = Drain();
  ASSERT_EQ(published.size(), 1u);
  std::string expected = Compact(kDefaultCoreXml);
  expected.insert(expected.rfind("</Qorv>"), "<Product Family=\"Kestrune\" Version=\"19.12.6.0\" />");
  EXPECT_EQ(published[0], expected);
}

TEST_F(Settings, ProductVersionReachesEveryDocument) {
  // The root is called Anything here, so Product has to be found whatever the root's name is.
  WriteFile("product.xml", "<?xml version=\"1.0\"?><Anything><Product Family=\"Acme\" Version=\"8.2\"/></Anything>");
  AddPlugin(0x50000, "recorder.so", 0, 0, 0, true);
  A::ReadSettings(*core);
  EXPECT_EQ(A::productFamily(*core), "Acme");
  EXPECT_EQ(A::coreVersion(*core), "8.2");

  // The order of these two calls fixes the indexes below: Drain delivers documents in queue order,
  // so the status document is published[0] and the settings document published[1].
  A::WritePluginStatus(*core);
  A::SaveCoreSettings(*core);
  EXPECT_NE(ReadFile("plugins.xml").find("Name=\"Core\" Version=\"8.2\""), std::string::npos);
  EXPECT_NE(ReadFile("core.xml").find("Name=\"Core\" Version=\"8.2\""), std::string::npos);
  EXPECT_EQ(ReadFile("core.xml").find("Product"), std::string::npos);
  const std::vector<std::string> published = Drain();
  ASSERT_EQ(published.size(), 2u);
  EXPECT_NE(published[1].find("</Modules><Product Family=\"Acme\" Version=\"8.2\" /></Qorv>"), std::string::npos)
      << published[1];
}

TEST_F(Settings, ProductAttributesAreTakenOnlyWhenPresent) {
  struct Case {
    const char* text;
    const char* family;
    const char* version;
  };
  // In turn: an absent Version keeps the built-in one; other elements before Product are passed
  // over and the first of two Products wins, 8.2 and not 9; a Product below the root's direct
  // children is not taken; and a file with a parse error gives nothing, even though its Version
  // attribute comes before the error.
  const Case cases[] = {
      {"<P><Product Family=\"Acme\"/></P>", "Acme", dvr::kBuiltInVersion},
      {"<P><Other/><Product Version=\"8.2\"/><Product Version=\"9\"/></P>", "Kestrune", "8.2"},
      {"<P><Other><Product Version=\"8.2\"/></Other></P>", "Kestrune", dvr::kBuiltInVersion},
      {"<P><Product Version=\"8.2\"></P>", "Kestrune", dvr::kBuiltInVersion},  // does not parse
  };
  for (const Case& c : cases) {
    WriteFile("product.xml", c.text);
    // ReadSettings leaves a value alone when its attribute is absent, so values would carry over
    // between cases: without this reset, Acme from the first case would still be there in the
    // second, which expects Kestrune.
    A::productFamily(*core) = "Kestrune";
    A::coreVersion(*core) = dvr::kBuiltInVersion;
    A::ReadSettings(*core);
    EXPECT_EQ(A::productFamily(*core), c.family) << c.text;
    EXPECT_EQ(A::coreVersion(*core), c.version) << c.text;
  }
  // The file that does not parse was reported; the line itself is checked elsewhere.
  EXPECT_EQ(TakeLogTexts().size(), 1u);
}

// The index is the ID shifted right by 16 bits: 262144 is 0x40000, so index 4. The accepted levels
// run from -1 to 100, with both ends tried on indexes 9 and 8 and the values just outside, -2 and
// 101, on 4 and 3. Indexes 8 and 9 sit in a second Module, so reading must go past the core's own.
TEST_F(Settings, CoreXmlLevelsFollowTheLevelRule) {
  WriteFile("core.xml",
            "<?xml ?>\n"
            "<Qorv Delta=\"0\">\n"
            "    <Memory ID=\"-2147483648\" Throttling=\"0\" />\n"
            "    <Modules>\n"
            "        <Module ID=\"-2147483648\" Name=\"Core\" Version=\"1\">\n"
            "            <Plugin ID=\"-2147483648\" LogLevel=\"40\" />\n"
            "            <Plugin ID=\"196608\" LogLevel=\"101\" />\n"   // index 3, level too high
            "            <Plugin ID=\"262144\" LogLevel=\"-2\" />\n"    // index 4, level too low
            "            <Plugin ID=\"16711680\" LogLevel=\"10\" />\n"  // index 255: no slot
            "            <Plugin ID=\"19660800\" LogLevel=\"10\" />\n"  // index 300
            "            <Plugin ID=\"327680\" />\n"                    // index 5, no level
            "            <Plugin ID=\"393216\" LogLevel=\"7\" />\n"     // index 6
            "            <Plugin ID=\"x\" LogLevel=\"7\" />\n"
            "            <Plugin ID=\"458752\" LogLevel=\"high\" />\n"  // index 7
            "        </Module>\n"
            "        <Module ID=\"1\" Name=\"other\" Version=\"\">\n"
            "            <Plugin ID=\"524288\" LogLevel=\"100\" />\n"  // index 8
            "            <Plugin ID=\"589824\" LogLevel=\"-1\" />\n"   // index 9
            "        </Module>\n"
            "    </Modules>\n"
            "</Qorv>\n");
  A::logLevels(*core)[9] = 33;  // an explicit -1 in the file replaces it
  A::ReadSettings(*core);
  EXPECT_FALSE(A::throttlingEnabled(*core));
  const auto& levels = A::logLevels(*core);
  EXPECT_EQ(levels[0].load(), 40);
  EXPECT_EQ(levels[6].load(), 7);
  EXPECT_EQ(levels[8].load(), 100);
  EXPECT_EQ(levels[9].load(), -1);
  // 300 & 0xFF is 44, the slot that index 300 would hit if it were cut to eight bits; 254 is the
  // slot just below the refused 255. Both must be untouched.
  for (unsigned skipped : {3u, 4u, 5u, 7u, 300u & 0xFFu, 254u}) EXPECT_EQ(levels[skipped].load(), -1) << skipped;
  for (const auto& level : A::defaultLogLevels(*core)) EXPECT_EQ(level.load(), -1);

  // Written back as read: throttling 0 and the core's level.
  A::SaveCoreSettings(*core);
  const std::string written = ReadFile("core.xml");
  EXPECT_NE(written.find("<Memory ID=\"-2147483648\" Throttling=\"0\" />"), std::string::npos) << written;
  EXPECT_NE(written.find("OpenCode=\"0\" LogLevel=\"40\" LogLevelDefault=\"-1\" />"), std::string::npos) << written;
}

TEST_F(Settings, ThrottlingThatIsNotAnIntegerStaysOn) {
  WriteFile("core.xml", "<Qorv><Memory Throttling=\"off\"/></Qorv>");
  A::ReadSettings(*core);
  EXPECT_TRUE(A::throttlingEnabled(*core));
}

TEST_F(Settings, UpdateAcrossSeveralModulesIsSavedAndPublishedOnce) {
  AddPlugin(0x50000, "recorder.so", 0, 0, 0, true);
  A::logLevels(*core)[5] = 10;
  // Three levels change in one call: index 5 from 10 to 30, index 6 to 20 and the core to 60. The
  // element named Other must not end the walk, since the Module after it still applies.
  A::ApplySettingsUpdate(*core,
                         "<Qorv Delta=\"1\"><Modules>"
                         "<Module><Plugin ID=\"327680\" LogLevel=\"30\"/></Module>"
                         "<Other><Plugin ID=\"393216\" LogLevel=\"55\"/></Other>"
                         "<Module><Plugin ID=\"393216\" LogLevel=\"20\"/><Plugin ID=\"-2147483648\" LogLevel=\"60\"/>"
                         "</Module></Modules></Qorv>");
  EXPECT_EQ(A::logLevels(*core)[5].load(), 30);
  EXPECT_EQ(A::logLevels(*core)[6].load(), 20);  // no plug-in there: in effect, but not in core.xml
  EXPECT_EQ(A::logLevels(*core)[0].load(), 60);
  const std::string written = ReadFile("core.xml");
  // The searched text runs from the file name to the level, so a 30 on some other plug-in's entry
  // would not match.
  EXPECT_NE(written.find("Filename=\"recorder.so\" Opened=\"1\" LoadTimeMs=\"0\" OpenTimeMs=\"0\" OpenCode=\"0\""
                         " LogLevel=\"30\""),
            std::string::npos)
      << written;
  EXPECT_NE(written.find("Filename=\"dvrcore\" Opened=\"1\" LoadTimeMs=\"0\" OpenTimeMs=\"0\" OpenCode=\"0\""
                         " LogLevel=\"60\""),
            std::string::npos)
      << written;
  EXPECT_EQ(written.find("393216"), std::string::npos);
  const std::vector<std::string> published = Drain();
  // One document for three changed levels: the save comes once per update, not once per level.
  ASSERT_EQ(published.size(), 1u);
  EXPECT_NE(published[0].find("<Product Family=\"Kestrune\""), std::string::npos);
}

// The part of a broken update that was parsed before the error still applies.
TEST_F(Settings, UpdateThatStopsParsingAppliesItsParsedPart) {
  // The text breaks off inside the second Plugin, after the first is complete. Index 5 therefore
  // goes from -1 to 30, and that change is enough to trigger the save. A product.xml with a parse
  // error is treated differently: nothing is taken from it.
  A::ApplySettingsUpdate(*core,
                         "<Qorv Delta=\"1\"><Modules><Module><Plugin ID=\"327680\" LogLevel=\"30\"/><Plugin ID=");
  EXPECT_EQ(A::logLevels(*core)[5].load(), 30);
  EXPECT_TRUE(std::filesystem::exists("core.xml"));
}

TEST_F(Settings, UpdatesThatChangeNothingAreNeitherSavedNorPublished) {
  // The recorder is needed for the last check: with no plug-in to receive documents, Drain would
  // return an empty list even if something had been published.
  AddPlugin(0x50000, "recorder.so", 0, 0, 0, true);
  A::logLevels(*core)[5] = 10;
  // The first update repeats the current level, 10. The next three have a Delta of 0, none, or one
  // that is not a number. Two more put Module or Plugin at the wrong depth. Then come a level out
  // of range, an index without a slot and a missing level, and last, text that is no document. The
  // Delta and depth cases carry 30, so applying one would show on index 5.
  const char* const updates[] = {
      "<Qorv Delta=\"1\"><Modules><Module><Plugin ID=\"327680\" LogLevel=\"10\"/></Module></Modules></Qorv>",
      "<Qorv Delta=\"0\"><Modules><Module><Plugin ID=\"327680\" LogLevel=\"30\"/></Module></Modules></Qorv>",
      "<Qorv><Modules><Module><Plugin ID=\"327680\" LogLevel=\"30\"/></Module></Modules></Qorv>",
      "<Qorv Delta=\"yes\"><Modules><Module><Plugin ID=\"327680\" LogLevel=\"30\"/></Module></Modules></Qorv>",
      "<Qorv Delta=\"1\"><Module><Plugin ID=\"327680\" LogLevel=\"30\"/></Module></Qorv>",
      "<Qorv Delta=\"1\"><Modules><Plugin ID=\"327680\" LogLevel=\"30\"/></Modules></Qorv>",
      ("<Qorv Delta=\"1\"><Modules><Module><Plugin ID=\"327680\" LogLevel=\"101\"/>"
       "<Plugin ID=\"16711680\" LogLevel=\"30\"/><Plugin ID=\"327680\"/></Module></Modules></Qorv>"),
      "not xml",
      "",
  };
  for (const char* update : updates) A::ApplySettingsUpdate(*core, update);
  EXPECT_EQ(A::logLevels(*core)[5].load(), 10);
  EXPECT_FALSE(std::filesystem::exists("core.xml"));
  // Drain also checks the class of each queued record, so a log record left by one of these
  // updates would fail here too.
  EXPECT_TRUE(Drain().empty());
}

// The core's own settings document comes back through the broadcast as an
// update; it carries Delta 0 and must never be applied, even where its levels
// differ from the current ones.
TEST_F(Settings, OwnPublishedDocumentIsNeverReapplied) {
  AddPlugin(0x50000, "recorder.so", 0, 0, 0, true);
  A::SaveCoreSettings(*core);
  const std::vector<std::string> published = Drain();
  ASSERT_EQ(published.size(), 1u);
  // With the file gone, a later save would show by creating it again.
  std::filesystem::remove("core.xml");
  // The published document carries -1 for both levels, so applying it would overwrite the 5 and
  // the 6. They must be set before the poll below, which is when the posted update runs.
  A::logLevels(*core)[0] = 5;
  A::logLevels(*core)[5] = 6;
  A::ioService(*core).poll();  // the update the broadcast loop posted
  // The same text is also applied directly, so the result does not rest on the posted update
  // alone.
  A::ApplySettingsUpdate(*core, published[0]);
  EXPECT_EQ(A::logLevels(*core)[0].load(), 5);
  EXPECT_EQ(A::logLevels(*core)[5].load(), 6);
  EXPECT_FALSE(std::filesystem::exists("core.xml"));
}

// An update saves on the I/O service thread while the main thread may publish
// the close order: every document lists the loaded plug-ins completely, in
// one of the two orders, never a table caught half way.
TEST_F(Settings, SavedOnAnotherThreadWhileTheTableIsReordered) {
  PLUGININFO& a = AddPlugin(0x10000, "a.so", 0, 0, 0, true);
  PLUGININFO& b = AddPlugin(0x20000, "b.so");
  dvr::PluginTable& table = A::loadedPlugins(*core);
  constexpr std::size_t kSaves = 20;
  std::atomic<bool> saved{false};
  std::thread ioThread([&] {
    for (std::size_t i = 0; i < kSaves; ++i) A::SaveCoreSettings(*core);
    saved = true;
  });
  // The main thread keeps swapping the order while the other thread saves. Both lists name both
  // plug-ins, so a document lacking one can only come from a table read in the middle of a change.
  while (!saved) {
    table.Reorder({&b, &a});
    table.Reorder({&a, &b});
  }
  // The join must come before Drain, which stops the core and compares the queued records with the
  // delivered texts; a save still running could add to the queue in between.
  ioThread.join();

  const std::vector<std::string> published = Drain();
  // SaveCoreSettings publishes on each call, even with no setting changed, so 20 saves give 20
  // documents.
  ASSERT_EQ(published.size(), kSaves);
  for (const std::string& text : published) {
    const auto atA = text.find("Filename=\"a.so\"");
    const auto atB = text.find("Filename=\"b.so\"");
    EXPECT_NE(atA, std::string::npos) << text;
    EXPECT_NE(atB, std::string::npos) << text;
  }
  EXPECT_NE(ReadFile("core.xml").find("Filename=\"b.so\""), std::string::npos);
}

}  // namespace
}  // namespace dvrtest::documents
