// Test filter "pack", extension ".pk": many-to-one. All items of a
// transaction live in memory between BeginTransaction and
// CommitTransaction and are stored as one archive:
//   repeated { u32 name length (characters), the name as 32-bit
//              characters, u64 data length, the data }
// in name order, little-endian. Counts factory calls, Destroy, Begin and
// Commit.
// ZrTestSetFailStage: 2 FinishTransform answers 7 (the item keeps what was
// written), 3 DirectTransform answers 7 and takes nothing.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "plugin-api/PluginExports.h"
#include "tests/plugins/Counters.h"
#include "tests/support/FixedPluginInfo.h"

namespace {

using Bytes = std::vector<unsigned char>;

// One setting for every PackFilter object. Only values 2 and 3 change behaviour.
std::atomic<int> failStage{0};

void PutNumber(Bytes& out, uint64_t value, int bytes) {
  // Lowest byte first. Example: value 0x0102 with bytes 2 gives 02 01.
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

bool GetNumber(const Bytes& in, size_t& at, int bytes, uint64_t& value) {
  // The remaining length is compared rather than at + bytes, so the check cannot overflow. On
  // failure, at and value are left unchanged.
  if (in.size() - at < static_cast<size_t>(bytes)) return false;
  value = 0;
  for (int i = 0; i < bytes; ++i) value |= static_cast<uint64_t>(in[at + i]) << (8 * i);
  at += bytes;
  return true;
}

class PackFilter final : public IBackupDataFilter {
 public:
  void Destroy() override {
    zrtest::Count(zrtest::kDestroy);
    delete this;
  }
  const wchar_t* GetFileExtension() const override { return L".pk"; }
  bool IsManyToOne() const override { return true; }

  // Handle 0: nothing stored yet. Else reads the stored archive through the
  // chain until its end.
  int BeginTransaction(const unsigned int& handle) override {
    zrtest::Count(zrtest::kBegin);
    items_.clear();
    // Handle 0, or no next stage, starts an empty transaction.
    if (handle == 0 || m_next == nullptr) return 0;
    Bytes archive;
    unsigned char buffer[4096];
    for (;;) {
      unsigned int size = sizeof(buffer);
      const int result = m_next->ReverseTransform(buffer, size, handle);
      // A read error is treated like the end, so whatever arrived before it is still parsed.
      if (result != 0 || size == 0) break;
      archive.insert(archive.end(), buffer, buffer + size);
    }
    // A malformed archive answers 1, but items parsed before the bad record stay in items_.
    return Parse(archive) ? 0 : 1;
  }

  int GetListing(const std::wstring& path, std::list<CFileInfo>& entries) override {
    const std::wstring prefix = path.empty() ? std::wstring() : path + L"\\";
    std::map<std::wstring, CFileAttributes> found;
    for (const auto& item : items_) {
      const std::wstring& name = item.first;
      // Only names under the prefix count, and a name equal to the prefix itself is skipped.
      if (name.compare(0, prefix.size(), prefix) != 0 || name.size() == prefix.size()) continue;
      const size_t slash = name.find(L'\\', prefix.size());
      CFileAttributes attributes;
      if (slash == std::wstring::npos) {
        attributes.Type = CFileAttributes::kTypeNormal;
        attributes.Size = item.second.size();
        attributes.Mask = CFileAttributes::kMaskSize;
      } else {
        attributes.Type = CFileAttributes::kTypeDirectory;
      }
      // Deeper names give a directory entry for their first part, and the map drops duplicates.
      // Example: items "a\b\c" and "a\d" listed at "a" give directory "b" and file "d".
      found[name.substr(prefix.size(), slash - prefix.size())] = attributes;
    }
    // An empty root listing answers 0, while a named path with nothing under it answers 3.
    if (found.empty() && !path.empty()) return 3;
    for (const auto& entry : found) entries.emplace_back(entry.first, entry.second);
    return 0;
  }

  int PrepareTransform(const std::wstring& name, bool forward, const unsigned int& handle) override {
    if (forward) {
      // Writing replaces any earlier data of the same name.
      items_[name].clear();
    } else if (items_.count(name) == 0) {
      return 3;
    }
    // Reopening a handle replaces its cursor and starts again at position 0.
    open_[handle] = Cursor{name, 0};
    return 0;
  }

  int DirectTransform(const unsigned char* data, unsigned int& size, const unsigned int& handle) override {
    auto cursor = open_.find(handle);
    if (cursor == open_.end()) return 1;
    if (failStage == 3) {
      // Nothing is taken, and the item keeps the bytes from earlier calls.
      size = 0;
      return 7;
    }
    Bytes& item = items_[cursor->second.name];
    item.insert(item.end(), data, data + size);
    return 0;
  }

  int ReverseTransform(unsigned char* buffer, unsigned int& size, const unsigned int& handle) override {
    auto cursor = open_.find(handle);
    if (cursor == open_.end()) return 1;
    const Bytes& item = items_[cursor->second.name];
    const size_t left = item.size() - cursor->second.position;
    if (left == 0) {
      size = 0;
      // At the end of the item it answers 5 with size 0, like end of file.
      return 5;
    }
    if (size > left) size = static_cast<unsigned int>(left);
    std::memcpy(buffer, item.data() + cursor->second.position, size);
    cursor->second.position += size;
    return 0;
  }

  int FinishTransform(const unsigned int& handle) override {
    // The cursor is removed even when stage 2 answers 7, so the item keeps its data.
    if (open_.erase(handle) == 0) return 1;
    return failStage == 2 ? 7 : 0;
  }

  int CommitTransaction(const unsigned int& handle) override {
    zrtest::Count(zrtest::kCommit);
    if (m_next == nullptr) return 1;
    // Records go out in map order, which is name order. Example header for L"ab" with 3 bytes: 02
    // 00 00 00, 61 00 00 00 62 00 00 00, then 03 and seven zero bytes, 20 bytes in all.
    for (const auto& item : items_) {
      Bytes header;
      PutNumber(header, item.first.size(), 4);
      for (wchar_t c : item.first) PutNumber(header, static_cast<uint32_t>(c), 4);
      PutNumber(header, item.second.size(), 8);
      int result = Send(header.data(), header.size(), handle);
      if (result == 0) result = Send(item.second.data(), item.second.size(), handle);
      // The first failure stops the commit, and that stage's result is passed back.
      if (result != 0) return result;
    }
    return 0;
  }

 private:
  struct Cursor {
    std::wstring name;
    size_t position;
  };

  // Hands `size` bytes to the next stage in pieces of at most 1 MiB.
  int Send(const unsigned char* data, size_t size, unsigned int handle) {
    size_t done = 0;
    while (done < size) {
      // Example: 2.5 MiB goes out as 1 MiB, 1 MiB, then 0.5 MiB when each piece is taken whole. A
      // stage that takes less gets the rest on the next loop.
      unsigned int part = static_cast<unsigned int>(std::min<size_t>(size - done, 1u << 20));
      const int result = m_next->DirectTransform(data + done, part, handle);
      if (result != 0) return result;
      // A stage that takes nothing yet answers 0 would make the loop spin, so this answers 1.
      if (part == 0) return 1;
      done += part;
    }
    return 0;
  }

  bool Parse(const Bytes& archive) {
    size_t at = 0;
    while (at < archive.size()) {
      uint64_t length = 0, character = 0, size = 0;
      if (!GetNumber(archive, at, 4, length)) return false;
      std::wstring name;
      for (uint64_t i = 0; i < length; ++i) {
        if (!GetNumber(archive, at, 4, character)) return false;
        name += static_cast<wchar_t>(character);
      }
      // The size check comes before the copy, so a truncated record fails instead of reading past
      // the end.
      if (!GetNumber(archive, at, 8, size) || archive.size() - at < size) return false;
      // A later record with the same name replaces the earlier one.
      items_[name].assign(archive.begin() + at, archive.begin() + at + size);
      at += size;
    }
    return true;
  }

  // Item data by name, held in memory until the next BeginTransaction clears it. Commit leaves it
  // in place.
  std::map<std::wstring, Bytes> items_;
  // Open transform cursors, keyed by the caller's handle.
  std::map<unsigned int, Cursor> open_;
};

}  // namespace

ZR_PLUGIN_EXPORT IPluginInfo* GetFilterInfo() {
  return new zrtest::FixedInfo(L"pack", L"1.0", 0, false, false, false);
}

ZR_PLUGIN_EXPORT IBackupDataFilter* GetFilter(ILog*, ILink*) {
  zrtest::Count(zrtest::kFactory);
  // Each call builds a separate filter with no items.
  return new PackFilter();
}

ZR_PLUGIN_EXPORT void ZrTestSetFailStage(int stage) { failStage = stage; }
