#include "parallel/WorkThreads.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>

#include "zrlib/system/UsableCpus.h"

namespace {

TEST(WorkThreadsTest, CountsTheUsableCpusWithinTheBounds) {
  EXPECT_EQ(1u, zr::WorkThreads(0));
  EXPECT_EQ(1u, zr::WorkThreads(1));
  EXPECT_LE(zr::WorkThreads(4), 4u);
  EXPECT_GE(zr::WorkThreads(4), 1u);

  // Pinned to one CPU, whatever the machine has: one thread.
  cpu_set_t saved;
  CPU_ZERO(&saved);
  ASSERT_EQ(0, ::sched_getaffinity(0, sizeof saved, &saved));
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(0, ::sched_setaffinity(0, sizeof one, &one));
  const unsigned pinned = zr::WorkThreads(8);
  ASSERT_EQ(0, ::sched_setaffinity(0, sizeof saved, &saved));
  EXPECT_EQ(1u, pinned);
  EXPECT_EQ(std::min(zr::UsableCpuCount(), 8u), zr::WorkThreads(8));
}

}  // namespace
