// The wrapper's settings; its jobs live in RsyncSignature.cpp,
// RsyncDelta.cpp and RsyncPatch.cpp, their shared parts in RsyncJob.cpp.

#include "agent/data/delta/RsyncWrapper.h"

#include <algorithm>
#include <new>

#include "agent/data/delta/RsyncJob.h"

namespace zr {

CRsyncWrapper::CRsyncWrapper() : impl_(new (std::nothrow) Impl) { rsyncjob::RouteLibraryErrors(); }

CRsyncWrapper::~CRsyncWrapper() = default;

std::uint32_t CRsyncWrapper::GetBlockLength() const { return impl_ ? impl_->blockLength : kBlockLength; }

void CRsyncWrapper::SetDeltaPieceLength(std::size_t length) {
  if (impl_)
    impl_->deltaPieceLength = std::max<std::size_t>(length - length % impl_->blockLength, impl_->blockLength);
}

}  // namespace zr
