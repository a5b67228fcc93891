#include "parallel/WorkThreads.h"

#include <algorithm>

#include "zrlib/system/UsableCpus.h"

namespace zr {

unsigned WorkThreads(unsigned most) { return std::clamp(UsableCpuCount(), 1u, std::max(most, 1u)); }

}  // namespace zr
