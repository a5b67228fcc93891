// The DB2 plug-in as the agent uses it: loaded with dlopen, driven through
// its factories, with the stand-in client behind it.
#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <list>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "plugin-api/PluginExports.h"
#include "plugins/db2/standin/Db2Api.h"
#include "plugins/db2/standin/StandinTestRoot.h"
#include "plugins/db2/zip/ZipStreamReader.h"
#include "plugins/db2/zip/ZipStreamWriter.h"
#include "tests/support/MapLink.h"
#include "tests/support/RecordingLog.h"

namespace fs = std::filesystem;
using db2standin::StandinTestRoot;

namespace {

using db2::CZipFilter;
using db2::CZipStreamReader;
using db2::IZipFilterInputReader;
using db2::IZipFilterOutputWriter;
using db2::ZipFileHeader;

using MutexLog = zrtest::RecordingLog;

// Answers only "WSTempPath" and stores nothing.
class TempLink : public zrtest::MapLink {
 public:
  // The link answers WSTempPath alone: the prefix under which the plug-in makes its db2_ work
  // folders. The tests give it with a trailing "/", a trailing "\\", no separator, or a Windows
  // drive path, to check how the plug-in handles each form.
  explicit TempLink(std::wstring temp) : MapLink({{L"WSTempPath", std::move(temp)}}) { readOnly = true; }
};

// The plug-in library, loaded once for all tests as the agent loads it.
class Library {
 public:
  // RTLD_NOW resolves every symbol at load time, so an unresolved symbol fails the load here
  // rather than at a later call. If the load fails, handle_ stays null and all three factories
  // stay null; SetUp then reports dlerror().
  Library() : handle_(dlopen(DB2ZR_PATH, RTLD_NOW | RTLD_LOCAL)) {
    if (handle_ == nullptr) return;
    // Each factory is looked up by its exported name. A missing export leaves its pointer null,
    // which SetUp asserts against for read and write.
    info = reinterpret_cast<GetPluginInfoFn>(dlsym(handle_, kGetPluginInfoName));
    read = reinterpret_cast<GetBackupDataReadFn>(dlsym(handle_, kGetBackupDataReadName));
    write = reinterpret_cast<GetBackupDataWriteFn>(dlsym(handle_, kGetBackupDataWriteName));
  }
  // The library is loaded once and unloaded at process exit, when the function-local static in
  // Lib() is destroyed.
  ~Library() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  void* handle() const { return handle_; }

  GetPluginInfoFn info = nullptr;
  GetBackupDataReadFn read = nullptr;
  GetBackupDataWriteFn write = nullptr;

 private:
  void* handle_;
};

// The library is loaded on first use and shared by every test in the process, so the plug-in's own
// static state persists from test to test.
Library& Lib() {
  static Library library;
  return library;
}

using PluginPtr = std::unique_ptr<IBackupDataWrite, void (*)(IBackupDataWrite*)>;

PluginPtr MakePlugin(ILog* log, ILink* link) {
  // The object was made by the library, so it is released through its own Destroy rather than
  // delete. A factory that returned null leaves nothing to release.
  return PluginPtr(Lib().write(log, link), [](IBackupDataWrite* p) {
    if (p != nullptr) p->Destroy();
  });
}

// A given seed always yields the same bytes, so content_ and the archives are the same on every
// run. Only the low 8 bits of each draw are used. Random bytes barely deflate, so a 3 MiB table
// gives an archive of about that size, too large to pass through in one read.
std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

// Archive bytes delivered in varying amounts.
class StringInput : public IZipFilterInputReader {
 public:
  explicit StringInput(const std::string& data) : data_(data) {}
  // Each call returns the smallest of three sizes: the caller's size, the next size in the cycle,
  // and what is left. For example, with 10 bytes left on the turn that would give 77777, the call
  // returns 10. At the end it sets size 0 and returns 5, the same end-of-data result the plug-in's
  // reader gives.
  int Read(unsigned char* buffer, unsigned int& size) override {
    // The cycle mixes 1-byte and odd sizes with 2 MiB, which is the most the plug-in's own Read
    // passes per call. This makes the reader meet headers and descriptors split at any point.
    static const unsigned int kSizes[] = {1, 3, 4096, 77777, 2 * 1024 * 1024};
    if (pos_ == data_.size()) {
      size = 0;
      return 5;
    }
    unsigned int n = std::min<unsigned int>(size, kSizes[turn_++ % 5]);
    n = static_cast<unsigned int>(std::min<size_t>(n, data_.size() - pos_));
    std::memcpy(buffer, data_.data() + pos_, n);
    pos_ += n;
    size = n;
    return 0;
  }

 private:
  // Only a reference is held, so the string must outlive this reader. Each test keeps it alive in
  // a local variable.
  const std::string& data_;
  size_t pos_ = 0;
  unsigned turn_ = 0;
};

class StringOutput : public IZipFilterOutputWriter {
 public:
  // Every byte is taken and success is reported, with size left unchanged.
  int Write(const unsigned char* data, unsigned int& size) override {
    bytes.append(reinterpret_cast<const char*>(data), size);
    return 0;
  }
  std::string bytes;
};

// An archive of one entry as our writer makes it.
std::string MakeArchive(const std::wstring& name, const std::string& content) {
  // The whole content goes through a single DirectTransform call, which gives one deflate stream
  // for the entry. The EXPECT forms are used because gtest's ASSERT forms cannot be used in a
  // function that returns a value.
  StringOutput out;
  CZipFilter zip;
  EXPECT_EQ(0, zip.BeginTransaction(&out));
  EXPECT_EQ(0, zip.PrepareTransform(name, true));
  unsigned int size = static_cast<unsigned int>(content.size());
  EXPECT_EQ(0, zip.DirectTransform(reinterpret_cast<const unsigned char*>(content.data()), size));
  EXPECT_EQ(0, zip.FinishTransform());
  EXPECT_EQ(0, zip.CommitTransaction());
  return out.bytes;
}

// The whole file is read in binary mode. A path that cannot be opened gives an empty string.
std::string ReadFileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Only direct children are counted, not their contents. std::filesystem throws if dir does not
// exist.
size_t CountEntries(const fs::path& dir) {
  size_t n = 0;
  for (auto it = fs::directory_iterator(dir); it != fs::directory_iterator(); ++it) ++n;
  return n;
}

class Db2PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(nullptr, Lib().handle()) << dlerror();
    ASSERT_NE(nullptr, Lib().read);
    ASSERT_NE(nullptr, Lib().write);
    // The instance is set in lowercase; the listing tests expect it back as DB2INST1.
    root_.SetInstance("db2inst1");
    // The "rows" part is 3 MiB plus 17 bytes, so neither the image nor the archive is a multiple
    // of any chunk size the tests use.
    content_ = {{"rows", RandomBytes(3 * 1024 * 1024 + 17, 7)}, {"catalog", "tables: 1\n"}};
    root_.AddDatabase("SAMPLE", content_);
    temp_ = root_.path() / "temp";
    fs::create_directories(temp_);
    // A trailing "/" is how most tests give the prefix, so work folders appear as temp_/db2_....
    link_ = std::make_unique<TempLink>(temp_.wstring() + L"/");
    plugin_ = MakePlugin(&log_, link_.get());
    ASSERT_NE(nullptr, plugin_.get());
  }

  // The stand-in's own image of a database, for comparison.
  std::string ReferenceImage(const std::string& alias) { return ReadFileBytes(ReferenceImagePath(alias)); }

  // The stand-in's own image file of a database, in a folder of its own.
  fs::path ReferenceImagePath(const std::string& alias) {
    // Each call gets a fresh ref-N folder, so the first entry of the folder is the image db2Backup
    // just wrote there.
    const fs::path dir = root_.path() / ("ref-" + std::to_string(refCount_++));
    fs::create_directories(dir);
    std::string folder = dir.string();
    // The media list names a single location: the new folder. db2Backup takes non-const char
    // pointers, hence the mutable copy of the folder name.
    char* locations[] = {&folder[0]};
    db2MediaList media{'L', 1, locations};
    db2BackupParams params{};
    params.databaseAlias = alias.c_str();
    params.mediaList = &media;
    sqlca ca{};
    EXPECT_EQ(0, db2Backup(DB2_VERSION_900, &params, &ca));
    return fs::directory_iterator(dir)->path();
  }

  // Reads the open backup in varying chunk sizes; returns the last result.
  int ReadAll(std::string& stream, unsigned int handle = 1) {
    // The 1 MiB buffer holds the largest size in the cycle. The loop ends only on a non-zero
    // result: 5 at the end of a complete archive, or 1 on a failure.
    static const unsigned int kSizes[] = {1, 7, 4096, 65536, 1024 * 1024, 300000};
    std::vector<unsigned char> buffer(1024 * 1024);
    for (unsigned turn = 0;; ++turn) {
      unsigned int size = kSizes[turn % 6];
      const int result = plugin_->ReadFile(buffer.data(), size, handle);
      if (result != 0) return result;
      stream.append(reinterpret_cast<const char*>(buffer.data()), size);
    }
  }

  std::string Backup() {
    unsigned int handle = 0;
    // The instance prefix is given here in uppercase, as the listing shows it.
    EXPECT_EQ(0, plugin_->OpenFile(L"DB2INST1\\SAMPLE", FileAccessMode::Read, handle));
    EXPECT_EQ(1u, handle);
    std::string stream;
    // Close returns 0 only after the read returned 5, that is, after the whole archive was
    // delivered.
    EXPECT_EQ(5, ReadAll(stream));
    EXPECT_EQ(0, plugin_->CloseFile(1));
    return stream;
  }

  // Writes `stream` in chunks of `chunk` bytes; returns the first failure or 0.
  int WriteAll(const std::string& stream, size_t chunk = 100000) {
    // The last chunk is whatever is left over. An empty stream writes nothing and returns 0.
    for (size_t pos = 0; pos < stream.size(); pos += chunk) {
      unsigned int size = static_cast<unsigned int>(std::min(chunk, stream.size() - pos));
      const int result =
          plugin_->WriteFile(reinterpret_cast<const unsigned char*>(stream.data()) + pos, size, 1);
      if (result != 0) return result;
    }
    return 0;
  }

  // The result of CloseFile is returned because the DB2 restore runs in CloseFile; every write
  // before it can succeed even when the restore then fails.
  int Restore(const std::string& stream, const std::wstring& path = L"DB2INST1\\SAMPLE") {
    unsigned int handle = 0;
    EXPECT_EQ(0, plugin_->OpenFile(path, FileAccessMode::Write, handle));
    EXPECT_EQ(0, WriteAll(stream));
    return plugin_->CloseFile(1);
  }

  // Members are destroyed in reverse order, so plugin_, declared last, goes first. It is gone
  // before the log and link it uses, and before root_ removes the folders.
  StandinTestRoot root_;
  StandinTestRoot::Content content_;
  fs::path temp_;
  MutexLog log_;
  std::unique_ptr<TempLink> link_;
  // The deleter is null until SetUp assigns a real plug-in; an empty unique_ptr never calls its
  // deleter.
  PluginPtr plugin_{nullptr, nullptr};
  int refCount_ = 0;
};

TEST_F(Db2PluginTest, DescribesItselfAndExportsOnlyThePluginFactories) {
  IPluginInfo* info = Lib().info();
  ASSERT_NE(nullptr, info);
  EXPECT_EQ(std::wstring(L"1.0"), info->GetPluginVersion());
  EXPECT_EQ(std::wstring(L"DB2"), info->GetPluginName());
  EXPECT_EQ(1, info->GetFileSystemType());
  EXPECT_FALSE(info->IsSeekFileSupported());
  EXPECT_FALSE(info->IsMoveFileSupported());
  EXPECT_FALSE(info->IsConfigurable());
  info->Destroy();
  // A plug-in library exports no filter factories.
  EXPECT_EQ(nullptr, dlsym(Lib().handle(), kGetFilterInfoName));
  EXPECT_EQ(nullptr, dlsym(Lib().handle(), kGetFilterName));

  // The read factory accepts a null log, and the listing still gives the single current instance.
  IBackupDataRead* reader = Lib().read(nullptr, link_.get());
  ASSERT_NE(nullptr, reader);
  std::list<CFileInfo> entries;
  EXPECT_EQ(0, reader->GetListing(L"", entries));
  EXPECT_EQ(1u, entries.size());
  reader->Destroy();
}

TEST_F(Db2PluginTest, ListsTheInstanceThenItsDatabases) {
  root_.AddDatabase("TOOLS", {});
  std::list<CFileInfo> entries;
  EXPECT_EQ(0, plugin_->GetListing(L"", entries));
  ASSERT_EQ(1u, entries.size());
  EXPECT_EQ(L"DB2INST1", entries.front().Name);
  // 16 is the Type of a folder and 128 that of a normal file. The instance is listed as a folder,
  // its databases as files, all with an empty mask.
  EXPECT_EQ(16u, entries.front().Attrs.Type);
  EXPECT_EQ(0u, entries.front().Attrs.Mask);

  entries.clear();
  EXPECT_EQ(0, plugin_->GetListing(L"DB2INST1", entries));
  ASSERT_EQ(2u, entries.size());
  EXPECT_EQ(L"SAMPLE", entries.front().Name);
  EXPECT_EQ(L"TOOLS", entries.back().Name);
  for (const CFileInfo& e : entries) {
    EXPECT_EQ(128u, e.Attrs.Type);
    EXPECT_EQ(0u, e.Attrs.Size);
    EXPECT_EQ(0u, e.Attrs.Mask);
  }

  // Not the current instance, not a name, or no instance at all: no entries.
  for (const wchar_t* path : {L"OTHER", L"DB2INST1\\SAMPLE", L"NINECHARS", L"..\\..\\etc"}) {
    entries.clear();
    EXPECT_EQ(0, plugin_->GetListing(path, entries));
    EXPECT_TRUE(entries.empty()) << path;
  }
  EXPECT_TRUE(log_.HasLine(LogEvent::Error, L"Invalid path: NINECHARS"));
  // With no instance set, and then with the root's instance record removed, the root lists nothing
  // and still succeeds.
  root_.SetInstance("");
  entries.clear();
  EXPECT_EQ(0, plugin_->GetListing(L"", entries));
  EXPECT_TRUE(entries.empty());
  fs::remove(root_.path() / "instance");
  EXPECT_EQ(0, plugin_->GetListing(L"", entries));
  EXPECT_TRUE(entries.empty());
}

TEST_F(Db2PluginTest, ListingSurvivesMoreFailedReadsThanScanHandles) {
  // Every directory read fails for twice DB2_MAX_OPEN_SCANS calls. If a failed listing kept its
  // scan open, the scans would run out before the failures did, and the final listing would also
  // come back empty.
  root_.Fail("db2DbDirGetNextEntry", -1031, 2 * DB2_MAX_OPEN_SCANS);
  std::list<CFileInfo> entries;
  // entries is not cleared between calls, so staying empty shows that no failed listing added
  // anything. The final listing then finds SAMPLE alone.
  for (int i = 0; i < 2 * DB2_MAX_OPEN_SCANS; ++i) EXPECT_EQ(0, plugin_->GetListing(L"DB2INST1", entries));
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(0, plugin_->GetListing(L"DB2INST1", entries));
  EXPECT_EQ(1u, entries.size());
}

TEST_F(Db2PluginTest, BackupStreamsOneZip64EntryEqualToTheImage) {
  const std::string stream = Backup();
  EXPECT_EQ(0u, CountEntries(temp_)) << "work folder left behind";
  // The image name found in the work folder starts with the database, instance and partition, and
  // the stream's single entry carries that name.
  EXPECT_TRUE(log_.Has(LogEvent::Warning, L"Found backup file: SAMPLE.0.DB2INST1.DBPART000."));
  EXPECT_TRUE(log_.Has(LogEvent::Info, L"Packing file: " + temp_.wstring() + L"/db2_"));
  const std::string image = ReferenceImage("SAMPLE");

  // Our own stream reader, fed in odd amounts.
  StringInput input(stream);
  // The stream is checked with this project's own reader, fed by StringInput in uneven pieces,
  // before two outside tools check it.
  CZipStreamReader reader;
  ASSERT_EQ(0, reader.OpenZip(&input));
  ZipFileHeader* header = nullptr;
  ASSERT_EQ(0, reader.OpenCurrentFile(header));
  EXPECT_EQ(0u, header->name.find("SAMPLE.0.DB2INST1.DBPART000."));
  std::string unpacked;
  std::vector<unsigned char> buffer(1 << 20);
  for (;;) {
    unsigned int size = static_cast<unsigned int>(buffer.size());
    const int result = reader.ReadFile(buffer.data(), size);
    // 5 marks the end of the entry's data. A ClosedCurrentFile followed by an OpenCurrentFile
    // result of 1 means no further entry exists.
    if (result == 5) break;
    ASSERT_EQ(0, result);
    unpacked.append(reinterpret_cast<const char*>(buffer.data()), size);
  }
  reader.CloseFile();
  ZipFileHeader* next = nullptr;
  EXPECT_EQ(1, reader.OpenCurrentFile(next)) << "exactly one entry";
  reader.CloseZip();
  // The unpacked entry must equal an image made by a separate db2Backup of the same database.
  EXPECT_TRUE(unpacked == image);

  // Info-ZIP and Python's zipfile agree.
  const fs::path zipFile = root_.path() / "stream.zip";
  std::ofstream(zipFile, std::ios::binary) << stream;
  // std::system returns 0 only when the command exits with status 0, so unzip and Python's zipfile
  // must both find the archive sound.
  EXPECT_EQ(0, std::system(("unzip -tqq '" + zipFile.string() + "'").c_str()));
  EXPECT_EQ(0, std::system(("python3 -m zipfile -t '" + zipFile.string() + "' >/dev/null").c_str()));
  const fs::path out = root_.path() / "unzipped";
  ASSERT_EQ(0, std::system(("unzip -qq -o '" + zipFile.string() + "' -d '" + out.string() + "'").c_str()));
  ASSERT_EQ(1u, CountEntries(out));
  EXPECT_TRUE(ReadFileBytes(fs::directory_iterator(out)->path()) == image);
}

TEST_F(Db2PluginTest, ReadStateRules) {
  unsigned int handle = 0;
  ASSERT_EQ(0, plugin_->OpenFile(L"SAMPLE", FileAccessMode::Read, handle));
  // fwide with 0 only queries the orientation. A positive result would mean opening the file had
  // turned stderr wide-oriented, breaking narrow writes by the host.
  EXPECT_LE(fwide(stderr, 0), 0) << "the host's narrow stderr must keep working";
  unsigned char buffer[64];
  unsigned int size = sizeof(buffer);
  // Another handle fails both for reads and for closes, and the open file is unaffected.
  EXPECT_EQ(1, plugin_->ReadFile(buffer, size, 2));
  EXPECT_EQ(1, plugin_->CloseFile(2));
  size = 0;
  // A read of 0 bytes returns 0 and is not taken as the end of the data.
  EXPECT_EQ(0, plugin_->ReadFile(buffer, size, 1)) << "an empty read is not the end";
  EXPECT_EQ(0u, size);
  size = sizeof(buffer);
  EXPECT_EQ(1, plugin_->WriteFile(buffer, size, 1)) << "no writes into a backup";
  // A refused write reports 0xFFFFFFFF in size.
  EXPECT_EQ(0xFFFFFFFFu, size);
  EXPECT_EQ(1, plugin_->OpenFile(L"SAMPLE", FileAccessMode::Read, handle)) << "one file at a time";
  // 6 is the not-supported result; the open file stays readable afterwards.
  EXPECT_EQ(6, plugin_->SeekFile(1, 10));
  std::string stream;
  EXPECT_EQ(5, ReadAll(stream));
  size = sizeof(buffer);
  EXPECT_EQ(1, plugin_->ReadFile(buffer, size, 1)) << "after the end";
  EXPECT_EQ(0, plugin_->CloseFile(1));
  EXPECT_EQ(1, plugin_->CloseFile(1)) << "nothing open";
  EXPECT_EQ(0u, CountEntries(temp_));

  size = sizeof(buffer);
  EXPECT_EQ(1, plugin_->WriteFile(buffer, size, 1)) << "no file open";
  EXPECT_TRUE(log_.HasLine(LogEvent::Error, L"Error occurred while writing the file"));
  // Any mode other than Read or Write fails the open.
  EXPECT_EQ(1, plugin_->OpenFile(L"SAMPLE", static_cast<FileAccessMode::ID>(7), handle));

  CFileAttributes attributes(1, 2, 3, 4, 16, 0xFF);
  EXPECT_EQ(0, plugin_->GetElementAttributes(L"x", attributes));
  // The mask comes back as 0xF0 and the Type as the normal-file value 128. Size keeps the value it
  // was given.
  EXPECT_EQ(0xF0u, attributes.Mask);
  EXPECT_EQ(128u, attributes.Type);
  EXPECT_EQ(4u, attributes.Size);
  EXPECT_EQ(6, plugin_->MoveFile(L"a", L"b"));
  // CreateFolder and DeleteFile report success but change nothing, so SAMPLE still exists
  // afterwards.
  EXPECT_EQ(0, plugin_->CreateFolder(L"DB2INST1\\NEW"));
  EXPECT_EQ(0, plugin_->DeleteFile(L"DB2INST1\\SAMPLE"));
  EXPECT_TRUE(root_.HasDatabase("SAMPLE"));
}

TEST_F(Db2PluginTest, RestoreBringsTheDatabaseBack) {
  const std::string stream = Backup();
  // The database is changed after the backup, so a successful restore can be seen in its content.
  root_.AddDatabase("SAMPLE", {{"rows", "changed"}, {"extra", "x"}});

  unsigned int handle = 0;
  ASSERT_EQ(0, plugin_->OpenFile(L"DB2INST1\\SAMPLE", FileAccessMode::Write, handle));
  unsigned char buffer[16];
  unsigned int size = sizeof(buffer);
  EXPECT_EQ(1, plugin_->ReadFile(buffer, size, 1)) << "no reads from a restore";
  size = 1;
  // A write to another handle fails without taking any bytes from the open restore.
  EXPECT_EQ(1, plugin_->WriteFile(reinterpret_cast<const unsigned char*>(stream.data()), size, 2));
  // A chunk of 65537 bytes splits the headers and the data descriptor at other offsets than the
  // default chunk does.
  EXPECT_EQ(0, WriteAll(stream, 65537));
  EXPECT_EQ(0, plugin_->CloseFile(1)) << log_.AllNarrow();
  EXPECT_EQ(content_, root_.ReadDatabase("SAMPLE"));
  EXPECT_EQ(0u, CountEntries(temp_));
  EXPECT_TRUE(log_.Has(LogEvent::Warning, L"Extracting file: " + temp_.wstring() + L"/db2_"));
}

TEST_F(Db2PluginTest, ArchivesOfOneDeflateStreamStillRestore) {
  // The form of archives written before backups deflated in pieces.
  const fs::path image = ReferenceImagePath("SAMPLE");
  // MakeArchive deflates the whole image as one stream, unlike the plug-in's own backups, which
  // deflate in pieces. The entry is named after the image file.
  const std::string stream = MakeArchive(image.filename().wstring(), ReadFileBytes(image));
  root_.AddDatabase("SAMPLE", {{"rows", "changed"}});
  EXPECT_EQ(0, Restore(stream)) << log_.AllNarrow();
  EXPECT_EQ(content_, root_.ReadDatabase("SAMPLE"));
}

TEST_F(Db2PluginTest, RestoreCreatesAMissingDatabase) {
  const std::string stream = Backup();
  root_.DropDatabase("SAMPLE");
  // The path without an instance works for restore too. The database no longer exists, so it is
  // created before the restore.
  EXPECT_EQ(0, Restore(stream, L"SAMPLE"));
  EXPECT_EQ(content_, root_.ReadDatabase("SAMPLE"));
}

TEST_F(Db2PluginTest, FailedDb2CallsGiveTheirMessages) {
  const std::string stream = Backup();
  unsigned int handle = 0;

  root_.Fail("db2Backup", -2044, 1);
  EXPECT_EQ(1, plugin_->OpenFile(L"SAMPLE", FileAccessMode::Read, handle));
  // The SQLCODE passed to Fail comes back as an SQLnnnnN message. The second check shows the
  // message is logged without its trailing newline.
  EXPECT_TRUE(log_.Has(LogEvent::Error, L"SQL2044N  The call \"db2Backup\" failed."));
  EXPECT_FALSE(log_.Has(LogEvent::Error, L"failed.\n"));
  EXPECT_EQ(0u, CountEntries(temp_));

  root_.Fail("db2Backup", -2044, 1);
  // When the message text cannot be had either, a plain line naming the database is logged
  // instead.
  root_.Fail("sqlaintp_api", -1, 1);
  EXPECT_EQ(1, plugin_->OpenFile(L"SAMPLE", FileAccessMode::Read, handle));
  EXPECT_TRUE(log_.HasLine(LogEvent::Error, L"Backup of database SAMPLE failed."));

  // A backup that reports success but leaves no image is still a failure, and its work folder is
  // removed.
  root_.Fail("db2Backup", 0, 1);  // reports success, writes nothing
  EXPECT_EQ(1, plugin_->OpenFile(L"SAMPLE", FileAccessMode::Read, handle));
  EXPECT_TRUE(log_.HasLine(LogEvent::Error, L"Database dump not found"));
  EXPECT_EQ(0u, CountEntries(temp_));

  root_.AddDatabase("SAMPLE", {{"rows", "changed"}});
  const auto changed = root_.ReadDatabase("SAMPLE");
  root_.Fail("db2Restore", -2530, 1);
  EXPECT_EQ(1, Restore(stream));
  EXPECT_TRUE(log_.HasLine(LogEvent::Error, L"Failed to restore database SAMPLE"));
  EXPECT_TRUE(log_.Has(LogEvent::Error, L"SQL2530N"));
  EXPECT_TRUE(log_.Has(LogEvent::Warning, L"Backup file is stored at\t: " + temp_.wstring() + L"/db2_"));
  EXPECT_EQ(changed, root_.ReadDatabase("SAMPLE"));
  // A failed DB2 restore keeps its work folder with the one image in it, and the log names that
  // folder. The test removes it by hand so the later checks start from an empty temp_.
  ASSERT_EQ(1u, CountEntries(temp_)) << "a failed restore keeps its image";
  EXPECT_EQ(1u, CountEntries(fs::directory_iterator(temp_)->path()));
  fs::remove_all(fs::directory_iterator(temp_)->path());

  root_.DropDatabase("SAMPLE");
  // If the database cannot be created, the restore fails and nothing is left in its place.
  root_.Fail("sqlecrea_api", -1005, 1);
  EXPECT_EQ(1, Restore(stream));
  EXPECT_TRUE(log_.Has(LogEvent::Error, L"SQL1005N"));
  EXPECT_FALSE(root_.HasDatabase("SAMPLE"));
}

TEST_F(Db2PluginTest, UnreadableImageFailsTheBackup) {
  // The backup itself succeeds, so OpenFile returns 0. The failure shows up only when the worker
  // reads the image, as result 1 from ReadFile and from CloseFile.
  root_.Fail("db2Backup-unreadable", 0, 1);
  unsigned int handle = 0;
  ASSERT_EQ(0, plugin_->OpenFile(L"SAMPLE", FileAccessMode::Read, handle));
  std::string stream;
  EXPECT_EQ(1, ReadAll(stream)) << "never the end of a good archive";
  EXPECT_EQ(1, plugin_->CloseFile(1));
  EXPECT_TRUE(log_.Has(LogEvent::Error, L"Can't read file for packing. Path: "));
  EXPECT_EQ(0u, CountEntries(temp_));
}

TEST_F(Db2PluginTest, DamagedOrTruncatedStreamsAreNeverRestored) {
  const std::string stream = Backup();
  root_.AddDatabase("SAMPLE", {{"rows", "changed"}});
  const auto changed = root_.ReadDatabase("SAMPLE");

  std::string flipped = stream;
  flipped[stream.size() / 2] = static_cast<char>(flipped[stream.size() / 2] ^ 0x55);
  std::string badCrc = stream;
  // CRC field of the data descriptor that follows the deflate data.
  const size_t descriptor = stream.rfind(std::string("PK\x07\x08", 4));
  ASSERT_NE(std::string::npos, descriptor);
  badCrc[descriptor + 4] = static_cast<char>(badCrc[descriptor + 4] ^ 1);
  // Four bad streams: the first half only, a flipped byte in the middle of the deflate data, the
  // bad CRC, and bytes that are no archive at all.
  const std::vector<std::string> bad = {stream.substr(0, stream.size() / 2), flipped, badCrc,
                                        std::string("no archive here")};
  for (size_t i = 0; i < bad.size(); ++i) {
    unsigned int handle = 0;
    ASSERT_EQ(0, plugin_->OpenFile(L"SAMPLE", FileAccessMode::Write, handle));
    (void)WriteAll(bad[i]);
    EXPECT_EQ(1, plugin_->CloseFile(1)) << i;
    EXPECT_EQ(changed, root_.ReadDatabase("SAMPLE")) << i;
    EXPECT_EQ(0u, CountEntries(temp_)) << i;
  }
  EXPECT_TRUE(log_.Has(LogEvent::Error, L"was not restored"));
}

TEST_F(Db2PluginTest, WritesFailOnceTheWorkerGaveUp) {
  // A valid local header followed by data that cannot be inflated.
  std::string stream = MakeArchive(L"SAMPLE.0.DB2INST1.DBPART000.20260101000000.001", "x");
  // 30 is the fixed size of a local file header and 46 the length of the entry name. The 20 bytes
  // after the name complete the header as the writer makes it, so only the 0xFF bytes that follow
  // reach the inflater.
  const size_t headerLength = 30 + 46 + 20;
  stream.resize(headerLength);
  stream += std::string(1024, '\xFF');
  unsigned int handle = 0;
  ASSERT_EQ(0, plugin_->OpenFile(L"SAMPLE", FileAccessMode::Write, handle));
  int result = 0;
  const std::string junk(64 * 1024, '\xFF');
  // Writes go on until one fails, at most 2000 chunks of 64 KiB. The 1 ms pauses give the worker
  // time to reject the data and give up.
  for (int i = 0; i < 2000 && result == 0; ++i) {
    const std::string& chunk = i == 0 ? stream : junk;
    unsigned int size = static_cast<unsigned int>(chunk.size());
    result = plugin_->WriteFile(reinterpret_cast<const unsigned char*>(chunk.data()), size, 1);
    if (result == 0 && i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(1, result);
  EXPECT_EQ(1, plugin_->CloseFile(1));
  // The database was never changed here, so it must still hold content_.
  EXPECT_EQ(content_, root_.ReadDatabase("SAMPLE"));
}

TEST_F(Db2PluginTest, EntryNamesMustStayInTheWorkFolder) {
  const std::string image = ReferenceImage("SAMPLE");
  // A parent step, the parent alone, a backslash separator and an absolute path are each refused
  // as entry names. Nothing is written outside the work folder, and the database is left
  // unchanged.
  for (const wchar_t* name : {L"../escaped", L"..", L"sub\\file", L"/abs"}) {
    root_.AddDatabase("SAMPLE", {{"rows", "changed"}});
    const auto changed = root_.ReadDatabase("SAMPLE");
    unsigned int handle = 0;
    ASSERT_EQ(0, plugin_->OpenFile(L"SAMPLE", FileAccessMode::Write, handle));
    (void)WriteAll(MakeArchive(name, image));
    EXPECT_EQ(1, plugin_->CloseFile(1)) << std::string(name, name + wcslen(name));
    EXPECT_EQ(changed, root_.ReadDatabase("SAMPLE"));
    EXPECT_FALSE(fs::exists(temp_ / "escaped"));
    EXPECT_EQ(0u, CountEntries(temp_));
  }
  EXPECT_TRUE(log_.Has(LogEvent::Error, L"Invalid file name in the backup stream: "));
}

TEST_F(Db2PluginTest, PathsMustNameADatabase) {
  unsigned int handle = 0;
  // Each path is refused in both modes and logged verbatim: too many levels, empty, dot steps, a
  // name that is too long, a slash inside a name, a leading backslash, and an instance with no
  // database.
  for (const wchar_t* path : {L"A\\B\\C", L"", L"..\\SAMPLE", L"DB2INST1\\..", L"TOOLONGNAME",
                              L"DB2INST1\\SA/MPLE", L"\\SAMPLE", L"DB2INST1\\"}) {
    EXPECT_EQ(1, plugin_->OpenFile(path, FileAccessMode::Read, handle)) << path;
    EXPECT_EQ(1, plugin_->OpenFile(path, FileAccessMode::Write, handle)) << path;
    EXPECT_TRUE(log_.HasLine(LogEvent::Error, std::wstring(L"Invalid path: ") + path));
  }
  EXPECT_EQ(0u, CountEntries(temp_));
}

TEST_F(Db2PluginTest, SameDatabaseTwiceInOneSecondFindsItsFolderTaken) {
  auto second = MakePlugin(&log_, link_.get());
  unsigned int handle = 0;
  // A busy machine may cross a second boundary now and then. The folder
  // name takes std::time, whose seconds may trail the system clock's by a
  // tick: only the same clock tells that both opens saw one second.
  for (int attempt = 0; attempt < 20; ++attempt) {
    const std::time_t before = std::time(nullptr);
    ASSERT_EQ(0, plugin_->OpenFile(L"SAMPLE", FileAccessMode::Write, handle));
    const int result = second->OpenFile(L"SAMPLE", FileAccessMode::Write, handle);
    const std::time_t after = std::time(nullptr);
    // The first restore received no data, so its close fails and nothing is restored.
    EXPECT_EQ(1, plugin_->CloseFile(1));  // empty stream: nothing restored
    // If the two opens fell in different seconds, both may have succeeded, and the second is
    // closed before the next try. If every attempt crosses a boundary, the test ends without
    // checking.
    if (before != after) {
      if (result == 0) {
        EXPECT_EQ(1, second->CloseFile(1));
      }
      continue;  // crossed a second boundary; try again
    }
    EXPECT_EQ(1, result);
    EXPECT_TRUE(
        log_.Has(LogEvent::Error, L"Can't create temporary directory: " + temp_.wstring() + L"/db2_"));
    return;
  }
}

TEST_F(Db2PluginTest, TempPathValuesAreNormalised) {
  unsigned int handle = 0;
  // Without a trailing separator the prefix is taken as a folder: sub is created and the work
  // folder goes inside it.
  TempLink bare((temp_ / "sub").wstring());
  auto plugin = MakePlugin(&log_, &bare);
  ASSERT_EQ(0, plugin->OpenFile(L"SAMPLE", FileAccessMode::Write, handle));
  ASSERT_TRUE(fs::is_directory(temp_ / "sub"));
  EXPECT_EQ(1u, CountEntries(temp_ / "sub"));
  EXPECT_EQ(0u, fs::directory_iterator(temp_ / "sub")->path().filename().string().find("db2_"));
  EXPECT_EQ(1, plugin->CloseFile(1));
  EXPECT_EQ(0u, CountEntries(temp_ / "sub"));

  // The agent's link appends "\\" to the configured folder; the work folder is
  // still made there, for the owner only whatever the umask.
  TempLink agent((temp_ / "sub2").wstring() + L"\\");
  plugin = MakePlugin(&log_, &agent);
  // With the umask at 0, owner-only permissions on the work folder show that the plug-in sets the
  // mode itself. The old mask is restored before any assertion can end the test.
  const mode_t savedMask = ::umask(0);
  const int opened = plugin->OpenFile(L"SAMPLE", FileAccessMode::Write, handle);
  ::umask(savedMask);
  ASSERT_EQ(0, opened);
  ASSERT_EQ(1u, CountEntries(temp_ / "sub2"));
  const fs::path work = fs::directory_iterator(temp_ / "sub2")->path();
  EXPECT_EQ(0u, work.filename().string().find("db2_"));
  EXPECT_EQ(fs::perms::owner_all, fs::status(work).permissions());
  EXPECT_EQ(1, plugin->CloseFile(1));

  // A Windows drive path cannot be used here, so the work folder goes under /tmp instead. It is
  // found there by the "_SAMPLE" part of its name.
  TempLink windows(L"C:\\Temp");
  plugin = MakePlugin(&log_, &windows);
  ASSERT_EQ(0, plugin->OpenFile(L"SAMPLE", FileAccessMode::Write, handle));
  bool found = false;
  for (const auto& e : fs::directory_iterator("/tmp")) {
    found = found || e.path().filename().string().find("_SAMPLE") != std::string::npos;
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(1, plugin->CloseFile(1));
}

TEST_F(Db2PluginTest, EarlyCloseAndDestroyStopTheWorker) {
  // 8 MiB of random rows gives an archive far larger than the pipe holds, so the worker is left
  // blocked on a full pipe.
  root_.AddDatabase("SAMPLE", {{"rows", RandomBytes(8 * 1024 * 1024, 3)}});
  unsigned int handle = 0;
  ASSERT_EQ(0, plugin_->OpenFile(L"SAMPLE", FileAccessMode::Read, handle));
  unsigned char buffer[10];
  unsigned int size = sizeof(buffer);
  ASSERT_EQ(0, plugin_->ReadFile(buffer, size, 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the pipe fill
  // CloseFile must stop a worker that is blocked writing. It then returns 1 because the archive
  // was not delivered whole.
  EXPECT_EQ(1, plugin_->CloseFile(1)) << "the archive was not delivered whole";
  EXPECT_EQ(0u, CountEntries(temp_));

  // Destroyed in the middle of a backup, then of a restore.
  ASSERT_EQ(0, plugin_->OpenFile(L"SAMPLE", FileAccessMode::Read, handle));
  // Destroying the object while the file is open must end the worker and remove the work folder,
  // just as an early CloseFile does.
  plugin_.reset();
  EXPECT_EQ(0u, CountEntries(temp_));

  plugin_ = MakePlugin(&log_, link_.get());
  const auto before = root_.ReadDatabase("SAMPLE");
  ASSERT_EQ(0, plugin_->OpenFile(L"SAMPLE", FileAccessMode::Write, handle));
  const std::string part =
      MakeArchive(L"SAMPLE.0.DB2INST1.DBPART000.20260101000000.001", RandomBytes(1 << 20, 5));
  // Half of an archive leaves the worker waiting for more input. Destroying the object then must
  // not restore anything.
  size = static_cast<unsigned int>(part.size() / 2);
  EXPECT_EQ(0, plugin_->WriteFile(reinterpret_cast<const unsigned char*>(part.data()), size, 1));
  plugin_.reset();
  EXPECT_EQ(0u, CountEntries(temp_));
  EXPECT_EQ(before, root_.ReadDatabase("SAMPLE"));
}

TEST_F(Db2PluginTest, PipeCreationFailureIsReported) {
  rlimit old{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &old));
  // dup returns the lowest free descriptor number. A limit of that number plus one allows exactly
  // one more descriptor, and a pipe needs two.
  const int probe = dup(0);
  ASSERT_GE(probe, 0);
  close(probe);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(probe) + 1;  // room for one more descriptor, not two
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &tight));
  unsigned int handle = 0;
  const int result = plugin_->OpenFile(L"SAMPLE", FileAccessMode::Read, handle);
  // The old limit is restored before any assertion on the result, so the later tests keep their
  // descriptors.
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &old));
  EXPECT_EQ(1, result);
  EXPECT_TRUE(log_.HasLine(LogEvent::Error, L"Internal pipe creation failed."));
  EXPECT_EQ(0u, CountEntries(temp_));
}

}  // namespace

namespace {

// Each entry of /proc/self/fd is an open descriptor and each entry of /proc/self/task a thread.
// The iterator's own descriptor is counted in every call alike.
size_t CountProc(const char* folder) { return CountEntries(folder); }

class Db2LifecycleTest : public Db2PluginTest {
 protected:
  void SetUp() override {
    Db2PluginTest::SetUp();
    // SAMPLE is replaced by 6 MiB of random rows, so every stage meets a pipe that fills up.
    // content_ is then re-read to match the new content.
    root_.AddDatabase("SAMPLE", {{"rows", RandomBytes(6 * 1024 * 1024, 11)}});
    content_ = root_.ReadDatabase("SAMPLE");
  }
  void ExpectNothingLeft(const std::string& stage) {
    EXPECT_EQ(0u, CountEntries(temp_)) << stage;
    // The descriptor count must return to the baseline taken in Remember, so no stage may leak a
    // pipe end or a file.
    EXPECT_EQ(fds_, CountProc("/proc/self/fd")) << stage;
    // A joined thread may stay listed for a moment while the kernel ends it
    // (longer on a busy machine).
    size_t threads = CountProc("/proc/self/task");
    // The wait lasts up to 3000 times 10 ms, that is 30 s, for the thread count to fall back.
    for (int i = 0; i < 3000 && threads != threads_; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      threads = CountProc("/proc/self/task");
    }
    EXPECT_EQ(threads_, threads) << stage;
  }
  void Remember() {
    // The baseline is taken with no plug-in object alive but the library loaded, so only what an
    // object makes is counted.
    fds_ = CountProc("/proc/self/fd");
    threads_ = CountProc("/proc/self/task");
  }
  size_t fds_ = 0, threads_ = 0;
};

TEST_F(Db2LifecycleTest, BackupEndsCleanlyAtEveryStage) {
  plugin_.reset();
  Remember();
  unsigned int handle = 0;
  unsigned char buffer[4096];
  for (int stage = 0; stage < 5; ++stage) {
    plugin_ = MakePlugin(&log_, link_.get());
    ASSERT_EQ(0, plugin_->OpenFile(L"SAMPLE", FileAccessMode::Read, handle)) << stage;
    // Stage 0 closes before any read. Stage 1 destroys an untouched open file. Stage 2 destroys
    // after one read. Stage 3 destroys after a complete read without a close. Stage 4 closes
    // normally and then reuses the object.
    if (stage == 0) {
      EXPECT_EQ(1, plugin_->CloseFile(1)) << "closed before the first read";
    } else if (stage == 2 || stage == 3) {
      unsigned int size = sizeof(buffer);
      ASSERT_EQ(0, plugin_->ReadFile(buffer, size, 1));
      if (stage == 3) {
        std::string rest;
        ASSERT_EQ(5, ReadAll(rest));
      }
    } else if (stage == 4) {
      std::string stream;
      ASSERT_EQ(5, ReadAll(stream));
      EXPECT_EQ(0, plugin_->CloseFile(1));
      // The object serves the next file as a fresh one.
      ASSERT_EQ(0, plugin_->OpenFile(L"SAMPLE", FileAccessMode::Read, handle));
      std::string again;
      ASSERT_EQ(5, ReadAll(again));
      EXPECT_EQ(0, plugin_->CloseFile(1));
    }
    plugin_.reset();  // stages 1-3: destroyed with the file still open
    ExpectNothingLeft("backup stage " + std::to_string(stage));
  }
  // A backup never changes the database.
  EXPECT_EQ(content_, root_.ReadDatabase("SAMPLE"));
}

TEST_F(Db2LifecycleTest, RestoreEndsCleanlyAtEveryStage) {
  const std::string stream = Backup();
  root_.AddDatabase("SAMPLE", {{"rows", "changed"}});
  const auto changed = root_.ReadDatabase("SAMPLE");
  plugin_.reset();
  Remember();
  unsigned int handle = 0;
  for (int stage = 0; stage < 5; ++stage) {
    plugin_ = MakePlugin(&log_, link_.get());
    ASSERT_EQ(0, plugin_->OpenFile(L"SAMPLE", FileAccessMode::Write, handle)) << stage;
    // Stage 0 closes with nothing written. Stage 1 destroys with no writes. Stage 2 destroys after
    // a third of the stream. Stage 3 destroys after the complete stream, which must not restore
    // without a close.
    if (stage == 0) {
      EXPECT_EQ(1, plugin_->CloseFile(1)) << "closed before the first write";
    } else if (stage == 2) {
      EXPECT_EQ(0, WriteAll(stream.substr(0, stream.size() / 3)));
    } else if (stage == 3) {
      EXPECT_EQ(0, WriteAll(stream));  // complete, but never closed
    } else if (stage == 4) {
      // Cut inside the data descriptor: the entry cannot be verified.
      const size_t descriptor = stream.rfind(std::string("PK\x07\x08", 4));
      ASSERT_NE(std::string::npos, descriptor);
      EXPECT_EQ(0, WriteAll(stream.substr(0, descriptor + 10)));
      EXPECT_EQ(1, plugin_->CloseFile(1)) << "truncated";
    }
    plugin_.reset();
    ExpectNothingLeft("restore stage " + std::to_string(stage));
    EXPECT_TRUE(changed == root_.ReadDatabase("SAMPLE")) << stage;
  }

  // Trailing bytes after the archive are taken and dropped; the object then
  // serves a backup.
  plugin_ = MakePlugin(&log_, link_.get());
  ASSERT_EQ(0, plugin_->OpenFile(L"SAMPLE", FileAccessMode::Write, handle));
  // The 3 MiB of random bytes after the archive are accepted by the writes and ignored, and the
  // restore still succeeds.
  EXPECT_EQ(0, WriteAll(stream + RandomBytes(3 * 1024 * 1024, 9)));
  EXPECT_EQ(0, plugin_->CloseFile(1)) << log_.AllNarrow();
  EXPECT_TRUE(content_ == root_.ReadDatabase("SAMPLE"));
  // The same object then serves a complete backup, so a restore leaves nothing behind that would
  // block the next file.
  const std::string again = Backup();
  plugin_.reset();
  ExpectNothingLeft("restore then backup");
}

}  // namespace

namespace {

// A log whose every line fails, as a log that forwards to a lost peer may.
using zrtest::ThrowingLog;

TEST_F(Db2PluginTest, AFailingLogNeverBreaksAnOperation) {
  ThrowingLog log;
  auto plugin = MakePlugin(&log, link_.get());
  unsigned int handle = 0;
  unsigned char byte = 0;
  unsigned int size = 1;
  // Both failing calls log, and the log throws every time; the results are the same as with a
  // working log.
  EXPECT_EQ(1, plugin->OpenFile(L"A\\B\\C", FileAccessMode::Read, handle));
  EXPECT_EQ(1, plugin->WriteFile(&byte, size, 1));

  // Both workers log from their own thread.
  ASSERT_EQ(0, plugin->OpenFile(L"SAMPLE", FileAccessMode::Read, handle));
  std::string stream;
  std::vector<unsigned char> buffer(1 << 20);
  int result;
  for (;;) {
    size = static_cast<unsigned int>(buffer.size());
    if ((result = plugin->ReadFile(buffer.data(), size, 1)) != 0) break;
    stream.append(reinterpret_cast<const char*>(buffer.data()), size);
  }
  EXPECT_EQ(5, result);
  EXPECT_EQ(0, plugin->CloseFile(1));

  root_.AddDatabase("SAMPLE", {{"rows", "changed"}});
  ASSERT_EQ(0, plugin->OpenFile(L"SAMPLE", FileAccessMode::Write, handle));
  size = static_cast<unsigned int>(stream.size());
  // The whole archive is handed over in a single call, which blocks while the worker takes it.
  EXPECT_EQ(0, plugin->WriteFile(reinterpret_cast<const unsigned char*>(stream.data()), size, 1));
  EXPECT_EQ(0, plugin->CloseFile(1));
  EXPECT_TRUE(content_ == root_.ReadDatabase("SAMPLE"));

  ASSERT_EQ(0, plugin->OpenFile(L"SAMPLE", FileAccessMode::Write, handle));
  size = 5;
  EXPECT_EQ(0, plugin->WriteFile(reinterpret_cast<const unsigned char*>("junk!"), size, 1));
  // Five bytes are no archive, so the close fails while the log throws, and the work folder is
  // still removed.
  EXPECT_EQ(1, plugin->CloseFile(1));
  EXPECT_EQ(0u, CountEntries(temp_));
}

}  // namespace
