/*
 * Shows a plug-in's connection settings files as one folder. SetPlugin asks the Coordinator
 * session where "Plugins\<name>" keeps its files and splits the answer into a workstation name and
 * a folder. Listing, attribute and delete calls get a write interface through ConnectedWriter,
 * which holds lock_ while it reuses a session that still answers ping or builds a new one.
 * CallWorkstation turns a CORBA failure into kFailed and drops the connection, so the next call
 * rebuilds it. Creation goes through a Coordinator link instead, and most file-content calls do
 * nothing.
 */
#include "agent/data/linkfs/LinkFS.h"

#include <cstdint>
#include <iostream>

#include "Tessarine.hh"
#include "ZavediDedozozuriz.hh"
#include "agent/data/linkfs/ConnectionName.h"
#include "idl/CallTimeouts.h"
#include "idl/CorbaBoundary.h"
#include "plugin-api/ErrorBoundary.h"
#include "plugin-api/ResultCodes.h"

namespace zr {

namespace {

// Joined to a plug-in name for both the storage lookup and link creation: "Plugins\" + "Mail"
// gives "Plugins\Mail".
const wchar_t kPluginsFolder[] = L"Plugins\\";
const wchar_t kLinkEnding[] = L".zrl";
// The length of ".zrl"; EndsWithLinkEnding compares exactly this many trailing characters.
const std::size_t kLinkEndingSize = 4;

// Case-sensitive, and true for ".zrl" alone as well; GetListing also requires a longer name.
bool EndsWithLinkEnding(const std::wstring& name) {
  return name.size() >= kLinkEndingSize &&
         name.compare(name.size() - kLinkEndingSize, kLinkEndingSize, kLinkEnding) == 0;
}

// Inside a failed lookup's handler: the CORBA exception, if it is one, also
// goes to the agent's log, which is the wide stream (a narrow line after wide
// ones would be dropped).
void EchoLookupFailure() {
  // Rethrows the exception being handled, so this may only run inside a catch handler, as Guard's
  // failure callback does.
  try {
    throw;
  } catch (const CORBA::Exception& e) {
    std::wcerr << L"Can't load connection settings files list. " << DescribeCorbaException(e) << std::endl;
  } catch (...) {
  }
}

// Remote times are 64-bit; the plug-in interface keeps their low 32 bits.
int32_t LowBits(CORBA::ULongLong time) {
  // Only the low word survives: 0x100000005 gives 5, and a low word with bit 31 set comes out
  // negative.
  return static_cast<int32_t>(static_cast<uint32_t>(time & 0xffffffffu));
}

void CopyAttributes(const ZavediDedozozuriz::Attributes& remote, CFileAttributes& local) {
  local.Creation = LowBits(remote.Creation);
  local.LastAccess = LowBits(remote.LastAccess);
  local.Modification = LowBits(remote.Modification);
  local.Size = static_cast<uint64_t>(remote.Size);
  local.Mask = static_cast<uint32_t>(remote.Mask);
  // Each connection file is shown as a folder, so the type is set whatever the remote entry was.
  local.Type = CFileAttributes::kTypeDirectory;
}

}  // namespace

// The three connection references start nil, so the first Connect always builds a session.
CLinkFS::CLinkFS(ILog* log, Tessarine::Session_ptr session)
    : coordinatorSession_(session),
      session_(ZavediDedozozuriz::Session::_nil()),
      log_(log),
      workstation_(ZavediDedozozuriz::Workstation::_nil()),
      writer_(ZavediDedozozuriz::IDLBackupDataWrite::_nil()) {}

CLinkFS::~CLinkFS() { DropConnection(); }

void CLinkFS::Log(LogEvent::ID level, const std::wstring& text) { WriteLogLine(log_, level, text); }

template <class Work>
int CLinkFS::CallWorkstation(const wchar_t* what, Work&& work) {
  // Guard gives the work's result, or kFailed on an exception; the callback runs inside the
  // handler and drops the connection only for a CORBA exception, so a stale session is not reused.
  return Guard(log_, CorbaLine{what, true}, kFailed, std::forward<Work>(work), [this] {
    if (HandlingCorbaException()) DropConnection();
  });
}

void CLinkFS::SetPlugin(const std::wstring& name) {
  // Any session belongs to the previous plug-in's workstation, so it is closed before the name
  // changes.
  Disconnect();
  pluginName_ = name;
  // A failed lookup must leave nothing of the previous plug-in behind.
  folder_.clear();
  workstationName_.clear();

  std::wstring answer;
  const bool answered = Guard(
      log_, L"Can't load connection settings files list", false,
      [&] {
        // A nil Coordinator session is raised as an exception so it takes the same path (log line,
        // answered false) as a remote failure.
        if (CORBA::is_nil(coordinatorSession_)) throw CORBA::OBJECT_NOT_EXIST(0, CORBA::COMPLETED_NO);
        CORBA::WString_var storage = coordinatorSession_->GetDataStorageVRK((kPluginsFolder + name).c_str());
        // A null reply leaves answer empty, which the check below treats as nothing found.
        if (storage.in() != nullptr) answer = storage.in();
        return true;
      },
      EchoLookupFailure);
  if (!answered || answer.empty()) return;
  // Splits at the first backslash: "WS1\Links\Mail" gives workstation "WS1" and folder
  // "Links\Mail"; with no backslash, the whole answer serves as both.
  const std::size_t separator = answer.find(L'\\');
  if (separator == std::wstring::npos) {
    workstationName_ = answer;
    folder_ = answer;
  } else {
    workstationName_ = answer.substr(0, separator);
    folder_ = answer.substr(separator + 1);
  }
}

bool CLinkFS::CheckConnectionName(const std::wstring& name) {
  if (zr::IsValidConnectionName(name)) return true;
  Log(LogEvent::Warning, L"Invalid connection name '" + zr::PrintableConnectionName(name) + L"'");
  return false;
}

ZavediDedozozuriz::Workstation_ptr CLinkFS::FindWorkstation(const std::wstring& name) {
  if (CORBA::is_nil(coordinatorSession_)) return ZavediDedozozuriz::Workstation::_nil();
  Tessarine::Session::Workstations_var workstations = coordinatorSession_->GetWorkstations();
  for (CORBA::ULong i = 0; i < workstations->length(); ++i) {
    ZavediDedozozuriz::Workstation_ptr workstation = workstations[i];
    if (CORBA::is_nil(workstation)) continue;
    // Another agent answers on this agent's only call thread: bounded, as
    // the Coordinator is, so a stopped one cannot hold every session.
    BoundCoordinatorCalls(workstation);
    try {
      CORBA::WString_var workstationName = workstation->name();
      // Exact, case-sensitive match; the first workstation that matches wins.
      if (workstationName.in() != nullptr && name == workstationName.in()) {
        // The sequence keeps its own reference, so the caller gets a duplicate to own.
        return ZavediDedozozuriz::Workstation::_duplicate(workstation);
      }
    } catch (const CORBA::Exception&) {
      // An unreachable workstation is skipped.
    }
  }
  return ZavediDedozozuriz::Workstation::_nil();
}

bool CLinkFS::Connect() {
  // Recursive because Disconnect takes the same lock and ConnectedWriter already holds it when
  // calling here.
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Without a SetPlugin result there is nothing to connect to.
  if (workstationName_.empty() || folder_.empty()) return false;
  // An existing connection is kept only while its workstation answers ping.
  if (!CORBA::is_nil(writer_.get()) && !CORBA::is_nil(workstation_.get())) {
    try {
      workstation_->ping();
      return true;
    } catch (const CORBA::Exception&) {
      // Rebuilt below.
    }
  }
  // Closes the stale session before the references are replaced.
  Disconnect();
  try {
    workstation_.reset(FindWorkstation(workstationName_));
    if (CORBA::is_nil(workstation_.get())) return false;
    workstation_->ping();
    session_.reset(workstation_->OpenSession(coordinatorSession_, Tessarine::Log::_nil()));
    BoundCoordinatorCalls(session_.get());
    // A nil session leaves writer_ nil, which the check below turns into false.
    if (!CORBA::is_nil(session_.get())) writer_.reset(session_->GetWriteInterface());
    BoundAgentDataCalls(writer_.get());
  } catch (const CORBA::Exception&) {
    // AccessDenied, SessionLimit and communication failures alike.
  }
  // Any step that failed or threw leaves writer_ nil.
  if (CORBA::is_nil(writer_.get())) {
    // Do not leave a half-open session on the storage workstation.
    Disconnect();
    return false;
  }
  return true;
}

ZavediDedozozuriz::IDLBackupDataWrite_ptr CLinkFS::ConnectedWriter() {
  // One hold of the lock: another thread's Disconnect cannot come in between.
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!Connect()) return ZavediDedozozuriz::IDLBackupDataWrite::_nil();
  // Duplicated so the caller's _var releases its own reference while writer_ keeps the member's.
  return ZavediDedozozuriz::IDLBackupDataWrite::_duplicate(writer_.get());
}

void CLinkFS::DropConnection() {
  // A oneway ping cannot tell a stale session from a live one, so the next
  // call starts over after any failure of the write interface.
  GuardVoid(nullptr, nullptr, [this] { Disconnect(); });
}

void CLinkFS::Disconnect() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Closing needs both references; a failure is ignored because all three are dropped anyway.
  if (!CORBA::is_nil(session_.get()) && !CORBA::is_nil(workstation_.get())) {
    try {
      workstation_->CloseSession(session_.get());
    } catch (const CORBA::Exception&) {
    }
  }
  session_.reset(ZavediDedozozuriz::Session::_nil());
  workstation_.reset(ZavediDedozozuriz::Workstation::_nil());
  writer_.reset(ZavediDedozozuriz::IDLBackupDataWrite::_nil());
}

int CLinkFS::GetListing(const std::wstring& path, std::list<CFileInfo>& entries) {
  // Only the connection folder itself and its entries can be listed.
  if (!path.empty() && !CheckConnectionName(path)) return kFailed;
  return CallWorkstation(L"Failed to get listing", [&] {
    ZavediDedozozuriz::IDLBackupDataWrite_var writer = ConnectedWriter();
    if (CORBA::is_nil(writer)) return kFailed;
    // folder_ "Links\Mail" with path "Home" gives "Links\Mail\Home".
    const std::wstring remotePath = path.empty() ? folder_ : folder_ + L"\\" + path;
    ZavediDedozozuriz::List_var remote;
    if (writer->GetListing(remotePath.c_str(), remote.out()) != ZavediDedozozuriz::SUCCESS) return kFailed;
    std::list<CFileInfo> found;
    for (CORBA::ULong i = 0; i < remote->length(); ++i) {
      const ZavediDedozozuriz::IDLFileInfo& element = remote[i];
      const std::wstring name = element.Name.in() != nullptr ? element.Name.in() : L"";
      // "Home.zrl" is kept; ".zrl" and "notes.txt" are skipped.
      if (name.size() <= kLinkEndingSize || !EndsWithLinkEnding(name)) continue;
      CFileInfo info;
      info.Name = name;
      if (element.Info.in() != nullptr) info.Info = element.Info.in();
      CopyAttributes(element.Attrs, info.Attrs);
      found.push_back(std::move(info));
    }
    // Built in a local list and spliced only on success, so a throw midway leaves entries
    // untouched.
    entries.splice(entries.end(), found);
    return kSuccess;
  });
}

int CLinkFS::GetElementAttributes(const std::wstring& path, CFileAttributes& attributes) {
  // Empty and nested paths answer kSuccess without a remote call.
  if (path.empty() || path.find(L'\\') != std::wstring::npos) return kSuccess;
  if (!CheckConnectionName(path)) return kFailed;
  return CallWorkstation(L"Failed to get link attributes", [&] {
    ZavediDedozozuriz::IDLBackupDataWrite_var writer = ConnectedWriter();
    if (CORBA::is_nil(writer)) return kFailed;
    ZavediDedozozuriz::Attributes remote{};
    // CustomAttr starts as an allocated empty string rather than null; CopyAttributes never reads
    // it.
    remote.CustomAttr = CORBA::wstring_dup(L"");
    if (writer->GetElementAttributes((folder_ + L"\\" + path).c_str(), remote) !=
        ZavediDedozozuriz::SUCCESS) {
      return kFailed;
    }
    CopyAttributes(remote, attributes);
    return kSuccess;
  });
}

int CLinkFS::CreateFolder(const std::wstring& name) {
  if (!CheckConnectionName(name)) return kFailed;
  // Needs only the plug-in name, not a storage-workstation connection.
  if (CORBA::is_nil(coordinatorSession_) || pluginName_.empty()) return kFailed;
  Tessarine::Link_var link;
  bool open = false;
  try {
    link = coordinatorSession_->OpenLink((kPluginsFolder + pluginName_).c_str(), name.c_str());
    BoundCoordinatorCalls(link);
    if (!CORBA::is_nil(link)) {
      // open marks the span in which the link must still be closed if a call throws.
      open = true;
      // Reading the name makes the Coordinator store the new link.
      CORBA::WString_var linkName = link->name();
      // Cleared first, so a throwing CloseLink is not retried by the handler.
      open = false;
      coordinatorSession_->CloseLink(link);
      return kSuccess;
    }
  } catch (const CORBA::Exception&) {
    if (open) {
      try {
        coordinatorSession_->CloseLink(link);
      } catch (const CORBA::Exception&) {
      }
    }
  } catch (...) {
  }
  // Reached for a nil link and for any exception.
  Log(LogEvent::Error, L"Fatal error occurred while creating the folder");
  return kFailed;
}

int CLinkFS::DeleteConnection(const std::wstring& name) {
  if (!CheckConnectionName(name)) return kFailed;
  return CallWorkstation(L"Failed to delete connection", [&] {
    ZavediDedozozuriz::IDLBackupDataWrite_var writer = ConnectedWriter();
    if (CORBA::is_nil(writer)) return kFailed;
    // "Home" and "Home.zrl" both delete "Home.zrl" under folder_.
    const std::wstring file = EndsWithLinkEnding(name) ? name : name + kLinkEnding;
    return writer->DeleteFile((folder_ + L"\\" + file).c_str()) == ZavediDedozozuriz::SUCCESS ? kSuccess
                                                                                              : kFailed;
  });
}

// Folders and files are the same connection files here.
int CLinkFS::DeleteFolder(const std::wstring& name) { return DeleteConnection(name); }

int CLinkFS::DeleteFile(const std::wstring& name) { return DeleteConnection(name); }

// The file-content calls below accept and ignore their arguments.
int CLinkFS::OpenFile(const std::wstring&, FileAccessMode::ID, unsigned int&) { return kSuccess; }

int CLinkFS::ReadFile(unsigned char*, unsigned int&, const unsigned int&) { return kSuccess; }

int CLinkFS::CloseFile(const unsigned int&) { return kSuccess; }

int CLinkFS::WriteFile(const unsigned char*, unsigned int&, const unsigned int&) { return kSuccess; }

int CLinkFS::SetElementAttributes(const std::wstring&, const CFileAttributes&) { return kSuccess; }

int CLinkFS::BeginTransaction() { return kSuccess; }

int CLinkFS::CommitTransaction() { return kSuccess; }

void CLinkFS::OnStop() {}

// Seeking and moving are answered kNotSupported.
int CLinkFS::SeekFile(const unsigned int&, const unsigned long long&) { return kNotSupported; }

int CLinkFS::MoveFile(const std::wstring&, const std::wstring&) { return kNotSupported; }

}  // namespace zr
