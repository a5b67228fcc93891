/*
 * Builds the names of temporary files and opens the first free one on a write broker.
 * OpenTemporary asks Draw for 64 random bits on each try, and TemporaryName turns them into a
 * dot-name beside the stored file. Draw and ReplaceTemporaryDraw share one function-local mutex.
 * That mutex guards the replaceable source and the lazily seeded default generator, so a test's
 * swap never lands in the middle of a draw.
 */
#include "agent/data/hosting/TemporaryFiles.h"

#include <mutex>
#include <random>

#include "plugin-api/ResultCodes.h"
#include "zrlib/strings/Strings.h"

namespace zr {
namespace {

std::mutex& DrawMutex() {
  static std::mutex mutex;
  return mutex;
}

// Guarded by DrawMutex().
TemporaryDraw& ReplacedDraw() {
  static TemporaryDraw draw;
  return draw;
}

std::uint64_t Draw() {
  std::lock_guard<std::mutex> lock(DrawMutex());
  // The replaced source is called while the lock is held, so it needs no locking of its own.
  if (ReplacedDraw()) return ReplacedDraw()();
  // Seeded once, on the first draw made without a replacement, from two random_device results
  // combined into 64 bits.
  static std::mt19937_64 generator{[] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }()};
  return generator();
}

std::size_t Utf8Length(wchar_t c) { return ZRLib::strings::WstrToUTF8(std::wstring(1, c)).size(); }

}  // namespace

TemporaryDraw ReplaceTemporaryDraw(TemporaryDraw draw) {
  std::lock_guard<std::mutex> lock(DrawMutex());
  // Handing back the old source lets a scoped replacement put it back when it ends.
  TemporaryDraw previous = std::move(ReplacedDraw());
  ReplacedDraw() = std::move(draw);
  return previous;
}

std::wstring TemporaryName(const std::wstring& path, std::uint64_t draw) {
  static const wchar_t kHex[] = L"0123456789abcdef";
  std::wstring random(16, L'0');
  // Fills the digits from the last to the first, taking the low four bits each time. For example,
  // draw 0xab gives "00000000000000ab".
  for (int i = 15; i >= 0; --i, draw >>= 4) random[static_cast<std::size_t>(i)] = kHex[draw & 0xF];
  const std::wstring tail = L"." + random + kTemporaryTail;
  const std::size_t slash = path.find_last_of(L"\\/");
  const std::size_t start = slash == std::wstring::npos ? 0 : slash + 1;
  // "." in front, then the tail: both are ASCII.
  std::size_t room = kNameLimit - 1 - tail.size();
  std::size_t end = start;
  for (; end < path.size(); ++end) {
    const std::size_t length = Utf8Length(path[end]);
    // Stops at the first character whose UTF-8 bytes no longer fit, so the cut never splits a
    // character. For example, with a 23-character tail the room is 255 - 1 - 23 = 231 bytes, so a
    // 300-letter ASCII name keeps 231 letters. Only the last path component counts against the
    // limit.
    if (length > room) break;
    room -= length;
  }
  return path.substr(0, start) + L"." + path.substr(start, end - start) + tail;
}

int OpenTemporary(CPluginBroker<IBackupDataWrite>& broker, const std::wstring& path, unsigned int& handle,
                  std::wstring& temporary) {
  temporary.clear();
  for (int attempt = 0; attempt < kTemporaryTries; ++attempt) {
    const std::wstring candidate = TemporaryName(path, Draw());
    CFileAttributes attributes;
    // Any answer but kPathNotFound, errors included, counts the name as taken, and the loop draws
    // a new one.
    if (broker.GetElementAttributes(candidate, attributes) != kPathNotFound) continue;
    temporary = candidate;
    // The name is recorded before the open, so the caller has it even when the open fails.
    return broker.OpenFile(candidate, FileAccessMode::Write, handle);
  }
  return kFailed;
}

}  // namespace zr
