// A copy target for tests: every operation goes to an in-memory target,
// except that attribute queries and opens can be made to fail for one path.
// It holds no write (the IFileSystem defaults), as a remote target.

#pragma once

#include <map>
#include <string>

#include "agent/data/targets/IFileSystem.h"
#include "tests/storage/MemoryFileSystem.h"

namespace copytest {

class FailingFileSystem final : public zr::IFileSystem {
 public:
  // `inner` is not owned and must outlive this target.
  explicit FailingFileSystem(zrtest::MemoryFileSystem& inner) : inner_(inner) {}

  int GetListing(const std::wstring& path, std::list<CFileInfo>& entries) override {
    return inner_.GetListing(path, entries);
  }
  int GetElementAttributes(const std::wstring& path, CFileAttributes& attributes) override {
    auto failed = failAttributes.find(path);
    return failed != failAttributes.end() ? failed->second : inner_.GetElementAttributes(path, attributes);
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
    return failed != failOpen.end() ? failed->second : inner_.OpenFile(path, mode, handle, deltaAllowed);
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
  int CloseFile(const unsigned int& handle) override { return inner_.CloseFile(handle); }
  int AbortFile(const unsigned int& handle) override { return inner_.AbortFile(handle); }
  int BeginTransaction() override { return inner_.BeginTransaction(); }
  int CommitTransaction() override { return inner_.CommitTransaction(); }

  std::map<std::wstring, int> failAttributes;  // path -> GetElementAttributes result
  std::map<std::wstring, int> failOpen;        // path -> OpenFile result

 private:
  zrtest::MemoryFileSystem& inner_;
};

}  // namespace copytest
