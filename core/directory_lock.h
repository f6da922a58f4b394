// The advisory lock that keeps one core per working directory. The core takes
// it on its working directory before it reads a settings file and holds it
// until it exits; the settings tool tries it before it edits a directory.
//
// The lock is flock(2) on the directory's own descriptor, so no file is added
// to the directory. Any thread; no state.
#ifndef DVRCORE_CORE_DIRECTORY_LOCK_H
#define DVRCORE_CORE_DIRECTORY_LOCK_H

#include <string>

namespace dvr {

// Opens `directory` (close-on-exec, so that programs a plug-in runs do not
// inherit it) and takes its exclusive lock without waiting. Returns the
// descriptor that holds the lock; closing it releases the lock. -1 when the
// lock is not taken: `heldElsewhere` tells whether another process holds it,
// and `reason` says why otherwise.
int LockDirectory(const std::string& directory, bool& heldElsewhere, std::string& reason);

}  // namespace dvr

#endif  // DVRCORE_CORE_DIRECTORY_LOCK_H
