/*
 * Turns three kinds of file handle into streams driven by librsync jobs on worker threads, and
 * passes every other file operation straight to Broker under brokerMutex_. A signature handle runs
 * MakeSignature over an opened file, and each ReadFile by the caller lends its buffer for the
 * worker to fill. A patching handle takes the caller's WriteFile bytes as the delta, rebuilds the
 * file into a temporary file and moves it over the path on a clean close. A patch-reading handle
 * applies a stored delta and hands the rebuilt bytes out through ReadFile. RouteOf picks the path
 * for each handle; each job keeps its state in a HandOff guarded by its CThreadSync, and at most
 * one signature job and one patch job are open at a time.
 */
#include "agent/data/delta/RsyncTarget.h"

#include <algorithm>
#include <cstring>
#include <iostream>

#include "agent/data/delta/RsyncWrapper.h"
#include "agent/data/hosting/TemporaryFiles.h"
#include "plugin-api/ErrorBoundary.h"
#include "plugin-api/ResultCodes.h"

namespace zr {
namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// What one step of a hand-off loop found.
enum class Step { kCopied, kWait, kEnded };

// Caps a length at CRsyncWrapper::kBufferLength so it fits the unsigned int sizes Broker takes; a
// length below the cap passes unchanged.
unsigned int Clamp(std::size_t size) {
  return static_cast<unsigned int>(std::min<std::size_t>(size, CRsyncWrapper::kBufferLength));
}

}  // namespace

// A null settings pointer falls back to CSettings::Instance(); DeltaAllowed still checks settings_
// for null.
CRsyncTarget::CRsyncTarget(Tessarine::Session_ptr session, ILog* log, CExtensionLoader* loader,
                           const CSettings* settings)
    : Broker(session, log, loader), settings_(settings != nullptr ? settings : CSettings::Instance()) {}

// Open jobs are abandoned before their handles close: the worker is cancelled and joined first, so
// it is finished before the handles go. The temporary file of an unfinished patch is deleted,
// leaving the file at the original path as it was.
CRsyncTarget::~CRsyncTarget() {
  if (signature_.open) {
    Abandon(signature_.sync, signature_.state);
    CloseQuietly(signature_.handle);
    signature_.open = false;
  }
  if (patch_.open) {
    Abandon(patch_.sync, patch_.state);
    CloseQuietly(patch_.baseHandle);
    CloseQuietly(patch_.destinationHandle);
    if (!patch_.temporaryPath.empty()) static_cast<void>(Broker::DeleteFile(patch_.temporaryPath));
    patch_.open = false;
  }
}

void CRsyncTarget::LogError(const wchar_t* text) { WriteLogLine(GetLog(), LogEvent::Error, text); }

void CRsyncTarget::Announce(const char* line) { CThreadSync::Print(line); }

// brokerMutex_ is recursive, so this may be called by code that already holds it, as the open and
// close paths do. The close result is dropped.
void CRsyncTarget::CloseQuietly(unsigned int handle) {
  Lock lock(brokerMutex_);
  static_cast<void>(Broker::CloseFile(handle));
}

// done is read before cancelling, so the result is true only when the worker had finished on its
// own; callers use it to tell a completed job from one cut short. After Join the worker no longer
// touches the state.
bool CRsyncTarget::Abandon(CThreadSync& sync, HandOff& state) {
  const bool ended = sync.Locked([&] { return state.done; });
  sync.Cancel();
  sync.Join();
  return ended;
}

// True when a job is open and the path, joined to the root, resolves to no current plug-in
// instance: the operation would need another plug-in object, which would release the one holding
// the open job's files. With no job open every path passes, and so does an empty joined path.
bool CRsyncTarget::WouldSwitch(const std::wstring& path) {
  if (!JobOpen()) return false;
  const std::wstring joined = Join(path);
  return !joined.empty() && GetLoader().FindCurrentInstance(joined) == nullptr;
}

// ---- signature reading -------------------------------------------------

int CRsyncTarget::OpenFileSignature(const std::wstring& path, unsigned int& handle) {
  // Empty paths fail before any lock. The file is opened and signature_ marked open under
  // brokerMutex_, so RouteOf never sees the open flag with a stale handle.
  if (path.empty()) return kPathNotFound;
  unsigned int opened = 0;
  {
    Lock lock(brokerMutex_);
    if (signature_.open || WouldSwitch(path)) return kFailed;
    const int result = Broker::OpenFile(path, FileAccessMode::Read, opened);
    if (result != kSuccess) {
      LogError(L"Failed to open target file for signature reading");
      return result;
    }
    signature_.handle = opened;
    signature_.open = true;
  }
  // The state is reset before the thread starts, so the worker never sees a previous job's done or
  // error flag.
  signature_.sync.Locked([this] { signature_.state.Reset(); });
  Announce("Startint thread\t\t'Signature reading'\n");
  if (!signature_.sync.StartThread(&SignatureWorker, this)) {
    // done is set so a later wait on this job does not wait for a worker that never ran; the
    // handle is closed and never given to the caller.
    signature_.sync.Locked([this] { signature_.state.done = true; });
    LogError(L"Can't start thread for the file signature reading");
    Lock lock(brokerMutex_);
    signature_.open = false;
    CloseQuietly(opened);
    return kFailed;
  }
  handle = opened;
  return kSuccess;
}

// Runs on the worker thread. An exception, a nonzero wrapper result or a read error recorded by
// ReadSignatureInput all end as done with error set, so the caller's next TakeOutput returns
// kFailed. NotifyThreadTermination is called even when that bookkeeping throws.
void CRsyncTarget::SignatureWorker(void* target) {
  auto& self = *static_cast<CRsyncTarget*>(target);
  CThreadSync& sync = self.signature_.sync;
  int result = kFailed;
  try {
    CRsyncWrapper wrapper;
    result = wrapper.MakeSignature(&self, &ReadSignatureInput, &self, &WriteSignature);
  } catch (...) {
    result = kFailed;
  }
  try {
    const bool failed = sync.Locked([&] { return self.signature_.state.error; }) || result != 0;
    // A job abandoned by its caller is no error of its own.
    if (failed && !sync.IsCancelled())
      self.LogError(L"Error occured, while getting destination file signature");
    sync.Locked([&] {
      self.signature_.state.done = true;
      self.signature_.state.error = failed;
    });
    sync.NotifyReader();
  } catch (...) {
  }
  sync.NotifyThreadTermination();
}

// Shared by the signature and patch workers. After cancellation nothing is read and kHandleEof is
// reported, so the librsync job sees an end of input. Requests are capped by Clamp; a failed read
// returns 0 and leaves the broker's code in result.
std::size_t CRsyncTarget::ReadInput(CThreadSync& sync, unsigned int handle, unsigned char* buffer,
                                    std::size_t capacity, int& result) {
  result = kHandleEof;
  if (sync.IsCancelled()) return 0;
  unsigned int size = Clamp(capacity);
  {
    Lock lock(brokerMutex_);
    result = Broker::ReadFile(buffer, size, handle);
  }
  return result == kSuccess ? std::min<std::size_t>(size, capacity) : 0;
}

// Only real read failures mark the job failed; end of file is the normal end of the signature
// input.
std::size_t CRsyncTarget::ReadSignatureInput(unsigned char* buffer, std::size_t capacity, void* target) {
  auto& self = *static_cast<CRsyncTarget*>(target);
  int result = kSuccess;
  const std::size_t read =
      self.ReadInput(self.signature_.sync, self.signature_.handle, buffer, capacity, result);
  if (result != kSuccess && result != kHandleEof) {
    self.signature_.sync.Locked([&] { self.signature_.state.error = true; });
  }
  return read;
}

// Returning fewer than length bytes, as after cancellation, makes the signature job fail with
// kIoError.
std::size_t CRsyncTarget::WriteSignature(const unsigned char* data, std::size_t length, void* target) {
  auto& self = *static_cast<CRsyncTarget*>(target);
  return HandOver(self.signature_.sync, self.signature_.state, data, length);
}

// Worker side of a hand-off: copies into the buffer the caller lent, waking the caller once it is
// full and waiting while there is none or it is full. Example: 10 bytes into a lent buffer of
// capacity 4 copy 4 and wake the reader, then 4 into the next buffer, then 2, which stay until
// later writes fill that buffer or the worker ends and wakes the reader. Returns short only when a
// wait fails, as after cancellation.
std::size_t CRsyncTarget::HandOver(CThreadSync& sync, HandOff& state, const unsigned char* data,
                                   std::size_t length) {
  std::size_t copied = 0;
  while (copied < length) {
    bool full = false;
    const Step step = sync.Locked([&] {
      if (state.buffer == nullptr || state.filled >= state.capacity) return Step::kWait;
      const std::size_t n = std::min<std::size_t>(length - copied, state.capacity - state.filled);
      std::memcpy(state.buffer + state.filled, data + copied, n);
      state.filled += static_cast<std::uint32_t>(n);
      copied += n;
      full = state.filled == state.capacity;
      return Step::kCopied;
    });
    if (step == Step::kCopied) {
      if (full) sync.NotifyReader();
    } else if (!sync.WaitForReader()) {
      break;  // the caller abandoned the job
    }
  }
  return copied;
}

// Caller side of a hand-off: lends the buffer, wakes the worker unless it has ended, waits, then
// takes what was filled and withdraws the buffer under the lock so the worker cannot write into it
// afterwards. A failed job gives kFailed even with bytes present; no bytes gives kHandleEof after
// a clean end and kFailed otherwise.
int CRsyncTarget::TakeOutput(CThreadSync& sync, HandOff& state, unsigned char* buffer, unsigned int& size) {
  // A buffer with no room would never be handed back.
  if (size == 0) return kSuccess;
  const bool done = sync.Locked([&] {
    state.buffer = buffer;
    state.capacity = size;
    state.filled = 0;
    return state.done;
  });
  if (!done) {
    sync.NotifyWriter();
    static_cast<void>(sync.WaitForWriter());
  }
  std::uint32_t filled = 0;
  bool ended = false;
  bool failed = false;
  sync.Locked([&] {
    filled = state.filled;
    ended = state.done;
    failed = state.error;
    state.buffer = nullptr;
    state.capacity = 0;
    state.filled = 0;
  });
  if (failed) return kFailed;
  if (filled == 0) return ended ? kHandleEof : kFailed;
  size = filled;
  return kSuccess;
}

// Closing before the worker finished means the signature was cut off: kFailed, even when the
// file's own close succeeded. Otherwise the broker's close result is returned.
int CRsyncTarget::CloseSignature() {
  const bool ended = Abandon(signature_.sync, signature_.state);
  const bool failed = signature_.sync.Locked([this] { return signature_.state.error; });
  Lock lock(brokerMutex_);
  const int result = Broker::CloseFile(signature_.handle);
  signature_.open = false;
  signature_.sync.Locked([this] { signature_.state.Reset(); });
  return !ended || failed ? kFailed : result;
}

// ---- patching and patch reading ---------------------------------------------

bool CRsyncTarget::DeltaAllowed(const std::wstring& basePath) {
  // Needs the settings switch and a plug-in found by the first backslash-separated segment of the
  // root path, or of basePath when no root is set.
  if (settings_ == nullptr || !settings_->GetUseDeltaCopying()) return false;
  const std::wstring& holder = GetRootPath().empty() ? basePath : GetRootPath();
  CExtensionLoader* extensions = GetLoader().GetExtensionLoader();
  if (extensions == nullptr) return false;
  const CPluginEntry* entry = extensions->FindPlugin(holder.substr(0, holder.find(L'\\')));
  // The patch job seeks in the base file; a rebuilt file replaces its
  // original by a move.
  return entry != nullptr && entry->IsSeekSupported() && entry->IsMoveSupported();
}

int CRsyncTarget::OpenFilePatching(const std::wstring& basePath, const std::wstring& path,
                                   unsigned int& handle) {
  // Under brokerMutex_ the base is opened for reading and the rebuilt file goes to a temporary
  // file from OpenTemporary; each failure closes what was opened before returning. patch_.open is
  // set only once both handles exist, and the worker starts after the lock is released.
  if (basePath.empty() || path.empty()) return kPathNotFound;
  {
    Lock lock(brokerMutex_);
    if (patch_.open) return kFailed;
    if (!DeltaAllowed(basePath)) return kNotSupported;
    if (WouldSwitch(basePath) || WouldSwitch(path)) return kFailed;
    patch_.readMode = false;
    patch_.basePath = basePath;
    patch_.path = path;
    patch_.temporaryPath.clear();
    int result = Broker::OpenFile(basePath, FileAccessMode::Read, patch_.baseHandle);
    if (result != kSuccess) return result;
    // Base and result must live on one plug-in object: opening the result
    // elsewhere would release the object that holds the base.
    if (GetLoader().FindCurrentInstance(Join(path)) == nullptr) {
      CloseQuietly(patch_.baseHandle);
      return kNotSupported;
    }
    // Also for another path: writing `path` itself would truncate it before
    // the delta is known to be good.
    result = OpenTemporary(*this, path, patch_.destinationHandle, patch_.temporaryPath);
    if (result != kSuccess) {
      // Only a failure that left no temporary path is logged here.
      if (patch_.temporaryPath.empty())
        LogError(L"Fatal error occurred while getting temporary file attributes");
      patch_.temporaryPath.clear();
      CloseQuietly(patch_.baseHandle);
      return result;
    }
    patch_.open = true;
  }
  return StartPatchWorker("Startint thread\t\t'PatchThread'\n", handle);
}

int CRsyncTarget::OpenFilePatch(const std::wstring& basePath, const std::wstring& deltaPath,
                                unsigned int& handle) {
  // Read mode: the base and the stored delta are both opened for reading, and the rebuilt bytes
  // reach the caller through ReadFile on the delta's handle. No temporary file is made, so
  // temporaryPath stays empty.
  if (basePath.empty() || deltaPath.empty()) return kPathNotFound;
  {
    Lock lock(brokerMutex_);
    if (patch_.open || WouldSwitch(basePath) || WouldSwitch(deltaPath)) return kFailed;
    patch_.readMode = true;
    patch_.basePath = basePath;
    patch_.path = deltaPath;
    patch_.temporaryPath.clear();
    int result = Broker::OpenFile(basePath, FileAccessMode::Read, patch_.baseHandle);
    if (result != kSuccess) return result;
    if (GetLoader().FindCurrentInstance(Join(deltaPath)) == nullptr) {
      CloseQuietly(patch_.baseHandle);
      return kNotSupported;
    }
    result = Broker::OpenFile(deltaPath, FileAccessMode::Read, patch_.destinationHandle);
    if (result != kSuccess) {
      CloseQuietly(patch_.baseHandle);
      return result;
    }
    patch_.open = true;
  }
  return StartPatchWorker("Startint thread\t\t'PatchThread11'\n", handle);
}

// The caller's handle is the destination handle, the temporary file or the stored delta, which
// RouteOf uses to send its reads, writes and close to the patch job. If the thread cannot start,
// both handles close and any temporary file is deleted.
int CRsyncTarget::StartPatchWorker(const char* announcement, unsigned int& handle) {
  patch_.sync.Locked([this] { patch_.state.Reset(); });
  Announce(announcement);
  if (!patch_.sync.StartThread(&PatchWorker, this)) {
    patch_.sync.Locked([this] { patch_.state.done = true; });
    LogError(L"Can't start thread for the file patching");
    Lock lock(brokerMutex_);
    CloseQuietly(patch_.destinationHandle);
    CloseQuietly(patch_.baseHandle);
    if (!patch_.temporaryPath.empty()) static_cast<void>(Broker::DeleteFile(patch_.temporaryPath));
    patch_.open = false;
    return kFailed;
  }
  handle = patch_.destinationHandle;
  return kSuccess;
}

// readMode is read once, before the job: either the stored delta is read from its file and the
// output handed to the caller, or the delta comes from the caller's writes and the output goes to
// the temporary file. The base is read and sought through ReadBase and SeekBase in both.
void CRsyncTarget::PatchWorker(void* target) {
  auto& self = *static_cast<CRsyncTarget*>(target);
  CThreadSync& sync = self.patch_.sync;
  HandOff& state = self.patch_.state;
  const bool reading = self.patch_.readMode;
  int result = kFailed;
  try {
    CRsyncWrapper wrapper;
    result = reading
                 ? wrapper.ApplyPatch(&self, &ReadBase, &self, &ReadStoredDelta, &self, &WritePatchOutput,
                                      &SeekBase)
                 : wrapper.ApplyPatch(&self, &ReadBase, &self, &ReadDelta, &self, &WriteResult, &SeekBase);
  } catch (...) {
    result = kFailed;
  }
  try {
    sync.Locked([&] {
      state.done = true;
      state.error = state.error || result != 0;
      if (!reading) {
        state.buffer = nullptr;  // the job's own buffer is gone
        state.capacity = 0;
        state.filled = 0;
      }
    });
    // Wakes the caller where it may be waiting: TakeOutput in read mode, WritePatching otherwise.
    if (reading)
      sync.NotifyReader();
    else
      sync.NotifyWriter();
  } catch (...) {
  }
  sync.NotifyThreadTermination();
}

// The read result is dropped: a failed base read returns 0, which CopyFromBasis reports as
// RS_INPUT_ENDED.
std::size_t CRsyncTarget::ReadBase(unsigned char* buffer, std::size_t capacity, void* target) {
  auto& self = *static_cast<CRsyncTarget*>(target);
  int ignored = kSuccess;
  return self.ReadInput(self.patch_.sync, self.patch_.baseHandle, buffer, capacity, ignored);
}

bool CRsyncTarget::SeekBase(std::uint64_t position, void* target) {
  auto& self = *static_cast<CRsyncTarget*>(target);
  Lock lock(self.brokerMutex_);
  return self.Broker::SeekFile(self.patch_.baseHandle, position) == kSuccess;
}

std::size_t CRsyncTarget::ReadStoredDelta(unsigned char* buffer, std::size_t capacity, void* target) {
  auto& self = *static_cast<CRsyncTarget*>(target);
  int ignored = kSuccess;
  return self.ReadInput(self.patch_.sync, self.patch_.destinationHandle, buffer, capacity, ignored);
}

std::size_t CRsyncTarget::WritePatchOutput(const unsigned char* data, std::size_t length, void* target) {
  auto& self = *static_cast<CRsyncTarget*>(target);
  return HandOver(self.patch_.sync, self.patch_.state, data, length);
}

// Writes rebuilt bytes to the temporary file in Clamp-sized pieces. Any failure sets the error
// flag, which makes ClosePatching discard the file; a write reporting 0 bytes counts as failure,
// since the loop would otherwise never end.
std::size_t CRsyncTarget::WriteResult(const unsigned char* data, std::size_t length, void* target) {
  auto& self = *static_cast<CRsyncTarget*>(target);
  std::size_t written = 0;
  while (written < length) {
    unsigned int size = Clamp(length - written);
    int result;
    {
      Lock lock(self.brokerMutex_);
      result = self.Broker::WriteFile(data + written, size, self.patch_.destinationHandle);
    }
    if (result != kSuccess || size == 0) {
      self.patch_.sync.Locked([&] { self.patch_.state.error = true; });
      break;
    }
    written += size;
  }
  return written;
}

// Worker side of the delta stream: lends the librsync job's input buffer to the caller's
// WritePatching and waits for bytes. Returning 0 ends the delta, so 0 is returned only after
// inputEnded is set or a wait fails, never for an empty wake-up.
std::size_t CRsyncTarget::ReadDelta(unsigned char* buffer, std::size_t capacity, void* target) {
  auto& self = *static_cast<CRsyncTarget*>(target);
  CThreadSync& sync = self.patch_.sync;
  HandOff& state = self.patch_.state;
  const bool ended = sync.Locked([&] {
    if (state.inputEnded) return true;
    state.buffer = buffer;
    state.capacity = Clamp(capacity);
    state.filled = 0;
    return false;
  });
  if (ended) return 0;
  sync.NotifyWriter();
  // Each write hands its bytes over at once, so a wake-up may find them
  // already taken by the previous read: 0 bytes would read as the end.
  for (;;) {
    const bool woken = sync.WaitForWriter();
    if (!sync.Locked([&] { return woken && state.filled == 0 && !state.inputEnded; })) break;
  }
  // The buffer is withdrawn before returning because it belongs to the job, which may reuse or
  // free it after this call.
  return sync.Locked([&] {
    const std::size_t filled = state.filled;
    state.buffer = nullptr;
    state.capacity = 0;
    state.filled = 0;
    return filled;
  });
}

// Caller side of the delta stream: copies into the buffer ReadDelta lent, waking the worker when
// it is full and waiting while none is lent. A worker that already ended takes no more input, so
// the write fails and marks the job failed.
int CRsyncTarget::WritePatching(const unsigned char* data, unsigned int& size) {
  CThreadSync& sync = patch_.sync;
  HandOff& state = patch_.state;
  std::size_t copied = 0;
  while (copied < size) {
    bool full = false;
    const Step step = sync.Locked([&] {
      if (state.done) return Step::kEnded;
      if (state.buffer == nullptr || state.filled >= state.capacity) return Step::kWait;
      const std::size_t n = std::min<std::size_t>(size - copied, state.capacity - state.filled);
      std::memcpy(state.buffer + state.filled, data + copied, n);
      state.filled += static_cast<std::uint32_t>(n);
      copied += n;
      full = state.filled == state.capacity;
      return Step::kCopied;
    });
    if (step == Step::kEnded) {
      LogError(L"Unexpected stream termination");
      sync.Locked([&] { state.error = true; });
      return kFailed;
    }
    if (step == Step::kCopied) {
      if (full) sync.NotifyReader();
    } else {
      // Returns also when the worker ended; the next step sees that.
      static_cast<void>(sync.WaitForReader());
    }
  }
  // The rest goes over now rather than when the buffer is full: a delta of
  // copy commands is small, and the worker would idle until the close.
  if (sync.Locked([&] { return state.buffer != nullptr && state.filled > 0; })) sync.NotifyReader();
  return kSuccess;
}

// Ends the delta, waits for the worker and joins it, then closes both handles. The temporary file
// replaces patch_.path only when the job, its writes and the destination close all succeeded;
// otherwise, or when the move fails, it is deleted.
int CRsyncTarget::ClosePatching() {
  CThreadSync& sync = patch_.sync;
  // Bytes still in the worker's buffer go with the end of input.
  sync.Locked([this] { patch_.state.inputEnded = true; });
  sync.NotifyReader();
  static_cast<void>(sync.WaitThreadTermination());
  sync.Join();
  bool failed = sync.Locked([this] { return patch_.state.error; });
  Lock lock(brokerMutex_);
  CloseQuietly(patch_.baseHandle);
  // A failed final flush leaves a truncated file: never store it.
  if (Broker::CloseFile(patch_.destinationHandle) != kSuccess) failed = true;
  int result = kSuccess;
  if (!patch_.temporaryPath.empty()) {
    if (!failed) result = Broker::MoveFile(patch_.temporaryPath, patch_.path);
    if (failed || result != kSuccess) static_cast<void>(Broker::DeleteFile(patch_.temporaryPath));
  }
  patch_.open = false;
  sync.Locked([this] { patch_.state.Reset(); });
  return failed ? kFailed : result;
}

// Read mode keeps no file: closing before all output was read gives kFailed, as does a failed job.
int CRsyncTarget::ClosePatchReading() {
  const bool ended = Abandon(patch_.sync, patch_.state);
  const bool failed = patch_.sync.Locked([this] { return patch_.state.error; });
  Lock lock(brokerMutex_);
  CloseQuietly(patch_.baseHandle);
  CloseQuietly(patch_.destinationHandle);
  patch_.open = false;
  patch_.sync.Locked([this] { patch_.state.Reset(); });
  return !ended || failed ? kFailed : kSuccess;
}

// ---- routing -------------------------------------------------------------------

CRsyncTarget::Route CRsyncTarget::RouteOf(unsigned int handle) {
  // Compared under brokerMutex_, which guards the open flags and handles set by the open and close
  // paths. Any other handle, a job's base handle too, goes to Broker.
  Lock lock(brokerMutex_);
  if (signature_.open && handle == signature_.handle) return Route::kSignature;
  if (patch_.open && handle == patch_.destinationHandle)
    return patch_.readMode ? Route::kPatchReading : Route::kPatching;
  return Route::kBroker;
}

// Only signature and patch-reading handles read from a hand-off; a patching handle's reads go to
// Broker.
int CRsyncTarget::ReadFile(unsigned char* buffer, unsigned int& size, const unsigned int& handle) {
  switch (RouteOf(handle)) {
    case Route::kSignature: return TakeOutput(signature_.sync, signature_.state, buffer, size);
    case Route::kPatchReading: return TakeOutput(patch_.sync, patch_.state, buffer, size);
    default: break;
  }
  Lock lock(brokerMutex_);
  return Broker::ReadFile(buffer, size, handle);
}

int CRsyncTarget::WriteFile(const unsigned char* data, unsigned int& size, const unsigned int& handle) {
  // Zero-byte writes to a patching handle succeed without waking the worker.
  if (RouteOf(handle) == Route::kPatching) return size == 0 ? kSuccess : WritePatching(data, size);
  Lock lock(brokerMutex_);
  return Broker::WriteFile(data, size, handle);
}

// The route is found before the close, while the job's open flag still matches the handle.
int CRsyncTarget::CloseFile(const unsigned int& handle) {
  switch (RouteOf(handle)) {
    case Route::kSignature: return CloseSignature();
    case Route::kPatching: return ClosePatching();
    case Route::kPatchReading: return ClosePatchReading();
    default: break;
  }
  Lock lock(brokerMutex_);
  return Broker::CloseFile(handle);
}

// ---- the broker's other operations ----------------------------------------------

int CRsyncTarget::SetElementAttributes(const std::wstring& path, const CFileAttributes& attributes) {
  // Path operations return kFailed while a job is open if they would need another plug-in object.
  Lock lock(brokerMutex_);
  return WouldSwitch(path) ? kFailed : Broker::SetElementAttributes(path, attributes);
}

int CRsyncTarget::GetElementAttributes(const std::wstring& path, CFileAttributes& attributes) {
  Lock lock(brokerMutex_);
  return WouldSwitch(path) ? kFailed : Broker::GetElementAttributes(path, attributes);
}

int CRsyncTarget::GetListing(const std::wstring& path, std::list<CFileInfo>& entries) {
  Lock lock(brokerMutex_);
  return WouldSwitch(path) ? kFailed : Broker::GetListing(path, entries);
}

// Stop and transactions pass an empty path to WouldSwitch, so they are refused only when it joins
// to a non-empty path with no current plug-in instance while a job is open.
void CRsyncTarget::OnStop() {
  Lock lock(brokerMutex_);
  if (!WouldSwitch(std::wstring())) Broker::OnStop();
}

int CRsyncTarget::CreateFolder(const std::wstring& path) {
  Lock lock(brokerMutex_);
  return WouldSwitch(path) ? kFailed : Broker::CreateFolder(path);
}

int CRsyncTarget::DeleteFolder(const std::wstring& path) {
  Lock lock(brokerMutex_);
  return WouldSwitch(path) ? kFailed : Broker::DeleteFolder(path);
}

int CRsyncTarget::DeleteFile(const std::wstring& path) {
  Lock lock(brokerMutex_);
  return WouldSwitch(path) ? kFailed : Broker::DeleteFile(path);
}

// The root cannot change while a job is open.
int CRsyncTarget::SetRootPath(const std::wstring& path) {
  Lock lock(brokerMutex_);
  // Open jobs name their files relative to the root.
  return JobOpen() ? kFailed : Broker::SetRootPath(path);
}

int CRsyncTarget::BeginTransaction() {
  Lock lock(brokerMutex_);
  return WouldSwitch(std::wstring()) ? kFailed : Broker::BeginTransaction();
}

int CRsyncTarget::CommitTransaction() {
  Lock lock(brokerMutex_);
  return WouldSwitch(std::wstring()) ? kFailed : Broker::CommitTransaction();
}

int CRsyncTarget::OpenFile(const std::wstring& path, FileAccessMode::ID mode, unsigned int& handle) {
  Lock lock(brokerMutex_);
  return WouldSwitch(path) ? kFailed : Broker::OpenFile(path, mode, handle);
}

// Seeks name a handle, not a path, so WouldSwitch is not consulted.
int CRsyncTarget::SeekFile(const unsigned int& handle, const unsigned long long& position) {
  Lock lock(brokerMutex_);
  return Broker::SeekFile(handle, position);
}

// Only the source path is checked by WouldSwitch.
int CRsyncTarget::MoveFile(const std::wstring& from, const std::wstring& to) {
  Lock lock(brokerMutex_);
  return WouldSwitch(from) ? kFailed : Broker::MoveFile(from, to);
}

}  // namespace zr
