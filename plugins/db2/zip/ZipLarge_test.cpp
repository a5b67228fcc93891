// More than 4 GiB of zeros through the writer and back through the stream
// reader, over a pipe, without touching the disk.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include "plugins/db2/zip/ZipStreamReader.h"
#include "plugins/db2/zip/ZipStreamWriter.h"
#include "plugins/db2/zip/ZipTestSupport.h"

namespace {

using namespace db2;
using namespace ziptest;

// 1 MiB per write; kBigSize is 4096 full chunks, one more, and a final write of 123 bytes, which
// the loop's min picks.
constexpr uint64_t kChunk = 1 << 20;
constexpr uint64_t kBigSize = (4ull << 30) + kChunk + 123;  // above 4 GiB

// Writes into a pipe; keeps a copy of what it writes once `capture` is set.
class PipeWriter : public IZipFilterOutputWriter {
 public:
  explicit PipeWriter(int fd) : fd_(fd) {}
  int Write(const unsigned char* data, unsigned int& size) override {
    ssize_t n;
    do {
      // A write may take fewer bytes than offered; `size` reports the count so the caller can send
      // the rest.
      n = ::write(fd_, data, size);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      size = 0;
      return 1;
    }
    size = static_cast<unsigned int>(n);
    // Only bytes written after `capture` is set are kept, so `captured` starts at the tail entry's
    // local header.
    if (capture) captured.insert(captured.end(), data, data + size);
    return 0;
  }
  bool capture = false;
  Bytes captured;

 private:
  int fd_;
};

class PipeInput : public IZipFilterInputReader {
 public:
  explicit PipeInput(int fd) : fd_(fd) {}
  int Read(unsigned char* buffer, unsigned int& size) override {
    ssize_t n;
    do {
      n = ::read(fd_, buffer, size);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      size = 0;
      return 1;
    }
    size = static_cast<unsigned int>(n);
    // A read of 0 bytes means the write end was closed; that is reported as 5, and a read error as
    // 1.
    return n == 0 ? 5 : 0;
  }

 private:
  int fd_;
};

// The parameter: the writer's deflate threads.
class ZipLargeTest : public testing::TestWithParam<unsigned> {};

TEST_P(ZipLargeTest, MoreThanFourGibibytesKeepTheirSizesAndCrc) {
  // Without this, a write to a pipe whose read end was closed would kill the process instead of
  // returning an error.
  std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const Bytes tail = MakeText(100000, 41);
  PipeWriter writer(fds[1]);
  uint64_t captureStart = 0;
  int producerResult = -1;

  // The producer needs its own thread: a pipe holds little, so the writer blocks until the
  // consumer reads.
  std::thread producer([&] {
    CZipFilter zip(GetParam());
    const Bytes zeros(kChunk, 0);
    int r = zip.BeginTransaction(&writer);
    if (r == 0) r = zip.PrepareTransform(L"zeros", true);
    for (uint64_t done = 0; r == 0 && done < kBigSize; done += kChunk) {
      unsigned int size = static_cast<unsigned int>(std::min(kChunk, kBigSize - done));
      r = zip.DirectTransform(zeros.data(), size);
    }
    if (r == 0) r = zip.FinishTransform();
    // The archive offset here is where the tail entry's local header begins, which is byte 0 of
    // `captured`; central directory offsets minus this index into `captured`.
    captureStart = zip.ArchiveOffset();
    writer.capture = true;
    if (r == 0) r = zip.PrepareTransform(L"tail", true);
    unsigned int size = static_cast<unsigned int>(tail.size());
    if (r == 0) r = zip.DirectTransform(tail.data(), size);
    if (r == 0) r = zip.FinishTransform();
    if (r == 0) r = zip.CommitTransaction();
    producerResult = r;
    ::close(fds[1]);
  });

  // The CRC-32 of every byte read from the first entry, later compared with its central record.
  uLong crc = crc32(0, nullptr, 0);
  auto consume = [&] {
    PipeInput input(fds[0]);
    CZipStreamReader reader;
    ASSERT_EQ(reader.OpenZip(&input), 0);
    ZipFileHeader* header = nullptr;
    ASSERT_EQ(reader.OpenCurrentFile(header), 0);
    EXPECT_EQ(header->name, "zeros");
    EXPECT_TRUE(header->hasZip64Extra);
    Bytes buffer(kChunk);
    const Bytes zeros(kChunk, 0);
    uint64_t total = 0;
    bool allZero = true;
    int r;
    for (;;) {
      unsigned int size = static_cast<unsigned int>(buffer.size());
      r = reader.ReadFile(buffer.data(), size);
      if (r != 0) break;
      allZero = allZero && std::memcmp(buffer.data(), zeros.data(), size) == 0;
      crc = crc32(crc, buffer.data(), size);
      total += size;
    }
    // 5 only after the Zip64 descriptor matched the 64-bit sizes and the CRC.
    EXPECT_EQ(r, 5);
    EXPECT_EQ(total, kBigSize);
    EXPECT_TRUE(allZero);
    ASSERT_EQ(reader.OpenCurrentFile(header), 0);
    EXPECT_EQ(header->name, "tail");
    Bytes got;
    for (;;) {
      unsigned int size = static_cast<unsigned int>(buffer.size());
      r = reader.ReadFile(buffer.data(), size);
      if (r != 0) break;
      got.insert(got.end(), buffer.begin(), buffer.begin() + size);
    }
    EXPECT_EQ(r, 5);
    EXPECT_EQ(got, tail);
    // There are only two entries, so opening a third fails.
    EXPECT_NE(reader.OpenCurrentFile(header), 0);
    reader.CloseZip();
    // Drain whatever is left so the producer can finish.
    while (true) {
      unsigned int size = static_cast<unsigned int>(buffer.size());
      if (input.Read(buffer.data(), size) != 0) break;
    }
  };
  consume();
  // A failed check closes the read end early: the producer's write then
  // fails (SIGPIPE is ignored) and it ends.
  ::close(fds[0]);
  producer.join();
  ASSERT_EQ(producerResult, 0);

  // The central directory: both entries, the first with its 64-bit sizes.
  const Bytes& end = writer.captured;
  // 98 bytes = 56 (Zip64 end record) + 20 (locator) + 22 (end record, empty comment), so the Zip64
  // end record starts 98 bytes before the end.
  ASSERT_GE(end.size(), 98u);
  const std::size_t zip64End = end.size() - 98;
  ASSERT_EQ(Le32(end, zip64End), 0x06064b50u);
  // At offset 24 the Zip64 end record holds the entry count; the central directory offset is at
  // 48.
  EXPECT_EQ(Le64(end, zip64End + 24), 2u);
  const uint64_t cdOffset = Le64(end, zip64End + 48);
  ASSERT_GT(cdOffset, captureStart);
  const std::size_t central = static_cast<std::size_t>(cdOffset - captureStart);
  ASSERT_EQ(Le32(end, central), 0x02014b50u);
  // The central record holds the CRC at 16 and the 32-bit compressed and uncompressed sizes at 20
  // and 24; both sizes must carry the Zip64 marker.
  EXPECT_EQ(Le32(end, central + 16), static_cast<uint32_t>(crc));
  EXPECT_EQ(Le32(end, central + 20), 0xFFFFFFFFu);
  EXPECT_EQ(Le32(end, central + 24), 0xFFFFFFFFu);
  // 46 fixed bytes plus the 5-byte name "zeros" lead to the extra block; its values start 4 bytes
  // in: uncompressed size, compressed size, local header offset.
  const std::size_t extra = central + 46 + 5;
  EXPECT_EQ(Le64(end, extra + 4), kBigSize);
  // The first entry starts at offset 0 and ends just before the capture, so its compressed size is
  // captureStart minus its local header (30), name (5), Zip64 block (20) and data descriptor (24).
  EXPECT_EQ(Le64(end, extra + 12), captureStart - 30 - 5 - 20 - 24);
  EXPECT_EQ(Le64(end, extra + 20), 0u);
  // The first central record ends with its 28-byte Zip64 block, as it has no comment.
  const std::size_t second = extra + 28;
  ASSERT_EQ(Le32(end, second), 0x02014b50u);
  // After 46 fixed bytes, the 4-byte name "tail" and the 4-byte block header, the third Zip64
  // value is the local header offset.
  EXPECT_EQ(Le64(end, second + 46 + 4 + 4 + 16), captureStart);
  // The locator follows the 56-byte Zip64 end record and holds its offset at byte 8; that record
  // directly follows the central directory.
  EXPECT_EQ(Le64(end, zip64End + 56 + 8), cdOffset + (zip64End - central));
}

INSTANTIATE_TEST_SUITE_P(DeflateThreads, ZipLargeTest, testing::Values(1u, 8u));

}  // namespace
