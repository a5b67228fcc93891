// A fixture for copy-engine tests: the hosting fixture with the "pack"
// test filter installed in a filters folder, settings with delta copying
// on, and an extension loader over both folders.

#pragma once

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "agent/data/Settings.h"
#include "agent/data/hosting/testing/HostingFixture.h"
#include "tests/storage/StoragePeer.h"

namespace copytest {

class CopyFixture : public hostingtest::HostingFixture {
 protected:
  void SetUp() override {
    HostingFixture::SetUp();
    std::filesystem::create_directories(base_ / "Filters");
    pack_ = zrtest::InstallLibrary(ZRTEST_PACKFILTER_PATH, base_ / "Filters", "pack.so");
    zrtest::WriteAgentSettings(base_ / "home", true);
    settings_ = std::make_unique<zr::CSettings>(L"/nonexistent", (base_ / "home").wstring());
    settings_->Load();
    zrtest::ResetFaults(folder_);
  }

  // Loads the plug-ins and filters into `loader_` (their loading lines kept
  // out of the test's output).
  void LoadExtensions() {
    std::wstringstream quiet;
    std::wstreambuf* old = std::wcerr.rdbuf(quiet.rdbuf());
    const std::string plugins = (base_ / "Plugins").string() + "/";
    const std::string filters = (base_ / "Filters").string() + "/";
    loader_ = std::make_unique<zr::CExtensionLoader>(L"wsagent", std::wstring(plugins.begin(), plugins.end()),
                                                     std::wstring(filters.begin(), filters.end()));
    std::wcerr.rdbuf(old);
  }

  std::string pack_;
  std::unique_ptr<zr::CSettings> settings_;
  std::unique_ptr<zr::CExtensionLoader> loader_;
};

}  // namespace copytest
