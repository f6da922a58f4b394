// Fuzzes the XML layer and the core's settings on top of it: the input is
// parsed with the nesting limit, applied as a settings update, and read as
// core.xml and product.xml at start, directly and through the fallback to a
// backup (with a damaged core.xml in front of it).
//
// Checked for every input: a parse that the nesting limit stops reports the
// layer's error; every log level stays within -1..100; the settings file the
// core writes after an update loads again.
//
// The files live in a private working directory (on /dev/shm when there is
// one, so that the safe save's syncs cost nothing).
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/fuzz/fuzz_core.h"
#include "xml_store/xml_document.h"

namespace {

using dvrtest::fuzz::Access;

void WriteFile(const char* name, const std::string& content) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out << content;
}

void ResetSettings(dvrcore& core) {
  for (auto& level : Access::logLevels(core)) level.store(-1);
  Access::throttlingEnabled(core) = true;
  Access::productFamily(core) = "Kestrune";
  Access::coreVersion(core) = dvr::kBuiltInVersion;
  for (const char* name : {"core.xml", "core.xml.bak", "core.xml.pending", "product.xml", "product.xml.bak"}) {
    std::remove(name);
  }
}

void CheckLevels(dvrcore& core, const char* after) {
  for (const auto& level : Access::logLevels(core)) {
    const int value = level.load();
    FUZZ_CHECK(value >= -1 && value <= 100, "level %d after %s", value, after);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  dvrtest::fuzz::EnterScratchDirectory(argc, argv, "dvrcore_fuzz_xml");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  dvrcore& core = dvrtest::fuzz::Core();
  const std::string text(reinterpret_cast<const char*>(data), size);

  // The layer alone.
  {
    dvr::xml::XmlDocument document;
    document.Parse(text.c_str());
    if (document.ErrorCode() == dvr::xml::TIXML_ERROR_NESTING_TOO_DEEP) {
      FUZZ_CHECK(document.Error(), "a nesting error without the error flag");
    }
    dvr::xml::XmlDocument copy(document);
    FUZZ_CHECK(copy.MaxParseDepth() == document.MaxParseDepth(), "the copy lost the limit");
  }

  // A settings update; when it changed a level the core rewrote core.xml,
  // which must load again.
  ResetSettings(core);
  Access::ApplySettingsUpdate(core, text);
  CheckLevels(core, "the update");
  if (std::filesystem::exists("core.xml")) {
    dvr::xml::XmlDocument written;
    FUZZ_CHECK(written.LoadFileWithFallback("core.xml"), "the core's own core.xml does not load: %s",
               written.ErrorText().c_str());
  }
  Access::DiscardQueuedEvents(core);

  // The files at start: the input as both files, then behind a damaged core.xml.
  ResetSettings(core);
  WriteFile("core.xml", text);
  WriteFile("product.xml", text);
  Access::ReadSettings(core);
  CheckLevels(core, "reading core.xml");

  ResetSettings(core);
  WriteFile("core.xml", "<Qorv><Memory");
  WriteFile("core.xml.bak", text);
  Access::ReadSettings(core);
  CheckLevels(core, "the fallback to core.xml.bak");
  Access::DiscardQueuedEvents(core);
  return 0;
}
