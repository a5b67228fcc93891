/*
 * Keeps one process-wide CSettings whose values live in a Values struct guarded by valuesMutex_.
 * The constructor fills them with defaults and Load replaces them wholesale from a
 * SettingsDocument. Getters copy one field or the whole struct out under valuesMutex_, while
 * setters go through Store, which changes one field and then calls Save. Save rebuilds the whole
 * document from a snapshot and writes the per-user file under g_settingsMutex. Locks nest only in
 * the order updateMutex_, g_settingsMutex, valuesMutex_, and until Load runs the getters return
 * the constructor's defaults.
 */
#include "agent/data/Settings.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <new>
#include <vector>

#include "agent/data/SettingsDocument.h"
#include "zrlib/filesystem/FileSystem.h"
#include "zrlib/strings/Strings.h"
#include "zrlib/system/System.h"

namespace zr {

namespace {

// Serialises singleton creation, release and every save.
std::mutex g_settingsMutex;
// Stored with release and read with acquire in Instance, so a thread that sees a non-null pointer
// also sees the finished object.
std::atomic<CSettings*> g_instance{nullptr};

const wchar_t kOnce[] = L"once";
const wchar_t kDebug[] = L"debug";

std::wstring HomeFromPasswordDatabase() {
  // sysconf may return -1 when the system sets no limit, and a fixed fallback size is used
  // instead.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A lookup error, a missing entry or an empty home directory all yield an empty string, which
  // DefaultHomeFolder treats as no answer.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
    return std::wstring();
  }
  return ZRLib::strings::toWstr(found->pw_dir);
}

}  // namespace

// Defaults before any load: the coordinator host and the agent name are both the machine's network
// name, and the temp folder is the system's. The Values initialisers add auto search off,
// autoSearchOnce on and authorisation disabled.
CSettings::CSettings(const std::wstring& systemSettingsFolder, const std::wstring& homeFolder)
    : userDirectory_(homeFolder + L"/.ze7"),
      systemSettingsFile_(systemSettingsFolder + L"/" + kSettingsFileName) {
  values_.coordinatorHost = ZRLib::system::GetComputerNetworkName();
  values_.coordinatorPort = L"1755";
  values_.debugLevel = L"1";
  values_.name = ZRLib::system::GetComputerNetworkName();
  values_.tempFolder = ZRLib::filesystem::GetTempFolderPath();
}

CSettings::~CSettings() = default;

CSettings* CSettings::Instance() {
  // Fast path without the lock; once the object exists, every later call returns here.
  CSettings* instance = g_instance.load(std::memory_order_acquire);
  if (instance != nullptr) return instance;
  std::lock_guard<std::mutex> lock(g_settingsMutex);
  // Checked again under the lock, because another thread may have created the instance between the
  // first load and taking the mutex.
  instance = g_instance.load(std::memory_order_relaxed);
  if (instance == nullptr) {
    // With nothrow, an allocation failure stores null and the next call tries again.
    instance = new (std::nothrow) CSettings();
    g_instance.store(instance, std::memory_order_release);
  }
  return instance;
}

void CSettings::Release() {
  std::lock_guard<std::mutex> lock(g_settingsMutex);
  // exchange leaves null behind so that a later Instance creates a fresh object; deleting a null
  // pointer does nothing.
  delete g_instance.exchange(nullptr);
}

// A non-empty HOME that converts to a non-empty wide string wins, then the password database. A
// conversion that throws on HOME jumps straight to the catch, so the password database is then not
// asked and "/tmp" is returned.
std::wstring CSettings::DefaultHomeFolder() {
  try {
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0') {
      std::wstring wide = ZRLib::strings::toWstr(home);
      if (!wide.empty()) return wide;
    }
    std::wstring fromPasswd = HomeFromPasswordDatabase();
    if (!fromPasswd.empty()) return fromPasswd;
  } catch (...) {
    // A home that cannot be converted counts as none.
  }
  return L"/tmp";
}

// Copies the whole struct under valuesMutex_, so fields read together (host, port, isSecure) come
// from the same moment.
CSettings::Values CSettings::Snapshot() const {
  std::lock_guard<std::mutex> lock(valuesMutex_);
  return values_;
}

void CSettings::Load() {
  // Held throughout so that a setter's change is never overwritten by a reload's older copy.
  std::lock_guard<std::mutex> update(updateMutex_);
  SettingsDocument document;
  // A per-user file that exists but cannot be read is renamed aside before any save of the
  // defaults can overwrite it; a missing file is left alone.
  const std::wstring userFile = GetUserSettingsFilePath();
  bool read = document.LoadFile(userFile);
  if (!read && ZRLib::filesystem::IsFileExists(userFile.c_str())) KeepUnreadable(userFile);
  // The system file is tried only when the per-user file gave nothing; Save writes the per-user
  // file, so after a successful save later loads read that file.
  read = read || document.LoadFile(systemSettingsFile_);
  std::wstring name;
  if (read) {
    // Starts from the current values, so keys missing from the file keep the defaults or earlier
    // values (GetParam leaves its target alone on empty text).
    Values values = Snapshot();
    // Name goes to a local first, because whether it is empty decides below whether the defaults
    // are written.
    document.GetParam(L"Name", name);
    document.GetParam(L"CoordinatorHost", values.coordinatorHost);
    // Keeps the host non-empty even when the snapshot held an empty host and the file gave none.
    if (values.coordinatorHost.empty()) values.coordinatorHost = ZRLib::system::GetComputerNetworkName();
    document.GetParam(L"CoordinatorPort", values.coordinatorPort);
    document.GetParam(L"DebugLevel", values.debugLevel);
    document.GetBoolParam(L"IsSecure", values.isSecure);
    document.GetParam(L"TempFolder", values.tempFolder);
    document.GetBoolParam(L"DisableAuthorization", values.disableAuthorization);

    // Three forms: "once" sets both flags; anything else clears autoSearchOnce and is read as a
    // boolean, so "yes" gives true, "no" false, and an absent key keeps the previous enable flag.
    const std::wstring autoSearch = document.GetParamText(L"EnableCoordinatorAutoSearch");
    values.autoSearchOnce = autoSearch == kOnce;
    if (values.autoSearchOnce) {
      values.enableCoordinatorAutoSearch = true;
    } else {
      document.GetBoolParam(L"EnableCoordinatorAutoSearch", values.enableCoordinatorAutoSearch);
    }

    // "debug" turns delta copying on together with the debug flag; an absent or empty key, "1",
    // "true" or "yes" turn it on; any other text, e.g. "no", turns it off. Unlike the boolean
    // keys, absence means on here.
    const std::wstring delta = document.GetParamText(L"UseDeltaCopying");
    values.useDeltaCopyingDebug = delta == kDebug;
    values.useDeltaCopying =
        delta == kDebug || delta.empty() || delta == L"1" || delta == L"true" || delta == L"yes";

    if (!name.empty()) values.name = name;

    // A file without a version header has auto search forced off, whatever its key said.
    const std::wstring version = document.GetHeaderValue(L"version");
    if (version.empty()) values.enableCoordinatorAutoSearch = false;
    {
      std::lock_guard<std::mutex> lock(valuesMutex_);
      // All fields are replaced in one step, so readers never see a half-loaded set.
      values_ = values;
    }
    // Rewrites a file of another version (or none) in the current format; the result is ignored
    // because the loaded values are already in effect.
    if (version != SettingsDocument::kVersion) (void)Save();
  }

  // Reached both when no file could be read and when the file had no Name. The values are written
  // and the object is marked defaulted even if the save fails.
  if (name.empty()) {
    std::wcerr << L"Update workstation settings with defaults" << std::endl;
    if (Save()) {
      std::wcerr << L"Workstation settings successfully updated" << std::endl;
    } else {
      std::wcerr << L"Workstation settings update failed" << std::endl;
    }
    std::lock_guard<std::mutex> lock(valuesMutex_);
    values_.defaulted = true;
  }
}

// Renames the file to its name plus kUnreadableSuffix, and rename replaces an older kept file of
// that name. A path that cannot be converted to the narrow encoding counts as not moved.
void CSettings::KeepUnreadable(const std::wstring& file) {
  const std::wstring kept = file + kUnreadableSuffix;
  bool moved = false;
  try {
    moved = ::rename(ZRLib::strings::toAstr(file).c_str(), ZRLib::strings::toAstr(kept).c_str()) == 0;
  } catch (...) {
    moved = false;
  }
  if (moved) {
    std::wcerr << L"Workstation settings file '" << file << L"' can't be read; it is kept as '" << kept
               << L"'" << std::endl;
  } else {
    std::wcerr << L"Workstation settings file '" << file << L"' can't be read and can't be kept as '" << kept
               << L"'" << std::endl;
  }
}

// Holds g_settingsMutex for the whole build and write, so two saves never interleave.
bool CSettings::Save() {
  std::lock_guard<std::mutex> lock(g_settingsMutex);
  const Values values = Snapshot();

  SettingsDocument document;
  // Every step is chained with &&, so the first failing call stops the build and Save returns
  // false without touching the disk.
  bool built = document.Create() && document.SetHeaderValue(L"version", SettingsDocument::kVersion);
  built = built && document.SetParam(L"Name", values.name) &&
          document.SetParam(L"CoordinatorHost", values.coordinatorHost) &&
          document.SetParam(L"CoordinatorPort", values.coordinatorPort) &&
          document.SetParam(L"DebugLevel", values.debugLevel) &&
          document.SetBoolParam(L"IsSecure", values.isSecure) &&
          document.SetParam(L"TempFolder", values.tempFolder);
  // "once" and "debug" are written back while they still hold, so a save made for
  // another reason does not change them.
  if (values.autoSearchOnce && values.enableCoordinatorAutoSearch) {
    // Writes the text "once" rather than a boolean, so the next Load sets autoSearchOnce again.
    built = built && document.SetParam(L"EnableCoordinatorAutoSearch", kOnce);
  } else {
    // After Store has cleared the enable flag, this writes "no", so the next Load clears
    // autoSearchOnce and auto search stays off.
    built =
        built && document.SetBoolParam(L"EnableCoordinatorAutoSearch", values.enableCoordinatorAutoSearch);
  }
  built = built && document.SetBoolParam(L"DisableAuthorization", values.disableAuthorization);
  if (values.useDeltaCopyingDebug) {
    built = built && document.SetParam(L"UseDeltaCopying", kDebug);
  } else {
    built = built && document.SetBoolParam(L"UseDeltaCopying", values.useDeltaCopying);
  }
  if (!built) return false;

  // A missing settings folder is created; a filesystem call that throws counts as failure.
  const std::wstring folder = GetUserSettingsFolderPath();
  bool folderReady = false;
  try {
    folderReady =
        ZRLib::filesystem::IsFolderExists(folder.c_str()) || ZRLib::filesystem::CreateFolder(folder);
  } catch (...) {
    folderReady = false;
  }
  if (!folderReady) {
    std::wcerr << L"Can't save workstation settings" << std::endl;
    return false;
  }
  // SaveFile replaces the file only after the new content is fully written, so a failed save
  // leaves the previous file as it was.
  return document.SaveFile(GetUserSettingsFilePath());
}

std::wstring CSettings::GetName() const { return Snapshot().name; }

std::string CSettings::GetNarrowName() const {
  const std::wstring name = GetName();
  try {
    return ZRLib::strings::toAstr(name);
  } catch (const std::bad_alloc&) {
    // The current locale cannot represent the name: UTF-8 rather than an exception
    // on the thread that asked.
    return ZRLib::strings::WstrToUTF8(name);
  }
}

std::wstring CSettings::GetCoordinatorHost() const {
  std::lock_guard<std::mutex> lock(valuesMutex_);
  return values_.coordinatorHost;
}

bool CSettings::SetCoordinatorHost(const std::wstring& host) {
  return Store(&Values::coordinatorHost, host, true);
}

std::wstring CSettings::GetCoordinatorPort() const {
  std::lock_guard<std::mutex> lock(valuesMutex_);
  return values_.coordinatorPort;
}

bool CSettings::SetCoordinatorPort(const std::wstring& port) {
  return Store(&Values::coordinatorPort, port, true);
}

std::wstring CSettings::GetDebugLevel() const {
  std::lock_guard<std::mutex> lock(valuesMutex_);
  return values_.debugLevel;
}

std::wstring CSettings::GetTempFolder() const {
  std::lock_guard<std::mutex> lock(valuesMutex_);
  return values_.tempFolder;
}

// Checks each wchar_t as a code point; for example L"a\tb" passes, while a string holding U+0001
// or U+FFFE fails at that character.
bool CSettings::IsStorableText(const std::wstring& value) {
  for (const wchar_t c : value) {
    const auto code = static_cast<std::uint32_t>(c);
    const bool storable = code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
                          (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
    if (!storable) return false;
  }
  return true;
}

bool CSettings::SetTempFolder(const std::wstring& folder) {
  return Store(&Values::tempFolder, folder, false);
}

// Holds updateMutex_ across the change and the save, so a concurrent Load cannot put an older file
// copy back in between. valuesMutex_ is released before Save, which takes g_settingsMutex and then
// valuesMutex_ again.
bool CSettings::Store(std::wstring Values::*field, const std::wstring& value, bool coordinatorAddress) {
  std::lock_guard<std::mutex> update(updateMutex_);
  {
    std::lock_guard<std::mutex> lock(valuesMutex_);
    values_.*field = value;
    // Setting a coordinator address by hand ends a pending "once" auto search. autoSearchOnce
    // itself stays true, so Save writes "no" for the key.
    if (coordinatorAddress && values_.autoSearchOnce) values_.enableCoordinatorAutoSearch = false;
  }
  return Save();
}

bool CSettings::GetEnableCoordinatorAutoSearch() const {
  std::lock_guard<std::mutex> lock(valuesMutex_);
  return values_.enableCoordinatorAutoSearch;
}

bool CSettings::GetUseDeltaCopying() const {
  std::lock_guard<std::mutex> lock(valuesMutex_);
  return values_.useDeltaCopying;
}

bool CSettings::GetUseDeltaCopyingDebug() const {
  std::lock_guard<std::mutex> lock(valuesMutex_);
  return values_.useDeltaCopyingDebug;
}

bool CSettings::GetDisableAuthorization() const {
  std::lock_guard<std::mutex> lock(valuesMutex_);
  return values_.disableAuthorization;
}

bool CSettings::IsDefaulted() const {
  std::lock_guard<std::mutex> lock(valuesMutex_);
  return values_.defaulted;
}

// Example: user directory "/home/u/.ze7" and Name "box" give "/home/u/.ze7/logs/ws.box.log".
std::wstring CSettings::GetLogFilePath() const { return userDirectory_ + L"/logs/ws." + GetName() + L".log"; }

std::wstring CSettings::GetNameServiceInitRef() const {
  const Values values = Snapshot();
  return L"NameService=" + std::wstring(values.isSecure ? L"ssliop" : L"iiop") + L"://" +
         values.coordinatorHost + L":" + values.coordinatorPort + L"/NameService";
}

std::wstring CSettings::GetUserSettingsFolderPath() const { return userDirectory_ + L"/Settings/Services"; }

std::wstring CSettings::GetUserSettingsFilePath() const {
  return GetUserSettingsFolderPath() + L"/" + kSettingsFileName;
}

std::wstring CSettings::GetSystemSettingsFilePath() const { return systemSettingsFile_; }

}  // namespace zr
