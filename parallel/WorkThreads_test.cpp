#include "parallel/WorkThreads.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <thread>

namespace {

// Runs `body` on a thread of its own whose affinity is `mask`, so the test's
// other threads keep theirs.
template <class Body>
void OnCpus(const cpu_set_t& mask, Body body) {
  std::thread([&] {
    ASSERT_EQ(0, ::sched_setaffinity(0, sizeof mask, &mask));
    body();
  }).join();
}

// The affinity mask counts, not the online CPUs, and the bounds hold.
TEST(WorkThreadsTest, CountsTheAffinityMaskWithinTheBounds) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(0, ::sched_getaffinity(0, sizeof all, &all));
  const int allowed = CPU_COUNT(&all);
  EXPECT_EQ(static_cast<unsigned>(allowed), zr::UsableCpuCount());
  EXPECT_EQ(1u, zr::WorkThreads(0));
  EXPECT_EQ(1u, zr::WorkThreads(1));
  EXPECT_EQ(std::min(static_cast<unsigned>(allowed), 8u), zr::WorkThreads(8));

  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  OnCpus(one, [] {
    EXPECT_EQ(1u, zr::UsableCpuCount());
    EXPECT_EQ(1u, zr::WorkThreads(8));
  });
  if (allowed >= 2) {
    cpu_set_t two = one;
    int second = first + 1;
    while (!CPU_ISSET(second, &all)) ++second;
    CPU_SET(second, &two);
    OnCpus(two, [] { EXPECT_EQ(2u, zr::UsableCpuCount()); });
  }
}

}  // namespace
