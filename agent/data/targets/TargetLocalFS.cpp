/*
 * Serves local copies through a CRsyncTarget broker, passing most calls straight through and
 * sending write-mode OpenFilePatch data through a CRsyncSource whose output comes back into this
 * object's signature and patching methods. Write opens on a plug-in that can move go through
 * OpenWrite, which records a Replacement under the open handle in replacements_. CloseReplacement
 * moves it into held_ under a new nonzero token, and CommitHeld or DropHeld then moves or deletes
 * its temporary. patchingHeld_ carries the token of the delta's stored stream from
 * CloseFilePatching to CloseFileHeld. delta_, reset by OpenFile and OpenFilePatch, picks source_
 * or target_ for WriteFile, CloseFile and AbortFile.
 */
#include "agent/data/targets/TargetLocalFS.h"

#include "agent/data/hosting/TemporaryFiles.h"
#include "plugin-api/ErrorBoundary.h"
#include "plugin-api/ResultCodes.h"

namespace zr {

CTargetLocalFS::CTargetLocalFS(Tessarine::Session_ptr session, ILog* log, CExtensionLoader* loader,
                               const CSettings* settings)
    : log_(log), target_(session, log, loader, settings), source_(log, this) {
  // The hook captures `this`, so the destructor clears it after every replacement is gone.
  target_.SetReleaseHook([this](IBackupDataWrite& object) { OnRelease(object); });
}

CTargetLocalFS::~CTargetLocalFS() {
  // The source's abort closes the patching stream through this object.
  source_.Abort();
  // Whatever token the aborted patching stream left behind is dropped, deleting its temporary.
  DropHeld(TakePatchingHeld());
  while (!replacements_.empty()) static_cast<void>(AbortReplacement(replacements_.begin()));
  while (!held_.empty()) DropHeld(held_.begin()->first);
  target_.SetReleaseHook(nullptr);
}

int CTargetLocalFS::GetListing(const std::wstring& path, std::list<CFileInfo>& entries) {
  return target_.GetListing(path, entries);
}

int CTargetLocalFS::GetElementAttributes(const std::wstring& path, CFileAttributes& attributes) {
  return target_.GetElementAttributes(path, attributes);
}

int CTargetLocalFS::SetElementAttributes(const std::wstring& path, const CFileAttributes& attributes) {
  return target_.SetElementAttributes(path, attributes);
}

int CTargetLocalFS::CreateFolder(const std::wstring& path) { return target_.CreateFolder(path); }
int CTargetLocalFS::DeleteFolder(const std::wstring& path) { return target_.DeleteFolder(path); }
int CTargetLocalFS::DeleteFile(const std::wstring& path) { return target_.DeleteFile(path); }
int CTargetLocalFS::SetRoot(const std::wstring& path) { return target_.SetRootPath(path); }

bool CTargetLocalFS::CanMove(const std::wstring& path) {
  // A path that no plug-in holds gives null, so it is written in place.
  const CPluginEntry* entry = target_.FindHolder(path);
  return entry != nullptr && entry->IsMoveSupported();
}

int CTargetLocalFS::OpenFile(const std::wstring& path, FileAccessMode::ID mode, unsigned int& handle, bool) {
  // Cleared so WriteFile and CloseFile go to the broker, not to a delta job left from an earlier
  // open.
  delta_ = false;
  if (mode != FileAccessMode::Write) return target_.OpenFile(path, mode, handle);
  return OpenWrite(path, handle);
}

int CTargetLocalFS::OpenWrite(const std::wstring& path, unsigned int& handle) {
  // Asked first: a plug-in that cannot move gets no other call than before.
  if (!CanMove(path)) return target_.OpenFile(path, FileAccessMode::Write, handle);
  CFileAttributes attributes;
  const int found = target_.GetElementAttributes(path, attributes);
  // A folder is the plug-in's to refuse. Any failure but "not there" may
  // hide a stored file that an open in place would truncate. A new file
  // goes through a temporary too, so a failed write leaves no cut file (a
  // cut many-to-one archive would refuse every later start).
  if (found == kSuccess && attributes.IsDirectory())
    return target_.OpenFile(path, FileAccessMode::Write, handle);
  if (found != kSuccess && found != kPathNotFound) return found;
  Replacement replacement;
  replacement.path = path;
  // OpenTemporary finds a free name beside `path` and opens it. An empty name means none was
  // found, whatever the result.
  const int result = OpenTemporary(target_, path, handle, replacement.temporary);
  if (replacement.temporary.empty()) {
    WriteLogLine(log_, LogEvent::Error, L"No free temporary name beside the file '" + path + L"'");
  }
  // On failure nothing is recorded, so no later close or abort sees this handle as a replacement.
  if (result != kSuccess) return result;
  // The object, and its own name for the temporary, are kept so Reachable can later tell whether
  // the broker still routes the temporary to the object that wrote it.
  replacement.object = target_.GetCurrentObject();
  replacement.objectTemporary = target_.GetObjectPath(replacement.temporary);
  replacements_[handle] = replacement;
  return kSuccess;
}

bool CTargetLocalFS::Reachable(const Replacement& replacement) const {
  // A change of plug-in object, or of the root the broker joins in front of paths, makes this
  // false. The temporary is then never deleted or moved through another object.
  return replacement.object != nullptr && target_.GetCurrentObject() == replacement.object &&
         target_.GetObjectPath(replacement.temporary) == replacement.objectTemporary;
}

void CTargetLocalFS::DeleteTemporary(const Replacement& replacement) {
  // The delete's result is ignored; a failed delete leaves the temporary behind.
  if (Reachable(replacement)) static_cast<void>(target_.DeleteFile(replacement.temporary));
}

int CTargetLocalFS::CloseReplacement(Replacements::iterator open, unsigned int& held) {
  held = 0;
  const int result = target_.CloseFile(open->first);
  // The entry is erased whatever the close returns, so a failed close leaves no open replacement
  // behind.
  Replacement replacement = std::move(open->second);
  replacements_.erase(open);
  if (result != kSuccess) {
    DeleteTemporary(replacement);
    return result;
  }
  // Zero means "no token", so it is skipped when the counter wraps: UINT_MAX goes to 0, then to 1.
  if (++lastToken_ == 0) ++lastToken_;
  held = lastToken_;
  held_[held] = std::move(replacement);
  return kSuccess;
}

int CTargetLocalFS::AbortReplacement(Replacements::iterator open) {
  unsigned int held = 0;
  // If the close failed, `held` is 0 and the temporary is already deleted. DropHeld(0) finds
  // nothing, since no token is 0.
  const int result = CloseReplacement(open, held);
  DropHeld(held);
  return result;
}

int CTargetLocalFS::CommitHeld(unsigned int held) {
  // Token 0 comes from a write that needs no move, so it commits as success.
  if (held == 0) return kSuccess;
  const auto found = held_.find(held);
  if (found == held_.end()) return kFailed;
  const Replacement replacement = std::move(found->second);
  // The entry is erased before the move, so a token commits once; a second CommitHeld gives
  // kFailed.
  held_.erase(found);
  // An unreachable temporary is neither moved nor deleted here.
  if (!Reachable(replacement)) return kFailed;
  const int result = target_.MoveFile(replacement.temporary, replacement.path);
  // After a failed move the stored file is unchanged and only the temporary is removed.
  if (result != kSuccess) DeleteTemporary(replacement);
  return result;
}

void CTargetLocalFS::DropHeld(unsigned int held) {
  const auto found = held_.find(held);
  // Unknown tokens, 0 among them, are ignored.
  if (found == held_.end()) return;
  const Replacement replacement = std::move(found->second);
  held_.erase(found);
  DeleteTemporary(replacement);
}

void CTargetLocalFS::OnRelease(IBackupDataWrite& object) {
  // The broker closed the handles already; only the temporaries are left,
  // and the object must be told directly: the broker is mid-switch.
  for (Replacements* replacements : {&replacements_, &held_}) {
    for (auto it = replacements->begin(); it != replacements->end();) {
      if (it->second.object != &object) {
        ++it;
        continue;
      }
      // Copied before erase destroys the entry. The object's own name is used because the broker
      // cannot route paths during its switch.
      const std::wstring temporary = it->second.objectTemporary;
      it = replacements->erase(it);
      GuardVoid(nullptr, nullptr, [&] { static_cast<void>(object.DeleteFile(temporary)); });
    }
  }
}

unsigned int CTargetLocalFS::TakePatchingHeld() {
  // Take-and-clear, so one token is never both committed and dropped.
  const unsigned int held = patchingHeld_;
  patchingHeld_ = 0;
  return held;
}

int CTargetLocalFS::OpenFilePatch(const std::wstring& basePath, const std::wstring& path,
                                  FileAccessMode::ID mode, unsigned int& handle) {
  delta_ = false;
  // A read-mode patch open is the broker's rebuild of `path` from `basePath`.
  if (mode != FileAccessMode::Write) return target_.OpenFilePatch(basePath, path, handle);
  delta_ = true;
  const int result = source_.Open(basePath, path, handle);
  if (result != kSuccess) {
    // Cleared so the next write does not reach a source that never opened.
    delta_ = false;
    DropHeld(TakePatchingHeld());
  }
  return result;
}

int CTargetLocalFS::ReadFile(unsigned char* buffer, unsigned int& size, const unsigned int& handle) {
  return target_.ReadFile(buffer, size, handle);
}

int CTargetLocalFS::WriteFile(const unsigned char* data, unsigned int& size, const unsigned int& handle) {
  // In delta mode the handle is unused; source_ turns the data into a delta and writes it back
  // through WriteFilePatching.
  return delta_ ? source_.Write(data, size) : target_.WriteFile(data, size, handle);
}

int CTargetLocalFS::CloseFile(const unsigned int& handle) {
  unsigned int held = 0;
  // A failed close returns before any commit; its temporary is already deleted.
  const int result = CloseFileHeld(handle, held);
  if (result != kSuccess) return result;
  return CommitHeld(held);
}

int CTargetLocalFS::CloseFileHeld(const unsigned int& handle, unsigned int& held) {
  held = 0;
  if (delta_) {
    // A failed delta job still closes its patching stream: what that
    // stream held is dropped here.
    const int result = source_.Close();
    const unsigned int patching = TakePatchingHeld();
    if (result == kSuccess) {
      // On success the stream's token becomes the caller's. On failure its temporary is dropped.
      held = patching;
    } else {
      DropHeld(patching);
    }
    return result;
  }
  const auto replacement = replacements_.find(handle);
  // A handle that is no replacement is a plain broker close, and `held` stays 0.
  if (replacement == replacements_.end()) return target_.CloseFile(handle);
  return CloseReplacement(replacement, held);
}

int CTargetLocalFS::AbortFile(const unsigned int& handle) {
  if (!delta_) {
    const auto replacement = replacements_.find(handle);
    // A plain handle is simply closed; a replacement is closed and its temporary deleted.
    return replacement == replacements_.end() ? target_.CloseFile(handle) : AbortReplacement(replacement);
  }
  delta_ = false;
  // The delta abort always reports kSuccess, whatever the source did.
  source_.Abort();
  DropHeld(TakePatchingHeld());
  return kSuccess;
}

int CTargetLocalFS::BeginTransaction() { return target_.BeginTransaction(); }
int CTargetLocalFS::CommitTransaction() { return target_.CommitTransaction(); }

int CTargetLocalFS::OpenFileSignature(const std::wstring& path, unsigned int& handle) {
  return target_.OpenFileSignature(path, handle);
}

int CTargetLocalFS::ReadFileSignature(unsigned char* buffer, unsigned int& size, const unsigned int& handle) {
  // Signature handles are broker handles, so the plain read serves them.
  return target_.ReadFile(buffer, size, handle);
}

int CTargetLocalFS::CloseFileSignature(const unsigned int& handle) { return target_.CloseFile(handle); }

int CTargetLocalFS::OpenFilePatching(const std::wstring& basePath, const std::wstring& path,
                                     unsigned int& handle) {
  if (basePath == path) return target_.OpenFilePatching(basePath, path, handle);
  // A failed copy must keep the stored delta: written beside it.
  return OpenWrite(path, handle);
}

int CTargetLocalFS::WriteFilePatching(const unsigned char* data, unsigned int& size,
                                      const unsigned int& handle) {
  // Both kinds of patching handle are broker handles, so the plain write serves either.
  return target_.WriteFile(data, size, handle);
}

int CTargetLocalFS::CloseFilePatching(const unsigned int& handle) {
  const auto replacement = replacements_.find(handle);
  if (replacement == replacements_.end()) return target_.CloseFile(handle);
  // Held until the IFileSystem side knows whether the whole copy succeeded.
  DropHeld(TakePatchingHeld());
  // CloseReplacement writes the new token straight into patchingHeld_, or 0 after a failed close.
  return CloseReplacement(replacement, patchingHeld_);
}

int CTargetLocalFS::OpenFilePatch(const std::wstring& basePath, const std::wstring& path,
                                  unsigned int& handle) {
  return target_.OpenFilePatch(basePath, path, handle);
}

int CTargetLocalFS::ReadFilePatch(unsigned char* buffer, unsigned int& size, const unsigned int& handle) {
  return target_.ReadFile(buffer, size, handle);
}

int CTargetLocalFS::CloseFilePatch(const unsigned int& handle) { return target_.CloseFile(handle); }

}  // namespace zr
