/*
 * Implements the hand-off between a serving thread and one worker thread: four flags and the
 * worker id live under one mutex, each wait sleeps on its own condition variable, and every wait
 * also ends on termination or cancel. StartThread resets the flags and spawns the worker, the
 * worker's last call is NotifyThreadTermination, and the destructor cancels before joining. Trace
 * lines go through one static mutex so lines from different threads never interleave. A
 * process-wide atomic counts workers that have not yet returned from their function.
 */
#include "agent/data/delta/ThreadSync.h"

#include <atomic>
#include <iostream>
#include <sstream>
#include <string>

namespace zr {
namespace {

const char kRule[] = "//=================================//\n";

// Raised before the thread is made and lowered again if creation throws, so it never counts a
// worker that was not started.
std::atomic<int> runningWorkers{0};

// Keeps trace lines of different threads whole.
std::mutex& TraceMutex() {
  // A function-local static is built on first use, with initialisation that is thread-safe, from
  // whichever thread traces first.
  static std::mutex mutex;
  return mutex;
}

void Print(const std::string& text) {
  std::lock_guard<std::mutex> lock(TraceMutex());
  std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
  std::cout.flush();
}

}  // namespace

CThreadSync::~CThreadSync() {
  // Cancel comes first because it wakes a worker blocked in either wait; without it, Join could
  // wait for ever on a worker whose partner is gone.
  Cancel();
  Join();
}

std::string CThreadSync::TraceLine(const char* text) const {
  boost::thread::id id;
  {
    // The id is copied under the lock because StartThread writes it; formatting happens after the
    // lock is released.
    std::lock_guard<std::mutex> lock(mutex_);
    id = workerId_;
  }
  std::ostringstream line;
  line << text << id << "\n";
  return line.str();
}

void CThreadSync::Trace(const char* text) const { Print(TraceLine(text)); }

bool CThreadSync::StartThread(ThreadFunction function, void* argument) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (worker_.joinable()) {
      if (!terminated_) return false;
      // The mutex is released during the join so no other call that takes it is held up by the
      // join.
      lock.unlock();
      // It announced its end: nothing is left for it but to return.
      worker_.join();
      lock.lock();
    }
    // Resetting before the spawn means the new worker never sees a flag left over from the
    // previous job.
    dataReady_ = false;
    bufferTaken_ = false;
    terminated_ = false;
    cancelled_ = false;
    ++runningWorkers;
    try {
      worker_ = boost::thread([function, argument] {
        function(argument);
        --runningWorkers;
      });
    } catch (const boost::thread_resource_error&) {
      --runningWorkers;
      return false;
    }
    workerId_ = worker_.get_id();
  }
  // The rule and the announcement are one write, so no other thread's line
  // lands between them.
  Print(kRule + TraceLine("StartThread()\t\t\t"));
  return true;
}

bool CThreadSync::Wait(std::condition_variable& condition, bool& flag) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate covers spurious wakeups and a notify sent before the wait began. If the flag and
  // terminated_ are both set, the wait returns true and clears the flag.
  condition.wait(lock, [&] { return flag || terminated_ || cancelled_; });
  if (!flag) return false;
  flag = false;
  return true;
}

bool CThreadSync::WaitForWriter() {
  Trace("WaitForWriter()\t\t\t");
  return Wait(writerCondition_, dataReady_);
}

bool CThreadSync::WaitForReader() {
  Trace("WaitForReader()\t\t\t");
  return Wait(readerCondition_, bufferTaken_);
}

void CThreadSync::NotifyReader() {
  Trace("NotifyReader()\t\t\t");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dataReady_ = true;
  }
  writerCondition_.notify_one();
}

void CThreadSync::NotifyWriter() {
  Trace("NotifyWriter()\t\t\t");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    bufferTaken_ = true;
  }
  readerCondition_.notify_one();
}

bool CThreadSync::WaitThreadTermination() {
  Trace("WaitThreadTermination()\t\t");
  std::unique_lock<std::mutex> lock(mutex_);
  terminationCondition_.wait(lock, [this] { return terminated_ || cancelled_; });
  // Clears buffer taken so a hand-off from the finished job does not satisfy a later
  // WaitForReader.
  bufferTaken_ = false;
  return terminated_;
}

void CThreadSync::NotifyThreadTermination() {
  Print(TraceLine("NotifyThreadTermination()\t\t") + kRule);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    terminated_ = true;
  }
  // Both sides may be waiting: the serving thread on any of the three.
  readerCondition_.notify_all();
  writerCondition_.notify_all();
  terminationCondition_.notify_all();
}

void CThreadSync::Cancel() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
  }
  readerCondition_.notify_all();
  writerCondition_.notify_all();
  terminationCondition_.notify_all();
}

bool CThreadSync::IsCancelled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cancelled_;
}

bool CThreadSync::IsTerminated() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return terminated_;
}

void CThreadSync::Join() {
  // A thread cannot join itself, so a call made on the worker thread does nothing.
  if (worker_.joinable() && worker_.get_id() != boost::this_thread::get_id()) worker_.join();
}

bool CThreadSync::IsThreadStarted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return workerId_ != boost::thread::id();
}

int CThreadSync::RunningWorkers() { return runningWorkers.load(); }

void CThreadSync::Print(const std::string& text) { zr::Print(text); }

}  // namespace zr
