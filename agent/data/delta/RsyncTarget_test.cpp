/*
 * Exercises CRsyncTarget's three delta jobs through a DeltaFixture whose target_ writes into a
 * test folder plug-in, comparing signatures and rebuilt files with what rdiff makes of the same
 * data. Faults set on folder_ (short reads, failing seeks, writes and closes, reused handle
 * numbers) drive the failure paths, and captured standard output is searched for each worker's
 * announcement line. The tests cover the result 5 after the last byte, the temporary file moved
 * onto the path at a successful patching close, the refusals with 1, 3 and 6, abandoned jobs that
 * must neither hang nor leave workers running, and the rule that a handle goes to its job only
 * from open to close.
 */
#include "agent/data/delta/RsyncTarget.h"

#include <gtest/gtest.h>

#include <cwctype>
#include <filesystem>
#include <string>

#include "agent/data/delta/DeltaFixture.h"
#include "agent/data/delta/ThreadSync.h"
#include "agent/data/hosting/testing/TemporaryDraws.h"
#include "tests/support/WideText.h"

namespace {

using deltatest::Bytes;
using deltatest::Random;

class RsyncTargetTest : public deltatest::DeltaFixture {};

// Three million random bytes span many 2048-byte blocks; with the short-read fault the worker's
// input arrives in 777-byte pieces, so a signature equal to rdiff's shows the pieces are joined in
// order.
TEST_F(RsyncTargetTest, SignatureReadEqualsRdiffAndEndsWithFive) {
  const Bytes old = Random(3000000, 1);
  Put(Plain("old"), old);
  ASSERT_TRUE(Rdiff("signature " + Plain("old").string() + " " + (base_ / "rdiff.sig").string()));
  zrtest::SetFault(folder_, zrtest::kShortRead, 777);  // the plug-in delivers odd pieces
  testing::internal::CaptureStdout();
  unsigned int handle = 0;
  ASSERT_EQ(0, target_->OpenFileSignature(InPlugin("old"), handle));
  int result = 0;
  // ReadAll reads in 4096-byte steps and leaves the last result in `result`, which must be 5, the
  // end of the output.
  const Bytes signature = ReadAll(handle, 4096, result);
  EXPECT_EQ(5, result);
  // Read again after the worker's end: still the end.
  unsigned char byte;
  unsigned int size = 1;
  // The end stays the end: a read after the worker has finished gives 5 again rather than failing.
  EXPECT_EQ(5, target_->ReadFile(&byte, size, handle));
  EXPECT_EQ(0, target_->CloseFile(handle));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(Get(base_ / "rdiff.sig"), signature);
  // The announcement must come before the StartThread line in the captured output, so the worker
  // is announced before it is started.
  const std::size_t start = out.find("Startint thread\t\t'Signature reading'\n");
  ASSERT_NE(std::string::npos, start) << out;
  EXPECT_LT(start, out.find("StartThread()\t\t\t"));
  // The handle is the job's only until its close.
  size = 1;
  // After CloseFile the number is the broker's again, and the broker's ReadFile is expected to
  // refuse it with 1.
  EXPECT_EQ(1, target_->ReadFile(&byte, size, handle));
}

TEST_F(RsyncTargetTest, PatchingInPlaceGoesThroughATemporaryFileMovedOntoThePath) {
  const Bytes old = Random(2500000, 2);
  Put(Plain("file"), old);
  const Bytes changed = deltatest::Edited(old);
  const Bytes delta = RdiffDelta("file", changed);
  // The temporary-name scheme is handed the single draw 0xfeed, so the temporary's name is known
  // in advance as TemporaryName(L"file", 0xfeed).
  hostingtest::ScopedTemporaryDraws draws({0xfeed});
  testing::internal::CaptureStdout();
  unsigned int handle = 0;
  ASSERT_EQ(0, target_->OpenFilePatching(InPlugin("file"), InPlugin("file"), handle));
  // Writes of 7001 bytes do not line up with the 2048-byte blocks, so the delta reaches the worker
  // in uneven pieces.
  EXPECT_EQ(0, WriteAll(handle, delta, 7001));
  unsigned int none = 0;
  EXPECT_EQ(0, target_->WriteFile(delta.data(), none, handle));  // 0 bytes: nothing
  EXPECT_EQ(0, target_->CloseFile(handle));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("Startint thread\t\t'PatchThread'\n"));
  EXPECT_EQ(changed, Get(Plain("file")));
  // Only "file" matches: the temporary was moved onto it and nothing else is left.
  EXPECT_EQ(std::vector<std::string>{"file"}, FilesLike("file"));
  // The plug-in logs every open: the rebuilt file was written as the scheme's temporary.
  EXPECT_EQ(1, CountLines(LogEvent::Debug, L"opened " + zr::TemporaryName(L"file", 0xfeed)));
}

TEST_F(RsyncTargetTest, PatchingToAnotherPathAlsoGoesThroughATemporaryFile) {
  const Bytes old = Random(700000, 18);
  Put(Plain("base"), old);
  const Bytes changed = deltatest::Edited(old);
  const Bytes delta = RdiffDelta("base", changed);
  testing::internal::CaptureStdout();
  unsigned int handle = 0;
  // A path the plug-in does not hold gives the broker's open failure, 3, and one logged error; the
  // patching open that follows shows no signature job stayed open.
  EXPECT_EQ(3, target_->OpenFileSignature(InPlugin("missing"), handle));
  EXPECT_EQ(1, CountLines(LogEvent::Error, L"Failed to open target file for signature reading"));
  ASSERT_EQ(0, target_->OpenFilePatching(InPlugin("base"), InPlugin("copy"), handle));
  // Writes of 1 << 20 (1,048,576) bytes each.
  EXPECT_EQ(0, WriteAll(handle, delta, 1 << 20));
  EXPECT_EQ(0, target_->CloseFile(handle));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(changed, Get(Plain("copy")));
  EXPECT_EQ(old, Get(Plain("base")));
  EXPECT_EQ(std::vector<std::string>{"copy"}, FilesLike("copy"));
  // The plug-in never logged an open of "copy" itself, so the result was written under a temporary
  // name and moved onto "copy".
  EXPECT_EQ(0, CountLines(LogEvent::Debug, L"opened copy"));
}

TEST_F(RsyncTargetTest, AResultThatCannotBeOpenedClosesTheBase) {
  Put(Plain("file"), Random(1000, 19));
  // With a file named "blocker", the result path "TestFolder\blocker\copy" cannot be created, so
  // OpenFilePatching gives 1.
  Put(Plain("blocker"), Bytes{'x'});  // a file where the result's folder should be
  const int opens = zrtest::CountOf(folder_, zrtest::kOpen);
  const int closes = zrtest::CountOf(folder_, zrtest::kClose);
  unsigned int handle = 0;
  EXPECT_EQ(1, target_->OpenFilePatching(InPlugin("file"), L"TestFolder\\blocker\\copy", handle));
  // Opens and closes each rise by exactly one: the base opened for the job is closed again when
  // the result cannot be opened.
  EXPECT_EQ(opens + 1, zrtest::CountOf(folder_, zrtest::kOpen));
  EXPECT_EQ(closes + 1, zrtest::CountOf(folder_, zrtest::kClose));
}

TEST_F(RsyncTargetTest, PatchReadingRebuildsTheFileFromAStoredDelta) {
  const Bytes old = Random(1500000, 3);
  Put(Plain("base"), old);
  const Bytes changed = deltatest::Edited(old);
  Put(Plain("stored.delta"), RdiffDelta("base", changed));
  testing::internal::CaptureStdout();
  unsigned int handle = 0;
  ASSERT_EQ(0, target_->OpenFilePatch(InPlugin("base"), InPlugin("stored.delta"), handle));
  int result = 0;
  // Reads of 100000 bytes gather the rebuilt file, which must equal the edited bytes the stored
  // delta was made from.
  EXPECT_EQ(changed, ReadAll(handle, 100000, result));
  EXPECT_EQ(5, result);
  EXPECT_EQ(0, target_->CloseFile(handle));
  EXPECT_NE(std::string::npos,
            testing::internal::GetCapturedStdout().find("Startint thread\t\t'PatchThread11'\n"));
}

TEST_F(RsyncTargetTest, PatchingNeedsDeltaCopyingAndASeekingMovingPlugin) {
  Put(Plain("file"), Random(1000, 4));
  unsigned int handle = 0;
  // A separate target whose settings turn delta copying off refuses patching with 6; it is reset
  // before the checks on target_.
  const auto off = MakeSettings(false);
  auto plain = MakeTarget(off.get());
  EXPECT_EQ(6, plain->OpenFilePatching(InPlugin("file"), InPlugin("file"), handle));
  plain.reset();
  // An empty base path is refused with 3.
  EXPECT_EQ(3, target_->OpenFilePatching(L"", InPlugin("file"), handle));
  // A path whose plug-in is unknown is refused with 6.
  EXPECT_EQ(6, target_->OpenFilePatching(L"NoSuchPlugin\\file", InPlugin("file"), handle));
  for (const char* missing : {"ZRTEST_FOLDER_NO_SEEK", "ZRTEST_FOLDER_NO_MOVE"}) {
    ::setenv(missing, "1", 1);
    ReloadExtensions();
    ::unsetenv(missing);
    EXPECT_EQ(6, target_->OpenFilePatching(InPlugin("file"), InPlugin("file"), handle)) << missing;
  }
}

// A temporary is a new file: a name taken by a file, a folder or a symlink
// (also a dangling one) is never opened, and only kTemporaryTries names are
// drawn.
TEST_F(RsyncTargetTest, TakenTemporaryNamesAreSkippedThenThePatchingRefused) {
  const Bytes old = Random(20000, 5);
  Put(Plain("file"), old);
  const std::vector<std::uint64_t> values = {1, 2, 3, 4};
  // The four draws name a file, a folder, a dangling symlink and a symlink to "file" itself, so
  // every draw is taken and the open gives 1.
  const auto taken = [&](std::uint64_t value) {
    return plainRoot() / zrtest::Narrow(zr::TemporaryName(L"file", value));
  };
  Put(taken(1), Bytes{'k'});
  std::filesystem::create_directory(taken(2));
  std::filesystem::create_symlink(plainRoot() / "nowhere", taken(3));
  std::filesystem::create_symlink(plainRoot() / "file", taken(4));
  unsigned int handle = 0;
  {
    hostingtest::ScopedTemporaryDraws draws(values);
    EXPECT_EQ(1, target_->OpenFilePatching(InPlugin("file"), InPlugin("file"), handle));
  }
  EXPECT_EQ(1, CountLines(LogEvent::Error, L"Fatal error occurred while getting temporary file attributes"));
  EXPECT_EQ(Bytes{'k'}, Get(taken(1)));
  // The dangling symlink's target was not created, so nothing was opened through it.
  EXPECT_FALSE(std::filesystem::exists(plainRoot() / "nowhere"));
  EXPECT_EQ(old, Get(Plain("file")));

  // Nothing stays open, and a free fifth name is taken.
  hostingtest::ScopedTemporaryDraws draws({1, 2, 3, 5});
  testing::internal::CaptureStdout();
  ASSERT_EQ(0, target_->OpenFilePatching(InPlugin("file"), InPlugin("file"), handle));
  EXPECT_EQ(0, WriteAll(handle, RdiffDelta("file", deltatest::Edited(old)), 4096));
  EXPECT_EQ(0, target_->CloseFile(handle));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(deltatest::Edited(old), Get(Plain("file")));
  EXPECT_EQ(1, CountLines(LogEvent::Debug, L"opened " + zr::TemporaryName(L"file", 5)));
  EXPECT_EQ(Bytes{'k'}, Get(taken(1)));
  EXPECT_TRUE(std::filesystem::is_symlink(taken(3)));
  // The symlink still points at "file", and "file" is still a regular file after the move.
  EXPECT_EQ(Plain("file"), std::filesystem::read_symlink(taken(4)));
  EXPECT_FALSE(std::filesystem::is_symlink(Plain("file")));
}

// Each failure of a patching job, in place and onto another file: the
// close fails, the file stays as it was and no temporary file is left.
TEST_F(RsyncTargetTest, FailedPatchingLeavesTheFileAsItWas) {
  const Bytes old = Random(1200000, 6);
  const Bytes changed = deltatest::Edited(old);
  const Bytes earlier = Random(5000, 20);
  Put(Plain("file"), old);
  Put(Plain("copy"), earlier);
  const Bytes delta = RdiffDelta("file", changed);
  // One failure: the fault set on the plug-in, its value and how many bytes of the delta are
  // written.
  struct Case {
    const char* name;
    zrtest::Fault fault;
    long long value;
    std::size_t deltaBytes;
  };
  // A delta one byte short, an empty delta, writes failing after 100000 or 300000 bytes, a failing
  // seek and a failing final close; each must make CloseFile give 1.
  const Case cases[] = {
      {"cut-off delta", zrtest::kFailSeek, 0, delta.size() - 1},
      {"empty delta", zrtest::kFailSeek, 0, 0},
      {"write fails midway", zrtest::kFailWriteAfter, 100000, delta.size()},
      {"disk full midway", zrtest::kFailWriteAfter, 300000, delta.size()},
      {"seek fails", zrtest::kFailSeek, 1, delta.size()},
      {"final close fails", zrtest::kFailWriteClose, 7, delta.size()},
  };
  testing::internal::CaptureStdout();
  for (const Case& c : cases) {
    for (const char* result : {"file", "copy"}) {
      SCOPED_TRACE(std::string(c.name) + " onto " + result);
      // Faults are reset for every case so that one case's fault cannot reach the next.
      zrtest::ResetFaults(folder_);
      zrtest::SetFault(folder_, c.fault, c.value);
      // The disk-full case also sets the write failure code 7 on top of the write fault.
      if (std::string(c.name) == "disk full midway") zrtest::SetFault(folder_, zrtest::kWriteFailCode, 7);
      unsigned int handle = 0;
      ASSERT_EQ(0, target_->OpenFilePatching(InPlugin("file"), InPlugin(result), handle));
      const int written = WriteAll(handle, Bytes(delta.begin(), delta.begin() + c.deltaBytes), 65536);
      EXPECT_EQ(1, target_->CloseFile(handle));
      // WriteAll fails only when the worker ended before the caller's last write; then the result
      // is 1 and the early end is logged.
      if (written != 0) {
        EXPECT_EQ(1, written);
        EXPECT_GE(CountLines(LogEvent::Error, L"Unexpected stream termination"), 1);
      }
      // Both files keep their bytes and neither leaves a temporary, whether the result was to go
      // in place or onto "copy".
      EXPECT_EQ(old, Get(Plain("file")));
      EXPECT_EQ(earlier, Get(Plain("copy")));
      EXPECT_EQ(std::vector<std::string>{"file"}, FilesLike("file"));
      EXPECT_EQ(std::vector<std::string>{"copy"}, FilesLike("copy"));
    }
  }
  testing::internal::GetCapturedStdout();
}

TEST_F(RsyncTargetTest, EarlyClosesAndAbandonedJobsNeitherHangNorLeak) {
  const Bytes old = Random(3000000, 7);
  Put(Plain("file"), old);
  Put(Plain("stored.delta"), RdiffDelta("file", deltatest::Edited(old)));
  testing::internal::CaptureStdout();
  unsigned int handle = 0;
  unsigned char buffer[100];
  unsigned int size = sizeof buffer;
  // Signature and patch reading closed after one read.
  ASSERT_EQ(0, target_->OpenFileSignature(InPlugin("file"), handle));
  EXPECT_EQ(0, target_->ReadFile(buffer, size, handle));
  // Closing a job that has not ended abandons it and gives 1.
  EXPECT_EQ(1, target_->CloseFile(handle));
  ASSERT_EQ(0, target_->OpenFilePatch(InPlugin("file"), InPlugin("stored.delta"), handle));
  size = sizeof buffer;
  EXPECT_EQ(0, target_->ReadFile(buffer, size, handle));
  EXPECT_EQ(1, target_->CloseFile(handle));
  // An abandoned job logs nothing.
  EXPECT_EQ(0, CountLines(LogEvent::Error, L"Error occured, while getting destination file signature"));

  // Only the jobs' workers are counted: the ORB's threads come and go.
  Put(Plain("small"), Random(100000, 17));
  // Without a read the worker cannot hand over its output and end, so each immediate close
  // abandons a running worker and is never 0; an unchanged worker count after a thousand rounds
  // shows every one was waited for.
  const int before = zr::CThreadSync::RunningWorkers();
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(0, target_->OpenFileSignature(InPlugin("small"), handle));
    ASSERT_NE(0, target_->CloseFile(handle));
  }
  EXPECT_EQ(before, zr::CThreadSync::RunningWorkers());

  // A target destroyed in the middle of a patching job.
  ASSERT_EQ(0, target_->OpenFilePatching(InPlugin("file"), InPlugin("file"), handle));
  const Bytes delta = Get(Plain("stored.delta"));
  // Half the delta is written, then the target is destroyed mid-job; the file must keep its old
  // bytes and no temporary may remain.
  EXPECT_EQ(0, WriteAll(handle, Bytes(delta.begin(), delta.begin() + delta.size() / 2), 4096));
  target_.reset();
  EXPECT_EQ(old, Get(Plain("file")));
  EXPECT_EQ(std::vector<std::string>{"file"}, FilesLike("file"));
  testing::internal::GetCapturedStdout();
}

TEST_F(RsyncTargetTest, OneJobOfAKindAndNoSwitchOfThePluginWhileOneIsOpen) {
  Put(Plain("file"), Random(500000, 8));
  testing::internal::CaptureStdout();
  unsigned int signature = 0;
  unsigned int other = 0;
  ASSERT_EQ(0, target_->OpenFileSignature(InPlugin("file"), signature));
  // A second signature job is refused while the first is open.
  EXPECT_EQ(1, target_->OpenFileSignature(InPlugin("file"), other));
  std::list<CFileInfo> entries;
  // Calls that reach the TestCodes plug-in would switch away from the plug-in the worker uses, so
  // each is refused with 1.
  EXPECT_EQ(1, target_->GetListing(L"TestCodes\\x", entries));
  EXPECT_EQ(1, target_->OpenFile(L"TestCodes\\x", FileAccessMode::Read, other));
  EXPECT_EQ(1, target_->SetRootPath(L"TestCodes"));
  // The same plug-in serves plain calls meanwhile.
  EXPECT_EQ(0, target_->GetListing(L"TestFolder", entries));
  // The job was never read, so the close abandons it and gives 1; after it the TestCodes listing
  // is allowed.
  EXPECT_EQ(1, target_->CloseFile(signature));
  EXPECT_EQ(0, target_->GetListing(L"TestCodes", entries));
  testing::internal::GetCapturedStdout();
}

TEST_F(RsyncTargetTest, AReusedHandleNumberIsTheBrokersAfterTheJobClosed) {
  // With this fault the test expects the broker's next OpenFile to give the job's old number.
  zrtest::SetFault(folder_, zrtest::kReuseHandles, 1);
  Put(Plain("file"), Random(5000, 9));
  Put(Plain("plain"), Bytes{'a', 'b', 'c'});
  testing::internal::CaptureStdout();
  unsigned int job = 0;
  ASSERT_EQ(0, target_->OpenFileSignature(InPlugin("file"), job));
  int result = 0;
  EXPECT_FALSE(ReadAll(job, 4096, result).empty());
  EXPECT_EQ(0, target_->CloseFile(job));
  unsigned int handle = 0;
  ASSERT_EQ(0, target_->OpenFile(InPlugin("plain"), FileAccessMode::Read, handle));
  EXPECT_EQ(job, handle);
  unsigned char buffer[16];
  unsigned int size = sizeof buffer;
  // The reused number now routes to the broker, so the read gives the three bytes of "plain".
  EXPECT_EQ(0, target_->ReadFile(buffer, size, handle));
  EXPECT_EQ(3u, size);
  EXPECT_EQ(0, target_->CloseFile(handle));
  testing::internal::GetCapturedStdout();
}

TEST_F(RsyncTargetTest, AFailedReadOfTheFileFailsTheSignature) {
  Put(Plain("file"), Random(2000000, 10));
  // Reads of the file fail after 1,500,000 of its 2,000,000 bytes, so the job fails: the last
  // ReadFile and the close give 1 and one error is logged.
  zrtest::SetFault(folder_, zrtest::kFailReadAfter, 1500000);
  testing::internal::CaptureStdout();
  unsigned int handle = 0;
  ASSERT_EQ(0, target_->OpenFileSignature(InPlugin("file"), handle));
  int result = 0;
  ReadAll(handle, 65536, result);
  EXPECT_EQ(1, result);
  EXPECT_EQ(1, target_->CloseFile(handle));
  EXPECT_EQ(1, CountLines(LogEvent::Error, L"Error occured, while getting destination file signature"));
  testing::internal::GetCapturedStdout();
}

}  // namespace
