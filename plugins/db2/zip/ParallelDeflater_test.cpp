#include "plugins/db2/zip/ParallelDeflater.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "plugin-api/ResultCodes.h"
#include "plugins/db2/zip/ZipTestSupport.h"
#include "zrlib/strings/Strings.h"

namespace {

using db2::ParallelDeflater;
using ziptest::Bytes;
constexpr unsigned int kPiece = ParallelDeflater::kPieceSize;
constexpr unsigned long long kNoFault = ~0ull;

struct Outcome {
  int result = zr::kSuccess;
  std::vector<Bytes> calls;  // what the sink got, call by call
};

// Deflates `data` in Adds of `chunk` bytes and finishes, stopping at the
// first failure; the deflate of piece `failPiece` fails.
Outcome Deflate(const Bytes& data, unsigned threads, unsigned long long failPiece = kNoFault,
                unsigned int chunk = 100000) {
  Outcome outcome;
  ParallelDeflater deflater(threads, Z_DEFAULT_COMPRESSION);
  deflater.FailPieceForTest(failPiece);
  const ParallelDeflater::Sink sink = [&](const unsigned char* bytes, unsigned int size) {
    outcome.calls.emplace_back(bytes, bytes + size);
    return zr::kSuccess;
  };
  for (std::size_t at = 0; at < data.size() && outcome.result == zr::kSuccess; at += chunk) {
    const auto size = static_cast<unsigned int>(std::min<std::size_t>(chunk, data.size() - at));
    outcome.result = deflater.Add(data.data() + at, size, sink);
  }
  if (outcome.result == zr::kSuccess) outcome.result = deflater.Finish(sink);
  return outcome;
}

// Six pieces, the last one short and deflated by Finish.
Bytes SixPieces() { return ziptest::MakeText(5 * kPiece + 1234, 3); }

TEST(ParallelDeflaterTest, AFailedPieceFailsTheStreamAndNothingFromItOnIsHandedOn) {
  const Bytes data = SixPieces();
  const Outcome whole = Deflate(data, 1);
  ASSERT_EQ(whole.result, zr::kSuccess);
  ASSERT_EQ(whole.calls.size(), 6u) << "one sink call per piece";
  for (const unsigned threads : {1u, 3u}) {
    for (const unsigned long long failed : {0ull, 2ull, 5ull}) {
      SCOPED_TRACE("threads " + std::to_string(threads) + ", failed piece " + std::to_string(failed));
      const Outcome outcome = Deflate(data, threads, failed);
      EXPECT_EQ(outcome.result, zr::kFailed);
      // The pieces before the failed one, exactly; no empty stand-in for it.
      const std::vector<Bytes> before(whole.calls.begin(), whole.calls.begin() + static_cast<long>(failed));
      EXPECT_EQ(outcome.calls, before);
    }
  }
}

// Whatever failed first, a deflated piece or the sink, every later call
// fails without handing anything on and without waiting for ever.
TEST(ParallelDeflaterTest, AfterAFailureEveryCallFailsAndHandsNothingOn) {
  const Bytes data = ziptest::MakeText(kPiece, 4);
  for (const bool sinkFails : {false, true}) {
    for (const unsigned threads : {1u, 2u}) {
      SCOPED_TRACE(std::string(sinkFails ? "sink" : "deflate") + " fails, threads " +
                   std::to_string(threads));
      ParallelDeflater deflater(threads, Z_DEFAULT_COMPRESSION);
      if (!sinkFails) deflater.FailPieceForTest(0);
      int sinkCalls = 0;
      const ParallelDeflater::Sink sink = [&](const unsigned char*, unsigned int) {
        ++sinkCalls;
        return sinkFails ? zr::kFailed : zr::kSuccess;
      };
      // Three times the line's pieces: the calls after the failure find the
      // pieces queued behind it, then free pieces or none.
      const unsigned adds = 3 * threads * ParallelDeflater::kPiecesPerThread;
      unsigned i = 0;
      while (i < adds && deflater.Add(data.data(), kPiece, sink) == zr::kSuccess) ++i;
      ASSERT_LT(i, adds) << "the failure surfaces once the line is full";
      EXPECT_EQ(sinkCalls, sinkFails ? 1 : 0);
      for (++i; i < adds; ++i) EXPECT_EQ(deflater.Add(data.data(), kPiece, sink), zr::kFailed) << i;
      EXPECT_EQ(deflater.Finish(sink), zr::kFailed);
      EXPECT_EQ(sinkCalls, sinkFails ? 1 : 0) << "nothing after the failure";
    }
  }
}

// A piece primed with the 32 KiB before it costs little more than one
// stream; one without it starts its matches afresh.
TEST(ParallelDeflaterTest, ThreadedEntryIsAboutAsSmallAsTheOneThreadEntry) {
  std::mt19937 random(5);
  Bytes block(20000);
  for (auto& b : block) b = static_cast<unsigned char>(random());
  Bytes repeated;  // incompressible but for its repeats, which cross every border
  while (repeated.size() < 8 * kPiece) repeated.insert(repeated.end(), block.begin(), block.end());
  const std::vector<ziptest::Entry> samples[] = {{{L"text", ziptest::MakeText(8 * kPiece, 6)}},
                                                 {{L"repeated", repeated}}};
  for (const auto& entries : samples) {
    SCOPED_TRACE(ZRLib::strings::WstrToUTF8(entries[0].name));
    const std::size_t one = ziptest::WriteArchive(entries).size();
    const std::size_t threaded = ziptest::WriteArchive(entries, 0xFFFFFFFF, 100000, 4).size();
    // The records are the same size: the difference is the entry's data.
    // Each piece adds its own block header and flush marker: tens of bytes.
    EXPECT_LE(threaded, one + one / 1000 + 8 * 64) << "one-thread archive " << one << " bytes";
  }
}

}  // namespace
