// ThreadRole: a capability that stands for one thread of the core rather than
// a lock, so that Clang's thread-safety analysis also checks the members that
// only one thread touches (see thread_annotations.h).
//
// A member confined to a thread says GUARDED_BY(<its role>); a function that
// may run only on that thread says REQUIRES(<its role>). The places where the
// code is known to run on the thread say so with AssertOnRole(): the entry of
// each handler that the thread runs, or a function that runs before the thread
// exists or after it has ended, when the thread owning the members is the
// caller. ScopedThreadRole says the same for a block only: a hand-over in the
// middle of a function, written next to the reason it is safe.
//
// Roles cost nothing at run time: the object is empty and the assertion
// checks nothing while the program runs; the analysis alone uses them.
#ifndef DVRCORE_BASE_THREAD_ROLE_H
#define DVRCORE_BASE_THREAD_ROLE_H

#include "base/thread_annotations.h"

namespace dvr {

class CAPABILITY("thread role") ThreadRole {
 public:
  // The calling thread plays this role from here to the end of the function.
  void AssertOnRole() const ASSERT_CAPABILITY(this) {}
};

// The calling thread plays `role` for the lifetime of this object.
class SCOPED_CAPABILITY ScopedThreadRole {
 public:
  explicit ScopedThreadRole([[maybe_unused]] const ThreadRole& role) ACQUIRE(role) {}
  ~ScopedThreadRole() RELEASE() {}
  ScopedThreadRole(const ScopedThreadRole&) = delete;
  ScopedThreadRole& operator=(const ScopedThreadRole&) = delete;
};

// The roles of the core's two threads of its own (a process has one core).
// The main thread: main(), the core's start, broadcast loop and stop
// sequence; the only writer of the plug-in table and the source names.
inline constexpr ThreadRole kMainThread{};
// The I/O service thread: the only one that runs the I/O service's handlers
// (the supervisor link, the monitor tick, settings updates). Before it starts
// and after it has been joined, the main thread holds its members.
inline constexpr ThreadRole kIoThread{};

}  // namespace dvr

#endif  // DVRCORE_BASE_THREAD_ROLE_H
