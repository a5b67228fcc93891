// The patch job: one librsync job on the calling thread.

#include <cstdint>

#include "agent/data/delta/RsyncJob.h"

namespace zr {
namespace rsyncjob {
namespace {

// Basis access of the patch job. Without a basis a copy command cannot be
// served: an error, not a call through null.
rs_result CopyFromBasis(void* opaque, rs_long_t position, std::size_t* length, void** buffer) {
  const Stream* basis = static_cast<const Stream*>(opaque);
  if (basis == nullptr || basis->read == nullptr || basis->seek == nullptr) return RS_IO_ERROR;
  if (position < 0 || !basis->seek(static_cast<std::uint64_t>(position), basis->user)) return RS_IO_ERROR;
  const std::size_t got = basis->read(static_cast<unsigned char*>(*buffer), *length, basis->user);
  if (got == 0) return RS_INPUT_ENDED;
  if (got > *length) return RS_IO_ERROR;
  *length = got;
  return RS_DONE;
}

}  // namespace
}  // namespace rsyncjob

int CRsyncWrapper::ApplyPatch(void* basisUser, ReadCallback readBasis, void* deltaUser,
                              ReadCallback readDelta, void* outputUser, WriteCallback write,
                              SeekCallback seek) {
  using namespace rsyncjob;
  if (!impl_) return kNoWrapper;
  Stream basis{basisUser, nullptr, 0, readBasis, nullptr, seek};
  const bool haveBasis = readBasis != nullptr;
  Stream input{deltaUser, nullptr, 0, readDelta, nullptr, nullptr};
  Stream output{outputUser, nullptr, 0, nullptr, write, nullptr};
  if (readDelta != nullptr && !input.Allocate(impl_->inputLength)) return kOutOfMemory;
  // The rebuilt file passes through a buffer that stays in the cache between
  // the basis read and the write of each piece.
  if (write != nullptr && !output.Allocate(kFlushBytes)) return kOutOfMemory;
  JobPtr job(rs_patch_begin(&CopyFromBasis, haveBasis ? &basis : nullptr));
  if (!job) return kOutOfMemory;
  return Drive(job.get(), readDelta != nullptr ? &input : nullptr, write != nullptr ? &output : nullptr);
}

}  // namespace zr
