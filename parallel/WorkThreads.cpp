/*
 * Counts the CPUs this process may run on from its affinity mask. The mask starts at 1024 CPU
 * slots and doubles up to 65536 while the kernel rejects it with EINVAL; any other failure falls
 * back to the online CPU count. WorkThreads clamps that count to between 1 and `most`.
 */
#include "parallel/WorkThreads.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace zr {

unsigned UsableCpuCount() {
  // A mask too small for the kernel's CPU numbering gives EINVAL: grow it.
  for (int slots = 1024; slots <= (1 << 16); slots *= 2) {
    cpu_set_t* mask = CPU_ALLOC(slots);
    if (mask == nullptr) break;
    const std::size_t bytes = CPU_ALLOC_SIZE(slots);
    CPU_ZERO_S(bytes, mask);
    const bool read = ::sched_getaffinity(0, bytes, mask) == 0;
    const int count = read ? CPU_COUNT_S(bytes, mask) : 0;
    // errno is saved before CPU_FREE, whose release of the mask may overwrite it.
    const int error = errno;
    CPU_FREE(mask);
    if (read) return count > 0 ? static_cast<unsigned>(count) : 1u;
    if (error != EINVAL) break;
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1u;
}

// A `most` of 0 is raised to 1, so WorkThreads(0) gives 1 like WorkThreads(1).
unsigned WorkThreads(unsigned most) { return std::clamp(UsableCpuCount(), 1u, std::max(most, 1u)); }

}  // namespace zr
