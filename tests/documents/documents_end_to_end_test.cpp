// A run of the real executable: product.xml's version in the start and stop
// lines and in every document, plugins.xml and core.xml as written, and the
// documents as the plug-ins receive them.
#include <gtest/gtest.h>
#include <tinyxml.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/documents/compact_document.h"
#include "tests/harness/core_process.h"
#include "tests/harness/staged_core.h"
#include "tests/harness/wait.h"

namespace dvrtest {
namespace {

using documents::Compact;

// getline drops the line feed, and a final one adds no empty entry: two documents, each followed
// by a line feed, give exactly two lines.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// A null element and an absent attribute both give the same placeholder, so a failed lookup shows
// as a readable mismatch instead of a null dereference and stays distinct from an empty value.
std::string Attribute(const TiXmlElement* element, const char* name) {
  const char* value = element != nullptr ? element->Attribute(name) : nullptr;
  return value != nullptr ? value : "<missing>";
}

TEST(DocumentsEndToEnd, RunShowsProductVersionStatusAndSettings) {
  StagedCore stage;
  stage.WriteFile("product.xml",
                  "<?xml version=\"1.0\"?>\n<Kestrune><Product Family=\"Acme\" Version=\"8.2\"/></Kestrune>\n");
  stage.AddPlugin("docs_recorder", "recorder.so");
  // Two files the dynamic loader refuses.
  std::ofstream(stage.Plugins() / "b.so") << "not a shared object\n";
  // b.so is written first, yet the entries expected below give a.so ID 1 and b.so ID 2, so the
  // numbers do not follow the order of creation here.
  std::ofstream(stage.Plugins() / "a.so") << "";

  CoreProcess core(stage, CoreOptions::WithSocket());
  ASSERT_TRUE(core.Ipc().SendIdentity("kestruned", "5.0.1"));
  ASSERT_TRUE(core.WaitForLine("successfully started core version 8.2", kWaitLimit)) << core.Transcript();
  // The start line does not prove that the recorder has its documents. It writes one line feed
  // after each, so two of them mean that both documents are on disk before the stop is sent.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::string log = stage.ReadFile("docs_recorder.log");
        return std::count(log.begin(), log.end(), '\n') >= 2;
      },
      kWaitLimit))
      << core.Transcript();
  ASSERT_TRUE(core.Ipc().SendStop());
  EXPECT_TRUE(core.WaitForLine("stopping core version 8.2...", kWaitLimit)) << core.Transcript();
  EXPECT_EQ(core.WaitForExit(kWaitLimit), ExitStatus::Code(0)) << core.Transcript();

  // plugins.xml: the core, the recorder, the daemon's identity, the refused files.
  const std::string status = stage.ReadFile("plugins.xml");
  TiXmlDocument statusDocument;
  statusDocument.Parse(status.c_str());
  ASSERT_FALSE(statusDocument.Error()) << status;
  // A TiXmlHandle passes null along, so a missing element ends as a null coreModule, which the
  // loop and Attribute both accept.
  TiXmlHandle modules = TiXmlHandle(&statusDocument).FirstChild("Qorv").FirstChild("Modules");
  TiXmlElement* coreModule = modules.FirstChild("Module").ToElement();
  EXPECT_EQ(Attribute(coreModule, "Version"), "8.2");
  std::vector<std::string> entries;
  for (TiXmlElement* e = coreModule != nullptr ? coreModule->FirstChildElement() : nullptr; e != nullptr;
       e = e->NextSiblingElement()) {
    entries.push_back(e->ValueStr() + " " + Attribute(e, "ID") + " " + Attribute(e, "Filename") + " " +
                      Attribute(e, "Opened") + " " + Attribute(e, "OpenCode") + " " + Attribute(e, "Version"));
  }
  // The recorder's 0x80030000 is written as a signed 32-bit number: 2147680256 - 4294967296 =
  // -2147287040. Its Open result of -3 still leaves Opened at 1. The identity sent over the socket
  // becomes a Library without ID, Opened or OpenCode.
  const std::vector<std::string> expectedEntries = {
      "Plugin -2147483648 dvrcore 1 0 <missing>",
      "Plugin -2147287040 recorder.so 1 -3 <missing>",
      "Library <missing> kestruned <missing> <missing> 5.0.1",
      "Plugin 1 a.so 1 79 <missing>",
      "Plugin 2 b.so 1 79 <missing>",
  };
  EXPECT_EQ(entries, expectedEntries) << status;
  TiXmlElement* refusedA = modules.Child("Module", 1).ToElement();
  TiXmlElement* refusedB = modules.Child("Module", 2).ToElement();
  EXPECT_EQ(Attribute(refusedA, "Name"), "a.so");
  EXPECT_NE(Attribute(refusedA, "Version").find("a.so"), std::string::npos);
  EXPECT_EQ(Attribute(refusedB, "Name"), "b.so");
  EXPECT_NE(Attribute(refusedB, "Version").find("b.so"), std::string::npos);

  // core.xml never holds Product; the published settings document has it last.
  const std::string settings = stage.ReadFile("core.xml");
  EXPECT_NE(settings.find("<Module ID=\"-2147483648\" Name=\"Core\" Version=\"8.2\">"), std::string::npos) << settings;
  EXPECT_EQ(settings.find("Product"), std::string::npos) << settings;

  // The recorder got the status document, then the settings document, both compact.
  const std::vector<std::string> published = SplitLines(stage.ReadFile("docs_recorder.log"));
  // Stops on a short log, because the indexed reads below need both entries; the exact count is
  // checked last.
  ASSERT_GE(published.size(), 2u);
  EXPECT_EQ(published[0], Compact(status));
  std::string expectedSettings = Compact(settings);
  // The blank before the slash matters: Compact removes line feeds and the indentation after them,
  // but keeps blanks inside a tag.
  expectedSettings.insert(expectedSettings.rfind("</Qorv>"), "<Product Family=\"Acme\" Version=\"8.2\" />");
  EXPECT_EQ(published[1], expectedSettings);
  EXPECT_EQ(published.size(), 2u);
}

}  // namespace
}  // namespace dvrtest
