#include "parallel/WorkThreads.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>

namespace zr {

unsigned WorkThreads(unsigned most) {
  // A process pinned to a few CPUs (taskset, a container's cpuset) gains
  // nothing from threads beyond them.
  cpu_set_t set;
  CPU_ZERO(&set);
  long cpus = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
  if (cpus < 1) cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  return static_cast<unsigned>(std::clamp<long>(cpus, 1, std::max(most, 1u)));
}

}  // namespace zr
