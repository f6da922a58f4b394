// The candidate plug-in files: which files of a plug-in directory are
// candidates, the order in which they load, and the ownership rule a core
// running as root applies to them (plugin_candidates.cpp). Pure functions of
// the file system; nothing here touches the core object.
#ifndef DVRCORE_PLUGIN_MANAGER_PLUGIN_CANDIDATES_H
#define DVRCORE_PLUGIN_MANAGER_PLUGIN_CANDIDATES_H

#include <filesystem>
#include <string>
#include <vector>

namespace dvr {

// Appends to `candidates` the full path of every entry of `directory` (not
// recursive) whose status, following symbolic links, is a regular file and
// whose file name ends in `extension` from its last "." on, byte for byte. A
// directory that is missing, unreadable or not a directory contributes
// nothing; an entry that cannot be examined is skipped; an error that ends the
// walk keeps what was found so far. Reports nothing. Any thread.
void ScanPluginDirectory(const std::filesystem::path& directory, const std::string& extension,
                         std::vector<std::filesystem::path>& candidates);

// The load order of candidate paths: true when `a` goes before `b`. Any thread.
bool ComparePluginPaths(const std::filesystem::path& a, const std::filesystem::path& b);

// A core running as root runs only code that root alone can change (the rule
// sshd calls StrictModes): a plug-in file or directory owned by another user,
// or writable by group or others, is refused. Returns why `path` (links
// followed) breaks that rule, or an empty text when it keeps it or cannot be
// examined (the caller's own step then reports the path). Any thread.
std::string UntrustedReason(const std::filesystem::path& path);

}  // namespace dvr

#endif  // DVRCORE_PLUGIN_MANAGER_PLUGIN_CANDIDATES_H
