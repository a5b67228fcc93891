// A copy target for tests of two-phase commits: every operation goes to an
// in-memory target, except that a write replacing an existing file and ended
// with CloseFileHeld is held (the old content stays visible) until
// CommitHeld puts it in place or DropHeld discards it; with `holds` false it
// acts as a target that cannot hold (the IFileSystem defaults). Attribute
// queries, opens and CommitHeld can be made to fail for one path.

#pragma once

#include <map>
#include <string>
#include <utility>

#include "agent/data/targets/IFileSystem.h"
#include "tests/storage/MemoryFileSystem.h"

namespace filterstest {

class HoldingFileSystem final : public zr::IFileSystem {
 public:
  // `inner` is not owned and must outlive this target.
  explicit HoldingFileSystem(zrtest::MemoryFileSystem& inner) : inner_(inner) {}

  int GetListing(const std::wstring& path, std::list<CFileInfo>& entries) override {
    return inner_.GetListing(path, entries);
  }
  int GetElementAttributes(const std::wstring& path, CFileAttributes& attributes) override {
    auto failed = failAttributes.find(path);
    if (failed != failAttributes.end()) return failed->second;
    return inner_.GetElementAttributes(path, attributes);
  }
  int SetElementAttributes(const std::wstring& path, const CFileAttributes& attributes) override {
    return inner_.SetElementAttributes(path, attributes);
  }
  int CreateFolder(const std::wstring& path) override { return inner_.CreateFolder(path); }
  int DeleteFolder(const std::wstring& path) override { return inner_.DeleteFolder(path); }
  int DeleteFile(const std::wstring& path) override { return inner_.DeleteFile(path); }
  int SetRoot(const std::wstring& path) override { return inner_.SetRoot(path); }
  int OpenFile(const std::wstring& path, FileAccessMode::ID mode, unsigned int& handle,
               bool deltaAllowed) override {
    auto failed = failOpen.find(path);
    if (failed != failOpen.end()) return failed->second;
    auto old = inner_.files.find(path);
    const bool replaces = mode == FileAccessMode::Write && old != inner_.files.end();
    const std::string content = replaces ? old->second : std::string();
    const int result = inner_.OpenFile(path, mode, handle, deltaAllowed);
    if (result == 0 && replaces) replaced_[handle] = {path, content};
    return result;
  }
  int OpenFilePatch(const std::wstring& basePath, const std::wstring& path, FileAccessMode::ID mode,
                    unsigned int& handle) override {
    return inner_.OpenFilePatch(basePath, path, mode, handle);
  }
  int ReadFile(unsigned char* buffer, unsigned int& size, const unsigned int& handle) override {
    return inner_.ReadFile(buffer, size, handle);
  }
  int WriteFile(const unsigned char* data, unsigned int& size, const unsigned int& handle) override {
    return inner_.WriteFile(data, size, handle);
  }
  int CloseFile(const unsigned int& handle) override {
    replaced_.erase(handle);
    return inner_.CloseFile(handle);
  }
  // A replacement ends with the old content back.
  int AbortFile(const unsigned int& handle) override {
    auto replaced = replaced_.find(handle);
    const int result = inner_.AbortFile(handle);
    if (replaced != replaced_.end()) {
      inner_.files[replaced->second.first] = replaced->second.second;
      replaced_.erase(replaced);
    }
    return result;
  }
  int CloseFileHeld(const unsigned int& handle, unsigned int& held) override {
    held = 0;
    if (!holds) return CloseFile(handle);
    auto replaced = replaced_.find(handle);
    const int result = inner_.CloseFile(handle);
    if (replaced == replaced_.end()) return result;
    const std::wstring path = replaced->second.first;
    if (result == 0) {
      held = ++lastHeld_;
      held_[held] = {path, inner_.files[path]};
    }
    inner_.files[path] = replaced->second.second;
    replaced_.erase(replaced);
    return result;
  }
  int CommitHeld(unsigned int held) override {
    if (held == 0) return 0;
    auto found = held_.find(held);
    if (found == held_.end()) return 1;
    auto failed = failCommit.find(found->second.first);
    if (failed != failCommit.end()) {
      held_.erase(found);
      return failed->second;
    }
    inner_.files[found->second.first] = found->second.second;
    held_.erase(found);
    return 0;
  }
  void DropHeld(unsigned int held) override { held_.erase(held); }
  int BeginTransaction() override { return inner_.BeginTransaction(); }
  int CommitTransaction() override { return inner_.CommitTransaction(); }

  // Replacements held and neither committed nor dropped.
  size_t HeldCount() const { return held_.size(); }

  bool holds = true;
  std::map<std::wstring, int> failAttributes;  // path -> GetElementAttributes result
  std::map<std::wstring, int> failOpen;        // path -> OpenFile result
  std::map<std::wstring, int> failCommit;      // path -> CommitHeld result (the held write dropped)

 private:
  zrtest::MemoryFileSystem& inner_;
  std::map<unsigned int, std::pair<std::wstring, std::string>> replaced_;  // handle -> path, old content
  std::map<unsigned int, std::pair<std::wstring, std::string>> held_;      // token -> path, new content
  unsigned int lastHeld_ = 0;
};

}  // namespace filterstest
