#include "parallel/SlotLine.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// The threads of this process.
unsigned Tasks() {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc/self/task"), ::closedir);
  unsigned count = 0;
  while (const dirent* entry = ::readdir(dir.get())) count += entry->d_name[0] != '.';
  return count;
}

// The threads of this process once it has `expected`: a joined thread may
// stay listed for a moment while the kernel ends it. The last count seen
// when that does not come.
unsigned TasksOnce(unsigned expected) {
  unsigned count = Tasks();
  for (int i = 0; i < 3000 && count != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    count = Tasks();
  }
  return count;
}

TEST(SlotLineTest, SlotsComeBackInQueueOrderWhateverOrderTheyEnd) {
  // The work on slot 0 waits until every other slot's work has ended.
  constexpr unsigned kSlots = 6;
  std::mutex mutex;
  std::condition_variable changed;
  unsigned ended = 0;
  std::vector<unsigned> doneBy(kSlots, 99);
  {
    zr::SlotLine line(kSlots, 3, [&](unsigned slot, unsigned worker) {
      std::unique_lock<std::mutex> lock(mutex);
      if (slot == 0) changed.wait(lock, [&] { return ended == kSlots - 1; });
      doneBy[slot] = worker;
      ++ended;
      changed.notify_all();
      return true;
    });
    std::vector<unsigned> queued;
    for (int slot; (slot = line.Take()) >= 0;) {
      queued.push_back(static_cast<unsigned>(slot));
      line.Queue(static_cast<unsigned>(slot));
    }
    ASSERT_EQ(queued.size(), kSlots);
    for (const unsigned expected : queued) {
      unsigned slot = 99;
      ASSERT_EQ(line.Next(slot), 1);
      EXPECT_EQ(slot, expected);
      line.Release(slot);
    }
    unsigned slot = 0;
    EXPECT_EQ(line.Next(slot), 0) << "nothing queued";
    EXPECT_GE(line.Take(), 0) << "released slots are free again";
  }
  for (const unsigned worker : doneBy) EXPECT_LT(worker, 3u);
}

TEST(SlotLineTest, AFailedWorkFailsTheLineAfterTheGoodSlots) {
  std::atomic<int> runs{0};
  // The work waits until every slot is queued: a failed line hands out no
  // more slots, so the failure must not come first.
  std::mutex mutex;
  std::condition_variable changed;
  bool allQueued = false;
  zr::SlotLine line(4, 1, [&](unsigned slot, unsigned) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return allQueued; });
    }
    ++runs;
    if (slot == 1) throw std::runtime_error("work failed");
    return true;
  });
  int queued = 0;
  for (int slot; (slot = line.Take()) >= 0; ++queued) line.Queue(static_cast<unsigned>(slot));
  ASSERT_EQ(4, queued);
  {
    std::lock_guard<std::mutex> lock(mutex);
    allQueued = true;
  }
  changed.notify_all();
  unsigned slot = 99;
  EXPECT_EQ(line.Next(slot), 1);
  EXPECT_EQ(slot, 0u);
  EXPECT_EQ(line.Next(slot), -1);
  EXPECT_EQ(slot, 1u);
  EXPECT_EQ(line.Next(slot), -1) << "skipped after the failure";
  EXPECT_EQ(line.Next(slot), -1);
  EXPECT_EQ(line.Next(slot), 0);
  EXPECT_EQ(runs, 2);
  line.Release(0);
  EXPECT_EQ(line.Take(), -1) << "a failed line hands out no slot";
}

TEST(SlotLineTest, ASlotDoneBehindAFailedOneFailsToo) {
  // Slot 0 fails only once slot 1's work has ended on the other worker.
  std::mutex mutex;
  std::condition_variable changed;
  bool secondEnded = false;
  zr::SlotLine line(2, 2, [&](unsigned slot, unsigned) {
    std::unique_lock<std::mutex> lock(mutex);
    if (slot == 1) {
      secondEnded = true;
      changed.notify_all();
      return true;
    }
    changed.wait(lock, [&] { return secondEnded; });
    return false;
  });
  ASSERT_EQ(0, line.Take());
  ASSERT_EQ(1, line.Take());
  line.Queue(0);
  line.Queue(1);
  unsigned slot = 99;
  EXPECT_EQ(-1, line.Next(slot));
  EXPECT_EQ(0u, slot);
  EXPECT_EQ(-1, line.Next(slot)) << "done, but behind the failed slot";
  EXPECT_EQ(1u, slot);
  EXPECT_EQ(0, line.Next(slot));
}

TEST(SlotLineTest, DestroyedWithQueuedSlotsStopsItsWorkers) {
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;
  zr::SlotLine line(8, 2, [&](unsigned, unsigned) {
    std::lock_guard<std::mutex> lock(mutex);
    started = true;
    changed.notify_all();
    return true;
  });
  for (int slot; (slot = line.Take()) >= 0;) line.Queue(static_cast<unsigned>(slot));
  std::unique_lock<std::mutex> lock(mutex);
  changed.wait(lock, [&] { return started; });
}

TEST(SlotLineTest, ThreadsStartAsSlotsAreQueuedUpToTheWorkers) {
  // Threads of earlier tests may still be listed: wait until the count holds.
  unsigned before = Tasks();
  for (unsigned last = 0; last != before;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    last = before;
    before = Tasks();
  }
  std::mutex mutex;
  std::set<std::thread::id> ranOn;
  std::set<unsigned> workers;
  zr::SlotLine line(2, 3, [&](unsigned, unsigned worker) {
    std::lock_guard<std::mutex> lock(mutex);
    ranOn.insert(std::this_thread::get_id());
    workers.insert(worker);
    return true;
  });
  EXPECT_EQ(before, TasksOnce(before)) << "no thread before a slot is queued";
  // One slot at a time: each Queue starts one more thread while fewer than three run.
  for (int i = 0; i < 6; ++i) {
    const int slot = line.Take();
    ASSERT_GE(slot, 0);
    line.Queue(static_cast<unsigned>(slot));
    const unsigned expected = before + static_cast<unsigned>(std::min(i + 1, 3));
    EXPECT_EQ(expected, TasksOnce(expected)) << i;
    unsigned back = 99;
    ASSERT_EQ(1, line.Next(back));
    line.Release(back);
  }
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(0u, ranOn.count(std::this_thread::get_id())) << "the work ran on the line's threads";
  EXPECT_LE(ranOn.size(), 3u);
  for (const unsigned worker : workers) EXPECT_LT(worker, 3u);
}

TEST(SlotLineTest, NextReadyAndQueuedFollowTheOldestSlot) {
  std::mutex mutex;
  std::condition_variable changed;
  bool go = false;
  bool thirdStarted = false;
  // Slot 0 waits for the test; the other worker runs slots 1 and 2 in turn,
  // so slot 1 is done once slot 2 has started.
  zr::SlotLine line(3, 2, [&](unsigned slot, unsigned) {
    std::unique_lock<std::mutex> lock(mutex);
    if (slot == 0) changed.wait(lock, [&] { return go; });
    if (slot == 2) thirdStarted = true;
    changed.notify_all();
    return true;
  });
  EXPECT_FALSE(line.NextReady()) << "nothing queued";
  EXPECT_EQ(0u, line.Queued());
  for (unsigned expected = 0; expected < 3; ++expected) {
    ASSERT_EQ(static_cast<int>(expected), line.Take());
    line.Queue(expected);
  }
  EXPECT_EQ(3u, line.Queued());
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return thirdStarted; });
  }
  EXPECT_FALSE(line.NextReady()) << "the oldest still works, whatever the younger did";
  {
    std::lock_guard<std::mutex> lock(mutex);
    go = true;
  }
  changed.notify_all();
  while (!line.NextReady()) std::this_thread::yield();
  for (unsigned expected = 0; expected < 3; ++expected) {
    unsigned slot = 99;
    EXPECT_EQ(1, line.Next(slot));
    EXPECT_EQ(expected, slot);
    EXPECT_EQ(2 - expected, line.Queued());
  }
  EXPECT_FALSE(line.NextReady());
}

}  // namespace
