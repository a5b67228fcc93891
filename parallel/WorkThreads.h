// The one rule for how many threads a piece of parallel work gets.
#pragma once

namespace zr {

// The CPUs this process may run on (UsableCpuCount: its affinity mask), at
// least 1 and at most `most` (at least 1). Thread: any.
[[nodiscard]] unsigned WorkThreads(unsigned most);

}  // namespace zr
