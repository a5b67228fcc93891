#pragma once

// How many CPUs this process may run on. Not part of libZRLib's installed
// interface: a small static library (zrcpus) that the agent and the plug-ins
// link for sizing their worker threads.

namespace zr {

// The CPUs in this process's affinity mask (sched_getaffinity), so a process
// started under `taskset -c 0` counts 1; the online CPUs when the mask cannot
// be read. At least 1. Safe from any thread.
[[nodiscard]] unsigned UsableCpuCount();

}  // namespace zr
