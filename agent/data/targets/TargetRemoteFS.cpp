/*
 * Serves the IFileSystem calls on a remote IDLBackupDataWrite reached over CORBA. Each call is
 * wrapped by Remote, which passes the result through PassableResult and turns any exception into
 * kFailed. Reads are sized per handle by a CReadPlan in plans_; the plan is made at open from a
 * measured length (file size, signature length or unknown) and removed at close. Writes go in
 * chunks of kChunkBytes. When delta copying applies, writes go through source_, which calls back
 * this object's signature and patching methods. measuredPath_ and measuredSize_ carry the size
 * measured in OpenFile to the signature open made during that callback.
 */
#include "agent/data/targets/TargetRemoteFS.h"

#include <omniORB4/CORBA.h>

#include <algorithm>
#include <cstring>
#include <exception>

#include "Tessarine.hh"
#include "ZavediDedozozuriz.hh"
#include "agent/data/adapters/AttributeConversion.h"
#include "agent/data/delta/RsyncWrapper.h"
#include "plugin-api/ResultCodes.h"

namespace zr {

namespace {

ZavediDedozozuriz::Attributes EmptyAttributes() {
  ZavediDedozozuriz::Attributes attributes{};
  // The struct is sent as inout, so its string member is given an allocated value before the call.
  attributes.CustomAttr = CORBA::wstring_dup(L"");
  return attributes;
}

}  // namespace

CTargetRemoteFS::CTargetRemoteFS(Tessarine::Session_ptr, ILog* log,
                                 ZavediDedozozuriz::IDLBackupDataWrite_ptr remote, const CSettings* settings,
                                 unsigned int callTimeoutMs)
    : remote_(ZavediDedozozuriz::IDLBackupDataWrite::_duplicate(remote)),
      log_(log),
      settings_(settings),
      source_(log, this) {
  // The timeout is set only on a non-nil reference.
  if (!CORBA::is_nil(remote_.get())) omniORB::setClientCallTimeout(remote_.get(), callTimeoutMs);
}

CTargetRemoteFS::~CTargetRemoteFS() = default;

template <class Call>
int CTargetRemoteFS::Remote(Call call) {
  try {
    return PassableResult(static_cast<int>(call()));
  } catch (const CORBA::Exception&) {
    return kFailed;
  } catch (const std::exception&) {
    return kFailed;
  }
}

bool CTargetRemoteFS::UseDeltaCopying() const {
  // Null settings_ falls back to the process-wide object; if that is null too, delta copying is
  // off.
  const CSettings* settings = settings_ != nullptr ? settings_ : CSettings::Instance();
  return settings != nullptr && settings->GetUseDeltaCopying();
}

int CTargetRemoteFS::GetListing(const std::wstring& path, std::list<CFileInfo>& entries) {
  ZavediDedozozuriz::List_var list;
  const int result = Remote([&] { return remote_->GetListing(path.c_str(), list.out()); });
  // The list is read only after success, and only when the out variable holds a sequence.
  if (result == kSuccess && list.operator->() != nullptr) AppendFromRemoteList(list.in(), entries);
  return result;
}

int CTargetRemoteFS::GetElementAttributes(const std::wstring& path, CFileAttributes& attributes) {
  ZavediDedozozuriz::Attributes remote = EmptyAttributes();
  const int result = Remote([&] { return remote_->GetElementAttributes(path.c_str(), remote); });
  // On failure the caller's attributes are left unchanged.
  if (result == kSuccess) attributes = FromRemoteAttributes(remote);
  return result;
}

int CTargetRemoteFS::SetElementAttributes(const std::wstring& path, const CFileAttributes& attributes) {
  const ZavediDedozozuriz::Attributes remote = ToRemoteAttributes(attributes);
  return Remote([&] { return remote_->SetElementAttributes(path.c_str(), remote); });
}

int CTargetRemoteFS::CreateFolder(const std::wstring& path) {
  return Remote([&] { return remote_->CreateFolder(path.c_str()); });
}

int CTargetRemoteFS::DeleteFolder(const std::wstring& path) {
  return Remote([&] { return remote_->DeleteFolder(path.c_str()); });
}

int CTargetRemoteFS::DeleteFile(const std::wstring& path) {
  return Remote([&] { return remote_->DeleteFile(path.c_str()); });
}

int CTargetRemoteFS::SetRoot(const std::wstring& path) {
  return Remote([&] { return remote_->SetRoot(path.c_str()); });
}

std::optional<std::uint64_t> CTargetRemoteFS::Measure(const std::wstring& path) {
  CFileAttributes attributes;
  // Unknown when the call fails or the size bit is absent from the mask, so no plan limit is set.
  if (GetElementAttributes(path, attributes) != kSuccess ||
      (attributes.Mask & CFileAttributes::kMaskSize) == 0)
    return std::nullopt;
  return attributes.Size;
}

void CTargetRemoteFS::Plan(unsigned int handle, std::optional<std::uint64_t> expected) {
  // insert_or_assign replaces any plan left under a reused handle number.
  plans_.insert_or_assign(handle, CReadPlan(expected));
}

int CTargetRemoteFS::OpenDelta(const std::wstring& basePath, const std::wstring& path, unsigned int& handle) {
  delta_ = true;
  const int result = source_.Open(basePath, path, handle);
  // Cleared on failure so later writes go to the remote handle.
  if (result != kSuccess) delta_ = false;
  return result;
}

int CTargetRemoteFS::OpenFile(const std::wstring& path, FileAccessMode::ID mode, unsigned int& handle,
                              bool deltaAllowed) {
  delta_ = false;
  const bool write = mode == FileAccessMode::Write;
  // Delta only for an allowed write with the setting on and an existing file; otherwise, or on
  // failure to get attributes, a plain remote open follows.
  if (deltaAllowed && write && UseDeltaCopying()) {
    CFileAttributes existing;
    if (GetElementAttributes(path, existing) == kSuccess) {
      // The signature open that follows sizes its reads by this measure.
      measuredPath_ = path;
      measuredSize_.reset();
      if ((existing.Mask & CFileAttributes::kMaskSize) != 0) measuredSize_ = existing.Size;
      const int result = OpenDelta(path, path, handle);
      // Cleared at once so a later signature open of the same path measures again.
      measuredPath_.clear();
      measuredSize_.reset();
      // Only kNotSupported falls back to a plain open; success and other failures are returned as
      // they are.
      if (result != kNotSupported) return result;
    }
  }
  CORBA::ULong opened = 0;
  const int result = Remote([&] {
    return remote_->OpenFile(path.c_str(), write ? ZavediDedozozuriz::Write : ZavediDedozozuriz::Read,
                             opened);
  });
  if (result != kSuccess) return result;
  // The handle is set only on success.
  handle = opened;
  // Measured once open, so the reads ask for what the file holds.
  if (!write) Plan(opened, Measure(path));
  return result;
}

int CTargetRemoteFS::OpenFilePatch(const std::wstring& basePath, const std::wstring& path,
                                   FileAccessMode::ID mode, unsigned int& handle) {
  delta_ = false;
  if (mode == FileAccessMode::Write) return OpenDelta(basePath, path, handle);
  // Read mode is the three-argument patch open, which plans reads with no known length.
  return OpenFilePatch(basePath, path, handle);
}

int CTargetRemoteFS::RemoteRead(unsigned char* buffer, unsigned int& size, unsigned int handle,
                                unsigned int most) {
  const auto plan = plans_.find(handle);
  // A plan decides how much to ask for; without one, the lesser of the caller's size and `most`.
  // For example, asking 1 MiB with most = kChunkBytes asks for at most kChunkBytes.
  const unsigned int wanted = plan != plans_.end() ? plan->second.Ask(size, most) : std::min(size, most);
  // Zeroed first so a failure reports nothing read.
  size = 0;
  Tessarine::BinaryData data;
  data.length(wanted);  // the sequence is inout: the peer fills it in place
  CORBA::ULong count = wanted;
  const int result = Remote([&] { return remote_->ReadFile(data, count, handle); });
  if (result != kSuccess) return result;
  // More than asked for is a broken peer; nothing with success would make a
  // read loop spin.
  if (count > wanted || (wanted > 0 && count == 0)) return kFailed;
  // Bounded by the sequence's length too: a count of 10 with a 6-byte sequence copies 6.
  const CORBA::ULong copied = std::min<CORBA::ULong>(count, data.length());
  if (copied > 0) std::memcpy(buffer, data.get_buffer(), copied);
  size = copied;
  // The plan learns how much was asked and how much came, for sizing later reads.
  if (plan != plans_.end()) plan->second.Delivered(wanted, copied);
  return kSuccess;
}

int CTargetRemoteFS::RemoteWrite(const unsigned char* data, unsigned int& size, unsigned int handle) {
  unsigned int done = 0;
  // do-while: a zero-length write still makes one remote call with an empty chunk.
  do {
    // A write of 3 × kChunkBytes + 5 bytes makes four calls, the last of 5 bytes.
    const unsigned int part = std::min(size - done, kChunkBytes);
    // Wraps the caller's bytes without copying or releasing them.
    const Tessarine::BinaryData chunk(part, part, const_cast<CORBA::Octet*>(data + done), false);
    CORBA::ULong taken = part;
    const int result = Remote([&] { return remote_->WriteFile(chunk, taken, handle); });
    if (result != kSuccess) {
      size = done;
      return result;
    }
    // `taken` is capped at `part`, so `done` never exceeds `size`.
    done += std::min<CORBA::ULong>(taken, part);
    if (taken < part) break;  // the peer took less: report what it took
  } while (done < size);
  size = done;
  return kSuccess;
}

int CTargetRemoteFS::RemoteClose(unsigned int handle) {
  // The plan is removed before the remote close, even if that close fails.
  plans_.erase(handle);
  return Remote([&] { return remote_->CloseFile(handle); });
}

int CTargetRemoteFS::ReadFile(unsigned char* buffer, unsigned int& size, const unsigned int& handle) {
  return RemoteRead(buffer, size, handle, kChunkBytes);
}

int CTargetRemoteFS::WriteFile(const unsigned char* data, unsigned int& size, const unsigned int& handle) {
  if (delta_) return source_.Write(data, size);
  return RemoteWrite(data, size, handle);
}

int CTargetRemoteFS::CloseFile(const unsigned int& handle) {
  // In delta mode the close ends the delta job; the handle is unused.
  if (delta_) return source_.Close();
  return RemoteClose(handle);
}

int CTargetRemoteFS::AbortFile(const unsigned int& handle) {
  // A plain handle is closed as CloseFile does, so delta_ is false on this path.
  if (!delta_) return CloseFile(handle);
  delta_ = false;
  source_.Abort();
  return kSuccess;
}

int CTargetRemoteFS::BeginTransaction() {
  return Remote([&] { return remote_->BeginTransaction(); });
}

int CTargetRemoteFS::CommitTransaction() {
  return Remote([&] { return remote_->CommitTransaction(); });
}

int CTargetRemoteFS::OpenFileSignature(const std::wstring& path, unsigned int& handle) {
  // A size measured by OpenFile for this path is reused; any other path is measured now.
  const std::optional<std::uint64_t> size = path == measuredPath_ ? measuredSize_ : Measure(path);
  CORBA::ULong opened = 0;
  const int result = Remote([&] { return remote_->OpenFileSignature(path.c_str(), opened); });
  if (result != kSuccess) return result;
  handle = opened;
  // The plan expects the signature's length for that file size; an unknown size leaves the reads
  // unplanned.
  Plan(opened, size ? std::optional<std::uint64_t>(CRsyncWrapper::SignatureLength(*size)) : std::nullopt);
  return result;
}

int CTargetRemoteFS::ReadFileSignature(unsigned char* buffer, unsigned int& size,
                                       const unsigned int& handle) {
  // Signature reads are capped at kSignatureReadBytes rather than kChunkBytes.
  return RemoteRead(buffer, size, handle, kSignatureReadBytes);
}

int CTargetRemoteFS::CloseFileSignature(const unsigned int& handle) { return RemoteClose(handle); }

int CTargetRemoteFS::OpenFilePatching(const std::wstring& basePath, const std::wstring& path,
                                      unsigned int& handle) {
  CORBA::ULong opened = 0;
  const int result = Remote([&] {
    // Equal paths patch the remote file in place; different paths store the delta as a plain
    // remote write of `path`. No plan is made, since this handle is only written.
    return basePath == path ? remote_->OpenFilePatching(basePath.c_str(), path.c_str(), opened)
                            : remote_->OpenFile(path.c_str(), ZavediDedozozuriz::Write, opened);
  });
  if (result == kSuccess) handle = opened;
  return result;
}

int CTargetRemoteFS::WriteFilePatching(const unsigned char* data, unsigned int& size,
                                       const unsigned int& handle) {
  return RemoteWrite(data, size, handle);
}

int CTargetRemoteFS::CloseFilePatching(const unsigned int& handle) { return RemoteClose(handle); }

int CTargetRemoteFS::OpenFilePatch(const std::wstring& basePath, const std::wstring& path,
                                   unsigned int& handle) {
  CORBA::ULong opened = 0;
  const int result = Remote([&] { return remote_->OpenFilePatch(basePath.c_str(), path.c_str(), opened); });
  if (result != kSuccess) return result;
  handle = opened;
  // The rebuilt file's length is not known before it is read.
  Plan(opened, std::nullopt);
  return result;
}

int CTargetRemoteFS::ReadFilePatch(unsigned char* buffer, unsigned int& size, const unsigned int& handle) {
  return RemoteRead(buffer, size, handle, kChunkBytes);
}

int CTargetRemoteFS::CloseFilePatch(const unsigned int& handle) { return RemoteClose(handle); }

}  // namespace zr
