// Ordered parallel work: a fixed set of slots passed from one caller through
// worker threads and back in the order queued.
//
// The caller owns the slots' data (indexed 0 .. slots-1) and the line moves
// only their indices: it takes a free slot, fills it, queues it; a worker runs
// the work on it; the caller gets the slots back in the order it queued them
// and frees them again. With one worker the work runs in queue order. Memory
// is what the caller gives its slots; the line adds none per piece.
//
// Threads start as slots are queued, one more per Queue while fewer than
// `workers` run (see WorkThreads for how many to ask for). When no thread
// runs and none can be started, Queue runs the work itself: the work is done
// either way, only not beside the caller.
//
// Thread use: Take, Queue, Next, NextReady and Release from one caller thread
// at a time; the work runs on the line's workers (or in Queue, see above).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zr {

class SlotLine {
 public:
  // Runs for a queued slot; `worker` (0 .. workers-1) lets the work keep
  // state per thread: no two works with the same `worker` run at once.
  // False (or an exception) fails the line.
  using Work = std::function<bool(unsigned slot, unsigned worker)>;

  // `slots` (at least 1) free slots for up to `workers` (at least 1)
  // threads; none is started yet. Throws std::bad_alloc only.
  SlotLine(unsigned slots, unsigned workers, Work work);
  // Stops the workers and joins them: a work in progress runs to its end,
  // queued slots are dropped.
  ~SlotLine();
  SlotLine(const SlotLine&) = delete;
  SlotLine& operator=(const SlotLine&) = delete;

  // A free slot for the caller to fill, or -1 when none is free (all are
  // queued or held by the caller) or a work failed.
  [[nodiscard]] int Take();
  // Hands `slot` (from Take or Next) to the workers, starting one more
  // while fewer than `workers` run; without any, runs its work here.
  void Queue(unsigned slot);
  // Blocks until the work on the oldest queued slot has ended and hands that
  // slot to the caller: 1 with `slot` set; 0 when no slot is queued; -1 when
  // its work failed, or it was queued after a slot handed back with -1
  // (whether its work was skipped or had run already).
  [[nodiscard]] int Next(unsigned& slot);
  // True when a slot is queued and the work on the oldest has ended, so
  // that Next returns at once with it.
  [[nodiscard]] bool NextReady();
  // Slots queued and not yet handed back by Next.
  [[nodiscard]] unsigned Queued();
  // Makes `slot` (held by the caller) free again.
  void Release(unsigned slot);

 private:
  enum class State { kFree, kHeld, kQueued, kWorking, kDone, kFailed };

  // Starts one more worker; false when no thread could be had.
  bool StartWorker() noexcept;
  void Run(unsigned worker) noexcept;
  // Runs the work on `slot` (taken from the waiting ones) with `lock` held
  // on entry and exit, released while the work runs.
  void RunWork(unsigned slot, unsigned worker, std::unique_lock<std::mutex>& lock) noexcept;
  void Stop() noexcept;

  const Work work_;
  const unsigned workers_;
  std::mutex mutex_;                 // guards everything below but threads_
  std::condition_variable changed_;  // a slot changed state, or stop was set
  std::vector<State> states_;
  std::deque<unsigned> order_;    // queued slots not yet given back, oldest first
  std::deque<unsigned> waiting_;  // queued slots no worker took yet, oldest first
  bool failed_ = false;
  bool handedFailure_ = false;  // Next returned -1
  bool stop_ = false;
  std::vector<std::thread> threads_;  // the caller's: started in Queue, joined in Stop
};

}  // namespace zr
