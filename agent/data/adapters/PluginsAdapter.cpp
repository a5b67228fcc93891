/*
 * Implements CPluginsAdapter for the two interfaces instantiated at the end. Each call forwards to
 * the broker built in the constructor and turns its int result into a remote code with
 * ToRemoteResult. kWrite is a compile-time constant, so in the read instantiation each changing
 * call ends in Refuse before the broker is reached. Handles are written only on success, whereas
 * attributes and listings are converted whatever the result. ReadFile and WriteFile check the
 * client's size against the sequence it sent before calling the broker.
 */
#include "agent/data/adapters/PluginsAdapter.h"

#include <list>

#include "agent/data/adapters/AttributeConversion.h"
#include "plugin-api/ResultCodes.h"

namespace zr {

// The broker is created here and shared through broker_; it receives the same session, log and
// loader.
template <class I>
CPluginsAdapter<I>::CPluginsAdapter(Tessarine::Session_ptr session, ILog* log, CExtensionLoader* loader)
    : broker_(std::make_shared<Broker>(session, log, loader)), log_(log) {}

template <class I>
CPluginsAdapter<I>::~CPluginsAdapter() = default;

template <class I>
typename CPluginsAdapter<I>::Result CPluginsAdapter<I>::Refuse(const wchar_t* text) const {
  // Without a log the refusal is returned with no line written.
  if (log_ != nullptr) {
    try {
      log_->Write(LogEvent::Warning, text);
    } catch (...) {
      // A log that fails must not change the refusal.
    }
  }
  return ZavediDedozozuriz::NOT_SUPPORTED;
}

template <class I>
typename CPluginsAdapter<I>::Result CPluginsAdapter<I>::SetElementAttributes(
    const std::wstring& path, const ZavediDedozozuriz::Attributes& attributes) {
  // kWrite is fixed per instantiation, so the read one always refuses here. The write one converts
  // the remote times down to 32 bits and passes them on.
  if (!kWrite) return Refuse(kNoSetAttributes);
  return ToRemoteResult(broker_->SetElementAttributes(path, FromRemoteAttributes(attributes)));
}

template <class I>
typename CPluginsAdapter<I>::Result CPluginsAdapter<I>::GetElementAttributes(
    const std::wstring& path, ZavediDedozozuriz::Attributes& attributes) {
  // Converted even when the broker fails, so `attributes` then carries whatever `local` holds at
  // that point.
  CFileAttributes local;
  const int result = broker_->GetElementAttributes(path, local);
  attributes = ToRemoteAttributes(local);
  return ToRemoteResult(result);
}

template <class I>
typename CPluginsAdapter<I>::Result CPluginsAdapter<I>::GetListing(const std::wstring& path,
                                                                   ZavediDedozozuriz::List_out list) {
  std::list<CFileInfo> entries;
  const int result = broker_->GetListing(path, entries);
  // A remote list is always handed out, holding any entries the broker added even on failure; the
  // caller owns it.
  list = ToRemoteList(entries);
  return ToRemoteResult(result);
}

template <class I>
void CPluginsAdapter<I>::OnStop() {
  broker_->OnStop();
}

template <class I>
typename CPluginsAdapter<I>::Result CPluginsAdapter<I>::CreateFolder(const std::wstring& path) {
  if (!kWrite) return Refuse(kNoCreateFolder);
  return ToRemoteResult(broker_->CreateFolder(path));
}

template <class I>
typename CPluginsAdapter<I>::Result CPluginsAdapter<I>::DeleteFolder(const std::wstring& path) {
  if (!kWrite) return Refuse(kNoDeleteFolder);
  return ToRemoteResult(broker_->DeleteFolder(path));
}

template <class I>
typename CPluginsAdapter<I>::Result CPluginsAdapter<I>::DeleteFile(const std::wstring& path) {
  if (!kWrite) return Refuse(kNoDeleteFile);
  return ToRemoteResult(broker_->DeleteFile(path));
}

template <class I>
typename CPluginsAdapter<I>::Result CPluginsAdapter<I>::SetRoot(const std::wstring& path) {
  return ToRemoteResult(broker_->SetRootPath(path));
}

template <class I>
typename CPluginsAdapter<I>::Result CPluginsAdapter<I>::BeginTransaction() {
  return ToRemoteResult(broker_->BeginTransaction());
}

template <class I>
typename CPluginsAdapter<I>::Result CPluginsAdapter<I>::CommitTransaction() {
  return ToRemoteResult(broker_->CommitTransaction());
}

template <class I>
typename CPluginsAdapter<I>::Result CPluginsAdapter<I>::OpenFile(const std::wstring& path,
                                                                 ZavediDedozozuriz::FileAccessMode mode,
                                                                 CORBA::ULong& handle) {
  // Any remote mode other than Write is opened for reading.
  const bool write = mode == ZavediDedozozuriz::Write;
  // A write open on the read interface would let a plug-in truncate the file
  // or start a restore on close, although writing is refused here.
  if (!kWrite && write) return Refuse(kNoWriting);
  unsigned int opened = 0;
  const int result = broker_->OpenFile(path, write ? FileAccessMode::Write : FileAccessMode::Read, opened);
  // The handle is written only on success, so a failed open leaves the caller's value unchanged.
  if (result == kSuccess) handle = opened;
  return ToRemoteResult(result);
}

template <class I>
typename CPluginsAdapter<I>::Result CPluginsAdapter<I>::OpenFileSignature(const std::wstring& path,
                                                                          CORBA::ULong& handle) {
  if constexpr (!kWrite) {
    // The read side answers without a broker call: PATH_NOT_FOUND for an empty path, NOT_SUPPORTED
    // otherwise.
    return path.empty() ? ZavediDedozozuriz::PATH_NOT_FOUND : ZavediDedozozuriz::NOT_SUPPORTED;
  } else {
    // DeltaOpen calls the lambda with the broker, and only where the broker serves delta streams;
    // otherwise it returns NOT_SUPPORTED.
    return DeltaOpen(
        [&](auto& broker, unsigned int& opened) { return broker.OpenFileSignature(path, opened); }, handle);
  }
}

template <class I>
typename CPluginsAdapter<I>::Result CPluginsAdapter<I>::OpenFilePatch(const std::wstring& basePath,
                                                                      const std::wstring& path,
                                                                      CORBA::ULong& handle) {
  if constexpr (!kWrite) {
    return basePath.empty() || path.empty() ? ZavediDedozozuriz::PATH_NOT_FOUND
                                            : ZavediDedozozuriz::NOT_SUPPORTED;
  } else {
    return DeltaOpen(
        [&](auto& broker, unsigned int& opened) { return broker.OpenFilePatch(basePath, path, opened); },
        handle);
  }
}

template <class I>
typename CPluginsAdapter<I>::Result CPluginsAdapter<I>::OpenFilePatching(const std::wstring& basePath,
                                                                         const std::wstring& path,
                                                                         CORBA::ULong& handle) {
  if constexpr (!kWrite) {
    // Patching writes a file, so the read side refuses it with the writing message and a log line,
    // unlike the signature and patch opens.
    return Refuse(kNoWriting);
  } else {
    return DeltaOpen(
        [&](auto& broker, unsigned int& opened) { return broker.OpenFilePatching(basePath, path, opened); },
        handle);
  }
}

template <class I>
typename CPluginsAdapter<I>::Result CPluginsAdapter<I>::ReadFile(Tessarine::BinaryData& data,
                                                                 CORBA::ULong& size, CORBA::ULong handle) {
  // A size beyond the sequence would let the plug-in write past the buffer.
  if (size > data.length()) return ZavediDedozozuriz::FAILED;
  unsigned char none = 0;
  // The broker always gets a valid pointer. An empty sequence passes a local byte, and since size
  // must then be 0, nothing is read into it.
  unsigned char* buffer = data.length() > 0 ? data.get_buffer() : &none;
  unsigned int count = size;
  const int result = broker_->ReadFile(buffer, count, handle);
  // The broker's count is capped at the requested size; for example, size 100 with a reported
  // count of 120 leaves size at 100.
  size = count <= size ? count : size;
  return ToRemoteResult(result);
}

template <class I>
typename CPluginsAdapter<I>::Result CPluginsAdapter<I>::WriteFile(const Tessarine::BinaryData& data,
                                                                  CORBA::ULong& size, CORBA::ULong handle) {
  if (!kWrite) return Refuse(kNoWriting);
  // A size beyond the sequence would hand the plug-in bytes past the buffer.
  if (size > data.length()) return ZavediDedozozuriz::FAILED;
  const unsigned char none = 0;
  // As in ReadFile, an empty sequence passes a local byte, of which the broker is given zero
  // bytes.
  const unsigned char* buffer = data.length() > 0 ? data.get_buffer() : &none;
  unsigned int count = size;
  const int result = broker_->WriteFile(buffer, count, handle);
  // Same cap on the reported count as in ReadFile.
  size = count <= size ? count : size;
  return ToRemoteResult(result);
}

template <class I>
typename CPluginsAdapter<I>::Result CPluginsAdapter<I>::CloseFile(CORBA::ULong handle) {
  // Forwarded in both instantiations; closing is not refused on the read side.
  return ToRemoteResult(broker_->CloseFile(handle));
}

// The only two instantiations; the header declares them extern, so other files use these.
template class CPluginsAdapter<IBackupDataRead>;
template class CPluginsAdapter<IBackupDataWrite>;

}  // namespace zr
