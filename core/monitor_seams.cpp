// The real sources of the monitor's outside figures.
#include "core/monitor_seams.h"

#include <sys/sysinfo.h>
#include <sys/utsname.h>

#include <ctime>

#if defined(DVRCORE_WITH_TCMALLOC)
#include <gperftools/malloc_extension.h>
#elif __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#else
// Sanitizer builds replace tcmalloc with the sanitizer's allocator. GCC ships
// no header for its allocator interface, but both GCC's and Clang's runtimes
// export this function.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace dvr {

bool AllocatorAllocatedBytes(uint64_t* bytes) {
#if defined(DVRCORE_WITH_TCMALLOC)
  size_t value = 0;
  if (!MallocExtension::instance()->GetNumericProperty("generic.current_allocated_bytes", &value)) return false;
  *bytes = value;
#else
  *bytes = __sanitizer_get_current_allocated_bytes();
#endif
  return true;
}

bool SystemMemoryAndMachine(uint64_t* totalBytes, std::string* machine) {
  struct sysinfo info {};
  struct utsname name {};
  if (sysinfo(&info) != 0 || uname(&name) != 0) return false;
  *totalBytes = static_cast<uint64_t>(info.totalram) * static_cast<uint64_t>(info.mem_unit);
  *machine = name.machine;
  return true;
}

int64_t WallClockSeconds() { return static_cast<int64_t>(time(nullptr)); }

}  // namespace dvr
