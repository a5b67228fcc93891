/*
 * Runs the inflate-and-verify cycle for one entry at a time. Start sets up a zlib raw-deflate
 * stream, or resets the one already set up, and clears the counts. Inflate then alternates zlib
 * calls with taking and refilling input from the IZipInflateInput, checking the binding sizes
 * after every call. Output goes through Deliver, which adds it to the uncompressed count and, when
 * asked, to the CRC. Matches is consulted when the entry has ended, and End (also run by the
 * destructor) releases the stream.
 */
#include "plugins/db2/zip/ZipInflater.h"

#include "plugins/db2/zip/Crc32.h"

namespace db2 {

bool ZipInflater::Start(const ZipEntrySums* binding, bool countCrc) {
  if (!started_) {
    stream_ = z_stream{};
    // Negative window bits select raw deflate with the largest window, as zip entry data carries
    // no zlib header or trailer.
    started_ = inflateInit2(&stream_, -MAX_WBITS) == Z_OK;
    if (!started_) return false;
  } else if (inflateReset(&stream_) != Z_OK) {
    return false;
  }
  countCrc_ = countCrc;
  bound_ = binding != nullptr;
  binding_ = bound_ ? *binding : ZipEntrySums{};
  crc_ = crc32(0, nullptr, 0);
  compressed_ = 0;
  uncompressed_ = 0;
  return true;
}

void ZipInflater::End() {
  if (started_) inflateEnd(&stream_);
  started_ = false;
}

ZipInflater::Step ZipInflater::Inflate(IZipInflateInput& input, unsigned char* out, unsigned int& size) {
  const unsigned int room = Room(size);
  stream_.next_out = out;
  stream_.avail_out = room;
  for (;;) {
    const unsigned int offered = input.Size();
    stream_.next_in = const_cast<unsigned char*>(input.Data());
    stream_.avail_in = offered;
    const int z = inflate(&stream_, Z_SYNC_FLUSH);
    // The bytes zlib took are dropped from the input and counted before any check, so PastBinding
    // already sees them in `compressed_`.
    const unsigned int taken = offered - stream_.avail_in;
    input.Consume(taken);
    compressed_ += taken;
    const unsigned int produced = room - stream_.avail_out;
    // Checked before the stream-end test, so an entry whose final bytes pass a stated size fails
    // even when the deflate data ends there.
    if (PastBinding(produced)) return Failed(size);
    if (z == Z_STREAM_END) return Deliver(out, produced, size, Step::kEnded);
    // A buffer error with no input left means zlib could not progress for lack of input; Fill is
    // only called in this case, which keeps its "only when none are buffered" contract.
    if (z == Z_BUF_ERROR && input.Size() == 0) {
      // Inflate needs input; the input may not end inside the entry.
      if (!input.Fill()) return Failed(size);
      continue;
    }
    if (z != Z_OK) return Failed(size);
    // Output room is full: the bytes go out now, and any input still buffered stays for the next
    // call.
    if (stream_.avail_out == 0) return Deliver(out, produced, size, Step::kData);
    // Input and room left, yet inflate stopped.
    if (input.Size() != 0) return Failed(size);
  }
}

unsigned int ZipInflater::Room(unsigned int size) const {
  if (!bound_) return size;
  // One byte past a binding size is enough to know the entry lies, so no more
  // is inflated.
  const uint64_t left =
      binding_.uncompressedSize > uncompressed_ ? binding_.uncompressedSize - uncompressed_ : 0;
  // Example: stated size 100, 95 bytes given, 4096 asked: left is 5, room 6; a 6th byte makes 95 +
  // 6 > 100 and PastBinding fails the entry. When left is at least `size`, the full `size` is
  // offered.
  return left < size ? static_cast<unsigned int>(left) + 1 : size;
}

bool ZipInflater::PastBinding(unsigned int produced) const {
  return bound_ &&
         (uncompressed_ + produced > binding_.uncompressedSize || compressed_ > binding_.compressedSize);
}

bool ZipInflater::Matches(const ZipEntrySums& sums) const {
  return (!countCrc_ || static_cast<uint32_t>(crc_) == sums.crc) && compressed_ == sums.compressedSize &&
         uncompressed_ == sums.uncompressedSize;
}

ZipInflater::Step ZipInflater::Deliver(const unsigned char* out, unsigned int produced, unsigned int& size,
                                       Step step) {
  uncompressed_ += produced;
  // Only the `produced` bytes are folded into the CRC, so a short last chunk does not count unused
  // buffer bytes.
  if (countCrc_) crc_ = Crc32(static_cast<uint32_t>(crc_), out, produced);
  size = produced;
  return step;
}

ZipInflater::Step ZipInflater::Failed(unsigned int& size) {
  size = 0;
  return Step::kFailed;
}

}  // namespace db2
