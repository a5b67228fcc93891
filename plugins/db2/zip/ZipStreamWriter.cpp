/*
 * Writes a Zip64 archive as a forward-only byte stream. Each entry starts with a local header sent
 * before its sizes are known; its raw-deflate data goes out through either one z_stream or a
 * ParallelDeflater; a data descriptor then carries its CRC and sizes. CommitTransaction replays
 * the recorded entries_ as the central directory and adds the three end records. Every byte passes
 * through Send, which advances offset_, so header offsets and directory sizes come from that
 * counter. failed_ stays set for the whole transaction and blocks the commit, while a refused
 * start clears valid_ and makes later calls fail.
 */
#include "plugins/db2/zip/ZipStreamWriter.h"

#include <exception>
#include <set>

#include "plugin-api/ResultCodes.h"
#include "plugins/db2/zip/Crc32.h"
#include "plugins/db2/zip/ZipEntryReader.h"
#include "zrlib/strings/Strings.h"

namespace db2 {

namespace {

// The name of an entry for comparing entries: decoded as every reader decodes
// it, with "/" separators.
std::wstring ComparableName(const std::string& raw, unsigned long flags) {
  return ZRLib::strings::Replace(DecodeEntryName(raw, flags), L"\\", L"/");
}

}  // namespace

// The sink captures this, so compressed output from ParallelDeflater goes through SendCompressed
// and is counted into the current entry like the one-stream output; copying is deleted, which
// keeps the captured pointer bound to this object.
CZipFilter::CZipFilter(unsigned deflateThreads)
    : threads_(deflateThreads),
      sink_([this](const unsigned char* data, unsigned int size) { return SendCompressed(data, size); }),
      buffer_(new unsigned char[kBufferSize]) {}

CZipFilter::~CZipFilter() { EndDeflate(); }

int CZipFilter::BeginTransaction(IZipFilterOutputWriter* writer) {
  // A deflate left open from an earlier transaction is released before the state is reset.
  EndDeflate();
  offset_ = 0;
  writer_ = writer;
  entries_.clear();
  buffered_ = 0;
  failed_ = false;
  // A transaction without entries commits a valid empty archive.
  valid_ = writer != nullptr;
  return writer == nullptr ? zr::kFailed : zr::kSuccess;
}

int CZipFilter::PrepareTransform(const std::wstring& name, bool forward) {
  // A reverse call leaves valid_ false, so every later call fails until BeginTransaction or a
  // forward start sets it again.
  valid_ = forward;
  buffered_ = 0;
  if (!forward) return zr::kFailed;
  if (deflating_) {
    // The previous entry was never finished: its data cannot be completed.
    EndDeflate();
    failed_ = true;
  }

  std::string utf8;
  try {
    // Conversion failures and over-long names return before anything is sent and without setting
    // failed_, so the archive can still be committed; 65,535 bytes pass, while 32,768 "é" make
    // 65,536 UTF-8 bytes and fail.
    utf8 = ZRLib::strings::Replace(ZRLib::strings::WstrToUTF8(name), "\\", "/");
  } catch (const std::exception&) {
    return zr::kFailed;
  }
  if (utf8.size() > kMaxNameLength) return zr::kFailed;

  if (threads_ > 1) {
    try {
      parallel_ = std::make_unique<ParallelDeflater>(threads_, Z_DEFAULT_COMPRESSION);
    } catch (const std::exception&) {
      return zr::kFailed;
    }
  } else {
    stream_ = z_stream{};
    // Negative window bits give raw deflate with no zlib header or trailer, as Zip method 8 stores
    // it; the CRC is kept separately in the entry.
    if (deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
      return zr::kFailed;
    }
  }
  deflating_ = true;

  ZipFileHeader header;
  header.versionMadeBy = kZip64Version;
  header.versionNeeded = kZip64Version;
  // The data-descriptor flag tells readers the CRC and sizes follow the data, since they are
  // unknown here; the tests expect 0x0808 for the two flags together.
  header.flags = kFlagDataDescriptor | kFlagUtf8Name;
  header.method = kMethodDeflate;
  header.name = std::move(utf8);
  // Taken before the header is sent, so the central directory points at the header's first byte.
  header.localHeaderOffset = offset_;
  const int result = Send(header.GetLocalFileHeader());
  if (result != zr::kSuccess) {
    EndDeflate();
    return Fail(result);
  }
  // Pushed only after a successful send; from here until the entry ends, entries_.back() is the
  // entry being written, which Compress and SendCompressed rely on.
  entries_.push_back(std::move(header));
  return zr::kSuccess;
}

int CZipFilter::DirectTransform(const unsigned char* data, unsigned int& size) {
  return Compress(data, size, nullptr);
}

int CZipFilter::DirectTransformWithCrc(const unsigned char* data, unsigned int& size, uint32_t crc) {
  return Compress(data, size, &crc);
}

int CZipFilter::Compress(const unsigned char* data, unsigned int& size, const uint32_t* knownCrc) {
  if (!valid_) {
    size = 0;
    return zr::kFailed;
  }
  // An empty chunk succeeds without any check of deflate state or data, leaving the entry
  // unchanged.
  if (size == 0) return zr::kSuccess;
  if (!deflating_ || data == nullptr) {
    size = 0;
    return zr::kFailed;
  }
  ZipFileHeader& entry = entries_.back();
  entry.uncompressedSize += size;
  // crc32_combine joins the running CRC with the chunk's CRC over `size` bytes; for the first
  // chunk entry.crc is 0, the CRC of nothing, so the result is the chunk's own CRC, the same value
  // Crc32 gives.
  entry.crc = static_cast<uint32_t>(knownCrc != nullptr ? crc32_combine(entry.crc, *knownCrc, size)
                                                        : Crc32(entry.crc, data, size));

  const int result = parallel_ ? parallel_->Add(data, size, sink_) : DeflateStream(data, size);
  if (result != zr::kSuccess) {
    EndDeflate();
    size = 0;
    return Fail(result);
  }
  return zr::kSuccess;
}

int CZipFilter::DeflateStream(const unsigned char* data, unsigned int size) {
  // zlib's next_in is non-const; deflate only reads the input.
  stream_.next_in = const_cast<Bytef*>(data);
  stream_.avail_in = size;
  while (stream_.avail_in > 0) {
    stream_.next_out = buffer_.get() + buffered_;
    stream_.avail_out = kBufferSize - buffered_;
    const int z = deflate(&stream_, Z_NO_FLUSH);
    // buffered_ counts the bytes deflate put into buffer_; FlushBuffer sends them and resets it to
    // 0 on each pass, so the next pass has the whole buffer. Z_BUF_ERROR only means no progress
    // was possible. When the loop ends all input is consumed; output zlib holds back comes out in
    // later calls or in FinishStream.
    buffered_ = kBufferSize - stream_.avail_out;
    if (z != Z_OK && z != Z_BUF_ERROR) return zr::kFailed;
    const int result = FlushBuffer();
    if (result != zr::kSuccess) return result;
  }
  return zr::kSuccess;
}

int CZipFilter::FinishTransform() {
  if (!valid_ || !deflating_) return zr::kFailed;
  const int finished = parallel_ ? parallel_->Finish(sink_) : FinishStream();
  // Ended before the result is checked, so the stream or the deflate threads are released on
  // failure too.
  EndDeflate();
  if (finished != zr::kSuccess) return Fail(finished);
  // The true argument selects the 24-byte descriptor with 64-bit sizes that the tests check.
  const int result = Send(entries_.back().GetLocalDataDescriptor(true));
  return result == zr::kSuccess ? zr::kSuccess : Fail(result);
}

int CZipFilter::FinishStream() {
  stream_.next_in = nullptr;
  stream_.avail_in = 0;
  for (;;) {
    stream_.next_out = buffer_.get() + buffered_;
    stream_.avail_out = kBufferSize - buffered_;
    // Z_FINISH repeats until Z_STREAM_END; a pass that fills the buffer returns Z_OK and is
    // flushed before the next. An entry with no data still yields 2 bytes, the final empty block.
    const int z = deflate(&stream_, Z_FINISH);
    buffered_ = kBufferSize - stream_.avail_out;
    if (z != Z_OK && z != Z_STREAM_END && z != Z_BUF_ERROR) return zr::kFailed;
    const int result = FlushBuffer();
    if (result != zr::kSuccess) return result;
    if (z == Z_STREAM_END) return zr::kSuccess;
  }
}

int CZipFilter::CommitTransaction() {
  if (!valid_) return zr::kFailed;
  if (deflating_) {
    // An entry was never finished.
    EndDeflate();
    failed_ = true;
  }
  if (failed_ || writer_ == nullptr) return zr::kFailed;

  // Offset where the central directory starts; its size is how far the offset grows over the loop.
  const uint64_t start = offset_;
  for (ZipFileHeader& entry : entries_) {
    const int result = Send(entry.GetCentralFileHeader());
    if (result != zr::kSuccess) return Fail(result);
  }
  EndOfCentralDirectory end;
  end.entries = entries_.size();
  end.centralDirectorySize = offset_ - start;
  end.centralDirectoryOffset = start;
  // The Zip64 end record goes right after the central directory, and the locator sent next points
  // readers there.
  end.zip64EndOffset = offset_;
  int result = Send(end.GetZip64EndOfCentralDirectory());
  if (result == zr::kSuccess) result = Send(end.GetZip64EndOfCentralDirectoryLocator());
  if (result == zr::kSuccess) result = Send(end.GetEndOfCentralDirectory());
  if (result != zr::kSuccess) return Fail(result);
  // Entries are cleared only on success; on failure failed_ stays set until the next
  // BeginTransaction.
  entries_.clear();
  return zr::kSuccess;
}

int CZipFilter::CopyMissingFilesFromExistingArchive(const wchar_t* path) {
  try {
    return CopyMissing(path);
  } catch (const std::exception&) {
    return Fail(zr::kFailed);
  }
}

int CZipFilter::CopyMissing(const wchar_t* path) {
  if (!valid_ || deflating_ || writer_ == nullptr || path == nullptr) return Fail(zr::kFailed);
  const std::string narrowPath = ZRLib::strings::toAstr(path);
  std::vector<ZipDirectoryEntry> existing;
  if (ReadZipDirectory(narrowPath, existing) != zr::kSuccess) return Fail(zr::kFailed);

  std::set<std::wstring> names;
  // Names already written in this transaction; copies are added as they go, so when the old
  // archive holds a name twice only its first entry is copied.
  for (const ZipFileHeader& entry : entries_) names.insert(ComparableName(entry.name, entry.flags));

  ZipEntryReader reader;
  for (const ZipDirectoryEntry& old : existing) {
    const unz_file_info64& info = old.info;
    if (!names.insert(ComparableName(old.rawName, info.flag)).second) continue;
    // The bytes that were read go back with the flag that was read, so every
    // reader decodes the name as before.
    std::string name = ZRLib::strings::Replace(old.rawName, "\\", "/");
    if (name.size() > kMaxNameLength) return Fail(zr::kFailed);

    ZipFileHeader header;
    header.versionMadeBy = kZip64Version;
    header.versionNeeded = kZip64Version;
    // The old name flag stays, and the descriptor flag is added because a descriptor follows the
    // copied data.
    header.flags = static_cast<uint16_t>(info.flag | kFlagDataDescriptor);
    header.method = static_cast<uint16_t>(info.compression_method);
    // dosDate holds the time in its low 16 bits and the date in its high 16 bits.
    header.modificationTime = static_cast<uint16_t>(info.dosDate & 0xFFFF);
    header.modificationDate = static_cast<uint16_t>((info.dosDate >> 16) & 0xFFFF);
    header.crc = static_cast<uint32_t>(info.crc);
    header.compressedSize = info.compressed_size;
    header.uncompressedSize = info.uncompressed_size;
    header.name = std::move(name);
    header.localHeaderOffset = offset_;
    // Opened raw before the header goes out, so an entry that cannot be opened fails before any of
    // its bytes are written.
    if (reader.Open(narrowPath, old, true) != zr::kSuccess) return Fail(zr::kFailed);
    int result = Send(header.GetLocalFileHeader());
    if (result != zr::kSuccess) return Fail(result);
    // Copied, not moved, because the header is still needed for the descriptor below.
    entries_.push_back(header);

    // The stored bytes go over unchanged; the reader checks their count.
    for (;;) {
      unsigned int size = kBufferSize;
      const int read = reader.Read(buffer_.get(), size);
      if (read == zr::kHandleEof) break;
      if (read != zr::kSuccess) return Fail(zr::kFailed);
      result = Send(buffer_.get(), size);
      if (result != zr::kSuccess) return Fail(result);
    }
    reader.Close();
    // The descriptor repeats the old CRC and sizes read from the directory.
    result = Send(header.GetLocalDataDescriptor(true));
    if (result != zr::kSuccess) return Fail(result);
  }
  return zr::kSuccess;
}

int CZipFilter::FlushBuffer() {
  const int result = SendCompressed(buffer_.get(), buffered_);
  buffered_ = 0;
  return result;
}

int CZipFilter::SendCompressed(const unsigned char* data, std::size_t size) {
  const uint64_t start = offset_;
  const int result = Send(data, size);
  // Counts what the writer actually took, also when a send fails partway.
  entries_.back().compressedSize += offset_ - start;
  return result;
}

int CZipFilter::Send(const unsigned char* data, std::size_t size) {
  std::size_t start = 0;
  while (start < size) {
    const std::size_t left = size - start;
    // At most kBufferSize per call, which keeps the count within Write's unsigned int.
    const unsigned int offered = left > kBufferSize ? kBufferSize : static_cast<unsigned int>(left);
    unsigned int taken = offered;
    int result = writer_ == nullptr ? zr::kFailed : writer_->Write(data + start, taken);
    // A take of nothing or of more than offered is turned into kFailed, so the loop always
    // advances and ends.
    if (result == zr::kSuccess && (taken == 0 || taken > offered)) result = zr::kFailed;
    if (result != zr::kSuccess) return result;
    start += taken;
    offset_ += taken;
  }
  return zr::kSuccess;
}

void CZipFilter::EndDeflate() {
  if (!deflating_) return;
  if (parallel_) {
    parallel_.reset();
  } else {
    // Frees zlib's state on the one-stream path; resetting parallel_ joins its threads.
    deflateEnd(&stream_);
  }
  deflating_ = false;
}

int CZipFilter::Fail(int result) {
  failed_ = true;
  return result;
}

}  // namespace db2
