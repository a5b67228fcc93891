/*
 * Keeps the bytes still expected and the ask used beyond them; Ask takes the least of wanted, most
 * and that plan, and Delivered shrinks the expectation or doubles the later ask.
 */
#include "agent/data/targets/ReadPlan.h"

#include <algorithm>
#include <limits>

namespace zr {

CReadPlan::CReadPlan(std::optional<std::uint64_t> expected)
    : remaining_(expected.value_or(0)), beyond_(expected ? kEndProbeBytes : kFirstUnknownBytes) {}

unsigned int CReadPlan::Ask(unsigned int wanted, unsigned int most) const {
  const std::uint64_t planned = remaining_ > 0 ? remaining_ : beyond_;
  return static_cast<unsigned int>(std::min<std::uint64_t>({wanted, most, planned}));
}

void CReadPlan::Delivered(unsigned int asked, unsigned int count) {
  if (remaining_ > 0) {
    remaining_ -= std::min<std::uint64_t>(remaining_, count);
    return;
  }
  // Past the expectation a full read means more is coming: ask for more.
  if (asked > 0 && count >= asked && beyond_ <= std::numeric_limits<unsigned int>::max() / 2) beyond_ *= 2;
}

}  // namespace zr
