/*
 * Moves slot indices through one mutex-guarded state vector: Take turns a free slot into held,
 * Queue marks it queued and appends it to order_ and waiting_, a worker in Run pops waiting_ and
 * RunWork marks it working and then done or failed, Next waits for the front of order_ and returns
 * it held, and Release frees it. The one condition variable wakes both the workers (new waiting
 * slot or stop) and Next (a slot's work ended). After a failure, failed_ makes Take refuse slots
 * and RunWork skip the work.
 */
#include "parallel/SlotLine.h"

#include <system_error>
#include <utility>

namespace zr {

SlotLine::SlotLine(unsigned slots, unsigned workers, Work work)
    : work_(std::move(work)),
      workers_(workers == 0 ? 1 : workers),
      states_(slots == 0 ? 1 : slots, State::kFree) {
  threads_.reserve(workers_);
}

SlotLine::~SlotLine() { Stop(); }

void SlotLine::Stop() noexcept {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock so a worker's wait predicate sees it; a worker checks stop_ before
    // waiting_, so queued slots are left unrun.
    stop_ = true;
  }
  changed_.notify_all();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

int SlotLine::Take() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (failed_) return -1;
  for (unsigned slot = 0; slot < states_.size(); ++slot) {
    if (states_[slot] == State::kFree) {
      states_[slot] = State::kHeld;
      return static_cast<int>(slot);
    }
  }
  return -1;
}

bool SlotLine::StartWorker() noexcept {
  // Reserved in the constructor: emplace_back throws only when the thread
  // cannot start, and a worker's index is its place in threads_.
  try {
    const unsigned worker = static_cast<unsigned>(threads_.size());
    threads_.emplace_back(&SlotLine::Run, this, worker);
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void SlotLine::Queue(unsigned slot) {
  // Short-circuit: a thread is started only while fewer than workers_ run; if starting fails but
  // some thread already runs, the slot still goes to the workers. This runs unlocked because
  // threads_ is touched only by the caller.
  const bool threaded = (threads_.size() < workers_ && StartWorker()) || !threads_.empty();
  std::unique_lock<std::mutex> lock(mutex_);
  states_[slot] = State::kQueued;
  order_.push_back(slot);
  if (!threaded) {
    // No thread to be had: no worker runs, so worker 0's state is free.
    RunWork(slot, 0, lock);
    return;
  }
  waiting_.push_back(slot);
  lock.unlock();
  changed_.notify_all();
}

int SlotLine::Next(unsigned& slot) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (order_.empty()) return 0;
  const unsigned oldest = order_.front();
  // Only the oldest slot is awaited, even when later ones have finished, which keeps the queue
  // order.
  changed_.wait(lock, [&] { return states_[oldest] == State::kDone || states_[oldest] == State::kFailed; });
  order_.pop_front();
  // A slot behind a failed one fails too, even when another worker had
  // already done it: nothing after a failure reaches the caller.
  const bool done = states_[oldest] == State::kDone && !handedFailure_;
  // Sticky: once one slot is handed back with -1, every later Next returns -1 too.
  handedFailure_ = !done;
  // The slot comes back held, so the caller must Release it or queue it again.
  states_[oldest] = State::kHeld;
  slot = oldest;
  return done ? 1 : -1;
}

bool SlotLine::NextReady() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (order_.empty()) return false;
  const State oldest = states_[order_.front()];
  return oldest == State::kDone || oldest == State::kFailed;
}

unsigned SlotLine::Queued() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<unsigned>(order_.size());
}

void SlotLine::Release(unsigned slot) {
  std::lock_guard<std::mutex> lock(mutex_);
  states_[slot] = State::kFree;
}

void SlotLine::RunWork(unsigned slot, unsigned worker, std::unique_lock<std::mutex>& lock) noexcept {
  bool ok = false;
  // After any failure the work is skipped and the slot is marked failed directly.
  if (!failed_) {
    states_[slot] = State::kWorking;
    lock.unlock();
    try {
      ok = work_(slot, worker);
    } catch (...) {
      ok = false;
    }
    lock.lock();
  }
  states_[slot] = ok ? State::kDone : State::kFailed;
  if (!ok) failed_ = true;
}

void SlotLine::Run(unsigned worker) noexcept {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stop_ || !waiting_.empty(); });
    if (stop_) return;
    const unsigned slot = waiting_.front();
    waiting_.pop_front();
    RunWork(slot, worker, lock);
    // Wakes Next, which may be waiting on this slot.
    changed_.notify_all();
  }
}

}  // namespace zr
