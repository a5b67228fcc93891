/*
 * Builds and parses the records of the Zip64 archives. Builders append little-endian fields to a
 * ByteWriter in record order, always writing the Zip64 marker in the 32-bit size and offset
 * fields, with the real values in a Zip64 extra block. The header builders also store that block
 * in `extra` before writing. Parsers read every field through a ByteReader, whose failure sticks,
 * and check ok() once at the end. The local header parser fills a separate header, so a short span
 * leaves the object unchanged.
 */
#include "plugins/db2/zip/ZipRecords.h"

#include <initializer_list>

namespace db2 {
namespace {

class ByteWriter {
 public:
  explicit ByteWriter(std::size_t reserve) { bytes_.reserve(reserve); }
  void U16(uint16_t v) { Put(v, 2); }
  void U32(uint32_t v) { Put(v, 4); }
  void U64(uint64_t v) { Put(v, 8); }
  void Bytes(const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    bytes_.insert(bytes_.end(), p, p + size);
  }
  // The bytes are moved out; each writer in this file calls Take once, after its last field.
  std::vector<unsigned char> Take() { return std::move(bytes_); }

 private:
  void Put(uint64_t v, int count) {
    // Least significant byte first: 0x1234 with count 2 appends 34 12.
    for (int i = 0; i < count; ++i) bytes_.push_back(static_cast<unsigned char>(v >> (8 * i)));
  }
  std::vector<unsigned char> bytes_;
};

// A Zip64 extra block holding `values` in order.
std::vector<unsigned char> Zip64Extra(std::initializer_list<uint64_t> values) {
  ByteWriter w(4 + 8 * values.size());
  w.U16(kZip64ExtraTag);
  // The data size is 8 per value: 16 in local headers, 24 in central ones, giving the 20- and
  // 28-byte blocks with the 4-byte header.
  w.U16(static_cast<uint16_t>(8 * values.size()));
  for (uint64_t value : values) w.U64(value);
  return w.Take();
}

// The fields both file headers share, from the flags to the extra length;
// the sizes point to the Zip64 block.
void PutEntryFields(ByteWriter& w, const ZipFileHeader& header) {
  w.U16(header.flags);
  w.U16(header.method);
  w.U16(header.modificationTime);
  w.U16(header.modificationDate);
  w.U32(header.crc);
  // Both 32-bit sizes hold the marker; readers take the real sizes from the extra block.
  w.U32(kSeeZip64Field32);
  w.U32(kSeeZip64Field32);
  w.U16(static_cast<uint16_t>(header.name.size()));
  // The extra length comes from `extra`, so the builders must set `extra` before calling this.
  w.U16(static_cast<uint16_t>(header.extra.size()));
}

}  // namespace

uint64_t ByteReader::Uint(int bytes) {
  const unsigned char* p = Bytes(static_cast<std::size_t>(bytes));
  if (!ok_) return 0;
  uint64_t v = 0;
  // Builds from the last byte down: bytes 34 12 with `bytes` 2 give 0x1234.
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

const unsigned char* ByteReader::Bytes(std::size_t count) {
  // Comparing with left() rather than adding to the position cannot overflow; once `ok_` is false
  // every later read fails too.
  if (!ok_ || count > left()) {
    ok_ = false;
    return nullptr;
  }
  const unsigned char* p = data_ + position_;
  position_ += count;
  return p;
}

void ZipFileHeader::Clear() {
  versionMadeBy = 0;
  versionNeeded = 0;
  flags = 0;
  method = kMethodDeflate;
  modificationTime = 0;
  modificationDate = 0;
  crc = 0;
  compressedSize = 0;
  uncompressedSize = 0;
  name.clear();
  extra.clear();
  comment.clear();
  diskNumberStart = 0;
  internalAttributes = 0;
  externalAttributes = 0;
  localHeaderOffset = 0;
  hasZip64Extra = false;
}

std::vector<unsigned char> ZipFileHeader::GetLocalFileHeader() {
  // Set first: both the reservation and the extra length written by PutEntryFields use `extra`.
  extra = Zip64Extra({uncompressedSize, compressedSize});
  ByteWriter w(kLocalFileHeaderLength + name.size() + extra.size());
  w.U32(kLocalFileHeaderSignature);
  // Local headers carry only the version needed; central ones write both version fields.
  w.U16(kZip64Version);
  PutEntryFields(w, *this);
  w.Bytes(name.data(), name.size());
  w.Bytes(extra.data(), extra.size());
  return w.Take();
}

std::vector<unsigned char> ZipFileHeader::GetCentralFileHeader() {
  extra = Zip64Extra({uncompressedSize, compressedSize, localHeaderOffset});
  ByteWriter w(kCentralFileHeaderLength + name.size() + extra.size() + comment.size());
  w.U32(kCentralFileHeaderSignature);
  w.U16(kZip64Version);
  w.U16(kZip64Version);
  PutEntryFields(w, *this);
  w.U16(static_cast<uint16_t>(comment.size()));
  w.U16(diskNumberStart);
  w.U16(internalAttributes);
  w.U32(externalAttributes);
  // The 32-bit local header offset also holds the marker; the real offset is the third value of
  // the extra block.
  w.U32(kSeeZip64Field32);
  w.Bytes(name.data(), name.size());
  w.Bytes(extra.data(), extra.size());
  w.Bytes(comment.data(), comment.size());
  return w.Take();
}

std::vector<unsigned char> ZipFileHeader::GetLocalDataDescriptor(bool withSignature) const {
  ByteWriter w(kDataDescriptorLength);
  // Without the signature the descriptor is 20 bytes; the reservation of 24 is then an upper
  // bound.
  if (withSignature) w.U32(kDataDescriptorSignature);
  w.U32(crc);
  w.U64(compressedSize);
  w.U64(uncompressedSize);
  return w.Take();
}

unsigned int ZipFileHeader::LoadLocalFileHeader(const unsigned char* data, unsigned int length) {
  ByteReader r(data, length);
  ZipFileHeader loaded;
  // `data` starts after the signature, so the first field is the version needed and the fixed part
  // is 26 bytes.
  loaded.versionNeeded = r.U16();
  loaded.flags = r.U16();
  loaded.method = r.U16();
  loaded.modificationTime = r.U16();
  loaded.modificationDate = r.U16();
  loaded.crc = r.U32();
  loaded.compressedSize = r.U32();
  loaded.uncompressedSize = r.U32();
  const uint16_t nameLength = r.U16();
  const uint16_t extraLength = r.U16();
  const unsigned char* nameBytes = r.Bytes(nameLength);
  const unsigned char* extraBytes = r.Bytes(extraLength);
  // All reads come before this single check; after a short span the later reads return 0 or null,
  // so one check covers them.
  if (!r.ok()) return 0;  // this header stays as it was

  loaded.name.assign(reinterpret_cast<const char*>(nameBytes), nameLength);
  loaded.extra.assign(extraBytes, extraBytes + extraLength);
  // A block that runs past the field ends the walk; the blocks before it count.
  (void)ForEachExtraBlock(loaded.extra.data(), loaded.extra.size(),
                          [&loaded](uint16_t tag, ByteReader block) {
                            // The first two 8-byte values are the uncompressed and the compressed
                            // size, in the order GetLocalFileHeader writes them; other tags are
                            // passed over, and returning true continues the walk.
                            if (tag == kZip64ExtraTag && block.left() >= 16) {
                              loaded.uncompressedSize = block.U64();
                              loaded.compressedSize = block.U64();
                              loaded.hasZip64Extra = true;
                            }
                            return true;
                          });
  *this = std::move(loaded);
  // Example: a 4-byte name and a 20-byte extra field give 26 + 4 + 20 = 50 bytes used.
  return static_cast<unsigned int>(r.position());
}

unsigned int ZipFileHeader::LoadLocalDataDescriptor(const unsigned char* data, unsigned int length) {
  ByteReader r(data, length);
  const uint32_t crcValue = r.U32();
  const uint64_t compressed = r.U64();
  const uint64_t uncompressed = r.U64();
  // All 20 bytes (4 + 8 + 8) must be there; the sizes are stored only after this check.
  if (!r.ok()) return 0;
  crc = crcValue;
  compressedSize = compressed;
  uncompressedSize = uncompressed;
  return static_cast<unsigned int>(r.position());
}

std::vector<unsigned char> EndOfCentralDirectory::GetZip64EndOfCentralDirectory() const {
  ByteWriter w(kZip64EndOfCentralDirectoryLength);
  w.U32(kZip64EndOfCentralDirectorySignature);
  // The size field excludes the signature and the field itself: 56 - 12 = 44.
  w.U64(kZip64EndOfCentralDirectoryLength - 12);
  w.U16(kZip64Version);
  w.U16(kZip64Version);
  // Disk numbers are 0: the archive is a single disk.
  w.U32(0);
  w.U32(0);
  // Entries on this disk and in total are the same count.
  w.U64(entries);
  w.U64(entries);
  w.U64(centralDirectorySize);
  w.U64(centralDirectoryOffset);
  return w.Take();
}

std::vector<unsigned char> EndOfCentralDirectory::GetZip64EndOfCentralDirectoryLocator() const {
  ByteWriter w(kZip64EndOfCentralDirectoryLocatorLength);
  w.U32(kZip64EndOfCentralDirectoryLocatorSignature);
  w.U32(0);
  w.U64(zip64EndOffset);
  // The total number of disks.
  w.U32(1);
  return w.Take();
}

std::vector<unsigned char> EndOfCentralDirectory::GetEndOfCentralDirectory() const {
  ByteWriter w(kEndOfCentralDirectoryLength + comment.size());
  w.U32(kEndOfCentralDirectorySignature);
  w.U16(0);
  w.U16(0);
  // The 16-bit counts and the 32-bit size and offset hold markers, which send readers to the Zip64
  // end record.
  w.U16(kSeeZip64Field16);
  w.U16(kSeeZip64Field16);
  w.U32(kSeeZip64Field32);
  w.U32(kSeeZip64Field32);
  w.U16(static_cast<uint16_t>(comment.size()));
  w.Bytes(comment.data(), comment.size());
  return w.Take();
}

}  // namespace db2
