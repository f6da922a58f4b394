// Faults the lock annotations must make Clang's analysis report, each marked
// "fault" on its line, beside the correct forms of the same things, which must
// pass unreported. Compiled (never linked or run) by check_analysis.cmake.
#include "base/mutex.h"
#include "base/thread_role.h"

namespace {

struct Probe {
  dvr::Mutex mutex;
  dvr::CondVar changed;  // paired with mutex
  int guarded GUARDED_BY(mutex) = 0;
  int ioOnly GUARDED_BY(dvr::kIoThread) = 0;
  int mainOnly GUARDED_BY(dvr::kMainThread) = 0;

  void IoHelper() REQUIRES(dvr::kIoThread) { ioOnly = 1; }
  void Locked() REQUIRES(mutex) { guarded = 1; }
  void TakesTheLock() EXCLUDES(mutex) { dvr::MutexLock lock(mutex); }

  void Correct() {
    {
      dvr::MutexLock lock(mutex);
      while (guarded == 0) changed.Wait(mutex);
      Locked();
      lock.Unlock();
      TakesTheLock();
      lock.Lock();
      guarded = 2;
      (void)changed.WaitUntil(mutex, std::chrono::steady_clock::now());
    }
    changed.NotifyOne();
    {
      dvr::ScopedThreadRole standIn(dvr::kIoThread);
      IoHelper();
    }
  }
  void Handler() {
    dvr::kIoThread.AssertOnRole();
    IoHelper();
    ioOnly = 2;
  }

  void UnlockedWrite() { guarded = 1; }  // fault
  void UnlockedCall() { Locked(); }      // fault
  void WriteAfterUnlock() {
    dvr::MutexLock lock(mutex);
    lock.Unlock();
    guarded = 3;  // fault
    lock.Lock();
  }
  void WaitUnlocked() { changed.Wait(mutex); }  // fault
  void TakenTwice() {
    dvr::MutexLock lock(mutex);
    TakesTheLock();  // fault
  }
  void OffRole() { ioOnly = 1; }      // fault
  void OffRoleCall() { IoHelper(); }  // fault
  void WrongRole() {
    dvr::kMainThread.AssertOnRole();
    mainOnly = 1;
    ioOnly = 1;  // fault
  }
  void AfterTheStandIn() {
    { dvr::ScopedThreadRole standIn(dvr::kIoThread); }
    ioOnly = 1;  // fault
  }
};

}  // namespace
