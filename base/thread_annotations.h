// Lock annotations for Clang's thread-safety analysis (-Wthread-safety).
//
// They say which capability (a mutex, or the role of one thread) guards a
// member and which a function needs, takes or gives back, so that the compiler
// checks the locking rules that the comments state. Other compilers see
// nothing: every macro expands to nothing there, and the code means the same.
//
//   CAPABILITY(name)          a class whose objects are capabilities
//   SCOPED_CAPABILITY         a class that holds a capability for its lifetime
//   GUARDED_BY(c)             a member read or written only while c is held
//   PT_GUARDED_BY(c)          what a pointer member points to, likewise
//   ACQUIRED_BEFORE(c...)     lock order: this capability is taken before c
//   ACQUIRED_AFTER(c...)      lock order: this capability is taken after c
//   REQUIRES(c...)            the caller must hold c
//   EXCLUDES(c...)            the caller must not hold c (the function takes it)
//   ACQUIRE(c...)             the function takes c and returns holding it
//   RELEASE(c...)             the function gives back c, held on entry
//   TRY_ACQUIRE(ok, c...)     takes c when it returns ok
//   ASSERT_CAPABILITY(c)      from this call on, c counts as held (checked at
//                             run time, if at all, by the function itself)
//   RETURN_CAPABILITY(c)      the function returns a reference to c
//   NO_THREAD_SAFETY_ANALYSIS the function is not checked (say why where used)
#ifndef DVRCORE_BASE_THREAD_ANNOTATIONS_H
#define DVRCORE_BASE_THREAD_ANNOTATIONS_H

#if defined(__clang__)
#define DVR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define DVR_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(name)          DVR_THREAD_ANNOTATION(capability(name))
#define SCOPED_CAPABILITY         DVR_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(c)             DVR_THREAD_ANNOTATION(guarded_by(c))
#define PT_GUARDED_BY(c)          DVR_THREAD_ANNOTATION(pt_guarded_by(c))
#define ACQUIRED_BEFORE(...)      DVR_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...)       DVR_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...)             DVR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...)             DVR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...)              DVR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...)              DVR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...)          DVR_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(c)      DVR_THREAD_ANNOTATION(assert_capability(c))
#define RETURN_CAPABILITY(c)      DVR_THREAD_ANNOTATION(lock_returned(c))
#define NO_THREAD_SAFETY_ANALYSIS DVR_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // DVRCORE_BASE_THREAD_ANNOTATIONS_H
