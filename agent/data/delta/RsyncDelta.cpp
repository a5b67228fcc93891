// The delta job. The first piece of the new file is one job on the calling
// thread that writes as it reads; the rest is read in pieces of whole blocks
// (so that unmoved data matches from each piece's first byte), their deltas
// made on up to kMostJobThreads threads while the next pieces are read, and
// joined in order.
//
// A delta is its magic, its commands and the end command (one zero byte).
// Copy commands address the basis absolutely and literals are inline, so
// the deltas of consecutive pieces of the new file join into one delta: the
// first piece's magic, every piece's commands, one end command.

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "agent/data/delta/RsyncJob.h"
#include "parallel/SlotLine.h"
#include "parallel/WorkThreads.h"

namespace zr {
namespace rsyncjob {
namespace {

constexpr unsigned char kDeltaMagic[] = {0x72, 0x73, 0x02, 0x36};
constexpr std::size_t kDeltaMagicLength = sizeof kDeltaMagic;
constexpr unsigned char kDeltaEnd = 0;

// Delta pieces read ahead per thread: one slow piece (literal data is
// scanned byte by byte) leaves the other threads work.
constexpr unsigned kDeltaPiecesPerThread = 2;

// A loaded signature takes about three times its bytes. Delta threads
// beyond the first load their own copy only while these copies stay within
// this budget: a large basis gets fewer threads.
constexpr std::size_t kSignatureCopiesBudget = 512u << 20;

unsigned DeltaThreads(std::size_t signatureLength) {
  const std::size_t copies = kSignatureCopiesBudget / (3 * std::max<std::size_t>(signatureLength, 1));
  return static_cast<unsigned>(std::min<std::size_t>(WorkThreads(kMostJobThreads), 1 + copies));
}

bool StartsAsDelta(const unsigned char* data, std::size_t length) {
  return length >= kDeltaMagicLength && std::equal(kDeltaMagic, kDeltaMagic + kDeltaMagicLength, data);
}

// The delta job over one piece, fed in `feedLength` steps (librsync copies
// what it is given into a buffer of its own). The output has room for the
// commands of matched data; past that, room for the whole piece as literal
// data at once (literal commands add a few bytes per 32 KiB): growing by
// steps leaves freed buffers in each thread's heap.
class PieceDelta {
 public:
  PieceDelta(Piece& piece, std::size_t feedLength)
      : piece_(piece), feedLength_(feedLength), most_(piece.size + piece.size / 1024 + 4096) {
    buffers_.eof_in = piece.size == 0;
  }

  // The job's result; throws std::bad_alloc. Produced() is valid either way.
  int Run(rs_job_t* job) {
    piece_.output.resize(std::min<std::size_t>(most_, 64 * 1024));
    for (int idle = 0;;) {
      Feed();
      const std::size_t inBefore = buffers_.avail_in;
      const std::size_t producedBefore = produced_;
      const rs_result result = rs_job_iter(job, &buffers_);
      produced_ = piece_.output.size() - buffers_.avail_out;
      if (result != RS_BLOCKED) return result;
      // Blocked twice with input or its end and room, moving nothing: stuck.
      const bool moved = buffers_.avail_in != inBefore || produced_ != producedBefore;
      const bool could = buffers_.avail_out > 0 && (buffers_.avail_in > 0 || given_ == piece_.size);
      idle = !moved && could ? idle + 1 : 0;
      if (idle == 2) return CRsyncWrapper::kInternalError;
    }
  }
  std::size_t Produced() const { return produced_; }

 private:
  // Gives the job the next input step once it took the last, and room for
  // output once it filled what it had.
  void Feed() {
    if (buffers_.avail_in == 0 && given_ < piece_.size) {
      buffers_.next_in = reinterpret_cast<char*>(piece_.input.data() + given_);
      buffers_.avail_in = std::min(feedLength_, piece_.size - given_);
      given_ += buffers_.avail_in;
      buffers_.eof_in = given_ == piece_.size;
    }
    const std::size_t room = piece_.output.size();
    if (produced_ == room) piece_.output.resize(room < most_ ? most_ : room * 2);
    buffers_.next_out = reinterpret_cast<char*>(piece_.output.data() + produced_);
    buffers_.avail_out = piece_.output.size() - produced_;
  }

  Piece& piece_;
  const std::size_t feedLength_;
  const std::size_t most_;
  std::size_t given_ = 0;
  std::size_t produced_ = 0;
  rs_buffers_t buffers_{};
};

// The delta of one piece against `signature`, a whole delta or a failure
// in piece.result.
void DeltaPiece(Piece& piece, rs_signature_t* signature, std::size_t feedLength) {
  JobPtr job(rs_delta_begin(signature));
  if (!job) {
    piece.result = CRsyncWrapper::kOutOfMemory;
    return;
  }
  PieceDelta delta(piece, feedLength);
  try {
    piece.result = delta.Run(job.get());
  } catch (const std::bad_alloc&) {
    piece.result = CRsyncWrapper::kOutOfMemory;
  }
  piece.output.resize(delta.Produced());
  const bool whole = StartsAsDelta(piece.output.data(), piece.output.size()) &&
                     piece.output.size() > kDeltaMagicLength && piece.output.back() == kDeltaEnd;
  if (piece.result == CRsyncWrapper::kDone && !whole) piece.result = CRsyncWrapper::kInternalError;
}

// The bytes of a delta on their way to the write callback, gathered in the
// output stream's buffer.
class DeltaOutput {
 public:
  explicit DeltaOutput(const Stream& stream) : stream_(stream) {}
  // False on a short write. A full buffer is written when more comes, so
  // the last byte put can still be taken back.
  bool Put(const unsigned char* data, std::size_t length) {
    while (length > 0) {
      if (present_ == stream_.length && !Flush()) return false;
      const std::size_t n = std::min(length, stream_.length - present_);
      std::memcpy(stream_.buffer.get() + present_, data, n);
      present_ += n;
      data += n;
      length -= n;
    }
    return true;
  }
  // Takes back the last byte put when it is `byte`.
  bool TakeBack(unsigned char byte) {
    if (present_ == 0 || stream_.buffer[present_ - 1] != byte) return false;
    --present_;
    return true;
  }
  bool Flush() {
    const std::size_t length = present_;
    present_ = 0;
    return length == 0 || stream_.write(stream_.buffer.get(), length, stream_.user) == length;
  }

 private:
  const Stream& stream_;
  std::size_t present_ = 0;
};

// The first piece of a delta is one job on the calling thread that reads
// and writes as it goes, as a job over the whole input would: its delta
// (less the end command) goes out before the rest of the input is read,
// and a failing write ends the job early. `ended` tells whether the input
// ended within the piece.
class FirstDeltaPiece {
 public:
  FirstDeltaPiece(const Stream& input, std::size_t length, DeltaOutput& out)
      : input_(input), left_(length), out_(out) {}

  int Run(rs_signature_t* signature, std::size_t bufferLength, bool& ended) {
    Stream input{this, nullptr, 0, &Read, nullptr, nullptr};
    Stream output{this, nullptr, 0, nullptr, &Write, nullptr};
    if (!input.Allocate(bufferLength) || !output.Allocate(bufferLength)) return CRsyncWrapper::kOutOfMemory;
    JobPtr job(rs_delta_begin(signature));
    if (!job) return CRsyncWrapper::kOutOfMemory;
    const int result = Drive(job.get(), &input, &output);
    ended = ended_;
    if (notDelta_ || (result == CRsyncWrapper::kDone && !out_.TakeBack(kDeltaEnd)))
      return CRsyncWrapper::kInternalError;
    return result;
  }

 private:
  static std::size_t Read(unsigned char* buffer, std::size_t capacity, void* user) {
    auto& self = *static_cast<FirstDeltaPiece*>(user);
    const std::size_t room = std::min(capacity, self.left_);
    if (room == 0) return 0;
    const std::size_t got = self.input_.read(buffer, room, self.input_.user);
    // More than the room: reported as more than the capacity, which fails the job.
    if (got > room) return capacity + 1;
    self.left_ -= got;
    self.ended_ = got == 0;
    return got;
  }
  static std::size_t Write(const unsigned char* data, std::size_t length, void* user) {
    auto& self = *static_cast<FirstDeltaPiece*>(user);
    if (self.written_ == 0 && !StartsAsDelta(data, length)) {
      self.notDelta_ = true;
      return 0;
    }
    self.written_ += length;
    return self.out_.Put(data, length) ? length : 0;
  }

  const Stream& input_;
  std::size_t left_;
  DeltaOutput& out_;
  bool ended_ = false;
  bool notDelta_ = false;
  std::size_t written_ = 0;
};

// The pieces after the first. Each thread makes its pieces' deltas with a
// signature of its own (librsync counts look-ups in the signature: no two
// threads share one): the first with the one loaded for the first piece,
// the others with copies loaded from the signature's bytes.
class LaterDeltaPieces {
 public:
  LaterDeltaPieces(const Settings& settings, const Stream& input, DeltaOutput& out,
                   std::vector<unsigned char>& signatureBytes, SignaturePtr signature)
      : input_(input),
        out_(out),
        pieceLength_(settings.deltaPieceLength),
        feedLength_(settings.inputLength),
        threads_(DeltaThreads(signatureBytes.size())),
        signatures_(threads_),
        pieces_(kDeltaPiecesPerThread * threads_ + 1),
        line_(static_cast<unsigned>(pieces_.size()), threads_, [this](unsigned slot, unsigned worker) {
          Work(pieces_[slot], signatures_[worker]);
          return true;
        }) {
    // One thread works with the signature loaded already: no copy to load.
    if (threads_ > 1) signatureBytes_.swap(signatureBytes);
    signatures_[0] = std::move(signature);
  }

  // Reads, queues and puts out the pieces up to the end of the input, then
  // the end command: kDone or the first failure, after which nothing more
  // is written.
  int Run() {
    for (bool ended = false; result_ == CRsyncWrapper::kDone && !ended;) {
      const int slot = line_.Take();
      if (slot < 0) return CRsyncWrapper::kInternalError;  // a line whose work never fails has a free slot
      Piece& piece = pieces_[static_cast<unsigned>(slot)];
      result_ = ReadPiece(piece, input_, pieceLength_, ended);
      if (result_ != CRsyncWrapper::kDone || piece.size == 0) break;
      // Pieces done go out as the next are read; the oldest is waited for
      // only when every thread's read-ahead is queued.
      while (result_ == CRsyncWrapper::kDone && line_.Queued() > 0 &&
             (line_.Queued() >= kDeltaPiecesPerThread * threads_ || line_.NextReady()))
        PutOldest();
      if (!Flush()) break;
      line_.Queue(static_cast<unsigned>(slot));
    }
    // After a failure, the pieces still queued are dropped and the threads
    // joined on the way out.
    while (result_ == CRsyncWrapper::kDone && line_.Queued() > 0) {
      if (!line_.NextReady() && !Flush()) break;
      PutOldest();
    }
    if (result_ == CRsyncWrapper::kDone && (!out_.Put(&kDeltaEnd, 1) || !Flush()))
      result_ = CRsyncWrapper::kIoError;
    return result_;
  }

 private:
  void Work(Piece& piece, SignaturePtr& signature) {
    if (!signature) {
      piece.result = LoadSignature(signatureBytes_, signature);
      if (piece.result != CRsyncWrapper::kDone) {
        signature.reset();
        return;
      }
    }
    DeltaPiece(piece, signature.get(), feedLength_);
  }
  // Puts the oldest piece's commands out (not its magic nor its end
  // command).
  void PutOldest() {
    unsigned slot = 0;
    static_cast<void>(line_.Next(slot));  // the work never fails
    const Piece& piece = pieces_[slot];
    if (piece.result != CRsyncWrapper::kDone) {
      result_ = piece.result;
    } else if (!out_.Put(piece.output.data() + kDeltaMagicLength,
                         piece.output.size() - kDeltaMagicLength - 1)) {
      result_ = CRsyncWrapper::kIoError;
    }
    line_.Release(slot);
  }
  // What is out goes on once no further piece is done: the peer's patch
  // starts early, and pieces done together make one write.
  bool Flush() {
    if (result_ == CRsyncWrapper::kDone && !out_.Flush()) result_ = CRsyncWrapper::kIoError;
    return result_ == CRsyncWrapper::kDone;
  }

  const Stream& input_;
  DeltaOutput& out_;
  const std::size_t pieceLength_;
  const std::size_t feedLength_;
  const unsigned threads_;
  std::vector<unsigned char> signatureBytes_;  // for the threads' copies
  std::vector<SignaturePtr> signatures_;       // per thread
  int result_ = CRsyncWrapper::kDone;
  std::vector<Piece> pieces_;
  SlotLine line_;  // last: its threads end before the pieces and signatures go
};

}  // namespace
}  // namespace rsyncjob

int CRsyncWrapper::MakeDelta(void* newUser, ReadCallback readNew, void* signatureUser,
                             ReadCallback readSignature, void* deltaUser, WriteCallback write) {
  using namespace rsyncjob;
  if (!impl_ || readNew == nullptr || readSignature == nullptr || write == nullptr) return kNoWrapper;
  // The signature is read here whole; each thread loads its own copy.
  std::vector<unsigned char> signatureBytes;
  SignaturePtr signature;
  const Stream signatureInput{signatureUser, nullptr, 0, readSignature, nullptr, nullptr};
  const int loaded = ReadSignature(signatureInput, impl_->inputLength, signatureBytes, signature);
  if (loaded != kDone) return loaded;

  const Stream input{newUser, nullptr, 0, readNew, nullptr, nullptr};
  Stream output{deltaUser, nullptr, 0, nullptr, write, nullptr};
  if (!output.Allocate(impl_->outputLength)) return kOutOfMemory;
  DeltaOutput out(output);
  bool ended = false;
  const int first =
      FirstDeltaPiece(input, impl_->deltaPieceLength, out).Run(signature.get(), impl_->inputLength, ended);
  if (first != kDone) return first;
  if (ended) return out.Put(&kDeltaEnd, 1) && out.Flush() ? kDone : kIoError;
  if (!out.Flush()) return kIoError;
  return LaterDeltaPieces(*impl_, input, out, signatureBytes, std::move(signature)).Run();
}

}  // namespace zr
