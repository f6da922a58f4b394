/*
 * Reports whether a core could start from the settings files in a directory, without changing
 * them. Check runs CheckFile on product.xml, core.xml and plugins.xml in turn and adds up the
 * errors, so a bad file does not hide problems in the next. CheckFile calls itself once more for a
 * backup that would stand in for a missing or unparsable file. Reports go to standard output, and
 * only the sum decides the exit code.
 */
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "core/settings_rules.h"
#include "tools/settings/commands.h"
#include "tools/settings/settings_directory.h"

namespace dvrtools::settings {
namespace {

using dvr::xml::FileCondition;

// lstat does not follow links, so a symbolic link counts as present even when its target is gone.
bool Exists(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

// Each core.xml entry that the level rule skips: the operator's level for it
// would not take effect.
void WarnSkippedEntries(const std::string& path, dvr::xml::XmlDocument& document) {
  TiXmlElement* root = document.FirstChildElement();
  TiXmlElement* modules = root != nullptr ? dvr::ModulesOf(*root) : nullptr;
  if (modules == nullptr) return;
  for (TiXmlElement* module = modules->FirstChildElement("Module"); module != nullptr;
       module = module->NextSiblingElement("Module")) {
    for (TiXmlElement* plugin = module->FirstChildElement("Plugin"); plugin != nullptr;
         plugin = plugin->NextSiblingElement("Plugin")) {
      unsigned index = 0;
      int8_t level = 0;
      // The core's own reader decides, so the warning follows the rule that a start applies; the
      // values read are not needed here.
      if (dvr::ReadLevelEntry(*plugin, index, level)) continue;
      std::printf(
          "%s:%d:%d: warning: the core skips this Plugin entry (it needs integers ID and LogLevel, an "
          "index of at most 254 and a level of -1 to 100)\n",
          path.c_str(), plugin->Row(), plugin->Column());
    }
  }
}

// Checks one file and, where the core would fall back to it, its backup.
// `missing` says what a missing file means; `readAtStart` whether the core
// reads it (plugins.xml it only writes). Returns the number of errors.
int CheckFile(const std::string& directory, const std::string& name, const char* missing, bool hasBackup,
              bool readAtStart = true) {
  const std::string path = PathIn(directory, name);
  dvr::xml::XmlDocument document;
  const FileCondition condition = document.LoadFileChecked(path);
  int errors = 0;
  switch (condition) {
    case FileCondition::kLoaded:
      std::printf("%s: ok\n", path.c_str());
      // Skipped entries are warnings only: the file still counts 0 errors and its backup is not
      // looked at.
      if (name.rfind("core.xml", 0) == 0) WarnSkippedEntries(path, document);  // or its backup
      return 0;
    case FileCondition::kMissing:
      if (hasBackup && Exists(path + ".bak")) missing = "the core takes its backup";
      std::printf("%s: missing (%s)\n", path.c_str(), missing);
      break;
    case FileCondition::kUnparsable:
      if (readAtStart) {
        std::printf("%s (the core keeps it as %s.broken and goes on without it)\n", Diagnostic(path, document).c_str(),
                    name.c_str());
      } else {
        std::printf("%s\n", Diagnostic(path, document).c_str());
      }
      errors = 1;
      break;
    case FileCondition::kUnreadable:
      std::printf("%s (%s)\n", Diagnostic(path, document).c_str(),
                  readAtStart ? "the core refuses to start" : "the core cannot replace it");
      // Returns at once, without trying the backup, unlike the missing and unparsable cases.
      return 1;
  }
  // A missing file adds no error itself, but a broken core.xml.bak beside it adds 1. Passing false
  // for hasBackup ends the recursion, so no core.xml.bak.bak is sought.
  if (hasBackup && Exists(path + ".bak")) errors += CheckFile(directory, name + ".bak", "", false);
  return errors;
}

}  // namespace

int Check(const std::string& directory) {
  int errors = 0;
  errors += CheckFile(directory, "product.xml", "the built-in product and version apply", true);
  errors += CheckFile(directory, "core.xml", "the defaults apply; the core writes it when it starts", true);
  errors += CheckFile(directory, "plugins.xml", "the core writes it when it starts", false, false);
  return errors == 0 ? kExitOk : kExitErrors;
}

}  // namespace dvrtools::settings
