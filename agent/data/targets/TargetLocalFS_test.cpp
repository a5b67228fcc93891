/*
 * Tests CTargetLocalFS and CBackupFS against the hosting fixture's plug-in, whose paths under
 * "TestFolder" are checked as files under plainRoot(). SetUp loads settings from a home folder it
 * writes and hands them to every target that MakeTarget builds. The tests cover temporaries for
 * replaced and new files, held tokens, name limits, delta storage and rebuild, and the backup
 * view's refusals. The helpers Write, ReadAll and Names drive the IFileSystem calls and list the
 * folder.
 */
#include "agent/data/targets/TargetLocalFS.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "agent/data/hosting/TemporaryFiles.h"
#include "agent/data/hosting/testing/HostingFixture.h"
#include "agent/data/targets/BackupFS.h"
#include "tests/storage/StoragePeer.h"
#include "zrlib/strings/Strings.h"

namespace {

using namespace zr;

class LocalTargetsTest : public hostingtest::HostingFixture {
 protected:
  void SetUp() override {
    HostingFixture::SetUp();
    zrtest::WriteAgentSettings(base_ / "home", true);
    // These settings are given to each target, so UseDeltaCopying does not come from the
    // process-wide object.
    settings_ = std::make_unique<CSettings>(L"/nonexistent", (base_ / "home").wstring());
    settings_->Load();
  }
  static int Write(zr::IFileSystem& target, unsigned int handle, const std::string& data) {
    // The whole string goes in one call; only the result code is returned, not the updated size.
    unsigned int size = static_cast<unsigned int>(data.size());
    return target.WriteFile(reinterpret_cast<const unsigned char*>(data.data()), size, handle);
  }
  static std::string ReadAll(zr::IFileSystem& target, unsigned int handle) {
    std::string data;
    unsigned char buffer[1000];
    for (;;) {
      unsigned int size = sizeof(buffer);
      // The loop stops only on a nonzero result, so it depends on the end of the file coming back
      // as a nonzero code.
      if (target.ReadFile(buffer, size, handle) != 0) break;
      data.append(reinterpret_cast<const char*>(buffer), size);
    }
    return data;
  }
  std::unique_ptr<CTargetLocalFS> MakeTarget() {
    return std::make_unique<CTargetLocalFS>(sessionRef_.in(), &log_, extensions_.get(), settings_.get());
  }
  // The names in the plug-in's folder `folder`, sorted.
  std::vector<std::string> Names(const std::string& folder = ".") const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(plainRoot() / folder))
      names.push_back(entry.path().filename().string());
    // Directory order is not fixed, so the names are sorted before they are compared with a
    // NameList.
    std::sort(names.begin(), names.end());
    return names;
  }
  std::unique_ptr<CSettings> settings_;
};

using NameList = std::vector<std::string>;

// Two writers of one stored file each write their own temporary; held ones
// are moved by CommitHeld only; a new file is written in place (no token).
TEST_F(LocalTargetsTest, EachReplacementHasItsOwnTemporary) {
  MakeFile(plainRoot() / "a", "stored");
  auto first = MakeTarget();
  auto second = MakeTarget();
  unsigned int one = 0, two = 0, held = 0;
  ASSERT_EQ(0, first->OpenFile(L"TestFolder\\a", FileAccessMode::Write, one, false));
  // Both targets open a temporary beside "a"; neither write touches the stored file.
  ASSERT_EQ(0, second->OpenFile(L"TestFolder\\a", FileAccessMode::Write, two, false));
  ASSERT_EQ(0, Write(*first, one, "writer 1"));
  ASSERT_EQ(0, first->CloseFileHeld(one, held));
  // A held close leaves the stored content until CommitHeld.
  EXPECT_EQ("stored", ReadFileText(plainRoot() / "a"));
  EXPECT_EQ(0, first->CommitHeld(held));
  // The token was erased by the first commit, so the second gets the failure code 1.
  EXPECT_EQ(1, first->CommitHeld(held));  // a token is used once
  ASSERT_EQ(0, Write(*second, two, std::string(100, '2')));
  // Destroying the second target aborts its open replacement, so its 100 bytes never reach "a" and
  // its temporary goes.
  second.reset();
  EXPECT_EQ("writer 1", ReadFileText(plainRoot() / "a"));
  // Only "a" remains, so no temporary from either writer was left.
  EXPECT_EQ((NameList{"a"}), Names());

  ASSERT_EQ(0, first->OpenFile(L"TestFolder\\a", FileAccessMode::Write, one, false));
  ASSERT_EQ(0, Write(*first, one, "dropped"));
  ASSERT_EQ(0, first->CloseFileHeld(one, held));
  first->DropHeld(held);
  EXPECT_EQ("writer 1", ReadFileText(plainRoot() / "a"));
  ASSERT_EQ(0, first->OpenFile(L"TestFolder\\new", FileAccessMode::Write, one, false));
  ASSERT_EQ(0, Write(*first, one, "new"));
  ASSERT_EQ(0, first->CloseFileHeld(one, held));
  // A new file also goes through a temporary, so its close yields a token.
  EXPECT_NE(0u, held);  // a new file is held as well
  first->DropHeld(held);
  // Dropping that token leaves no "new" and no temporary.
  EXPECT_EQ((NameList{"a"}), Names());
  ASSERT_EQ(0, first->OpenFile(L"TestFolder\\new", FileAccessMode::Write, one, false));
  ASSERT_EQ(0, Write(*first, one, "new"));
  ASSERT_EQ(0, first->CloseFileHeld(one, held));
  EXPECT_EQ(0, first->CommitHeld(held));
  EXPECT_EQ((NameList{"a", "new"}), Names());
}

// A temporary's name fits the name limit in whole characters, and names at
// the limit (255 bytes, and 254 in two-byte characters) can be replaced.
TEST_F(LocalTargetsTest, TemporaryNamesFitTheLimit) {
  auto target = MakeTarget();
  unsigned int handle = 0;
  // 255 one-byte characters and 127 two-byte characters (254 bytes). Each name is written twice,
  // so the second pass replaces an existing file at the limit.
  for (const std::wstring& name : {std::wstring(255, L'n'), std::wstring(127, L'\u00e9')}) {
    for (const char* content : {"first", "second"}) {
      ASSERT_EQ(0, target->OpenFile(L"TestFolder\\" + name, FileAccessMode::Write, handle, false));
      ASSERT_EQ(0, Write(*target, handle, content));
      ASSERT_EQ(0, target->CloseFile(handle)) << content;
      CFileAttributes attributes;
      ASSERT_EQ(0, target->GetElementAttributes(L"TestFolder\\" + name, attributes));
      // Size equals the last content written, so the move replaced the file rather than appending.
      EXPECT_EQ(std::strlen(content), attributes.Size);
    }
  }
  // The cut keeps whole characters (three bytes each here).
  const std::wstring cut = TemporaryName(L"f\\" + std::wstring(300, L'\u20ac'), 0xabc);
  // The "f\" folder part is cut off, so only the name's bytes are counted.
  const std::string bytes = ZRLib::strings::WstrToUTF8(cut.substr(2));
  EXPECT_LE(bytes.size(), 255u);
  // With three-byte characters a cut at whole characters can fall up to two bytes short, so
  // anything from 253 to 255 bytes passes.
  EXPECT_GT(bytes.size(), 252u);
  EXPECT_EQ(L".", cut.substr(2, 1));
  // The last 23 characters: a dot, the number as 16 hex digits, and ".zrtmp".
  EXPECT_EQ(L".0000000000000abc.zrtmp", cut.substr(cut.size() - 23));
}

TEST_F(LocalTargetsTest, PatchingInPlaceAndDeltaAsItsOwnFile) {
  std::string base(200000, 'a');
  for (size_t i = 0; i < base.size(); ++i) base[i] = static_cast<char>(i * 7919 % 251);
  MakeFile(plainRoot() / "base.bin", base);
  zr::CTargetLocalFS target(sessionRef_.in(), &log_, extensions_.get(), settings_.get());
  // Eight bytes inserted at offset 100000 leave most of the base's blocks intact, so the delta
  // stays small.
  const std::string newer = base.substr(0, 100000) + "inserted" + base.substr(100000);

  // Different paths: the delta is stored, the base stays.
  unsigned int handle = 0;
  ASSERT_EQ(0,
            target.OpenFilePatch(L"TestFolder\\base.bin", L"TestFolder\\d", FileAccessMode::Write, handle));
  ASSERT_EQ(0, Write(target, handle, newer));
  // A write-mode OpenFilePatch runs as a delta job, so this CloseFile ends source_ and then
  // commits the stored delta.
  ASSERT_EQ(0, target.CloseFile(handle));
  EXPECT_EQ(base, ReadFileText(plainRoot() / "base.bin"));
  // Only the delta is stored at "d", far below the 200008 bytes of `newer`.
  EXPECT_LT(ReadFileText(plainRoot() / "d").size(), 4096u);
  ASSERT_EQ(0, target.OpenFilePatch(L"TestFolder\\base.bin", L"TestFolder\\d", FileAccessMode::Read, handle));
  // A read-mode open rebuilds the content from the base plus the stored delta.
  EXPECT_EQ(newer, ReadAll(target, handle));
  EXPECT_EQ(0, target.CloseFile(handle));

  // Equal paths: the file is rebuilt in place.
  ASSERT_EQ(0, target.OpenFilePatch(L"TestFolder\\base.bin", L"TestFolder\\base.bin", FileAccessMode::Write,
                                    handle));
  ASSERT_EQ(0, Write(target, handle, newer));
  ASSERT_EQ(0, target.CloseFile(handle));
  EXPECT_EQ(newer, ReadFileText(plainRoot() / "base.bin"));

  // A plain write after a delta write goes to the broker again.
  ASSERT_EQ(0, target.OpenFile(L"TestFolder\\plain", FileAccessMode::Write, handle, true));
  ASSERT_EQ(0, Write(target, handle, "plain"));
  ASSERT_EQ(0, target.CloseFile(handle));
  EXPECT_EQ("plain", ReadFileText(plainRoot() / "plain"));
}

TEST_F(LocalTargetsTest, BackupViewRefusesEveryChange) {
  MakeFile(plainRoot() / "kept.txt", "kept");
  zr::CBackupFS view(sessionRef_.in(), &log_, extensions_.get());
  CFileAttributes attributes;
  unsigned int handle = 0;
  unsigned int size = 4;
  const unsigned char data[4] = {1, 2, 3, 4};
  // Each change is refused with code 4 without reaching a plug-in.
  EXPECT_EQ(4, view.SetElementAttributes(L"TestCodes\\x", attributes));
  EXPECT_EQ(4, view.CreateFolder(L"TestCodes\\x"));
  EXPECT_EQ(4, view.DeleteFolder(L"TestCodes\\x"));
  EXPECT_EQ(4, view.DeleteFile(L"TestCodes\\x"));
  EXPECT_EQ(4, view.WriteFile(data, size, handle));
  EXPECT_EQ(4, view.BeginTransaction());
  EXPECT_EQ(4, view.CommitTransaction());
  EXPECT_EQ(4, view.OpenFile(L"TestCodes\\x", FileAccessMode::Write, handle, true));
  // A read-mode patch open gets code 6 instead.
  EXPECT_EQ(6, view.OpenFilePatch(L"TestCodes\\x", L"TestCodes\\y", FileAccessMode::Read, handle));
  // No plug-in factory was called for any refused change.
  EXPECT_EQ(0, zrtest::CountOf(codes_, zrtest::kFactory));

  // Reads, listing and attributes still work through the view.
  ASSERT_EQ(0, view.OpenFile(L"TestFolder\\kept.txt", FileAccessMode::Read, handle, true));
  EXPECT_EQ("kept", ReadAll(view, handle));
  EXPECT_EQ(0, view.CloseFile(handle));
  std::list<CFileInfo> entries;
  EXPECT_EQ(0, view.GetListing(L"TestFolder", entries));
  EXPECT_EQ(1u, entries.size());
  EXPECT_EQ(0, view.GetElementAttributes(L"TestFolder\\kept.txt", attributes));
  EXPECT_EQ(4u, attributes.Size);
}

}  // namespace
