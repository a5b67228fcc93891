// A plug-in that serves a real folder: rest paths ("\"-separated) are taken
// below a root folder. The root is the link value "Folder" when the link has
// one, else the environment variable ZRTEST_FOLDER_ROOT.
//
// Built several times with different ZRTEST_* definitions: the name, the
// file-system type, whether it is configurable and which factories exist.
// The environment variables ZRTEST_FOLDER_NO_SEEK and ZRTEST_FOLDER_NO_MOVE,
// read when the library's info is taken, make it report no seek or no move
// support. Faults (tests/plugins/FolderFaults.h) are set through exports.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include "plugin-api/PluginBase.h"
#include "plugin-api/PluginExports.h"
#include "tests/plugins/Counters.h"
#include "tests/plugins/FolderFaults.h"
#include "tests/support/FixedPluginInfo.h"
#include "zrlib/strings/Strings.h"

namespace fs = std::filesystem;

namespace {

// Shared by every FolderPlugin object in the library, indexed by zrtest::Fault. Atomic, so a test
// can change a fault while plug-in calls run on other threads.
std::atomic<long long> faults[zrtest::kFaultCount];
// Byte and call counters are summed over all handles and objects. Only ResetFaults clears them, so
// a limit set after some traffic counts what has already passed.
std::atomic<long long> bytesWritten{0};
std::atomic<long long> bytesRead{0};
std::atomic<long long> moves{0};
std::atomic<long long> deletes{0};

// The loop zeroes everything first, so the four count limits must then be set back to -1. A limit
// of 0 would refuse every byte or call.
void ResetFaults() {
  for (auto& fault : faults) fault = 0;
  faults[zrtest::kFailWriteAfter] = -1;
  faults[zrtest::kFailReadAfter] = -1;
  faults[zrtest::kFailMoveAfter] = -1;
  faults[zrtest::kFailDeleteAfter] = -1;
  faults[zrtest::kWriteFailCode] = 1;
  bytesWritten = 0;
  bytesRead = 0;
  moves = 0;
  deletes = 0;
}

// Counts one call against the limit `fault`; true when it must fail.
bool CallRefused(zrtest::Fault fault, std::atomic<long long>& calls) {
  const long long limit = faults[fault];
  // The counter goes up on every call, including refused ones and calls made while the fault is
  // off. With limit 2, calls 0 and 1 pass and the third (count 2) is refused. With -1, nothing is
  // refused.
  return calls++ >= limit && limit >= 0;
}

// Namespace-scope initializer, so ResetFaults runs when the library is loaded and limits start off
// rather than at zero.
const bool faultsReady = (ResetFaults(), true);

// How many of `size` bytes may pass before the limit `fault`, given the
// `used` bytes so far; all of them when the fault is off.
unsigned int Allowed(zrtest::Fault fault, const std::atomic<long long>& used, unsigned int size) {
  const long long limit = faults[fault];
  if (limit < 0) return size;
  // Example: limit 100, used 80, size 50 gives 20. With used 120 the difference is negative and is
  // clamped to 0.
  return static_cast<unsigned int>(std::clamp<long long>(limit - used, 0, size));
}

// Each open handle maps to one stdio stream. Handles opened for writing are also recorded, so
// CloseFile can apply kFailWriteClose to them alone.
class FolderPlugin final : public IBackupDataWrite, private PluginBase {
 public:
  FolderPlugin(ILog* log, ILink* link) : PluginBase(log) {
    std::wstring folder;
    // A non-empty link value "Folder" wins over the environment. When neither gives a root, root_
    // stays empty and every path-taking method answers 1.
    if (link != nullptr && link->GetValue(L"Folder", folder) && !folder.empty()) {
      root_ = fs::u8path(ZRLib::strings::WstrToUTF8(folder));
    } else if (const char* env = std::getenv("ZRTEST_FOLDER_ROOT")) {
      root_ = fs::path(env);
    }
    std::wstring tempPath;
    // When the link has WSTempPath, it is recorded through zrtest::SetLastTempPath.
    if (link != nullptr && link->GetValue(L"WSTempPath", tempPath)) zrtest::SetLastTempPath(tempPath);
  }
  ~FolderPlugin() override {
    // Streams the caller never closed are closed here, without running the close fault.
    for (auto& open : files_) std::fclose(open.second);
  }

  void Destroy() override {
    zrtest::Count(zrtest::kDestroy);
    delete this;
  }

  int OpenFile(const std::wstring& path, FileAccessMode::ID mode, unsigned int& handle) override {
    if (root_.empty()) return 1;
    const fs::path file = Resolve(path);
    std::FILE* f = nullptr;
    // Write mode creates missing parent folders and truncates any existing file. Read mode leaves
    // folders alone.
    if (mode == FileAccessMode::Write) {
      std::error_code ec;
      fs::create_directories(file.parent_path(), ec);
      f = std::fopen(file.c_str(), "wb");
    } else {
      f = std::fopen(file.c_str(), "rb");
      // errno is checked right after fopen, so a missing file answers 3 and other open errors
      // answer 1.
      if (f == nullptr && errno == ENOENT) return 3;
    }
    if (f == nullptr) return 1;
    // A handle is taken only after the stream opened, so failed opens never use one up.
    handle = NewHandle();
    files_[handle] = f;
    if (mode == FileAccessMode::Write) writeHandles_.insert(handle);
    zrtest::Count(zrtest::kOpen);
    LogWrite(LogEvent::Debug, L"opened %ls", path.c_str());
    return 0;
  }

  int ReadFile(unsigned char* buffer, unsigned int& size, const unsigned int& handle) override {
    std::FILE* f = Find(handle);
    if (f == nullptr) return 1;
    // The steps run in this order: delay, short-read cap, then the shared byte limit.
    if (faults[zrtest::kReadDelayMs] > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(faults[zrtest::kReadDelayMs]));
    unsigned int want = size;
    if (faults[zrtest::kShortRead] > 0)
      want = std::min<unsigned int>(want, static_cast<unsigned int>(faults[zrtest::kShortRead]));
    const unsigned int allowed = Allowed(zrtest::kFailReadAfter, bytesRead, want);
    const std::size_t got = std::fread(buffer, 1, allowed, f);
    size = static_cast<unsigned int>(got);
    bytesRead += static_cast<long long>(got);
    // The byte limit cut this read and every allowed byte arrived. Example: limit 10, 6 read, 8
    // wanted gives 4 bytes and 0. The next call is allowed 0, so it answers 1 with size 0.
    if (allowed < want && got == allowed) return got == 0 ? 1 : 0;
    // An ordinary end of file answers 5 with size 0, while a stream error answers 1.
    if (got == 0) return std::ferror(f) ? 1 : 5;
    return 0;
  }

  int SeekFile(const unsigned int& handle, const unsigned long long& position) override {
    std::FILE* f = Find(handle);
    if (f == nullptr || faults[zrtest::kFailSeek] != 0) return 1;
    // The position is absolute from the start of the file.
    return fseeko(f, static_cast<off_t>(position), SEEK_SET) == 0 ? 0 : 1;
  }

  int CloseFile(const unsigned int& handle) override {
    // Counted before the lookup, so closing an unknown handle is counted too, then answers 1.
    zrtest::Count(zrtest::kClose);
    auto it = files_.find(handle);
    if (it == files_.end()) return 1;
    int rc = std::fclose(it->second) == 0 ? 0 : 1;
    files_.erase(it);
    // The handle leaves both the stream map and writeHandles_, so it may be handed out again. The
    // fault code replaces fclose's own result.
    if (writeHandles_.erase(handle) != 0 && faults[zrtest::kFailWriteClose] != 0)
      rc = static_cast<int>(faults[zrtest::kFailWriteClose]);
    return rc;
  }

  int GetElementAttributes(const std::wstring& path, CFileAttributes& attributes) override {
    if (root_.empty()) return 1;
    struct stat st;
    // A dangling symlink exists too: only a name that is not there at all
    // answers 3, so the agent never takes it for a free name.
    const fs::path file = Resolve(path);
    // stat follows the link. On ENOENT, lstat checks the link itself, and st then describes the
    // link.
    if (::stat(file.c_str(), &st) != 0 && (errno != ENOENT || ::lstat(file.c_str(), &st) != 0))
      return errno == ENOENT ? 3 : 1;
    attributes = ToAttributes(st);
    return 0;
  }

  int GetListing(const std::wstring& path, std::list<CFileInfo>& entries) override {
    if (root_.empty()) return 1;
    const fs::path folder = Resolve(path);
    std::error_code ec;
    // A missing folder answers 3. Entries are appended to the list, which is never cleared first.
    if (!fs::exists(folder, ec)) return 3;
    fs::directory_iterator it(folder, ec);
    if (ec) return 1;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      struct stat st;
      // An entry that both stat and lstat reject, such as one removed during the scan, is skipped.
      if (::stat(it->path().c_str(), &st) != 0 && ::lstat(it->path().c_str(), &st) != 0) continue;
      entries.emplace_back(ZRLib::strings::UTF8toWstr(it->path().filename().string()), ToAttributes(st));
    }
    // An error part-way answers 1, but entries already appended stay in the list.
    return ec ? 1 : 0;
  }

  void OnStop() override { zrtest::Count(zrtest::kOnStop); }

  int WriteFile(const unsigned char* data, unsigned int& size, const unsigned int& handle) override {
    std::FILE* f = Find(handle);
    if (f == nullptr) return 1;
    // Example: limit 100, 90 already written, 30 offered. Only 10 are written, size becomes 10 and
    // the result is kWriteFailCode.
    const unsigned int allowed = Allowed(zrtest::kFailWriteAfter, bytesWritten, size);
    const std::size_t put = std::fwrite(data, 1, allowed, f);
    bytesWritten += static_cast<long long>(put);
    const bool refused = allowed < size;
    size = static_cast<unsigned int>(put);
    if (refused) return static_cast<int>(faults[zrtest::kWriteFailCode]);
    return std::ferror(f) ? 1 : 0;
  }

  int SetElementAttributes(const std::wstring& path, const CFileAttributes& attributes) override {
    if (root_.empty()) return 1;
    const fs::path file = Resolve(path);
    std::error_code ec;
    if (!fs::exists(file, ec)) return 3;
    // Only the modification time is applied. UTIME_OMIT leaves the access time alone, and other
    // mask bits are ignored.
    if (attributes.Mask & CFileAttributes::kMaskModification) {
      struct timespec times[2];
      times[0].tv_sec = 0;
      times[0].tv_nsec = UTIME_OMIT;
      times[1].tv_sec = attributes.Modification;
      times[1].tv_nsec = 0;
      if (::utimensat(AT_FDCWD, file.c_str(), times, 0) != 0) return 1;
    }
    return 0;
  }

  int CreateFolder(const std::wstring& path) override {
    if (root_.empty()) return 1;
    std::error_code ec;
    // A folder that already exists sets no error, so it answers 0.
    fs::create_directories(Resolve(path), ec);
    return ec ? 1 : 0;
  }

  int DeleteFolder(const std::wstring& path) override {
    if (root_.empty()) return 1;
    std::error_code ec;
    const fs::path folder = Resolve(path);
    // A path that is missing or is a plain file answers 3. Otherwise the folder and all its
    // contents are removed.
    if (!fs::is_directory(folder, ec)) return 3;
    fs::remove_all(folder, ec);
    return ec ? 1 : 0;
  }

  int DeleteFile(const std::wstring& path) override {
    if (root_.empty()) return 1;
    std::error_code ec;
    const fs::path file = Resolve(path);
    // Existence is checked before the limit, so a missing file answers 3 without using up one of
    // the allowed calls.
    if (!fs::exists(file, ec)) return 3;
    if (CallRefused(zrtest::kFailDeleteAfter, deletes)) return 1;
    return fs::remove(file, ec) && !ec ? 0 : 1;
  }

  int MoveFile(const std::wstring& from, const std::wstring& to) override {
    if (root_.empty()) return 1;
    std::error_code ec;
    const fs::path source = Resolve(from);
    if (!fs::exists(source, ec)) return 3;
    if (CallRefused(zrtest::kFailMoveAfter, moves)) return 1;
    // rename creates no folders, so a missing target folder answers 1.
    fs::rename(source, Resolve(to), ec);
    return ec ? 1 : 0;
  }

  int BeginTransaction() override {
    // The transaction calls are only counted; files change as soon as each call is made.
    zrtest::Count(zrtest::kBegin);
    return 0;
  }

  int CommitTransaction() override {
    zrtest::Count(zrtest::kCommit);
    return 0;
  }

 private:
  // The file below the root; "." and ".." parts are dropped, so no path
  // reaches outside the root. Names are UTF-8 on disk.
  fs::path Resolve(const std::wstring& path) const {
    fs::path result = root_;
    std::wstring part;
    // Empty parts (from doubled separators), "." and ".." are skipped. Example: "a\..\b//c"
    // becomes root/a/b/c.
    auto add = [&result, &part] {
      if (!part.empty() && part != L"." && part != L"..")
        result /= fs::u8path(ZRLib::strings::WstrToUTF8(part));
      part.clear();
    };
    for (wchar_t c : path) {
      if (c == L'\\' || c == L'/')
        add();
      else
        part += c;
    }
    add();
    return result;
  }

  unsigned int NewHandle() {
    // By default, handles count up from 1 and are never reused.
    if (faults[zrtest::kReuseHandles] == 0) return nextHandle_++;
    unsigned int handle = 1;
    while (files_.count(handle) != 0) ++handle;
    return handle;
  }

  std::FILE* Find(unsigned int handle) const {
    auto it = files_.find(handle);
    // Answers null for handles that were never opened or are already closed.
    return it == files_.end() ? nullptr : it->second;
  }

  static CFileAttributes ToAttributes(const struct stat& st) {
    const bool dir = S_ISDIR(st.st_mode);
    // Times are narrowed to 32 bits, directories report size 0, and the last argument differs
    // between directories and other files.
    return CFileAttributes(static_cast<int32_t>(st.st_ctime), static_cast<int32_t>(st.st_atime),
                           static_cast<int32_t>(st.st_mtime), dir ? 0 : static_cast<uint64_t>(st.st_size),
                           dir ? CFileAttributes::kTypeDirectory : CFileAttributes::kTypeNormal,
                           dir ? 7u : 15u);
  }

  fs::path root_;
  std::map<unsigned int, std::FILE*> files_;
  std::set<unsigned int> writeHandles_;
  unsigned int nextHandle_ = 1;
};

}  // namespace

ZR_PLUGIN_EXPORT IPluginInfo* GetPluginInfo() {
  static_cast<void>(faultsReady);
  // The environment is read on each call, so a test can change it before the info is taken.
  const bool seek = std::getenv("ZRTEST_FOLDER_NO_SEEK") == nullptr;
  const bool move = std::getenv("ZRTEST_FOLDER_NO_MOVE") == nullptr;
  return new zrtest::FixedInfo(ZRTEST_NAME, L"1.0", ZRTEST_FS_TYPE, seek, move, ZRTEST_CONFIGURABLE);
}

ZR_PLUGIN_EXPORT void ZrTestSetFault(int which, long long value) {
  // Out-of-range indices are dropped, so the faults array is never indexed past its end.
  if (which >= 0 && which < zrtest::kFaultCount) faults[which] = value;
}

ZR_PLUGIN_EXPORT void ZrTestResetFaults() { ResetFaults(); }

#ifndef ZRTEST_NO_FACTORIES
// Both factories build the same class and each counts as one factory call.
ZR_PLUGIN_EXPORT IBackupDataRead* GetBackupDataRead(ILog* log, ILink* link) {
  zrtest::Count(zrtest::kFactory);
  return new FolderPlugin(log, link);
}

ZR_PLUGIN_EXPORT IBackupDataWrite* GetBackupDataWrite(ILog* log, ILink* link) {
  zrtest::Count(zrtest::kFactory);
  return new FolderPlugin(log, link);
}
#endif
