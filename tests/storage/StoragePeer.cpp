/*
 * Runs a storage_peer child process for tests. The constructor builds a private tree under base
 * (root, Plugins, home with settings), forks and execs the peer, then polls until the peer writes
 * its object reference file. Writer turns that stored reference into a proxy through a caller's
 * ORB. Pause, Resume and Kill send signals to the child and keep pid_ and paused_ in step, and
 * Kill also reaps it. Calls, WorkerCount and ClearCalls read or empty the record file the peer
 * writes, and the worker count is in a sibling ".workers" file.
 */
#include "tests/storage/StoragePeer.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/plugins/PluginControl.h"

namespace zrtest {

// Creates the missing folders and replaces any existing workstation.zrl.
void WriteAgentSettings(const std::filesystem::path& home, bool useDeltaCopying) {
  const std::filesystem::path folder = home / ".ze7" / "Settings" / "Services";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "workstation.zrl")
      << "<?xml version=\"1.0\"?>\n<link>\n\t<header>\n\t\t<related_object>Workstation</related_object>\n"
         "\t</header>\n\t<parameters>\n\t\t<param name=\"Name\">storagetest</param>\n"
         "\t\t<param name=\"UseDeltaCopying\">"
      << (useDeltaCopying ? "yes" : "no") << "</param>\n\t</parameters>\n</link>\n";
}

// calls_ falls back to base when recordFolder is empty, so base /tmp/x gives /tmp/x/calls.txt.
StoragePeer::StoragePeer(const std::filesystem::path& base, bool useDeltaCopying,
                         const std::filesystem::path& recordFolder)
    : base_(base), root_(base / "root"), calls_((recordFolder.empty() ? base : recordFolder) / "calls.txt") {
  std::filesystem::create_directories(root_);
  std::filesystem::create_directories(base / "Plugins");
  std::filesystem::create_directories(base / "home");
  WriteAgentSettings(base / "home", useDeltaCopying);
  InstallLibrary(ZRTEST_FOLDER_PATH, base / "Plugins", "folder.so");
  const std::filesystem::path referenceFile = base / "peer.ior";
  // The wait loop takes the file's existence as readiness, so a leftover file would end the wait
  // before the new peer serves.
  std::filesystem::remove(referenceFile);
  // Starts with an empty record so Calls sees only this peer's calls.
  std::ofstream(calls_, std::ios::trunc).close();

  const std::string plugins = (base / "Plugins").string();
  const std::string reference = referenceFile.string();
  const std::string calls = calls_.string();
  const std::string home = (base / "home").string();
  const std::string root = root_.string();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // A test killed before its destructor ran leaves no peer behind. (The
    // signal follows the forking thread: peers are started on the test's.)
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("ZRTEST_FOLDER_ROOT", root.c_str(), 1);
    ::execl(ZR_STORAGE_PEER_EXECUTABLE, "storage_peer", plugins.c_str(), reference.c_str(), calls.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Polls every 20 ms for up to 20 s. The destructor does not run when the constructor throws, so
  // the timeout path kills the child itself.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(referenceFile)) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // waitpid has already reaped the child, so pid_ is cleared to keep Kill from waiting on it
      // again.
      pid_ = -1;
      throw std::runtime_error("storage_peer ended before it served");
    }
    if (std::chrono::steady_clock::now() > deadline) {
      Kill();
      throw std::runtime_error("storage_peer did not come up");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Only the first whitespace-delimited token is kept.
  std::ifstream(referenceFile) >> reference_;
}

StoragePeer::~StoragePeer() { Kill(); }

ZavediDedozozuriz::IDLBackupDataWrite_ptr StoragePeer::Writer(CORBA::ORB_ptr orb) const {
  CORBA::Object_var object = orb->string_to_object(reference_.c_str());
  return ZavediDedozozuriz::IDLBackupDataWrite::_narrow(object);
}

namespace {

// True when every thread of `pid` is stopped.
bool AllThreadsStopped(pid_t pid) {
  std::error_code error;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  bool any = false;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The state field comes two characters after the last ')', because the parenthesised name may
    // contain ')'. In "42 (storage_peer) T ..." the state is 'T'.
    const size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return false;
    const char state = line[close + 2];
    if (state != 'T' && state != 't') return false;
    any = true;
  }
  // An unreadable or empty task directory gives false, so Pause keeps polling until its deadline.
  return any;
}

}  // namespace

void StoragePeer::Pause() {
  // Nothing is marked paused unless SIGSTOP was actually sent.
  if (pid_ <= 0 || ::kill(pid_, SIGSTOP) != 0) return;
  paused_ = true;
  // The stop reaches each thread on its own; wait until none can still serve.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Gives up after 5 s even if some threads still run.
  while (!AllThreadsStopped(pid_) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void StoragePeer::Resume() {
  if (pid_ > 0 && ::kill(pid_, SIGCONT) == 0) paused_ = false;
}

void StoragePeer::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  // A stopped process is also sent SIGCONT before the blocking waitpid.
  if (paused_) ::kill(pid_, SIGCONT);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  paused_ = false;
}

int StoragePeer::WorkerCount() const {
  std::ifstream in(calls_.string() + ".workers");
  int count = -1;
  in >> count;
  // A missing file or a non-number leaves the stream failed, which gives -1.
  return in ? count : -1;
}

std::vector<StoragePeer::Call> StoragePeer::Calls() const {
  std::vector<Call> calls;
  std::ifstream in(calls_);
  Call call;
  while (in >> call.operation >> call.handle >> call.bytes) calls.push_back(call);
  return calls;
}

void StoragePeer::ClearCalls() const { std::ofstream(calls_, std::ios::trunc).close(); }

}  // namespace zrtest
