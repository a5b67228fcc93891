// The one scheme for every temporary file the agent writes beside a stored
// file (a local replacement, the delta rebuild): how it is named and how a
// free one is opened.
//
// A temporary of the stored file "<folder>\<name>" is
//   "<folder>\." <name, cut> "." <16 hex digits> kTemporaryTail
// where the name is cut at a character boundary so that the whole name fits
// kNameLimit bytes in UTF-8, and the hex digits are 64 random bits. The
// agent never recognises a temporary by this pattern: it deletes or moves
// only the temporaries it opened itself and still tracks, and lists, deletes
// and writes every other object by its exact name. A temporary left by a
// killed process stays visible under its dot-name.

#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "agent/data/hosting/PluginBroker.h"

namespace zr {

// The fixed tail of a temporary's name.
inline constexpr const wchar_t* kTemporaryTail = L".zrtmp";
// The longest name, in UTF-8 bytes, that a temporary may have.
inline constexpr std::size_t kNameLimit = 255;
// Names drawn by OpenTemporary before it gives up.
inline constexpr int kTemporaryTries = 4;

// The source of the random part of a name. The default is a per-process
// generator seeded from std::random_device. A test replaces it (null
// restores the default); the source it replaced is returned.
// Thread-safe; a replaced source is called under the scheme's mutex.
using TemporaryDraw = std::function<std::uint64_t()>;
TemporaryDraw ReplaceTemporaryDraw(TemporaryDraw draw);

// The temporary name of the stored file `path` with the random part `draw`
// (see above). `path` uses "\" (or "/") as separator.
std::wstring TemporaryName(const std::wstring& path, std::uint64_t draw);

// Opens a new temporary of `path` for writing on `broker`: draws up to
// kTemporaryTries names and opens the first that is free (the broker's
// GetElementAttributes answers kPathNotFound; a file, folder or symlink of
// that name, or any other answer, makes it taken). `temporary` receives its
// path and `handle` its handle. kFailed with `temporary` empty when every
// name drawn was taken (the caller logs it); else the broker's open result.
// REQUIRES: the broker's thread; no other writer of this folder between the
// check and the open (calls are served one at a time).
[[nodiscard]] int OpenTemporary(CPluginBroker<IBackupDataWrite>& broker, const std::wstring& path,
                                unsigned int& handle, std::wstring& temporary);

}  // namespace zr
