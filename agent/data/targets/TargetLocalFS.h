// A copy target on this machine: the write plug-in broker with the delta
// jobs (CRsyncTarget). A write-mode OpenFilePatch sends the data written as
// an rsync delta against the base file through a CRsyncSource over this
// object's own IRsyncSourceWrite side. Results are the broker's and the
// delta jobs', unchanged. One file at a time is written.
//
// Replacing a stored file: when the plug-in that holds a path reports that
// it can move files (asked before anything is opened), a write open of a
// file, stored or new, writes a new temporary beside it (OpenTemporary of
// agent/data/hosting/TemporaryFiles.h), and only a successful close moves
// that over the path (the plug-in's MoveFile must replace an existing
// destination); a failed write or close, or AbortFile, deletes the
// temporary and the old file stays. A write open whose GetElementAttributes
// fails other than with kPathNotFound fails too: the file may exist. Every
// file of a plug-in that cannot move (DB2: a write open of another name
// would restore into another database) is written in place. The
// stored delta of a difference copy (OpenFilePatch in write mode, different
// paths) is replaced the same way.
//
// A replacement belongs to the plug-in object it was opened on: when the
// broker releases that object (a switch to another plug-in or connection)
// or this target is destroyed, every replacement still open or held on it
// is aborted (its handle closed on that object, its temporary deleted, the
// stored file untouched). The target deletes and moves only temporaries it
// opened itself; listings show every object the plug-in lists.
// REQUIRES: IFileSystem operations from one thread at a time; the
// IRsyncSourceWrite side is called by the CRsyncSource on that thread.

#pragma once

#include <map>

#include "agent/data/Settings.h"
#include "agent/data/delta/IRsyncSourceWrite.h"
#include "agent/data/delta/RsyncSource.h"
#include "agent/data/delta/RsyncTarget.h"
#include "agent/data/hosting/ExtensionLoader.h"
#include "agent/data/targets/IFileSystem.h"

namespace zr {

class CTargetLocalFS final : public IFileSystem, public IRsyncSourceWrite {
 public:
  // `session`, `log` and `loader` are not owned and must outlive the target.
  // `settings` answers UseDeltaCopying for the patching jobs; null means the
  // process-wide settings object.
  CTargetLocalFS(Tessarine::Session_ptr session, ILog* log, CExtensionLoader* loader,
                 const CSettings* settings = nullptr);
  // Abandons a delta write still open and aborts every replacement still
  // open or held.
  ~CTargetLocalFS() override;

  int GetListing(const std::wstring& path, std::list<CFileInfo>& entries) override;
  int GetElementAttributes(const std::wstring& path, CFileAttributes& attributes) override;
  int SetElementAttributes(const std::wstring& path, const CFileAttributes& attributes) override;
  int CreateFolder(const std::wstring& path) override;
  int DeleteFolder(const std::wstring& path) override;
  // Deletes `path` only.
  int DeleteFile(const std::wstring& path) override;
  int SetRoot(const std::wstring& path) override;
  // The root the broker joins in front of every path.
  const std::wstring& GetRoot() const { return target_.GetRootPath(); }
  // A plain broker open, through a temporary file when it replaces a
  // stored file (above); `deltaAllowed` is not used.
  int OpenFile(const std::wstring& path, FileAccessMode::ID mode, unsigned int& handle,
               bool deltaAllowed) override;
  // Write mode: the delta against `basePath` is stored as `path`. Read
  // mode: the file rebuilt from `basePath` and the delta stored at `path`.
  int OpenFilePatch(const std::wstring& basePath, const std::wstring& path, FileAccessMode::ID mode,
                    unsigned int& handle) override;
  int ReadFile(unsigned char* buffer, unsigned int& size, const unsigned int& handle) override;
  int WriteFile(const unsigned char* data, unsigned int& size, const unsigned int& handle) override;
  // A replacement is moved over its file: the close's failure, else the
  // move's result (the temporary file deleted on either failure).
  int CloseFile(const unsigned int& handle) override;
  // A delta write is cut off and a replacement deleted (the target keeps
  // its file): the close's result; else CloseFile.
  int AbortFile(const unsigned int& handle) override;
  // A replacement (also the stored delta of a difference copy) is closed
  // and kept as a temporary under a token until CommitHeld moves it over its
  // file (the move's result; a failed move deletes it) or DropHeld deletes
  // it. The token is 0 for any other write (done as CloseFile does) and
  // after a failed close (the temporary deleted). CommitHeld of a token
  // that no longer exists (its plug-in object was released) gives kFailed.
  int CloseFileHeld(const unsigned int& handle, unsigned int& held) override;
  int CommitHeld(unsigned int held) override;
  void DropHeld(unsigned int held) override;
  int BeginTransaction() override;
  int CommitTransaction() override;

  int OpenFileSignature(const std::wstring& path, unsigned int& handle) override;
  int ReadFileSignature(unsigned char* buffer, unsigned int& size, const unsigned int& handle) override;
  int CloseFileSignature(const unsigned int& handle) override;
  // Equal paths: the delta is applied to the file in place. Different
  // paths: the delta itself is stored as the content of `path`, through a
  // replacement when `path` exists; the close of the IFileSystem side ends
  // it (CloseFile, AbortFile, CloseFileHeld).
  int OpenFilePatching(const std::wstring& basePath, const std::wstring& path, unsigned int& handle) override;
  int WriteFilePatching(const unsigned char* data, unsigned int& size, const unsigned int& handle) override;
  int CloseFilePatching(const unsigned int& handle) override;
  int OpenFilePatch(const std::wstring& basePath, const std::wstring& path, unsigned int& handle) override;
  int ReadFilePatch(unsigned char* buffer, unsigned int& size, const unsigned int& handle) override;
  int CloseFilePatch(const unsigned int& handle) override;

 private:
  // True when the plug-in that holds `path` (as the broker routes it)
  // reports that it moves files.
  bool CanMove(const std::wstring& path);
  // A stored file being replaced, and the temporary its content goes to.
  struct Replacement {
    const IBackupDataWrite* object = nullptr;  // the plug-in object it was opened on
    std::wstring path;
    std::wstring temporary;
    std::wstring objectTemporary;  // the temporary as `object` names it
  };
  using Replacements = std::map<unsigned int, Replacement>;

  // A write open of `path` (the delta flag untouched): in place or through
  // a replacement (above).
  int OpenWrite(const std::wstring& path, unsigned int& handle);
  // Closes the handle of `open`: on success its temporary is held under a
  // new token (`held`), else deleted. The close's result.
  int CloseReplacement(Replacements::iterator open, unsigned int& held);
  // Closes the handle of `open` and deletes its temporary: the close's result.
  int AbortReplacement(Replacements::iterator open);
  // Deletes the temporary of a replacement that is closed or whose handle
  // is gone.
  void DeleteTemporary(const Replacement& replacement);
  // True when `replacement`'s paths still reach its object through the broker.
  bool Reachable(const Replacement& replacement) const;
  // The broker releases `object`: every replacement on it is aborted.
  void OnRelease(IBackupDataWrite& object);
  // The token of the delta write's replaced stream (0 when none); cleared.
  unsigned int TakePatchingHeld();

  ILog* log_;
  Replacements replacements_;  // open write handle -> its replacement
  Replacements held_;          // token -> a closed replacement not yet moved
  unsigned int lastToken_ = 0;
  unsigned int patchingHeld_ = 0;  // the token of the delta write's replaced stream
  CRsyncTarget target_;
  CRsyncSource source_;  // after target_: destroyed first
  bool delta_ = false;   // the current write goes through source_
};

}  // namespace zr
