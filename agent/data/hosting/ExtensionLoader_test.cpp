/*
 * Tests for CExtensionLoader that build real Plugins and Filters folders in a temporary directory,
 * install prebuilt test libraries into them, construct a loader and check both what it lists and
 * what it writes to std::wcerr. LogCapture redirects the wide error stream for one test so the log
 * can be split into lines. Because directory iteration order is unspecified, scanned lines are
 * compared after Sorted. Most tests end the loader's scope before checking, so the unload lines
 * and the closing of libraries can be checked too.
 */
#include "agent/data/hosting/ExtensionLoader.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

#include "tests/plugins/PluginControl.h"
#include "tests/support/TempDir.h"
#include "tests/support/WideText.h"

namespace fs = std::filesystem;

namespace {

using namespace zr;

// Captures what the loader writes to its log (std::wcerr).
class LogCapture {
 public:
  // The old buffer is saved here and put back by the destructor; a LogCapture declared before the
  // loader outlives it and so also catches the "Unloading extensions..." lines.
  LogCapture() : old_(std::wcerr.rdbuf(text_.rdbuf())) {}
  ~LogCapture() { std::wcerr.rdbuf(old_); }
  // std::getline drops each '\n', so the newline std::endl writes last gives no empty final line:
  // "A\nB\n" yields {"A", "B"}.
  std::vector<std::wstring> Lines() const {
    std::vector<std::wstring> lines;
    std::wistringstream in(text_.str());
    for (std::wstring line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  // Must stay declared before old_: members are initialised in declaration order, and old_'s
  // initialiser uses text_.rdbuf().
  std::wstringstream text_;
  std::wstreambuf* old_;
};

using zrtest::Wide;

// Takes the vector by value and returns it sorted, so checks do not depend on the order in which
// the folder is listed.
std::vector<std::wstring> Sorted(std::vector<std::wstring> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

class ExtensionLoaderTest : public ::testing::Test {
 protected:
  // Both folders exist before each test, so a missing folder is seen only where a test passes
  // paths that do not exist.
  void SetUp() override {
    root_ = dir_.fs();
    fs::create_directories(plugins());
    fs::create_directories(filters());
  }

  fs::path plugins() const { return root_ / "Plugins"; }
  fs::path filters() const { return root_ / "Filters"; }
  std::wstring PluginsArg() const { return Wide(plugins().string()) + L"/"; }
  std::wstring FiltersArg() const { return Wide(filters().string()) + L"/"; }

  zrtest::TempDir dir_{"zr_extloader_"};
  fs::path root_;
};

// With both folders missing, each scan writes one line and returns, giving six lines in all. The
// home folder is the program path cut at its last "/": "/opt/zr/bin/wsagent" gives "/opt/zr/bin".
TEST_F(ExtensionLoaderTest, MissingFoldersAreLoggedAndGiveEmptyLists) {
  LogCapture log;
  {
    CExtensionLoader loader(L"/opt/zr/bin/wsagent", L"/nonexistent/zr/Plugins/", L"/nonexistent/zr/Filters/");
    EXPECT_TRUE(loader.GetPluginNames().empty());
    EXPECT_EQ(nullptr, loader.FindFilter(L""));
    EXPECT_EQ(L"/opt/zr/bin", loader.GetHomeFolder());
  }
  const std::vector<std::wstring> expected = {L"Loading extensions...",
                                              L"Plug-ins folder doesn't found: /nonexistent/zr/Plugins/",
                                              L"Plug-ins folder doesn't found: /nonexistent/zr/Filters/",
                                              L"Extensions loaded",
                                              L"Unloading extensions...",
                                              L"    Done"};
  EXPECT_EQ(expected, log.Lines());
}

// Existing but empty folders give no per-file line, only the two load lines and the two unload
// lines.
TEST_F(ExtensionLoaderTest, EmptyFoldersLoadNothing) {
  LogCapture log;
  { CExtensionLoader loader(L"wsagent", PluginsArg(), FiltersArg()); }
  const std::vector<std::wstring> expected = {L"Loading extensions...", L"Extensions loaded",
                                              L"Unloading extensions...", L"    Done"};
  EXPECT_EQ(expected, log.Lines());
}

// Only names whose text after the last dot is exactly "so" are taken. "libx.so.1", "libx.SO" and
// "libx" get no line, and neither does the directory "sub.so". That leaves five file lines in the
// plug-ins folder.
TEST_F(ExtensionLoaderTest, EveryKindOfFileGivesItsLogLine) {
  const std::string folder = zrtest::InstallLibrary(ZRTEST_FOLDER_PATH, plugins(), "folder.so");
  const std::string noinfo = zrtest::InstallLibrary(ZRTEST_NOINFO_PATH, plugins(), "noinfo.so");
  const std::string nullinfo = zrtest::InstallLibrary(ZRTEST_NULLINFO_PATH, plugins(), "nullinfo.so");
  const std::string unresolved = zrtest::InstallLibrary(ZRTEST_UNRESOLVED_PATH, plugins(), "unresolved.so");
  zrtest::InstallLibrary(ZRTEST_CODES_PATH, plugins(), "libx.so.1");
  zrtest::InstallLibrary(ZRTEST_CODES_PATH, plugins(), "libx.SO");
  zrtest::InstallLibrary(ZRTEST_CODES_PATH, plugins(), "libx");
  fs::create_directories(plugins() / "sub.so");
  const std::string text = (plugins() / "a.so").string();
  std::ofstream(text) << "not a library\n";

  // What dlopen itself says about the two files it refuses.
  auto dlopenError = [](const std::string& path) {
    // The expected message comes from dlopen itself with the loader's flags, so the test does not
    // rely on the system loader's wording.
    EXPECT_EQ(nullptr, dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
    return Wide(dlerror());
  };
  const std::wstring textError = dlopenError(text);
  const std::wstring unresolvedError = dlopenError(unresolved);
  // Shows that RTLD_NOW refuses this library over its missing symbol, instead of loading it and
  // failing later.
  EXPECT_NE(std::wstring::npos, unresolvedError.find(L"ZrTestNowhereDefined"));

  LogCapture log;
  {
    CExtensionLoader loader(L"wsagent", PluginsArg(), FiltersArg());
    EXPECT_EQ(std::list<std::wstring>{L"TestFolder"}, loader.GetPluginNames());
    // Libraries refused as plug-ins are not left loaded.
    EXPECT_FALSE(zrtest::IsLoaded(noinfo));
    EXPECT_FALSE(zrtest::IsLoaded(nullinfo));
    EXPECT_TRUE(zrtest::IsLoaded(folder));
  }
  // Destroying the loader closed the one library it kept.
  EXPECT_FALSE(zrtest::IsLoaded(folder));

  const std::vector<std::wstring> lines = log.Lines();
  // Four fixed lines (two on load, two on unload) plus five file lines; the file lines sit between
  // indices 1 and 5.
  ASSERT_EQ(9u, lines.size());
  EXPECT_EQ(L"Loading extensions...", lines[0]);
  EXPECT_EQ(L"Extensions loaded", lines[6]);
  const std::vector<std::wstring> scanned(lines.begin() + 1, lines.begin() + 6);
  const std::vector<std::wstring> expected = {
      L"    a.so : Can't load plug-in '" + PluginsArg() + L"a.so'. " + textError, L"    folder.so",
      L"    noinfo.so : Not a valid plug-in '" + PluginsArg() + L"noinfo.so'",
      L"    nullinfo.so : Not a valid plug-in '" + PluginsArg() + L"nullinfo.so'",
      L"    unresolved.so : Can't load plug-in '" + PluginsArg() + L"unresolved.so'. " + unresolvedError};
  EXPECT_EQ(expected, Sorted(scanned));
}

// Named pipes, dangling links, names the locale cannot convert and libraries
// whose GetPluginInfo throws something else than a standard exception: the
// scan neither waits nor hides what it did. A link to a library is followed.
TEST_F(ExtensionLoaderTest, HostileFolderEntriesEachGetTheirLine) {
  // link.so points outside the folder and is followed to a regular file, so it loads. dangling.so
  // fails the regular-file check and pipe.so is a FIFO, so neither gets a line and the FIFO is
  // never opened.
  fs::create_directories(root_ / "elsewhere");
  const std::string real = zrtest::InstallLibrary(ZRTEST_FOLDER_PATH, root_ / "elsewhere", "real.so");
  fs::create_symlink(real, plugins() / "link.so");
  fs::create_symlink(root_ / "nowhere.so", plugins() / "dangling.so");
  ASSERT_EQ(0, ::mkfifo((plugins() / "pipe.so").c_str(), 0600));
  zrtest::InstallLibrary(ZRTEST_THROWINFO_PATH, plugins(), "throwinfo.so");
  // A byte the locale cannot convert: the log shows it escaped and the file is not opened.
  zrtest::InstallLibrary(ZRTEST_CODES_PATH, plugins(), "bad\xff.so");

  LogCapture log;
  {
    CExtensionLoader loader(L"wsagent", PluginsArg(), FiltersArg());
    EXPECT_EQ(std::list<std::wstring>{L"TestFolder"}, loader.GetPluginNames());
  }
  const std::vector<std::wstring> lines = log.Lines();
  ASSERT_GE(lines.size(), 5u);
  const std::vector<std::wstring> scanned(lines.begin() + 1, lines.begin() + 4);
  const std::vector<std::wstring> expected = {
      L"    bad\\xFF.so : Skipped, the file name can't be converted in the current locale", L"    link.so",
      L"    throwinfo.so : Not a valid plug-in '" + PluginsArg() + L"throwinfo.so'"};
  EXPECT_EQ(expected, Sorted(scanned));
  EXPECT_EQ(L"Extensions loaded", lines[4]);
}

// A plug-ins folder this process may not read is logged. Runs as an
// unprivileged user when root.
TEST_F(ExtensionLoaderTest, UnreadableFolderIsLogged) {
  zrtest::InstallLibrary(ZRTEST_FOLDER_PATH, plugins(), "folder.so");
  // Mode 0300 lets the owner pass through the folder but not list it. is_directory still succeeds,
  // and the directory iterator then reports the error the loader logs.
  ASSERT_EQ(0, ::chmod(plugins().c_str(), 0300));
  const pid_t child = ::fork();
  ASSERT_NE(-1, child);
  if (child == 0) {
    // Root ignores permissions, so the child drops its group and then its user before scanning.
    // The fork keeps this from touching the test process. _exit reports 0 on success, 1 on a
    // failed check and 2 on a failed drop.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    LogCapture log;
    CExtensionLoader loader(L"wsagent", PluginsArg(), FiltersArg());
    const std::vector<std::wstring> lines = log.Lines();
    const bool logged =
        lines.size() > 1 && lines[1].rfind(L"Plug-ins folder can't be read: " + PluginsArg(), 0) == 0;
    ::_exit(logged && loader.GetPluginNames().empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  ::chmod(plugins().c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

// The expected values are those the two test libraries report through their plug-in info.
TEST_F(ExtensionLoaderTest, EntriesCarryThePluginInfo) {
  zrtest::InstallLibrary(ZRTEST_CODES_PATH, plugins(), "codes.so");
  zrtest::InstallLibrary(ZRTEST_FOLDERCONF_PATH, plugins(), "conf.so");
  LogCapture log;
  CExtensionLoader loader(L"wsagent", PluginsArg(), FiltersArg());

  const CPluginEntry* codes = loader.FindPlugin(L"TestCodes");
  ASSERT_NE(nullptr, codes);
  EXPECT_NE(nullptr, codes->GetLibrary());
  EXPECT_EQ(L"2.5", codes->GetVersion());
  EXPECT_EQ(3, codes->GetFileSystemType());
  EXPECT_FALSE(codes->IsSeekSupported());
  EXPECT_FALSE(codes->IsMoveSupported());
  EXPECT_FALSE(codes->IsConfigurable());

  const CPluginEntry* conf = loader.FindPlugin(L"TestFolderConf");
  ASSERT_NE(nullptr, conf);
  EXPECT_EQ(2, conf->GetFileSystemType());
  EXPECT_TRUE(conf->IsSeekSupported());
  EXPECT_TRUE(conf->IsMoveSupported());
  EXPECT_TRUE(conf->IsConfigurable());

  // Exact, case-sensitive names.
  EXPECT_EQ(nullptr, loader.FindPlugin(L"testcodes"));
  EXPECT_EQ(nullptr, loader.FindPlugin(L""));
}

// The second library of a name is closed again and listed nowhere (paths could
// never reach it); its log line says which file, name and version were left out.
TEST_F(ExtensionLoaderTest, FirstLoadedOfEqualNamesWins) {
  // one.so and two.so are the same library under two names. Which one is scanned first depends on
  // listing order, so the test reads the log to learn which was kept.
  const std::string one = zrtest::InstallLibrary(ZRTEST_FOLDER_PATH, plugins(), "one.so");
  const std::string two = zrtest::InstallLibrary(ZRTEST_FOLDER_PATH, plugins(), "two.so");
  const std::string other = zrtest::InstallLibrary(ZRTEST_CODES_PATH, plugins(), "other.so");
  LogCapture log;
  {
    CExtensionLoader loader(L"wsagent", PluginsArg(), FiltersArg());
    const std::list<std::wstring> names = loader.GetPluginNames();
    EXPECT_EQ((std::vector<std::wstring>{L"TestCodes", L"TestFolder"}), Sorted({names.begin(), names.end()}));

    const std::vector<std::wstring> lines = log.Lines();
    ASSERT_EQ(5u, lines.size());
    const std::vector<std::wstring> scanned(lines.begin() + 1, lines.begin() + 4);
    const bool oneFirst = std::find(scanned.begin(), scanned.end(), L"    one.so") != scanned.end();
    const std::string first = oneFirst ? one : two;
    const std::wstring second = oneFirst ? L"two.so" : L"one.so";
    const std::vector<std::wstring> expected = {
        L"    " + Wide(fs::path(first).filename().string()),
        L"    " + second + L" : Left out '" + PluginsArg() + second +
            L"': the plug-in 'TestFolder' version '1.0' is loaded already",
        L"    other.so"};
    EXPECT_EQ(Sorted(expected), Sorted(scanned));

    // RTLD_NOLOAD returns a handle only if the library is already open, and adds a reference that
    // is dropped at once. Matching the entry's handle shows the kept entry is the file logged
    // without an error.
    void* handle = dlopen(first.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(nullptr, handle);
    dlclose(handle);
    ASSERT_NE(nullptr, loader.FindPlugin(L"TestFolder"));
    EXPECT_EQ(handle, loader.FindPlugin(L"TestFolder")->GetLibrary());
    EXPECT_FALSE(zrtest::IsLoaded(oneFirst ? two : one));
  }
  EXPECT_FALSE(zrtest::IsLoaded(one));
  EXPECT_FALSE(zrtest::IsLoaded(two));
}

// A filter library is listed even when it cannot describe itself: it is kept with an empty name
// and IsValid false, so FindFilter(L"") finds it. The directory dir.so gives no line.
TEST_F(ExtensionLoaderTest, FiltersAreListedWithOrWithoutInfo) {
  const std::string filter = zrtest::InstallLibrary(ZRTEST_FILTER_PATH, filters(), "zip.so");
  const std::string bare = zrtest::InstallLibrary(ZRTEST_FILTERNOINFO_PATH, filters(), "bare.so");
  fs::create_directories(filters() / "dir.so");
  LogCapture log;
  {
    CExtensionLoader loader(L"wsagent", PluginsArg(), FiltersArg());
    EXPECT_TRUE(loader.GetPluginNames().empty());

    const CFilterEntry* named = loader.FindFilter(L"TestFilter");
    ASSERT_NE(nullptr, named);
    EXPECT_TRUE(named->IsValid());
    EXPECT_EQ(L"3.1", named->GetVersion());
    EXPECT_NE(nullptr, named->GetLibrary());

    const CFilterEntry* unnamed = loader.FindFilter(L"");
    ASSERT_NE(nullptr, unnamed);
    EXPECT_FALSE(unnamed->IsValid());
    EXPECT_TRUE(unnamed->GetVersion().empty());
    EXPECT_NE(nullptr, unnamed->GetLibrary());
    // The info object was released again.
    EXPECT_EQ(0, zrtest::CountOf(filter, zrtest::kFactory));
  }
  EXPECT_FALSE(zrtest::IsLoaded(filter));
  EXPECT_FALSE(zrtest::IsLoaded(bare));
  const std::vector<std::wstring> lines = log.Lines();
  // No plug-ins and one skipped directory leave exactly the two filter lines at indices 1 and 2.
  const std::vector<std::wstring> scanned(lines.begin() + 1, lines.begin() + 3);
  EXPECT_EQ((std::vector<std::wstring>{L"    bare.so", L"    zip.so"}), Sorted(scanned));
}

}  // namespace
