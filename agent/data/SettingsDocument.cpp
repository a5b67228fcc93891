/*
 * Wraps a pugixml document holding a link element with a header (related_object, version) and a
 * parameters list of param elements keyed by their name attribute. Create or LoadFile sets the
 * document up, and getters and setters reach nodes by XPath through Find. Setters append a missing
 * header element or param under its existing parent. SaveFile serialises the document as UTF-8
 * with a byte-order mark and replaces the target file through a temporary file and a rename.
 */
#include "agent/data/SettingsDocument.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <sstream>

#include "zrlib/filesystem/FileSystem.h"
#include "zrlib/strings/Strings.h"

namespace zr {

using ZRLib::strings::UTF8toWstr;
using ZRLib::strings::WstrToUTF8;

namespace {

// Example: key L"Name" gives link/parameters/param[@name='Name'].
std::string ParamXPath(const std::wstring& key) {
  return "link/parameters/param[@name='" + WstrToUTF8(key) + "']";
}

// The file a path finally names, following symbolic links (relative targets
// are taken from the link's folder). A path that is no link is returned as it is.
std::string FollowLinks(std::string path) {
  // At most 40 links are followed, so a loop of links ends, returning the path reached by then.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return path;
    // st_size may be 0 for some links, and 255 is then tried. The extra byte lets truncation show,
    // since readlink filling the whole buffer means the target did not fit.
    std::string target(static_cast<size_t>(status.st_size > 0 ? status.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(path.c_str(), &target[0], target.size());
    if (n <= 0 || static_cast<size_t>(n) >= target.size()) return path;
    target.resize(static_cast<size_t>(n));
    // Example: a link "/etc/a/x" that points to "y" continues with "/etc/a/y".
    if (target[0] != '/') {
      const size_t slash = path.rfind('/');
      target = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + target;
    }
    path = target;
  }
  return path;
}

bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    // Interrupted writes are retried; a zero-byte write counts as failure so the loop cannot spin
    // forever.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// Returns false only for an expression pugixml rejects. A valid expression with no match returns
// true with `node` empty, which the setters take as the signal to append.
bool SettingsDocument::Find(const std::string& xpath, pugi::xml_node& node) const {
  node = pugi::xml_node();
  try {
    // Built either way, pugixml reports a bad expression by throwing or through result().
    const pugi::xpath_query query(xpath.c_str());
    if (!query.result()) return false;
    node = query.evaluate_node(document_).node();
    return true;
  } catch (const pugi::xpath_exception&) {
    return false;
  }
}

bool SettingsDocument::SetText(pugi::xml_node element, const std::wstring& value) {
  // The element's first child is taken as its text; when it has none, a text node is added.
  pugi::xml_node text = element.first_child();
  if (!text) text = element.append_child(pugi::node_pcdata);
  return text && text.set_value(WstrToUTF8(value).c_str());
}

bool SettingsDocument::Create() {
  // Discards any previous content, so the result is just the skeleton with the current version.
  document_.reset();
  pugi::xml_node link = document_.append_child("link");
  if (!link) return false;
  pugi::xml_node header = link.append_child("header");
  header.append_child("related_object").append_child(pugi::node_pcdata).set_value("Workstation");
  header.append_child("version").append_child(pugi::node_pcdata).set_value(WstrToUTF8(kVersion).c_str());
  link.append_child("parameters");
  return true;
}

bool SettingsDocument::LoadFile(const std::wstring& path) {
  document_.reset();
  try {
    // A missing file leaves the skeleton in place and returns false, so callers still get a
    // document the setters can fill; an existing file that fails to parse also returns false.
    if (!ZRLib::filesystem::IsFileExists(path.c_str())) {
      Create();
      return false;
    }
    return static_cast<bool>(document_.load_file(ZRLib::strings::toAstr(path).c_str()));
  } catch (...) {
    document_.reset();
    return false;
  }
}

bool SettingsDocument::SaveFile(const std::wstring& path) const {
  std::string target;
  std::string data;
  try {
    target = ZRLib::strings::toAstr(path);
    std::ostringstream out;
    document_.save(out, "\t", pugi::format_indent | pugi::format_write_bom, pugi::encoding_utf8);
    if (!out) return false;
    // Each carriage return becomes the five-character "&#13;" and the search resumes after it; for
    // example "a\r\nb" becomes "a&#13;\nb".
    data = out.str();
    // The writer ends lines with "\n", so a carriage return is one of a
    // value's; written raw, every reader would read it back as a line feed.
    for (std::size_t at = 0; (at = data.find('\r', at)) != std::string::npos; at += 5)
      data.replace(at, 1, "&#13;");
  } catch (...) {
    return false;
  }
  if (target.empty()) return false;
  // A linked settings file is saved to the link's target, so the link stays.
  target = FollowLinks(target);
  // A file this process may not write is not replaced behind its back.
  if (::access(target.c_str(), F_OK) == 0 && ::access(target.c_str(), W_OK) != 0) return false;

  // The temporary file sits beside the target, so the final rename stays within one folder and
  // replaces the file in one step.
  std::string temporary = target + ".XXXXXX";
  const int fd = ::mkstemp(&temporary[0]);
  if (fd < 0) return false;
  // Keep the mode of the file being replaced; a new file gets the usual 0644.
  struct stat existing {};
  const mode_t mode = ::stat(target.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : 0644;
  // fsync runs before the rename so the new content is on disk before the name points at it; a
  // failing close also fails the save.
  bool ok = ::fchmod(fd, mode) == 0 && WriteAll(fd, data) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  ok = ok && ::rename(temporary.c_str(), target.c_str()) == 0;
  // On any failure the temporary file is removed and the target keeps its old content.
  if (!ok) ::unlink(temporary.c_str());
  return ok;
}

std::wstring SettingsDocument::GetHeaderValue(const std::wstring& name) const {
  pugi::xml_node node;
  if (!Find("link/header/" + WstrToUTF8(name), node)) return std::wstring();
  // On a missing element the empty node's value is an empty string, so absence and empty text both
  // return an empty string.
  return UTF8toWstr(node.first_child().value());
}

bool SettingsDocument::SetHeaderValue(const std::wstring& name, const std::wstring& value) {
  const std::string narrowName = WstrToUTF8(name);
  pugi::xml_node node;
  if (!Find("link/header/" + narrowName, node)) return false;
  // A missing header element is appended under link/header; without that header the set fails.
  if (!node) {
    pugi::xml_node header;
    if (!Find("link/header", header) || !header) return false;
    node = header.append_child(narrowName.c_str());
    if (!node) return false;
  }
  return SetText(node, value);
}

std::wstring SettingsDocument::GetParamText(const std::wstring& key) const {
  pugi::xml_node node;
  if (!Find(ParamXPath(key), node)) return std::wstring();
  return UTF8toWstr(node.first_child().value());
}

void SettingsDocument::GetParam(const std::wstring& key, std::wstring& out) const {
  std::wstring text = GetParamText(key);
  // Empty text, an absent key included, leaves `out` unchanged, so the caller's default survives.
  if (!text.empty()) out = std::move(text);
}

void SettingsDocument::GetBoolParam(const std::wstring& key, bool& out) const {
  const std::wstring text = GetParamText(key);
  // Case-sensitive: "1", "true" and "yes" give true, while any other non-empty text (e.g. "Yes" or
  // "no") gives false.
  if (!text.empty()) out = text == L"1" || text == L"true" || text == L"yes";
}

bool SettingsDocument::SetParam(const std::wstring& key, const std::wstring& value) {
  pugi::xml_node node;
  if (!Find(ParamXPath(key), node)) return false;
  // A new param element gets its name attribute before its text is set.
  if (!node) {
    pugi::xml_node parameters;
    if (!Find("link/parameters", parameters) || !parameters) return false;
    node = parameters.append_child("param");
    if (!node || !node.append_attribute("name").set_value(WstrToUTF8(key).c_str())) return false;
  }
  return SetText(node, value);
}

bool SettingsDocument::SetBoolParam(const std::wstring& key, bool flag) {
  // Written as "yes" or "no", which GetBoolParam reads back as true and false.
  return SetParam(key, flag ? L"yes" : L"no");
}

}  // namespace zr
