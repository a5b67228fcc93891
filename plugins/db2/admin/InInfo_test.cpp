/*
 * Drives InInfo's instance-name, directory-listing, backup and restore calls, and Instance's
 * attach and detach, against a client whose instance, databases and failing calls a
 * StandinTestRoot sets up. Each InInfoTest starts with instance db2inst1 and an empty work folder
 * under the root, where backups leave their image files. Standard output is captured to check the
 * reports SqlInfoPrint writes: their app message, line and file fields match the literals
 * InInfo.cpp passes. message_ is checked for the message text of the final status.
 */
#include "plugins/db2/admin/InInfo.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "plugins/db2/admin/Instance.h"
#include "plugins/db2/admin/SqlInfo.h"
#include "plugins/db2/standin/StandinTestRoot.h"

namespace fs = std::filesystem;
using db2::InInfo;
using db2::Instance;
using db2::kDb2MessageSize;
using db2standin::StandinTestRoot;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

class InInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.SetInstance("db2inst1");
    folder_ = (root_.path() / "work").string();
    fs::create_directories(folder_);
  }
  // Counts only regular files directly in the work folder, so a count that stays the same after a
  // call shows it wrote no image.
  size_t ImageCount() const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(folder_)) n += e.is_regular_file() ? 1 : 0;
    return n;
  }
  StandinTestRoot root_;
  std::string folder_;
  InInfo info_;
  // Sized kDb2MessageSize, the length Backup and Restore zero and then fill.
  char message_[kDb2MessageSize];
};

TEST_F(InInfoTest, InstanceNameLosesTrailingBlanks) {
  char name[9];
  ASSERT_EQ(0, info_.CurrentLocalInstanceNameGet(name));
  // Set as "db2inst1", the name comes back in upper case with the padding up to eight characters
  // trimmed.
  EXPECT_STREQ("DB2INST1", name);
  root_.SetInstance("ab");
  ASSERT_EQ(0, info_.CurrentLocalInstanceNameGet(name));
  EXPECT_STREQ("AB", name);
  // An empty name exercises the trimming loop down to index 0, leaving an empty string rather than
  // blanks.
  root_.SetInstance("");
  ASSERT_EQ(0, info_.CurrentLocalInstanceNameGet(name));
  EXPECT_STREQ("", name);

  root_.Fail("sqlegins_api", -1390, 1);
  CaptureStdout();
  EXPECT_EQ(1, info_.CurrentLocalInstanceNameGet(name));
  const std::string out = GetCapturedStdout();
  EXPECT_STREQ("", name);
  EXPECT_NE(std::string::npos,
            out.find("\napp. message = CurrentLocalInstanceName -- Get\nline         = 75\n"
                     "file         = ininfo.cpp\nSQLCODE      = -1390\n\n"));
  EXPECT_NE(std::string::npos, out.find("---- end error report ------------------------"));
}

TEST_F(InInfoTest, ListingGivesAliasesAndAlwaysClosesTheScan) {
  root_.AddDatabase("SAMPLE", {});
  root_.AddDatabase("TOOLS", {});
  // The existing "KEPT" entry shows that the listing appends and keeps what the vector held.
  std::vector<std::string> aliases{"KEPT"};
  CaptureStdout();
  ASSERT_EQ(0, info_.ListLocalDatabases(aliases));
  const std::string out = GetCapturedStdout();
  EXPECT_EQ((std::vector<std::string>{"KEPT", "SAMPLE", "TOOLS"}), aliases);
  // The printed alias keeps the directory field's trailing blanks; only the stored alias goes
  // through TrimBlanks.
  EXPECT_NE(std::string::npos, out.find("\n    database alias       : SAMPLE  \n"));
  EXPECT_NE(std::string::npos,
            out.find("    database entry type  : home\n    authentication       : SERVER\n"));

  // Failed reads must not leak scans: more failures than the client has handles.
  root_.Fail("db2DbDirGetNextEntry", -1031, 2 * DB2_MAX_OPEN_SCANS);
  // Every read fails, so each listing returns 1 with nothing appended. Each one still closes its
  // scan, which is why the later listing can open one.
  for (int i = 0; i < 2 * DB2_MAX_OPEN_SCANS; ++i) {
    std::vector<std::string> partial;
    CaptureStdout();
    EXPECT_EQ(1, info_.ListLocalDatabases(partial));
    GetCapturedStdout();
    EXPECT_TRUE(partial.empty());
  }
  aliases.clear();
  // Succeeding after twice DB2_MAX_OPEN_SCANS failed listings shows no scan was left open.
  ASSERT_EQ(0, info_.ListLocalDatabases(aliases));
  EXPECT_EQ(2u, aliases.size());

  root_.Fail("db2DbDirOpenScan", -1029, 1);
  CaptureStdout();
  EXPECT_EQ(1, info_.ListLocalDatabases(aliases));
  EXPECT_NE(std::string::npos, GetCapturedStdout().find("line         = 436"));
}

TEST_F(InInfoTest, BackupWritesOneImageOrGivesTheMessage) {
  root_.AddDatabase("SAMPLE", {{"t", "data"}});
  ASSERT_EQ(0, info_.Backup("SAMPLE", folder_.c_str(), message_));
  EXPECT_EQ(1u, ImageCount());

  CaptureStdout();
  // An unknown alias fails. message_ holds the client's text for the final status, ending in its
  // line end.
  EXPECT_EQ(1, info_.Backup("NOPE", folder_.c_str(), message_));
  const std::string out = GetCapturedStdout();
  EXPECT_EQ(std::string("SQL1013N  The database alias name or database name \"NOPE\" could not be found.\n"),
            message_);
  EXPECT_NE(std::string::npos, out.find("app. message = Backup DB2\nline         = 922\n"));
  // A folder that does not exist fails the backup without adding an image to the work folder.
  EXPECT_EQ(1, info_.Backup("SAMPLE", (folder_ + "/missing").c_str(), message_));
  EXPECT_EQ(1u, ImageCount());
}

TEST_F(InInfoTest, UnwrittenMessageBufferIsEmpty) {
  root_.AddDatabase("SAMPLE", {});
  root_.Fail("db2Backup", -2044, 1);
  root_.Fail("sqlaintp_api", -1);
  // Prefilled so that an empty result proves OnLocalFolder zeroed the buffer and nothing wrote
  // into it afterwards.
  std::memset(message_, 'x', sizeof(message_));
  CaptureStdout();
  EXPECT_EQ(1, info_.Backup("SAMPLE", folder_.c_str(), message_));
  GetCapturedStdout();
  EXPECT_STREQ("", message_);
}

TEST_F(InInfoTest, RestoreCreatesAMissingDatabaseAndRetriesOnce) {
  root_.AddDatabase("SAMPLE", {{"t1", "one"}, {"t2", "two"}});
  // The contents before the backup, which each successful restore must bring back.
  const auto original = root_.ReadDatabase("SAMPLE");
  ASSERT_EQ(0, info_.Backup("SAMPLE", folder_.c_str(), message_));

  // Replaces the table contents, so equality afterwards proves the restore came from the image.
  root_.AddDatabase("SAMPLE", {{"t1", "changed"}});
  ASSERT_EQ(0, info_.Restore("SAMPLE", folder_.c_str(), message_));
  EXPECT_EQ(original, root_.ReadDatabase("SAMPLE"));

  root_.DropDatabase("SAMPLE");
  CaptureStdout();
  // The first restore fails on the dropped database and prints its message. The alias is missing
  // from the listing, so Restore creates the database and retries; the retry's success gives
  // result 0 and the success message.
  ASSERT_EQ(0, info_.Restore("SAMPLE", folder_.c_str(), message_));
  const std::string out = GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("Failed to restore nicely:SQL1013N"));
  EXPECT_EQ(original, root_.ReadDatabase("SAMPLE"));
  EXPECT_STREQ("SQL0000W  The command completed successfully.\n", message_);
}

TEST_F(InInfoTest, RestoreFailuresKeepTheFinalMessage) {
  root_.AddDatabase("SAMPLE", {{"t1", "one"}});
  ASSERT_EQ(0, info_.Backup("SAMPLE", folder_.c_str(), message_));

  // Present database: no creation, no second attempt.
  root_.Fail("db2Restore", -2530, 1);
  CaptureStdout();
  EXPECT_EQ(1, info_.Restore("SAMPLE", folder_.c_str(), message_));
  std::string out = GetCapturedStdout();
  EXPECT_EQ(0u, std::string(message_).find("SQL2530N"));
  EXPECT_NE(std::string::npos, out.find("line         = 1003"));

  // Aliases are case-insensitive: a name given in lower case is present too.
  root_.Fail("db2Restore", -2530, 1);
  CaptureStdout();
  EXPECT_EQ(1, info_.Restore("sample", folder_.c_str(), message_));
  out = GetCapturedStdout();
  EXPECT_EQ(0u, std::string(message_).find("SQL2530N")) << message_;
  EXPECT_EQ(std::string::npos, out.find("Create database"));

  // Missing database whose creation fails: the creation's message.
  root_.DropDatabase("SAMPLE");
  root_.Fail("sqlecrea_api", -1005, 1);
  CaptureStdout();
  EXPECT_EQ(1, info_.Restore("SAMPLE", folder_.c_str(), message_));
  GetCapturedStdout();
  EXPECT_EQ(0u, std::string(message_).find("SQL1005N"));
  // The creation's status replaces the restore's, no retry runs, and the database stays absent.
  EXPECT_FALSE(root_.HasDatabase("SAMPLE"));

  // Created, but the second attempt fails too.
  root_.Fail("db2Restore", -2530, 2);
  CaptureStdout();
  EXPECT_EQ(1, info_.Restore("SAMPLE", folder_.c_str(), message_));
  GetCapturedStdout();
  // The creation succeeded, so the database exists even though the retry failed, and the retry's
  // status is the one reported.
  EXPECT_TRUE(root_.HasDatabase("SAMPLE"));
  EXPECT_EQ(0u, std::string(message_).find("SQL2530N"));
}

TEST(InstanceTest, AttachAndDetachOnlyWithANodeName) {
  StandinTestRoot root;
  root.SetInstance("db2inst1");
  // With no instance set, Attach and Detach return 0 and make no client call.
  Instance empty;
  EXPECT_EQ(0, empty.Attach());
  EXPECT_EQ(0, empty.Detach());

  Instance instance;
  ASSERT_TRUE(instance.setInstance("DB2INST1", "", ""));
  CaptureStdout();
  EXPECT_EQ(0, instance.Attach());
  EXPECT_EQ(0, instance.Detach());
  const std::string out = GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("\n\n##############  ATTACH TO THE INSTANCE: DB2INST1 #######\n\n"));
  EXPECT_NE(std::string::npos,
            out.find("\n\n##############  DETACH FROM THE INSTANCE: DB2INST1 #######\n\n"));

  Instance other;
  ASSERT_TRUE(other.setInstance("OTHER", nullptr, nullptr));
  CaptureStdout();
  EXPECT_EQ(1, other.Attach());
  EXPECT_NE(std::string::npos, GetCapturedStdout().find("line         = 105\nfile         = utilapi.cpp"));

  Instance tooLong;
  // A nine-character name and an 18-character third argument are both refused.
  EXPECT_FALSE(tooLong.setInstance("NINECHARS", "", ""));
  EXPECT_EQ(0, tooLong.Attach());  // nothing was kept
  EXPECT_FALSE(tooLong.setInstance("A", "", std::string(18, 'p').c_str()));
}

}  // namespace
