// The XML layer's file access below the library: settings files read without
// blocking and within a size bound, and new files created afresh, never
// through a link or over an earlier file's mode.
//
// Any thread; each call works on the names it is given and keeps no state.
#ifndef DVRCORE_XML_STORE_FILE_ACCESS_H
#define DVRCORE_XML_STORE_FILE_ACCESS_H

#include <string>

#include "xml_store/xml_document.h"

namespace dvr::xml {

// Reads the whole file `name` into `bytes`. A link is followed (an operator may
// link a settings file from elsewhere), but only a regular file of at most
// kMaxSettingsFileBytes is read: a directory, FIFO, socket or device under
// the name is never read from (nor opened, unless it replaces a regular file
// between the look and the open; the open does not block even then).
// Returns kLoaded when read (nothing is parsed here), kMissing when there is no
// such file, kUnreadable with `reason` otherwise.
FileCondition ReadSettingsFile(const std::string& name, std::string& bytes, std::string& reason);

// Writes `bytes` to a new file `name` with mode 0600: a stale file (or link) of
// that name is removed first, and the new one is created exclusively without
// following links, so that nothing planted under the name is written through.
// The text is flushed and synced before the file is closed. False with `reason`
// as the safe save reports its write side ("create error N", "write error N",
// "close error N", "only wrote W of L bytes"); the file is then removed again.
bool WriteNewFile(const std::string& name, const std::string& bytes, std::string& reason);

// Makes the directory entries of the directory holding `name` durable. False
// with `reason` "write error N".
bool SyncDirectoryOf(const std::string& name, std::string& reason);

}  // namespace dvr::xml

#endif  // DVRCORE_XML_STORE_FILE_ACCESS_H
