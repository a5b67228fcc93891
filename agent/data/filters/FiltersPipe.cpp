/*
 * Routes a copy's file-system calls through a chain of loaded filter stages before they reach the
 * target. Construction turns each filter string into a stage: a library found through the loader,
 * an optional link carrying the connection, and a filter from the library's factory. It then links
 * start_, the stages and end_ in order, leaving the delta stage out. With no stage, every call
 * passes to the target unchanged; a per-file chain opens the target at the path plus the summed
 * extension and transforms each handle's data; a many-to-one chain keeps items inside the filters
 * under pipe-numbered handles, loaded at SetRoot and written back as one object at commit.
 */
#include "agent/data/filters/FiltersPipe.h"

#include "ZavediDedozozuriz.hh"
#include "agent/data/hosting/FactoryLookup.h"
#include "agent/data/hosting/PluginLink.h"
#include "plugin-api/ErrorBoundary.h"
#include "plugin-api/PluginExports.h"
#include "plugin-api/ResultCodes.h"

namespace zr {

namespace {

// Keeps the order of the settings' sequence; a null entry becomes an empty string, so the result
// holds one name for each element.
std::vector<std::wstring> FilterNames(const ZavediDedozozuriz::ISettings& settings) {
  std::vector<std::wstring> names;
  for (CORBA::ULong i = 0; i < settings.filters.length(); ++i) {
    const CORBA::WChar* name = settings.filters[i];
    names.emplace_back(name != nullptr ? name : L"");
  }
  return names;
}

bool EndsWith(const std::wstring& text, const std::wstring& tail) {
  // An empty tail always matches, and the size test comes first so the compare offset cannot wrap
  // below zero.
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

CFiltersPipe::Stage::Stage(std::unique_ptr<CPluginLink> stageLink, IBackupDataFilter* stageFilter)
    : link(std::move(stageLink)), filter(stageFilter) {}

CFiltersPipe::Stage::~Stage() {
  // The filter may still use its link while it is destroyed.
  if (filter != nullptr) {
    // An exception from Destroy is swallowed so the link below is still reset and the destructor
    // itself does not throw.
    try {
      filter->Destroy();
    } catch (...) {
    }
  }
  link.reset();
}

CFiltersPipe::CFiltersPipe(IFileSystem* target, const std::vector<std::wstring>& filters,
                           const std::wstring& stream, Tessarine::Session_ptr session, ILog* log,
                           CExtensionLoader* loader, bool indexStream)
    : target_(target),
      loader_(loader),
      stream_(stream),
      end_(target),
      session_(session),
      log_(log),
      indexStream_(indexStream) {
  AddFilters(filters);
  // The first linking leaves the delta stage out; only LinkDeltaFilter(true), as a
  // CDeltaFilterGuard does, puts it in the data path.
  LinkChain(false);
}

CFiltersPipe::CFiltersPipe(IFileSystem* target, const ZavediDedozozuriz::ISettings& settings,
                           const std::wstring& stream, Tessarine::Session_ptr session, ILog* log,
                           CExtensionLoader* loader, bool indexStream)
    : CFiltersPipe(target, FilterNames(settings), stream, session, log, loader, indexStream) {}

CFiltersPipe::~CFiltersPipe() = default;

void CFiltersPipe::AddFilters(const std::vector<std::wstring>& filters) {
  for (const std::wstring& filter : filters) {
    const size_t first = filter.find(L'\\');
    // Example: "xdelta\default.zrl" gives name "xdelta" and connection "default.zrl"; "xor\a\b"
    // has a second backslash, so the whole string is looked up as a name with no connection.
    const bool twoParts = first != std::wstring::npos && filter.find(L'\\', first + 1) == std::wstring::npos;
    if (twoParts) {
      AddFilter(filter.substr(0, first), filter.substr(first + 1));
    } else {
      AddFilter(filter, std::wstring());
    }
  }
}

// A filter that cannot be made is left out rather than failing the stream:
// the chain then simply lacks that step. The link is made before the filter
// because the factory reads its settings through it, and it must live as
// long as the filter, so both are kept (or discarded) together.
void CFiltersPipe::AddFilter(const std::wstring& name, const std::wstring& connection) {
  // Without a loader every name counts as unknown and nothing is added.
  CFilterEntry* entry = loader_ != nullptr ? loader_->FindFilter(name) : nullptr;
  if (entry == nullptr || entry->GetLibrary() == nullptr) return;
  std::unique_ptr<CPluginLink> link;
  IBackupDataFilter* filter = nullptr;
  bool manyToOne = false;
  std::wstring extension;
  try {
    // Without a connection no link is made and the factory receives a null link.
    if (!connection.empty()) {
      link = std::make_unique<CPluginLink>(session_);
      (void)link->SetFilter(*entry, connection);
    }
    auto factory = FindFactory<GetFilterFn>(entry->GetLibrary(), kGetFilterName);
    if (factory != nullptr) filter = factory(log_, link.get());
    if (filter != nullptr) {
      manyToOne = filter->IsManyToOne();
      const wchar_t* text = filter->GetFileExtension();
      extension = text != nullptr ? text : L"";
    }
  } catch (...) {
    // A throw after the filter was made hands both to a temporary Stage, which destroys the filter
    // before its link, the same order as for a kept stage.
    Stage discard(std::move(link), filter);
    return;
  }
  if (filter == nullptr) return;  // the link goes with `link`
  chain_.emplace_back(std::move(link), filter);
  // The position is the index among all stages, which is what LinkChain compares against.
  if (name == kDeltaFilterName) deltaPosition_ = static_cast<int>(chain_.size()) - 1;
  // One many-to-one stage is enough to make the whole pipe many-to-one.
  if (manyToOne) manyToOne_ = true;
  // Extensions join in chain order, the delta stage's included: ".z" then ".pk" would give
  // ".z.pk".
  extension_ += extension;
}

void CFiltersPipe::LinkChain(bool includeDelta) {
  // Example: stages xdelta (0) and xor (1) with deltaPosition_ 0 link as start_, xor, end_; with
  // includeDelta as start_, xdelta, xor, end_. With no kept stage, start_ feeds end_ directly.
  IBackupDataFilter* last = &start_;
  int position = 0;
  for (Stage& stage : chain_) {
    // deltaPosition_ -1 matches no position, so without a delta stage every stage is linked.
    if (includeDelta || position != deltaPosition_) {
      last->SetNextFilter(stage.filter);
      last = stage.filter;
    }
    ++position;
  }
  last->SetNextFilter(&end_);
}

int CFiltersPipe::LinkDeltaFilter(bool includeDelta) {
  if (deltaPosition_ < 0) return -1;
  LinkChain(includeDelta);
  return 0;
}

std::wstring CFiltersPipe::GetRelativePath(const std::wstring& path) const {
  // Only lengths are used: with root "vault" (5), "vault\x\y" gives "x\y", while "vault" and
  // "vault\" (not above 6) give an empty path.
  if (path.empty() || path.size() <= root_.size() + 1) return std::wstring();
  return path.substr(root_.size() + 1);
}

std::wstring CFiltersPipe::ObjectName() const {
  const std::wstring name = stream_ + extension_;
  // Example: stream "backup", extension ".pk": root "vault" gives "vault\backup.pk", an empty root
  // "backup.pk".
  return root_.empty() ? name : root_ + L"\\" + name;
}

// Only "not there" may start empty: an object that exists but cannot be
// read (or that the chain cannot take in) would be replaced at the commit by
// one holding only this transaction's items.
int CFiltersPipe::SetRoot(const std::wstring& root) {
  root_ = root;
  // Each SetRoot starts a new transaction, so the previous one's failure flags and open write
  // handles are dropped first.
  itemFailed_ = false;
  writeItems_.clear();
  startFailed_ = false;
  // Without a many-to-one stage nothing is loaded; the root only matters to GetRelativePath and
  // ObjectName.
  if (!HasFilters() || !manyToOne_) return kSuccess;
  const std::wstring object = ObjectName();
  CFileAttributes attributes;
  const int found = target_->GetElementAttributes(object, attributes);
  // The query's own code stands unless it is not-found or success, so any other answer is returned
  // unchanged.
  int result = found;
  if (found == kPathNotFound) {
    result = start_.BeginTransaction(0);
  } else if (found == kSuccess) {
    unsigned int handle = 0;
    result = target_->OpenFile(object, FileAccessMode::Read, handle, true);
    if (result == kSuccess) {
      result = start_.BeginTransaction(handle);
      // The chain is begun from the open object, which is closed right after whatever the close
      // returns.
      static_cast<void>(target_->CloseFile(handle));
    }
  }
  if (result == kSuccess) return kSuccess;
  startFailed_ = true;
  WriteLogLine(log_, LogEvent::Error, L"Can't read '" + object + L"': the transaction is not started");
  return result;
}

int CFiltersPipe::CommitTransaction() {
  unsigned int held = 0;
  // A failed PrepareCommit always leaves held at 0, so returning here never leaves anything held.
  const int prepared = PrepareCommit(held);
  if (prepared != kSuccess) return prepared;
  return FinishCommit(held, true);
}

int CFiltersPipe::RefuseCommit() const {
  // Checked in order: failed start, failed write item, write item still open; the first that holds
  // logs its line and gives kFailed.
  if (startFailed_) {
    WriteLogLine(log_, LogEvent::Error,
                 L"Can't commit '" + ObjectName() + L"': its transaction did not start");
    return kFailed;
  }
  if (itemFailed_) {
    // The chain holds a cut-off item: writing it would replace a good object.
    WriteLogLine(log_, LogEvent::Error, L"Can't commit '" + ObjectName() + L"': an item of it failed");
    return kFailed;
  }
  if (!writeItems_.empty()) {
    WriteLogLine(log_, LogEvent::Error, L"Can't commit '" + ObjectName() + L"': an item of it is still open");
    return kFailed;
  }
  return kSuccess;
}

int CFiltersPipe::PrepareCommit(unsigned int& held) {
  held = 0;
  // Unfiltered and per-file pipes wrote each file as it closed, so there is nothing left to
  // commit.
  if (!HasFilters() || !manyToOne_) return kSuccess;
  const int refused = RefuseCommit();
  if (refused != kSuccess) return refused;
  // written_ is never cleared, not by SetRoot nor by a commit, so once anything was written every
  // later commit rewrites the whole object.
  if (!written_) return kSuccess;
  unsigned int handle = 0;
  const int opened = target_->OpenFile(ObjectName(), FileAccessMode::Write, handle, true);
  if (opened != kSuccess) return opened;
  const int committed = start_.CommitTransaction(handle);
  if (committed != kSuccess) {
    // The unfinished write is aborted, so the stored object keeps its old content.
    static_cast<void>(target_->AbortFile(handle));
    return committed;
  }
  // The close is where a remote or delta write of the object is applied.
  const int closed = target_->CloseFileHeld(handle, held);
  // A token that comes with a failed close is dropped here, so a caller never gets both a token
  // and a failure.
  if (closed != kSuccess && held != 0) {
    target_->DropHeld(held);
    held = 0;
  }
  return closed;
}

int CFiltersPipe::FinishCommit(unsigned int held, bool keep) {
  // Nothing written, or a failure already dropped the token: no target call.
  if (held == 0) return kSuccess;
  if (keep) return target_->CommitHeld(held);
  target_->DropHeld(held);
  return kSuccess;
}

int CFiltersPipe::PrepareItem(const std::wstring& path, bool write, unsigned int& handle) {
  // Item handles come from the pipe's counter, starting at 1, not from the target; the chain keys
  // the item by its path relative to the root.
  handle = NextHandle();
  const int result = start_.PrepareTransform(GetRelativePath(path), write, handle);
  // Only successful write opens are tracked, so a read or a failed open can never block a commit.
  if (result == kSuccess && write) writeItems_.insert(handle);
  return result;
}

void CFiltersPipe::EndItem(unsigned int handle, bool failed) {
  // erase gives 0 for read or unknown handles, so only a tracked write handle can set itemFailed_;
  // a good end simply forgets it.
  if (writeItems_.erase(handle) != 0 && failed) itemFailed_ = true;
}

template <class TargetOpen>
int CFiltersPipe::OpenPerFile(TargetOpen targetOpen, const std::wstring& name, bool write,
                              unsigned int& handle) {
  unsigned int opened = 0;
  // The target opens first, and the chain is prepared on the target's own handle, which is the one
  // handed back.
  const int result = targetOpen(opened);
  if (result != kSuccess) return result;
  // The chain sees the caller's path without the extension.
  const int prepared = start_.PrepareTransform(name, write, opened);
  if (prepared != kSuccess) {
    (void)target_->AbortFile(opened);
    return prepared;
  }
  handle = opened;
  return kSuccess;
}

int CFiltersPipe::OpenFile(const std::wstring& path, FileAccessMode::ID mode, unsigned int& handle) {
  const bool write = mode == FileAccessMode::Write;
  // Index-stream opens pass deltaAllowed false to the target.
  const bool deltaAllowed = !indexStream_;
  if (!HasFilters()) return target_->OpenFile(path, mode, handle, deltaAllowed);
  // written_ is set before the open is tried, so even a failed write open makes later commits
  // write.
  if (write) written_ = true;
  if (manyToOne_) return PrepareItem(path, write, handle);
  // Per file, the target path gets the extension: "docs\a.txt" is stored as "docs\a.txt.z".
  return OpenPerFile(
      [&](unsigned int& opened) { return target_->OpenFile(path + extension_, mode, opened, deltaAllowed); },
      path, write, handle);
}

int CFiltersPipe::OpenFilePatch(const std::wstring& basePath, const std::wstring& path,
                                FileAccessMode::ID mode, unsigned int& handle) {
  const bool write = mode == FileAccessMode::Write;
  if (!HasFilters()) return target_->OpenFilePatch(basePath, path, mode, handle);
  if (write) written_ = true;
  if (manyToOne_) return PrepareItem(path, write, handle);
  return OpenPerFile(
      [&](unsigned int& opened) {
        // Both the base and the new path are stored objects, so both get the extension.
        return target_->OpenFilePatch(basePath + extension_, path + extension_, mode, opened);
      },
      path, write, handle);
}

int CFiltersPipe::ReadFile(unsigned char* buffer, unsigned int& size, const unsigned int& handle) {
  if (!HasFilters()) return target_->ReadFile(buffer, size, handle);
  return start_.ReverseTransform(buffer, size, handle);
}

int CFiltersPipe::WriteFile(const unsigned char* data, unsigned int& size, const unsigned int& handle) {
  if (!HasFilters()) return target_->WriteFile(data, size, handle);
  const int result = start_.DirectTransform(data, size, handle);
  // Only a tracked many-to-one write marks the transaction; per-file write failures are just
  // returned.
  if (result != kSuccess && manyToOne_ && writeItems_.count(handle) != 0) itemFailed_ = true;
  return result;
}

int CFiltersPipe::CloseFile(const unsigned int& handle) {
  if (!HasFilters()) return target_->CloseFile(handle);
  // FinishTransform pushes the last buffered data through the chain before anything is closed.
  const int finished = start_.FinishTransform(handle);
  if (manyToOne_) {
    // Many-to-one, the item ends inside the chain without touching the target; a failed flush
    // fails the transaction only for a write handle.
    EndItem(handle, finished != kSuccess);
    return finished;
  }
  // A failed final flush leaves a truncated file: it must not count as stored.
  const int closed = target_->CloseFile(handle);
  // Example: flush 7 and close 0 give 7; flush 0 and close 1 give 1.
  return finished != kSuccess ? finished : closed;
}

int CFiltersPipe::AbortFile(const unsigned int& handle) {
  if (!HasFilters()) return target_->AbortFile(handle);
  // The chain is finished on abort too, so it lets the handle go; its result is what the caller
  // gets.
  const int finished = start_.FinishTransform(handle);
  if (manyToOne_) {
    // A tracked write handle fails the transaction even when the flush succeeded.
    EndItem(handle, true);
    return finished;
  }
  // The target's abort result is dropped; the flush result stands.
  static_cast<void>(target_->AbortFile(handle));
  return finished;
}

int CFiltersPipe::GetListing(const std::wstring& path, std::list<CFileInfo>& entries) {
  if (!HasFilters()) return target_->GetListing(path, entries);
  int result;
  if (manyToOne_) {
    // Many-to-one listings come from the chain's content; the index stream reports a folder the
    // object lacks as empty.
    result = start_.GetListing(GetRelativePath(path), entries);
    if (result == kPathNotFound && indexStream_) result = kSuccess;
  } else {
    result = target_->GetListing(path, entries);
    for (CFileInfo& entry : entries) {
      // Only names longer than the extension are trimmed, so an entry named exactly ".z" keeps its
      // name.
      if (entry.Name.size() > extension_.size() && EndsWith(entry.Name, extension_)) {
        entry.Name.resize(entry.Name.size() - extension_.size());
      }
    }
  }
  // Sorted in every filtered case, even after a failed listing.
  entries.sort();
  return result;
}

bool CFiltersPipe::IsTargetFolder(const std::wstring& path) {
  CFileAttributes attributes;
  return target_->GetElementAttributes(path, attributes) == kSuccess && attributes.IsDirectory();
}

int CFiltersPipe::GetElementAttributes(const std::wstring& path, CFileAttributes& attributes) {
  if (!HasFilters()) return target_->GetElementAttributes(path, attributes);
  if (manyToOne_) {
    // An item is probed by preparing a read on a fresh handle; the chain gives no attributes, so
    // they are reset and only existence is reported.
    const unsigned int handle = NextHandle();
    // Any prepare failure is reported as not found.
    if (start_.PrepareTransform(GetRelativePath(path), false, handle) != kSuccess) return kPathNotFound;
    (void)start_.FinishTransform(handle);
    attributes = CFileAttributes();
    return kSuccess;
  }
  const int result = target_->GetElementAttributes(path + extension_, attributes);
  // Only a not-found with a non-empty extension is retried as a folder, since CreateFolder stores
  // folders without it.
  if (result != kPathNotFound || extension_.empty()) return result;
  // Folders are stored without the extension.
  CFileAttributes folder;
  // A missing plain path, or one that is a file, leaves the first not-found.
  if (target_->GetElementAttributes(path, folder) != kSuccess || !folder.IsDirectory()) return result;
  attributes = folder;
  return kSuccess;
}

int CFiltersPipe::SetElementAttributes(const std::wstring& path, const CFileAttributes& attributes) {
  if (!HasFilters()) return target_->SetElementAttributes(path, attributes);
  // Set even when many-to-one refuses the change.
  written_ = true;
  if (manyToOne_) return kNotSupported;
  const int result = target_->SetElementAttributes(path + extension_, attributes);
  // Same fallback to the plain folder path as GetElementAttributes.
  if (result != kPathNotFound || extension_.empty() || !IsTargetFolder(path)) return result;
  return target_->SetElementAttributes(path, attributes);
}

int CFiltersPipe::CreateFolder(const std::wstring& path) {
  if (!HasFilters()) return target_->CreateFolder(path);
  written_ = true;
  // Many-to-one keeps no folders on the target; the change only marks the pipe as written.
  return manyToOne_ ? kSuccess : target_->CreateFolder(path);
}

int CFiltersPipe::DeleteFolder(const std::wstring& path) {
  if (!HasFilters()) return target_->DeleteFolder(path);
  written_ = true;
  return manyToOne_ ? kSuccess : target_->DeleteFolder(path);
}

int CFiltersPipe::DeleteFile(const std::wstring& path) {
  if (!HasFilters()) return target_->DeleteFile(path);
  written_ = true;
  // Many-to-one deletes only mark the pipe written; the target is untouched until a commit.
  return manyToOne_ ? kSuccess : target_->DeleteFile(path + extension_);
}

bool CFiltersPipe::IsPathExists(const std::wstring& path) {
  CFileAttributes attributes;
  if (!HasFilters()) return target_->GetElementAttributes(path, attributes) == kSuccess;
  if (!manyToOne_) {
    if (target_->GetElementAttributes(path + extension_, attributes) == kSuccess) return true;
    // A folder stored without the extension still counts.
    return !extension_.empty() && IsTargetFolder(path);
  }
  // Many-to-one existence needs one readable byte: an item that prepares but yields 0 bytes counts
  // as absent.
  const unsigned int handle = NextHandle();
  if (start_.PrepareTransform(GetRelativePath(path), false, handle) != kSuccess) return false;
  unsigned char byte = 0;
  unsigned int size = 1;
  const int result = start_.ReverseTransform(&byte, size, handle);
  (void)start_.FinishTransform(handle);
  return result == kSuccess && size == 1;
}

}  // namespace zr
