/*
 * Tests CZipStreamReader end to end by tracing its result codes: the tests compare against 0 for
 * success, 1 for failure and 5 for an entry's end, matching what OpenZip(nullptr), Fail and an
 * ended entry return. A shared StreamSources builds archives once with the test writer and the zip
 * command, prefixes each with garbage, and the parameterized test streams each one in several
 * chunk sizes, expecting the source bytes back. The other tests corrupt descriptor or header
 * fields, leave the CRC to the caller, overrun a stated size, offer stored or encrypted entries
 * and break the input in several ways. StreamSources keeps its temporary directory for the whole
 * run, so later tests reuse its files, such as plain.zip and a.txt.
 */
#include "plugins/db2/zip/ZipStreamReader.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>

#include "plugins/db2/zip/ZipTestSupport.h"

namespace {

using namespace db2;
using namespace ziptest;

// Bytes before the first signature, ending in a signature's first 3 bytes.
Bytes Garbage() {
  // Values run i*7 modulo 251, so every byte stays below 251; the garbage is longer than three
  // bytes so FindSignature must scan and LoadNextHeader must keep only a 3-byte tail.
  Bytes garbage(5000);
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<unsigned char>(i * 7 % 251);
  // Two 'P','K' pairs that are not the local header signature, then its first 3 bytes, which
  // LoadNextHeader keeps across a read and must not match once the real header's bytes follow.
  const unsigned char partial[] = {'P', 'K', 1, 2, 'P', 'K', 7, 8, 'P', 'K', 3};
  garbage.insert(garbage.end(), std::begin(partial), std::end(partial));
  // A lone "PK\3\4" in the garbage would be taken for a header.
  garbage[10] = 'P';
  garbage[11] = 'K';
  garbage[12] = 3;
  // Zero instead of the signature's fourth byte leaves a near miss: memchr finds 'P' but memcmp
  // rejects it.
  garbage[13] = 0;
  return garbage;
}

// The archive's bytes and, in stream order, each entry's name and content as StreamAll is expected
// to return them.
struct Archive {
  Bytes bytes;
  std::vector<std::pair<std::string, Bytes>> entries;
};

// Archives from our writer and from Info-ZIP zip, made once.
class StreamSources {
 public:
  // Function-local static: the archives and files are made on the first call and shared by every
  // later test.
  static StreamSources& Get() {
    static StreamSources sources;
    return sources;
  }
  const Archive& operator[](const std::string& name) { return archives_.at(name); }
  const TempDir& dir() const { return dir_; }
  Bytes a, b;

 private:
  // Both files are larger than kBufferSize (2,300,000 and 3,000,000 against 2,097,152 bytes), so
  // no entry fits in the reader's buffer at once.
  StreamSources() : a(MakeText(2300000, 11)), b(MakeBinary(3000000, 12)) {
    WriteAll(dir_.File("a.txt"), a);
    WriteAll(dir_.File("b.bin"), b);
    const std::string cd = "cd '" + dir_.path() + "' && ";
    const auto both = std::vector<std::pair<std::string, Bytes>>{{"a.txt", a}, {"b.bin", b}};
    // Only this archive carries an empty entry, so its expected list has three entries where the
    // others have two.
    archives_["ours"] = {WriteArchive({{L"a.txt", a}, {L"b.bin", b}, {L"empty", {}}}),
                         {{"a.txt", a}, {"b.bin", b}, {"empty", {}}}};
    EXPECT_EQ(Shell(cd + "zip -q -Z deflate plain.zip a.txt b.bin"), 0);
    archives_["zip"] = {ReadAll(dir_.File("plain.zip")), both};
    // With -fz the zip command writes Zip64 records, so VerifyEntry tries its 8-byte descriptor
    // layouts first.
    EXPECT_EQ(Shell(cd + "zip -q -fz fz.zip a.txt b.bin"), 0);
    archives_["zip -fz"] = {ReadAll(dir_.File("fz.zip")), both};
    // Into a pipe: data descriptors after each entry.
    EXPECT_EQ(Shell(cd + "zip -q - a.txt b.bin | cat > piped.zip"), 0);
    archives_["zip - files | cat"] = {ReadAll(dir_.File("piped.zip")), both};
    // Read from stdin, the single entry is named "-".
    EXPECT_EQ(Shell(cd + "cat a.txt | zip -q -fz - - | cat > stdin.zip"), 0);
    archives_["cat | zip -fz - - | cat"] = {ReadAll(dir_.File("stdin.zip")), {{"-", a}}};
    const Bytes garbage = Garbage();
    // Garbage goes only into the in-memory copies; plain.zip on disk stays unprefixed, which the
    // header test relies on when it indexes fixed offsets.
    for (auto& [name, archive] : archives_) {
      archive.bytes.insert(archive.bytes.begin(), garbage.begin(), garbage.end());
    }
  }
  TempDir dir_;
  std::map<std::string, Archive> archives_;
};

struct Case {
  const char* archive;
  unsigned int chunk;  // 0: random sizes
};

// Parameter names may hold only letters, digits and underscores, so other characters are dropped:
// "zip -fz" with chunk 3 becomes "zipfz_3".
std::string CaseName(const testing::TestParamInfo<Case>& info) {
  std::string name;
  for (const char* c = info.param.archive; *c != '\0'; ++c) {
    if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
  }
  return name + "_" + (info.param.chunk == 0 ? std::string("random") : std::to_string(info.param.chunk));
}

class StreamReaderChunks : public testing::TestWithParam<Case> {};

TEST_P(StreamReaderChunks, GivesBackTheExactBytes) {
  const Archive& archive = StreamSources::Get()[GetParam().archive];
  ChunkedInput input(archive.bytes, GetParam().chunk);
  const unsigned int room = GetParam().chunk == 1 ? 1u << 20 : 65536;
  const auto got = StreamAll(input, room);
  ASSERT_EQ(got.size(), archive.entries.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].first, archive.entries[i].first);
    EXPECT_TRUE(got[i].second == archive.entries[i].second) << got[i].first;
  }
}

std::vector<Case> AllCases() {
  std::vector<Case> cases;
  for (const char* archive : {"ours", "zip", "zip -fz", "zip - files | cat", "cat | zip -fz - - | cat"}) {
    // Chunks of 1 and 3 bytes make signatures and headers straddle reads; kBufferSize lets one
    // read fill the reader's whole buffer; five archives give twenty cases.
    for (unsigned int chunk : {1u, 3u, 0u, CZipStreamReader::kBufferSize}) cases.push_back({archive, chunk});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Sources, StreamReaderChunks, testing::ValuesIn(AllCases()), CaseName);

// Reads the current entry to its end; returns the last result.
int Drain(CZipStreamReader& reader, Bytes* out = nullptr) {
  Bytes buffer(100000);
  for (;;) {
    unsigned int size = static_cast<unsigned int>(buffer.size());
    const int r = reader.ReadFile(buffer.data(), size);
    if (r != 0) return r;
    if (out != nullptr) out->insert(out->end(), buffer.begin(), buffer.begin() + size);
  }
}

// Returns data.size() when `what` is absent, which is why callers assert the result is smaller.
std::size_t Find(const Bytes& data, const std::string& what, std::size_t from = 0) {
  const auto it = std::search(data.begin() + static_cast<long>(from), data.end(), what.begin(), what.end());
  return static_cast<std::size_t>(it - data.begin());
}

TEST(ZipStreamReaderTest, RefusesEntriesThatDoNotMatchTheirDescriptorOrHeader) {
  const Bytes good = WriteArchive({{L"a", MakeText(100000, 13)}, {L"b", MakeText(1000, 14)}});
  const std::size_t descriptor = Find(good, "PK\x07\x08");
  ASSERT_LT(descriptor, good.size());
  // The writer's descriptor is signature, CRC, then 8-byte compressed and uncompressed sizes, so
  // offsets 4, 8 and 16 hit each checked field of the first entry.
  for (const std::size_t field : {descriptor + 4, descriptor + 8, descriptor + 16}) {
    Bytes bad = good;
    bad[field] ^= 1;  // CRC, compressed size, uncompressed size
    ChunkedInput input(bad, 1000);
    CZipStreamReader reader;
    ASSERT_EQ(reader.OpenZip(&input), 0);
    ZipFileHeader* header = nullptr;
    ASSERT_EQ(reader.OpenCurrentFile(header), 0);
    EXPECT_EQ(Drain(reader), 1) << "field at " << field - descriptor;
    // The reader is closed for reading after a failure.
    EXPECT_EQ(reader.OpenCurrentFile(header), 1);
  }

  // Without descriptor the local header holds CRC and sizes.
  const StreamSources& sources = StreamSources::Get();
  Bytes plain = ReadAll(sources.dir().File("plain.zip"));
  // Offset 6 is the flags field after the 4-byte signature and 2-byte version; bit 8 clear means
  // no descriptor, so the header's CRC at offset 14 is binding.
  ASSERT_EQ(Le16(plain, 6) & 8, 0u);
  plain[14] ^= 0x10;
  ChunkedInput input(plain, 0);
  CZipStreamReader reader;
  ASSERT_EQ(reader.OpenZip(&input), 0);
  ZipFileHeader* header = nullptr;
  ASSERT_EQ(reader.OpenCurrentFile(header), 0);
  EXPECT_EQ(Drain(reader), 1);
}

TEST(ZipStreamReaderTest, CrcLeftToTheCallerIsCheckedByVerifyCrc) {
  // Every source, descriptor or not: the caller's CRC verifies each entry.
  StreamSources& sources = StreamSources::Get();
  // Entries without a descriptor pass too: VerifyEntry stores the header's CRC with a length of 0
  // for VerifyCrc to match.
  for (const std::string name : {"ours", "zip", "zip -fz"}) {
    const Archive& archive = sources[name];
    ChunkedInput input(archive.bytes, 0);
    CZipStreamReader reader;
    reader.LeaveCrcToCaller(true);
    ASSERT_EQ(reader.OpenZip(&input), 0);
    ZipFileHeader* header = nullptr;
    for (const auto& expected : archive.entries) {
      ASSERT_EQ(reader.OpenCurrentFile(header), 0) << name;
      Bytes data;
      ASSERT_EQ(Drain(reader, &data), 5) << name;
      EXPECT_EQ(reader.VerifyCrc(Crc(data)), 0) << name << " " << expected.first;
      EXPECT_TRUE(data == expected.second) << name << " " << expected.first;
    }
  }

  const Bytes good = WriteArchive({{L"a", MakeText(100000, 13)}});
  const std::size_t descriptor = Find(good, "PK\x07\x08");
  ASSERT_LT(descriptor, good.size());
  for (const std::size_t field : {descriptor + 4, descriptor + 8}) {
    Bytes bad = good;
    // A flipped CRC still leaves the sizes matching, so ReadFile ends with 5 and only VerifyCrc
    // fails; a flipped size matches no layout, so no CRC is stored and ReadFile fails.
    bad[field] ^= 1;  // CRC: found by VerifyCrc; compressed size: by ReadFile
    ChunkedInput input(bad, 1000);
    CZipStreamReader reader;
    reader.LeaveCrcToCaller(true);
    ASSERT_EQ(reader.OpenZip(&input), 0);
    ZipFileHeader* header = nullptr;
    ASSERT_EQ(reader.OpenCurrentFile(header), 0);
    Bytes data;
    if (field == descriptor + 4) {
      ASSERT_EQ(Drain(reader, &data), 5);
      EXPECT_EQ(reader.VerifyCrc(Crc(data)), 1);
    } else {
      EXPECT_EQ(Drain(reader, &data), 1);
    }
    EXPECT_EQ(reader.OpenCurrentFile(header), 1) << "closed for reading";
  }
}

// Raw deflate of `data`.
Bytes Deflate(const Bytes& data) {
  // Negative window bits select raw deflate with no zlib header; the output is sized by
  // deflateBound so a single Z_FINISH call completes.
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes out(deflateBound(&z, data.size()));
  z.next_in = const_cast<unsigned char*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// An entry whose header states 10 bytes but whose data inflates to 64 MiB fails
// as soon as the output passes the stated size, having delivered no more than it.
TEST(ZipStreamReaderTest, OutputPastTheStatedSizeFailsAtOnce) {
  // Sixty-four MiB of zeros deflate to a small fraction of their size, so a tiny input inflates to
  // far more than the 10 bytes stated.
  const Bytes deflated = Deflate(Bytes(64u << 20, 0));
  Bytes archive;
  const auto put = [&archive](uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) archive.push_back(static_cast<unsigned char>(value >> (8 * i)));
  };
  // A local header built by hand in its fixed 30-byte order: signature, version, flags, method,
  // time and date, CRC, both sizes, name and extra lengths; the stated CRC is never checked
  // because the size limit fails first.
  put(0x04034b50, 4);
  put(20, 2);  // version needed
  put(0, 2);   // flags: no data descriptor, the header's sizes hold
  put(8, 2);   // deflate
  put(0, 4);   // time and date
  put(0x12345678, 4);
  put(deflated.size(), 4);
  put(10, 4);  // stated uncompressed size
  // Name length 1 for the single 'x' below, and no extra field, so there is no Zip64 block.
  put(1, 2);
  put(0, 2);
  archive.push_back('x');
  archive.insert(archive.end(), deflated.begin(), deflated.end());

  ChunkedInput input(archive, 4096);
  CZipStreamReader reader;
  ASSERT_EQ(reader.OpenZip(&input), 0);
  ZipFileHeader* header = nullptr;
  ASSERT_EQ(reader.OpenCurrentFile(header), 0);
  Bytes delivered;
  EXPECT_EQ(Drain(reader, &delivered), 1);
  EXPECT_LE(delivered.size(), 10u);
  // Fewer than five 4096-byte reads shows the reader stopped long before the whole deflated stream
  // was read.
  EXPECT_LT(input.calls, 5);
}

TEST(ZipStreamReaderTest, RefusesStoredAndEncryptedEntries) {
  const StreamSources& sources = StreamSources::Get();
  const std::string cd = "cd '" + sources.dir().path() + "' && ";
  // -0 stores without compression and -P encrypts; OpenCurrentFile refuses both, and the following
  // ReadFile fails because Fail closed the reader.
  ASSERT_EQ(Shell(cd + "zip -q -0 stored.zip a.txt"), 0);
  ASSERT_EQ(Shell(cd + "zip -q -P secret crypted.zip a.txt"), 0);
  for (const char* name : {"stored.zip", "crypted.zip"}) {
    const Bytes archive = ReadAll(sources.dir().File(name));
    ChunkedInput input(archive, 0);
    CZipStreamReader reader;
    ASSERT_EQ(reader.OpenZip(&input), 0);
    ZipFileHeader* header = nullptr;
    EXPECT_EQ(reader.OpenCurrentFile(header), 1) << name;
    unsigned int size = 10;
    unsigned char buffer[10];
    EXPECT_EQ(reader.ReadFile(buffer, size), 1) << name;
  }
}

TEST(ZipStreamReaderTest, StreamWithoutSignatureEndsForGood) {
  const Bytes garbage = Garbage();
  ChunkedInput input(garbage, 3);
  CZipStreamReader reader;
  ASSERT_EQ(reader.OpenZip(&input), 0);
  ZipFileHeader* header = nullptr;
  // LoadNextHeader reaches the input's end without a signature and sets streamEnded_;
  // OpenCurrentFile then fails without calling Fail.
  EXPECT_EQ(reader.OpenCurrentFile(header), 1);
  const int calls = input.calls;
  EXPECT_EQ(reader.OpenCurrentFile(header), 1);
  // With streamEnded_ set, the second OpenCurrentFile returns before reading, so the call count
  // stays the same.
  EXPECT_EQ(input.calls, calls);
  unsigned int size = 4;
  unsigned char buffer[4];
  EXPECT_EQ(reader.ReadFile(buffer, size), 1);
}

TEST(ZipStreamReaderTest, EmptyEntryEndsAtOnce) {
  const Bytes archive = WriteArchive({{L"empty", {}}});
  ChunkedInput input(archive, 0);
  CZipStreamReader reader;
  ASSERT_EQ(reader.OpenZip(&input), 0);
  ZipFileHeader* header = nullptr;
  ASSERT_EQ(reader.OpenCurrentFile(header), 0);
  EXPECT_EQ(header->name, "empty");
  // Bit 3 (8) marks a data descriptor, so the CRC and sizes come after the empty deflate stream.
  EXPECT_EQ(header->flags, 0x0808);
  unsigned char buffer[16];
  unsigned int size = sizeof(buffer);
  // The entry ends and is verified in the first call, which returns success with no bytes; only
  // the next call reports the end.
  EXPECT_EQ(reader.ReadFile(buffer, size), 0);
  EXPECT_EQ(size, 0u);
  size = sizeof(buffer);
  EXPECT_EQ(reader.ReadFile(buffer, size), 5);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(reader.OpenCurrentFile(header), 1);  // only the central directory follows
}

TEST(ZipStreamReaderTest, SkipsAnEntryClosedEarly) {
  const Bytes a = MakeText(500000, 15), b = MakeText(20000, 16);
  const Bytes archive = WriteArchive({{L"a", a}, {L"b", b}});
  ChunkedInput input(archive, 0);
  CZipStreamReader reader;
  ASSERT_EQ(reader.OpenZip(&input), 0);
  ZipFileHeader* header = nullptr;
  ASSERT_EQ(reader.OpenCurrentFile(header), 0);
  unsigned char buffer[100];
  unsigned int size = sizeof(buffer);
  ASSERT_EQ(reader.ReadFile(buffer, size), 0);
  // CloseFile just sets entryEnded_; the next OpenCurrentFile scans on from what inflate consumed,
  // skipping the rest of a's data to b's header.
  EXPECT_EQ(reader.CloseFile(), 0);
  size = sizeof(buffer);
  EXPECT_EQ(reader.ReadFile(buffer, size), 5);
  ASSERT_EQ(reader.OpenCurrentFile(header), 0);
  EXPECT_EQ(header->name, "b");
  Bytes got;
  EXPECT_EQ(Drain(reader, &got), 5);
  EXPECT_EQ(got, b);
}

// Hands out a prefix of the data, then misbehaves as told.
class BadInput : public IZipFilterInputReader {
 public:
  enum Mode { kFailure, kNoProgress, kOverrun, kEnd };
  BadInput(const Bytes& data, std::size_t good, Mode mode) : data_(data), good_(good), mode_(mode) {}
  int Read(unsigned char* buffer, unsigned int& size) override {
    ++calls;
    if (position_ < good_) {
      const std::size_t n = std::min<std::size_t>({size, good_ - position_, 4096});
      std::copy(data_.begin() + static_cast<long>(position_),
                data_.begin() + static_cast<long>(position_ + n), buffer);
      position_ += n;
      size = static_cast<unsigned int>(n);
      return 0;
    }
    switch (mode_) {
      // Neither success nor end, so ReadInput passes it on as an input failure.
      case kFailure: size = 0; return 7;
      // Success with no bytes would loop forever, so ReadInput turns it into a failure.
      case kNoProgress: size = 0; return 0;
      // Claims one byte more than was asked for, which ReadInput rejects as an overrun.
      case kOverrun: size += 1; return 0;
      case kEnd: break;
    }
    size = 0;
    // The end of the stream; inside an entry Fill treats it as a failure.
    return 5;
  }
  int calls = 0;

 private:
  const Bytes& data_;
  std::size_t good_;
  Mode mode_;
  std::size_t position_ = 0;
};

TEST(ZipStreamReaderTest, InputProblemsFailTheEntry) {
  const Bytes archive = WriteArchive({{L"a", MakeBinary(400000, 17)}});
  for (const BadInput::Mode mode :
       {BadInput::kFailure, BadInput::kNoProgress, BadInput::kOverrun, BadInput::kEnd}) {
    BadInput input(archive, archive.size() / 2, mode);
    CZipStreamReader reader;
    ASSERT_EQ(reader.OpenZip(&input), 0);
    ZipFileHeader* header = nullptr;
    ASSERT_EQ(reader.OpenCurrentFile(header), 0);
    EXPECT_EQ(Drain(reader), 1) << "mode " << mode;
    // A bound on reads shows that each mode ends the entry instead of retrying endlessly.
    EXPECT_LT(input.calls, 1000);
  }
  {
    // Failing while the header is searched for.
    BadInput input(archive, 10, BadInput::kFailure);
    CZipStreamReader reader;
    ASSERT_EQ(reader.OpenZip(&input), 0);
    ZipFileHeader* header = nullptr;
    EXPECT_EQ(reader.OpenCurrentFile(header), 1);
  }
  {
    // The stream ends inside the local header.
    BadInput input(archive, 20, BadInput::kEnd);
    CZipStreamReader reader;
    ASSERT_EQ(reader.OpenZip(&input), 0);
    ZipFileHeader* header = nullptr;
    EXPECT_EQ(reader.OpenCurrentFile(header), 1);
  }
  CZipStreamReader reader;
  EXPECT_EQ(reader.OpenZip(nullptr), 1);
  ZipFileHeader* header = nullptr;
  EXPECT_EQ(reader.OpenCurrentFile(header), 1);
  // No input was ever bound, so CloseZip returns at once with success.
  EXPECT_EQ(reader.CloseZip(), 0);
}

TEST(ZipFileHeaderTest, LoadsLocalRecordsBack) {
  ZipFileHeader written;
  written.flags = 0x0808;
  written.name = "dir/name";
  written.crc = 0x12345678;
  written.compressedSize = 0x1122334455ull;
  written.uncompressedSize = 0x66778899AAull;
  const Bytes local = written.GetLocalFileHeader();
  ZipFileHeader loaded;
  // LoadLocalFileHeader takes the bytes after the 4-byte signature; one byte short it returns 0,
  // whole it returns the count used.
  EXPECT_EQ(loaded.LoadLocalFileHeader(local.data() + 4, static_cast<unsigned int>(local.size() - 5)), 0u);
  ASSERT_EQ(loaded.LoadLocalFileHeader(local.data() + 4, static_cast<unsigned int>(local.size() - 4)),
            local.size() - 4);
  EXPECT_EQ(loaded.name, "dir/name");
  EXPECT_EQ(loaded.flags, 0x0808);
  EXPECT_EQ(loaded.method, 8);
  // Sizes above 32 bits force a Zip64 extra block, which raises the version needed.
  EXPECT_EQ(loaded.versionNeeded, 45);
  EXPECT_EQ(loaded.crc, 0x12345678u);
  EXPECT_EQ(loaded.compressedSize, 0x1122334455ull);
  EXPECT_EQ(loaded.uncompressedSize, 0x66778899AAull);
  EXPECT_TRUE(loaded.hasZip64Extra);

  const Bytes descriptor = written.GetLocalDataDescriptor(false);
  // Without signature the descriptor is a 4-byte CRC and two 8-byte sizes; the signature adds 4.
  ASSERT_EQ(descriptor.size(), 20u);
  EXPECT_EQ(written.GetLocalDataDescriptor(true).size(), 24u);
  ZipFileHeader fromDescriptor;
  EXPECT_EQ(fromDescriptor.LoadLocalDataDescriptor(descriptor.data(), 19), 0u);
  ASSERT_EQ(fromDescriptor.LoadLocalDataDescriptor(descriptor.data(), 20), 20u);
  EXPECT_EQ(fromDescriptor.crc, 0x12345678u);
  EXPECT_EQ(fromDescriptor.compressedSize, 0x1122334455ull);
  EXPECT_EQ(fromDescriptor.uncompressedSize, 0x66778899AAull);

  // An extra block that claims more than is there is not taken.
  Bytes broken = local;
  // Past the 30-byte fixed header and the 8-byte name this is the first extra block's length
  // field; 40 claims more than the field holds.
  broken[30 + 8 + 2] = 40;
  ZipFileHeader partial;
  ASSERT_NE(partial.LoadLocalFileHeader(broken.data() + 4, static_cast<unsigned int>(broken.size() - 4)), 0u);
  EXPECT_FALSE(partial.hasZip64Extra);
  // The block is skipped, so the 32-bit field's 0xFFFFFFFF placeholder stays as the size.
  EXPECT_EQ(partial.uncompressedSize, 0xFFFFFFFFu);
}

}  // namespace
