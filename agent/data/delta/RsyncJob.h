// The parts the jobs of CRsyncWrapper share: the wrapper's settings, the
// stream record of a job's input or output, the job driver over the caller's
// callbacks, signature loading and the pieces that threads work on. Internal
// to the wrapper's sources.
//
// Results are CRsyncWrapper's named results (librsync's codes and the
// wrapper's own kNoWrapper), held as int: never a wrapper code in an
// rs_result.

#pragma once

#include <librsync.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "agent/data/delta/RsyncWrapper.h"

namespace zr {
namespace rsyncjob {

// The wrapper's settings, fixed before any job.
struct Settings {
  std::uint32_t inputLength = CRsyncWrapper::kBufferLength;
  std::uint32_t outputLength = CRsyncWrapper::kBufferLength;
  std::uint32_t blockLength = CRsyncWrapper::kBlockLength;
  std::uint32_t strongSumLength = CRsyncWrapper::kStrongSumLength;
  std::size_t deltaPieceLength = CRsyncWrapper::kDeltaPieceLength;
};

// Threads of a signature or delta job, at most.
constexpr unsigned kMostJobThreads = 4;

// Output is passed on once this much is present, or at the job's end: a
// write per job step would make a remote call or a thread hand-off for
// every few bytes of copy commands.
constexpr std::size_t kFlushBytes = 256 * 1024;

struct JobDeleter {
  void operator()(rs_job_t* job) const { rs_job_free(job); }
};
using JobPtr = std::unique_ptr<rs_job_t, JobDeleter>;

struct SignatureDeleter {
  void operator()(rs_signature_t* signature) const { rs_free_sumset(signature); }
};
using SignaturePtr = std::unique_ptr<rs_signature_t, SignatureDeleter>;

// One input or output of a job.
struct Stream {
  void* user = nullptr;
  std::unique_ptr<unsigned char[]> buffer;
  std::size_t length = 0;
  CRsyncWrapper::ReadCallback read = nullptr;
  CRsyncWrapper::WriteCallback write = nullptr;
  CRsyncWrapper::SeekCallback seek = nullptr;

  // False when the buffer cannot be had.
  bool Allocate(std::size_t size);
  char* Begin() const { return reinterpret_cast<char*>(buffer.get()); }
};

// A piece of the input of a signature or delta job, worked on by one thread.
// Its buffers stay with its slot, for the next piece.
struct Piece {
  int result = CRsyncWrapper::kDone;
  std::vector<unsigned char> input;
  std::size_t size = 0;  // of input, filled
  std::vector<unsigned char> output;
};

// Sends librsync's error lines to the agent's log; once per process.
void RouteLibraryErrors();

// Runs `job` to its end as librsync's rs_job_drive does, with the stream
// buffers of `input` and `output` (either may be null), but the output step
// knows the job's last step: output goes on in writes of at least
// kFlushBytes but the last. The job's result.
[[nodiscard]] int Drive(rs_job_t* job, Stream* input, Stream* output);

// Loads a signature from all of its bytes and builds its hash table: kDone,
// kOutOfMemory, or kNoWrapper when the bytes are not a whole signature
// (`signature` then holds what was loaded, never to be used).
[[nodiscard]] int LoadSignature(const std::vector<unsigned char>& bytes, SignaturePtr& signature);

// Reads everything `input` delivers, `step` bytes a read, and loads it as
// LoadSignature does; kNoWrapper also for a read that claims more than its
// room.
[[nodiscard]] int ReadSignature(const Stream& input, std::size_t step, std::vector<unsigned char>& bytes,
                                SignaturePtr& signature);

// Fills `piece` from `input` up to `length` bytes or the end of the input
// (`ended` then set): kDone; kIoError for a read that claims more than it
// was given room for; kOutOfMemory.
[[nodiscard]] int ReadPiece(Piece& piece, const Stream& input, std::size_t length, bool& ended);

}  // namespace rsyncjob

struct CRsyncWrapper::Impl : rsyncjob::Settings {};

}  // namespace zr
