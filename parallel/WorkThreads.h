// The one rule for how many threads a piece of parallel work gets.
#pragma once

namespace zr {

// The CPUs in this process's affinity mask (sched_getaffinity), so a process
// started under `taskset -c 0` counts 1; the online CPUs when the mask cannot
// be read. At least 1. Thread: any.
[[nodiscard]] unsigned UsableCpuCount();

// UsableCpuCount(), at least 1 and at most `most` (at least 1). Thread: any.
[[nodiscard]] unsigned WorkThreads(unsigned most);

}  // namespace zr
