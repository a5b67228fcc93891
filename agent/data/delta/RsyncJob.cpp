/*
 * Shared steps of the delta jobs. Drive runs a librsync job between a reading and a writing
 * Stream, with Fill and Drain refilling and emptying the job's buffers from each stream's own
 * buffer. ReadSignature reads a signature whole, and LoadSignature loads those bytes with their
 * hash table, so each thread can load its own copy from the same bytes. ReadPiece fills one piece
 * of the new file. RouteLibraryErrors, run once, sends librsync's error messages to the wide
 * stderr.
 */
#include "agent/data/delta/RsyncJob.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <new>
#include <string>

#include "zrlib/strings/Strings.h"

// A broken buffer state is a programming fault, in release builds too.
#define ZR_RSYNC_CHECK(condition)                                                                        \
  do {                                                                                                   \
    if (!(condition)) {                                                                                  \
      std::fprintf(stderr, "Assertion failed: %s, file CRsyncWrapper, line %d\n", #condition, __LINE__); \
      std::abort();                                                                                      \
    }                                                                                                    \
  } while (0)

namespace zr {

// The named results can be passed on unchanged from librsync calls, as Drive and LoadSignature do.
static_assert(CRsyncWrapper::kDone == RS_DONE && CRsyncWrapper::kIoError == RS_IO_ERROR &&
                  CRsyncWrapper::kOutOfMemory == RS_MEM_ERROR &&
                  CRsyncWrapper::kInputEnded == RS_INPUT_ENDED &&
                  CRsyncWrapper::kInternalError == RS_INTERNAL_ERROR,
              "the named results are librsync's codes");

namespace rsyncjob {
namespace {

// librsync writes its errors narrow to stderr, which the agent has made
// wide-oriented (narrow writes would vanish): pass them to the wide stream.
void TraceToLog(rs_loglevel, char const* message) {
  // Delta threads can report errors at once; the lock keeps each message on a line of its own.
  static std::mutex mutex;
  std::string text = message != nullptr ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  std::lock_guard<std::mutex> lock(mutex);
  std::wcerr << ZRLib::strings::toWstrOrEscaped(text) << std::endl;
}

// Checks that the job's input window still lies within the stream's buffer before moving it.
rs_result Fill(rs_buffers_t* buffers, Stream& stream) {
  if (buffers->next_in != nullptr) {
    ZR_RSYNC_CHECK(buffers->avail_in <= stream.length);
    ZR_RSYNC_CHECK(buffers->next_in >= stream.Begin() &&
                   buffers->next_in + buffers->avail_in <= stream.Begin() + stream.length);
  } else {
    ZR_RSYNC_CHECK(buffers->avail_in == 0);
  }
  if (buffers->eof_in) return RS_DONE;
  // Unconsumed input must stay, because a read now would overwrite bytes the job still points to.
  if (buffers->avail_in != 0) return RS_DONE;
  const std::size_t got = stream.read(stream.buffer.get(), stream.length, stream.user);
  // A read that claims more than the buffer holds fails the job.
  if (got > stream.length) return RS_IO_ERROR;
  if (got != 0) {
    buffers->next_in = stream.Begin();
    buffers->avail_in = got;
    buffers->eof_in = 0;
  } else {
    // A zero read marks the end of input, and no further reads follow.
    buffers->eof_in = 1;
  }
  return RS_DONE;
}

// Holds output back while there is still room and less than kFlushBytes is present, unless `last`
// is set. After a write, the whole buffer is offered again.
rs_result Drain(rs_buffers_t* buffers, Stream& stream, bool last) {
  if (buffers->next_out != nullptr) {
    ZR_RSYNC_CHECK(buffers->avail_out <= stream.length);
    ZR_RSYNC_CHECK(buffers->next_out >= stream.Begin() &&
                   buffers->next_out <= stream.Begin() + stream.length);
    const std::size_t present = static_cast<std::size_t>(buffers->next_out - stream.Begin());
    if (present == 0) return RS_DONE;
    if (!last && present < kFlushBytes && buffers->avail_out > 0) return RS_DONE;
    if (stream.write(stream.buffer.get(), present, stream.user) != present) return RS_IO_ERROR;
  } else {
    // This is the first call, when the job has no output room yet, so it gets the whole buffer.
    ZR_RSYNC_CHECK(buffers->avail_out == 0);
  }
  buffers->next_out = stream.Begin();
  buffers->avail_out = stream.length;
  return RS_DONE;
}

// Reads everything `input` delivers into `bytes`, `step` bytes a read;
// false on a read that claims more than it was given room for.
bool ReadWhole(const Stream& input, std::size_t step, std::vector<unsigned char>& bytes) {
  // With a step of 4096, reads of 1000 and then 0 leave `bytes` 1000 longer and return true.
  for (;;) {
    const std::size_t size = bytes.size();
    bytes.resize(size + step);
    const std::size_t got = input.read(bytes.data() + size, step, input.user);
    bytes.resize(size + std::min(got, step));
    // The excess was already cut off, so `bytes` holds only what fitted in the room.
    if (got > step) return false;
    if (got == 0) return true;
  }
}

}  // namespace

bool Stream::Allocate(std::size_t size) {
  length = size;
  // A zero size leaves `buffer` as it was and succeeds.
  if (size == 0) return true;
  buffer.reset(new (std::nothrow) unsigned char[size]);
  return buffer != nullptr;
}

void RouteLibraryErrors() {
  static std::once_flag once;
  std::call_once(once, [] {
    rs_trace_to(&TraceToLog);
    rs_trace_set_level(RS_LOG_ERR);
  });
}

int Drive(rs_job_t* job, Stream* input, Stream* output) {
  rs_buffers_t buffers{};
  rs_result result;
  do {
    // Once the input has ended, the job runs on the buffers it already holds.
    if (input != nullptr && !buffers.eof_in) {
      const rs_result filled = Fill(&buffers, *input);
      if (filled != RS_DONE) return filled;
    }
    result = rs_job_iter(job, &buffers);
    if (result != RS_DONE && result != RS_BLOCKED) return result;
    if (output != nullptr) {
      // The final pass writes all that is present, whatever its size.
      const rs_result drained = Drain(&buffers, *output, result == RS_DONE);
      if (drained != RS_DONE) return drained;
    }
  } while (result != RS_DONE);
  return result;
}

int LoadSignature(const std::vector<unsigned char>& bytes, SignaturePtr& signature) {
  rs_signature_t* loaded = nullptr;
  JobPtr load(rs_loadsig_begin(&loaded));
  // The signature is owned here before the begin result is checked, so a failed load never leaks
  // it.
  signature.reset(loaded);
  if (!load) return CRsyncWrapper::kOutOfMemory;
  rs_buffers_t buffers{};
  buffers.next_in = const_cast<char*>(reinterpret_cast<const char*>(bytes.data()));
  buffers.avail_in = bytes.size();
  buffers.eof_in = 1;
  rs_result result;
  std::size_t before;
  // Iterates while the job keeps consuming; blocking without taking input means it is stuck.
  do {
    before = buffers.avail_in;
    result = rs_job_iter(load.get(), &buffers);
  } while (result == RS_BLOCKED && buffers.avail_in < before);
  if (result == RS_MEM_ERROR) return CRsyncWrapper::kOutOfMemory;
  // Building the table of a signature that did not load aborts the
  // process: never tried.
  if (result != RS_DONE || !signature) return CRsyncWrapper::kNoWrapper;
  // rs_delta_begin needs the hash table built first.
  const rs_result built = rs_build_hash_table(signature.get());
  if (built == RS_DONE) return CRsyncWrapper::kDone;
  return built == RS_MEM_ERROR ? CRsyncWrapper::kOutOfMemory : CRsyncWrapper::kNoWrapper;
}

int ReadSignature(const Stream& input, std::size_t step, std::vector<unsigned char>& bytes,
                  SignaturePtr& signature) {
  try {
    if (!ReadWhole(input, step, bytes)) return CRsyncWrapper::kNoWrapper;
  } catch (const std::bad_alloc&) {
    return CRsyncWrapper::kOutOfMemory;
  }
  return LoadSignature(bytes, signature);
}

// Fills up to `length` bytes and stops early only when the input ends. It returns kDone with a
// size of 0 when the input had already ended.
int ReadPiece(Piece& piece, const Stream& input, std::size_t length, bool& ended) {
  try {
    piece.input.resize(length);
  } catch (const std::bad_alloc&) {
    return CRsyncWrapper::kOutOfMemory;
  }
  piece.size = 0;
  while (!ended && piece.size < piece.input.size()) {
    const std::size_t room = piece.input.size() - piece.size;
    const std::size_t got = input.read(piece.input.data() + piece.size, room, input.user);
    if (got > room) return CRsyncWrapper::kIoError;
    // `ended` stays set for the caller, which then reads no further pieces.
    if (got == 0) ended = true;
    piece.size += got;
  }
  return CRsyncWrapper::kDone;
}

}  // namespace rsyncjob
}  // namespace zr
