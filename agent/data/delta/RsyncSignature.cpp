// The signature job: the input is read on the calling thread in pieces of
// whole blocks, signed on up to kMostJobThreads threads and written in order.

#include <algorithm>
#include <new>
#include <vector>

#include "agent/data/delta/RsyncJob.h"
#include "parallel/SlotLine.h"
#include "parallel/WorkThreads.h"

namespace zr {
namespace rsyncjob {
namespace {

// A signature is its header (magic, block length, strong-sum length) and
// one record per block, each block summed on its own: pieces of whole
// blocks can be signed apart and joined, leaving out every header but the
// first.
constexpr std::size_t kSignatureHeaderLength = 12;

void SignPiece(Piece& piece, std::uint32_t blockLength, std::uint32_t strongSumLength) {
  JobPtr job(rs_sig_begin(blockLength, strongSumLength, RS_BLAKE2_SIG_MAGIC));
  if (!job) {
    piece.result = CRsyncWrapper::kOutOfMemory;
    return;
  }
  const std::size_t blocks = (piece.size + blockLength - 1) / blockLength;
  piece.output.resize(kSignatureHeaderLength + blocks * (4 + strongSumLength));
  rs_buffers_t buffers{};
  buffers.next_in = reinterpret_cast<char*>(piece.input.data());
  buffers.avail_in = piece.size;
  buffers.eof_in = 1;
  buffers.next_out = reinterpret_cast<char*>(piece.output.data());
  buffers.avail_out = piece.output.size();
  rs_result result;
  do {
    result = rs_job_iter(job.get(), &buffers);
  } while (result == RS_BLOCKED && buffers.avail_out > 0);
  // Blocked with no room left: the records did not fit the reckoning.
  piece.result = result == RS_BLOCKED ? CRsyncWrapper::kIoError : result;
  piece.output.resize(piece.output.size() - buffers.avail_out);
}

// One signature job. At most one piece per thread is queued; the
// pieces' buffers stay with their slots for the next pieces.
class SignatureJob {
 public:
  SignatureJob(const Settings& settings, const Stream& input, const Stream& output)
      : input_(input),
        output_(output),
        blockLength_(settings.blockLength),
        strongSumLength_(settings.strongSumLength),
        pieceLength_(settings.inputLength - settings.inputLength % settings.blockLength),
        threads_(WorkThreads(kMostJobThreads)),
        pieces_(threads_),
        line_(threads_, threads_, [this](unsigned slot, unsigned) {
          Sign(pieces_[slot]);
          return true;
        }) {}

  int Run() {
    bool ended = false;
    while (result_ == CRsyncWrapper::kDone && !ended) {
      const int slot = line_.Take();
      if (slot < 0) return CRsyncWrapper::kInternalError;  // a line whose work never fails has a free slot
      Piece& piece = pieces_[static_cast<unsigned>(slot)];
      result_ = ReadPiece(piece, input_, pieceLength_, ended);
      // The first piece goes even when empty: it carries the header.
      if (result_ != CRsyncWrapper::kDone || (piece.size == 0 && !(first_ && line_.Queued() == 0))) break;
      if (ended && line_.Queued() == 0) {
        // An input of one piece is signed here: a thread would only add its start.
        Sign(piece);
        Write(piece);
        break;
      }
      line_.Queue(static_cast<unsigned>(slot));
      if (line_.Queued() >= threads_) WriteOldest();
    }
    while (line_.Queued() > 0) WriteOldest();
    return result_;
  }

 private:
  void Sign(Piece& piece) {
    try {
      SignPiece(piece, blockLength_, strongSumLength_);
    } catch (const std::bad_alloc&) {
      piece.result = CRsyncWrapper::kOutOfMemory;
    }
  }
  void WriteOldest() {
    unsigned slot = 0;
    static_cast<void>(line_.Next(slot));  // the work never fails
    Write(pieces_[slot]);
    line_.Release(slot);
  }
  // Writes a signed piece, the first with its header; nothing once
  // anything failed.
  void Write(const Piece& piece) {
    if (result_ == CRsyncWrapper::kDone && piece.result != CRsyncWrapper::kDone) result_ = piece.result;
    if (result_ != CRsyncWrapper::kDone) return;
    const std::size_t skip = first_ ? 0 : std::min(kSignatureHeaderLength, piece.output.size());
    const std::size_t length = piece.output.size() - skip;
    if (length > 0 && output_.write(piece.output.data() + skip, length, output_.user) != length)
      result_ = CRsyncWrapper::kIoError;
    first_ = false;
  }

  const Stream& input_;
  const Stream& output_;
  const std::uint32_t blockLength_;
  const std::uint32_t strongSumLength_;
  const std::size_t pieceLength_;
  const unsigned threads_;
  int result_ = CRsyncWrapper::kDone;
  bool first_ = true;  // no piece written yet
  std::vector<Piece> pieces_;
  SlotLine line_;  // last: its threads end before the pieces go
};

}  // namespace
}  // namespace rsyncjob

int CRsyncWrapper::MakeSignature(void* inputUser, ReadCallback read, void* outputUser, WriteCallback write) {
  if (!impl_ || read == nullptr || write == nullptr) return kNoWrapper;
  const rsyncjob::Stream input{inputUser, nullptr, 0, read, nullptr, nullptr};
  const rsyncjob::Stream output{outputUser, nullptr, 0, nullptr, write, nullptr};
  return rsyncjob::SignatureJob(*impl_, input, output).Run();
}

}  // namespace zr
