/*
 * Each getter returns a fixed value and keeps no state; the returned wide-string literals have
 * static storage, so their pointers stay valid indefinitely.
 */
#include "plugins/db2/plugin/PluginInfo.h"

namespace db2 {

const wchar_t* PluginInfo::GetPluginVersion() const { return L"1.0"; }
const wchar_t* PluginInfo::GetPluginName() const { return L"DB2"; }
int PluginInfo::GetFileSystemType() const { return 1; }
bool PluginInfo::IsSeekFileSupported() const { return false; }
bool PluginInfo::IsMoveFileSupported() const { return false; }
bool PluginInfo::IsConfigurable() const { return false; }

}  // namespace db2
