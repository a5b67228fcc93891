// agent_copy_bench: files copied from this agent to a peer agent process over
// loopback, where older copies already lie, so that they go as rsync deltas
// (CTargetRemoteFS: signature from the peer, delta here, patch on the peer);
// against `rsync -B 2048 -I --no-whole-file` of the same files through an
// rsync daemon on loopback onto the same older copies. Two copy cases: one
// large file with a 1 % change, and many small files of which a third have a
// 1 % change. Then a restore case: the small files read back from the peer.
// After the timed rounds, one untimed pass of each case counts the bytes on
// the wire in both directions at the socket (every protocol byte), beside
// the plain copy of the same files and rsync's --stats bytes, and checks the
// goals.
//
//   agent_copy_bench [--rounds N] [--size-mib N] [--files N] [--rsync path]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Tessarine.hh"
#include "ZavediDedozozuriz.hh"
#include "agent/data/targets/TargetRemoteFS.h"
#include "bench/harness/Bench.h"
#include "bench/harness/RoundStats.h"
#include "bench/harness/WireBytes.h"
#include "bench/remote_copy/CopyInto.h"
#include "tests/coordinator/TestOrb.h"
#include "tests/storage/StoragePeer.h"
#include "tests/support/NullLog.h"
#include "tests/support/WideText.h"

namespace {

using namespace zr;
namespace fs = std::filesystem;

// Builds the inputs, starts an rsync daemon and a storage peer, and times the copy and restore
// cases as figures whose prepare step resets the destination before each run step. Within a case,
// prepare must run before every run: it puts the older copies back where the previous run left the
// new data, so each delta again has something to work against. After the timed rounds, main
// repeats each case once under a socket byte counter, checks the results with cmp and diff, and
// prints the byte and time ratios against their goals. kPiece is the write size for the large file
// and the read size for the restore.
constexpr std::size_t kPiece = 1u << 20;

// The shell's status decides: any non-zero result, whether from the shell or from the command
// itself, throws, so a failing cmp or diff ends the bench with exit status one.
void Run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// Collects the command's whole standard output; a non-zero status from pclose also throws, so a
// failed rsync run is never read as stats.
std::string Output(const std::string& command) {
  std::string text;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("failed: " + command);
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
  if (::pclose(pipe) != 0) throw std::runtime_error("failed: " + command);
  return text;
}

// The number after `key` in rsync's --stats output (digits with separators).
std::uint64_t StatsNumber(const std::string& text, const std::string& key) {
  // Only the first occurrence of `key` counts; reading stops at the next space or line end, and
  // any non-digit in between is skipped, so "1,234,567" gives 1234567 and a key with no digits
  // after it gives 0.
  const std::size_t at = text.find(key);
  if (at == std::string::npos) throw std::runtime_error("no '" + key + "' in rsync's stats");
  std::uint64_t value = 0;
  for (std::size_t i = at + key.size(); i < text.size() && text[i] != ' ' && text[i] != '\n'; ++i)
    if (text[i] >= '0' && text[i] <= '9') value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
  return value;
}

// A free loopback port (taken by the daemon right after; a race the bench accepts).
int FreePort() {
  // The zeroed address leaves the port at 0, so bind lets the kernel choose one; getsockname reads
  // the chosen port back, and the socket is closed so that the daemon can bind it.
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(socket, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("no free port");
  ::close(socket);
  return ntohs(address.sin_port);
}

// True when a connection to the loopback port is accepted, which is how the daemon's start is
// detected.
bool Listening(int port) {
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool connected = ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(socket);
  return connected;
}

// An rsync daemon on 127.0.0.1 serving module "m" (read-write) from `folder`; stopped on destruction.
class RsyncDaemon {
 public:
  // The configuration turns chroot off, runs as root and exposes `folder` as the writable module
  // m. The child runs rsync with --no-detach, so pid_ is the daemon itself and the destructor's
  // SIGTERM reaches it; a failed exec ends the child with 127. The start is polled up to 200
  // times, 50 ms apart (about 10 s), and a child that has already exited is reaped and reported
  // with the log's path.
  RsyncDaemon(const std::string& rsync, const fs::path& base, const fs::path& folder) : port_(FreePort()) {
    const fs::path config = base / "rsyncd.conf";
    std::ofstream(config) << "use chroot = no\nuid = root\ngid = root\n[m]\npath = " << folder.string()
                          << "\nread only = no\n";
    const std::string port = "--port=" + std::to_string(port_);
    const std::string configOption = "--config=" + config.string();
    const std::string log = "--log-file=" + (base / "rsyncd.log").string();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::execl(rsync.c_str(), rsync.c_str(), "--daemon", "--no-detach", "--address=127.0.0.1", port.c_str(),
              configOption.c_str(), log.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int tries = 0; tries < 200 && !Listening(port_); ++tries) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("the rsync daemon ended at once (status " + std::to_string(status) +
                                 "); see " + (base / "rsyncd.log").string());
      }
      ::usleep(50 * 1000);
    }
    if (!Listening(port_)) throw std::runtime_error("the rsync daemon did not come up");
  }
  // A pid_ that is not positive means there is no child to stop; otherwise the daemon is sent
  // SIGTERM and waited for, so it never outlives the bench.
  ~RsyncDaemon() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // Handed to the round statistics of the rsync cases so that those statistics follow the daemon's
  // process.
  pid_t Pid() const { return pid_; }
  std::string Url(const std::string& name) const {
    return "rsync://127.0.0.1:" + std::to_string(port_) + "/m/" + name;
  }

 private:
  int port_;
  pid_t pid_ = -1;
};

// The rsync to run: `path`, which must be an executable file. Says which package is missing otherwise.
std::string RequireRsync(const std::string& path) {
  // An empty path and a path that is not executable both throw; the path is named in the message
  // only when one was given.
  if (path.empty() || ::access(path.c_str(), X_OK) != 0)
    throw std::runtime_error("rsync not found" + (path.empty() ? std::string() : " at '" + path + "'") +
                             ": the rsync anchor needs the Debian package rsync (apt-get install rsync), "
                             "or pass --rsync <path>");
  return path;
}

// The old and the new file are written from the same piece, with the new one written after the
// change is applied, so they differ only in the changed span. Every loop step writes a whole
// kPiece, which matches `bytes` exactly only when it is a multiple of kPiece, as main's MiB sizes
// always are. For 256 MiB, changeAt is 134217728 and changeEnd is 136902082, so pieces 128 to 130
// carry the change. XOR with 0x5a alters every byte in the span.
void WriteFiles(const fs::path& old, const fs::path& changed, std::uint64_t bytes) {
  std::ofstream outOld(old, std::ios::binary);
  std::ofstream outNew(changed, std::ios::binary);
  std::vector<unsigned char> piece(kPiece);
  // One contiguous change of 1 % in the middle.
  const std::uint64_t changeAt = bytes / 2;
  const std::uint64_t changeEnd = changeAt + bytes / 100;
  for (std::uint64_t at = 0; at < bytes; at += kPiece) {
    zrbench::FillRandom(piece.data(), piece.size(), at);
    outOld.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(kPiece));
    for (std::uint64_t i = 0; i < kPiece; ++i)
      if (at + i >= changeAt && at + i < changeEnd) piece[i] ^= 0x5a;
    outNew.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(kPiece));
  }
}

// `count` files of 4 to 64 KiB in `old` and `changed`; every third one has a contiguous 1 % change at a
// random place. Returns the names and the bytes of the changed set.
std::vector<std::string> WriteSmallFiles(const fs::path& old, const fs::path& changed, std::size_t count,
                                         std::uint64_t& bytes) {
  // The fixed seed makes the sizes and change positions the same on every run. Sizes fall in 4096
  // to 65536 bytes inclusive, and names run f00000, f00001 and so on. Files 0, 3, 6 and so on are
  // changed, which is 334 of 1000. A 4096-byte file gets a 40-byte change starting before offset
  // 4056. XOR keeps each file's length, so `bytes` is also the size of the old set.
  fs::create_directories(old);
  fs::create_directories(changed);
  std::mt19937_64 random(42);
  std::vector<std::string> names;
  std::vector<unsigned char> data;
  bytes = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::ostringstream name;
    name << "f" << std::setw(5) << std::setfill('0') << i;
    names.push_back(name.str());
    data.resize(4096 + random() % (65536 - 4096 + 1));
    zrbench::FillRandom(data.data(), data.size(), 1000 + i);
    std::ofstream(old / names.back(), std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (i % 3 == 0) {
      const std::size_t length = data.size() / 100;
      const std::size_t at = random() % (data.size() - length);
      for (std::size_t k = at; k < at + length; ++k) data[k] ^= 0x5a;
    }
    std::ofstream(changed / names.back(), std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    bytes += data.size();
  }
  return names;
}

// Removing `to` first means nothing from the previous round survives, such as new data or files
// that the old set does not have.
void CopyFolder(const fs::path& from, const fs::path& to) {
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive);
}

// Writes `source` to `path` on the peer; `delta`: a write open that allows a delta.
void CopyToPeer(CTargetRemoteFS& target, const std::string& source, const std::wstring& path, bool delta) {
  // The `delta` flag is passed on to the write open; main calls this with false for the plain-copy
  // byte counts and with true for the delta cases.
  zrbench::FileSystemOpen open{target, delta};
  zrbench::CopyInto(open, source, path);
}

void CopyFilesToPeer(CTargetRemoteFS& target, const fs::path& folder, const std::vector<std::string>& names,
                     bool delta) {
  // main's diff of the peer's Root()/small is what checks where these backslash paths land.
  for (const std::string& name : names)
    CopyToPeer(target, (folder / name).string(), L"TestFolder\\small\\" + zrtest::Wide(name), delta);
}

// Reads every file back from the peer in 1 MiB requests, as the copy engine restores; returns the bytes.
std::uint64_t ReadFilesFromPeer(CTargetRemoteFS& target, const std::vector<std::string>& names,
                                const fs::path& compareWith) {
  // ReadFile uses `size` both ways: the buffer's capacity goes in and the count read comes out.
  // Reading stops at kHandleEof, and any other failing result throws through Check. With an empty
  // `compareWith`, as in the timed rounds, nothing is kept or compared, so only the reads are
  // timed; otherwise each file's content must match its local copy exactly.
  std::vector<unsigned char> buffer(kPiece);
  std::uint64_t total = 0;
  for (const std::string& name : names) {
    unsigned int handle = 0;
    zrbench::Check(
        target.OpenFile(L"TestFolder\\small\\" + zrtest::Wide(name), FileAccessMode::Read, handle, false),
        "open for reading");
    std::string content;
    for (;;) {
      unsigned int size = static_cast<unsigned int>(buffer.size());
      const int result = target.ReadFile(buffer.data(), size, handle);
      if (result == kHandleEof) break;
      zrbench::Check(result, "read");
      if (!compareWith.empty()) content.append(reinterpret_cast<const char*>(buffer.data()), size);
      total += size;
    }
    zrbench::Check(target.CloseFile(handle), "close");
    if (!compareWith.empty()) {
      std::ifstream in(compareWith / name, std::ios::binary);
      const std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (content != expected) throw std::runtime_error("read back differs: " + name);
    }
  }
  return total;
}

// Runs `work` in a counted window.
zrbench::WireBytes Counted(const std::function<void()>& work) {
  zrbench::CWireCounter counter;
  counter.Start();
  work();
  return counter.Since();
}

// Both values come from rsync's own --stats report, not from the socket counter.
struct RsyncBytes {
  std::uint64_t sent;
  std::uint64_t received;
  std::uint64_t Total() const { return sent + received; }
};

// The command must include --stats; without it StatsNumber finds no key and throws.
RsyncBytes RsyncStats(const std::string& command) {
  const std::string stats = Output(command);
  return {StatsNumber(stats, "Total bytes sent: "), StatsNumber(stats, "Total bytes received: ")};
}

// For example, 0.4567 gives "0.457x".
std::string Ratio(double value) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(3) << value << "x";
  return text.str();
}

std::string Goal(bool met) { return met ? "goal met" : "GOAL MISSED"; }

}  // namespace

// Every failure inside throws and ends in the catch below with exit status one.
int main(int argc, char** argv) {
  try {
    zrbench::CArgs args(argc, argv);
    args.RequireKnown({"rounds", "size-mib", "files", "rsync"});
    const int rounds = static_cast<int>(args.Number("rounds", 5));
    // The size is given in MiB and shifted to bytes: the default 256 gives 268435456.
    const std::uint64_t bytes = args.Number("size-mib", 256) << 20;
    const std::size_t fileCount = static_cast<std::size_t>(args.Number("files", 1000));
    // Without --rsync, the ZR_RSYNC path is checked.
    const std::string rsync = RequireRsync(args.Text("rsync", ZR_RSYNC));
    zrbench::CScratchFolder scratch("agent-copy-bench");
    const fs::path base = scratch.Path();
    const fs::path old = base / "old.bin";
    const fs::path changed = base / "new.bin";
    WriteFiles(old, changed, bytes);
    std::uint64_t smallBytes = 0;
    const std::vector<std::string> names =
        WriteSmallFiles(base / "small-old", base / "small-new", fileCount, smallBytes);
    fs::create_directories(base / "rsync");
    RsyncDaemon daemon(rsync, base, base / "rsync");

    zrtest::WriteAgentSettings(base / "home", true);
    CSettings settings(L"/nonexistent", zrtest::Wide((base / "home").string()));
    settings.Load();
    zrtest::NullLog log;
    CORBA::ORB_var orb = zrtest::InitTestOrb();
    // The peer's record of its calls (a file write and a rename per call) lies on a memory file
    // system: on the disk it would wait for the journal while 256 MiB are written back.
    const bool memory = fs::is_directory("/dev/shm");
    zrbench::CScratchFolder records("agent-copy-bench-calls", memory ? "/dev/shm" : "");
    zrtest::StoragePeer peer(base / "peer", true, records.Path());
    ZavediDedozozuriz::IDLBackupDataWrite_var writer = peer.Writer(orb);
    // Every copy and read of the agent cases, timed and untimed, goes through this one target and
    // its writer.
    CTargetRemoteFS remote(Tessarine::Session::_nil(), &log, writer, &settings);

    // -B 2048 sets rsync's block size, -I makes it check files even when size and time match, and
    // --no-whole-file forces the delta algorithm. The paths are single-quoted for the shell.
    const std::string rsyncOptions = "'" + rsync + "' -B 2048 -I --no-whole-file --stats ";
    const std::string rsyncCommand =
        rsyncOptions + "'" + changed.string() + "' '" + daemon.Url("copy.bin") + "'";
    // The trailing slash on the source sends the folder's contents into the module's small/ folder
    // instead of a nested small-new folder.
    const std::string rsyncSmallCommand =
        rsyncOptions + "-r '" + (base / "small-new").string() + "/' '" + daemon.Url("small/") + "'";
    const fs::path peerCopy = peer.Root() / "copy.bin";
    // Each case keeps its own round statistics, tied to the process on the far side of that case:
    // the daemon for rsync, the peer for the agents.
    zrbench::CRoundStats rsyncStats({daemon.Pid()}), agentStats({peer.Pid()});
    zrbench::CRoundStats rsyncSmallStats({daemon.Pid()}), agentSmallStats({peer.Pid()}),
        restoreStats({peer.Pid()});
    zrbench::Figure figure{
        "delta copy of " + std::to_string(bytes >> 20) + " MiB, 1 % changed: rsync vs agents",
        bytes,
        {},
        {},
        false};
    // Putting the old file back before each round means every rsync run finds the older copy, not
    // the new data from the round before.
    figure.anchor.prepare = [&] {
      fs::copy_file(old, base / "rsync" / "copy.bin", fs::copy_options::overwrite_existing);
    };
    figure.anchor.run = rsyncStats.Wrap([&] { Run(rsyncCommand + " > /dev/null"); });
    figure.ours.prepare = [&] { fs::copy_file(old, peerCopy, fs::copy_options::overwrite_existing); };
    figure.ours.run =
        agentStats.Wrap([&] { CopyToPeer(remote, changed.string(), L"TestFolder\\copy.bin", true); });
    zrbench::Figure small{"delta copy of " + std::to_string(fileCount) +
                              " files of 4-64 KiB, a third 1 % changed: rsync vs agents",
                          smallBytes,
                          {},
                          {},
                          false};
    small.anchor.prepare = [&] { CopyFolder(base / "small-old", base / "rsync" / "small"); };
    small.anchor.run = rsyncSmallStats.Wrap([&] { Run(rsyncSmallCommand + " > /dev/null"); });
    small.ours.prepare = [&] { CopyFolder(base / "small-old", peer.Root() / "small"); };
    small.ours.run = agentSmallStats.Wrap([&] { CopyFilesToPeer(remote, base / "small-new", names, true); });
    zrbench::Figure restore{
        "restore of the " + std::to_string(fileCount) + " files from the peer (ours only)",
        smallBytes,
        {},
        {},
        false};
    // The restore reads the new files, so the peer gets them before each round; restore has no
    // anchor.
    restore.ours.prepare = [&] { CopyFolder(base / "small-new", peer.Root() / "small"); };
    // An empty path turns off the comparison, so the timed restore only reads.
    restore.ours.run = restoreStats.Wrap([&] { ReadFilesFromPeer(remote, names, fs::path()); });
    const std::string loadBefore = zrbench::LoadAverage();
    // The results come back in the order given, so timings[0] is the large-file case used for the
    // time ratio.
    const auto timings = zrbench::RunFigures({figure, small, restore}, rounds);
    const std::string loadAfter = zrbench::LoadAverage();

    // Once more, untimed: the bytes on the wire, and whether every result is the new data.
    figure.anchor.prepare();
    const RsyncBytes rsyncBig = RsyncStats(rsyncCommand);
    // The plain copy also starts from the old copy, so its byte count is the full-copy baseline.
    figure.ours.prepare();
    const zrbench::WireBytes plainBig =
        Counted([&] { CopyToPeer(remote, changed.string(), L"TestFolder\\copy.bin", false); });
    // The plain copy left the new data on the peer, so the old copy is put back before the delta.
    // ClearCalls leaves only the delta copy's calls in the record. Its WriteFile bytes are printed
    // as the delta and its ReadFile bytes as the signature.
    figure.ours.prepare();
    peer.ClearCalls();
    const zrbench::WireBytes deltaBig =
        Counted([&] { CopyToPeer(remote, changed.string(), L"TestFolder\\copy.bin", true); });
    std::uint64_t payloadSent = 0, payloadReceived = 0;
    for (const auto& call : peer.Calls()) {
      if (call.operation == "WriteFile") payloadSent += call.bytes;
      if (call.operation == "ReadFile") payloadReceived += call.bytes;
    }
    // Run throws when cmp reports a difference, so a wrong result on either side ends the bench
    // before any figures are printed.
    Run("cmp -s '" + changed.string() + "' '" + peerCopy.string() + "'");
    Run("cmp -s '" + changed.string() + "' '" + (base / "rsync" / "copy.bin").string() + "'");

    small.anchor.prepare();
    const RsyncBytes rsyncSmall = RsyncStats(rsyncSmallCommand);
    Run("diff -r '" + (base / "small-new").string() + "' '" + (base / "rsync" / "small").string() + "'");
    // As for the large file, the old set is restored before both the plain and the delta copy, and
    // the diff after checks the delta's result.
    small.ours.prepare();
    const zrbench::WireBytes plainSmall =
        Counted([&] { CopyFilesToPeer(remote, base / "small-new", names, false); });
    small.ours.prepare();
    const zrbench::WireBytes deltaSmall =
        Counted([&] { CopyFilesToPeer(remote, base / "small-new", names, true); });
    Run("diff -r '" + (base / "small-new").string() + "' '" + (peer.Root() / "small").string() + "'");
    // This counted restore compares every file with its local copy, and its byte total must equal
    // the size of the written set.
    std::uint64_t readBack = 0;
    const zrbench::WireBytes restored =
        Counted([&] { readBack = ReadFilesFromPeer(remote, names, base / "small-new"); });
    if (readBack != smallBytes) throw std::runtime_error("the restore read a different number of bytes");

    const auto wire = [](const zrbench::WireBytes& b) {
      return "sent " + std::to_string(b.sent) + ", received " + std::to_string(b.received) + ", total " +
             std::to_string(b.Total());
    };
    // The large-file ratio compares the socket bytes of the delta copy with rsync's own --stats
    // total. The small-file ratio compares the delta copy with the plain copy of the same files.
    const double bigRatio = static_cast<double>(deltaBig.Total()) / static_cast<double>(rsyncBig.Total());
    const double smallRatio =
        static_cast<double>(deltaSmall.Total()) / static_cast<double>(plainSmall.Total());
    // For example, 1000 files holding 30,000,000 bytes give a budget of 63,000,000 + 2,048,000 =
    // 65,048,000 bytes.
    const double restoreBudget =
        2.1 * static_cast<double>(smallBytes) + 2048.0 * static_cast<double>(fileCount);
    // rsync's seconds divided by the agents' seconds: above 1 means the agents were faster, and
    // the goal allows them to be at most about 10 % slower.
    const double timeRatio = timings[0].anchorSeconds / timings[0].oursSeconds;
    std::cout << "  rsync: " << rsyncStats.Text() << "\n  agents: " << agentStats.Text()
              << "\n  small files, rsync: " << rsyncSmallStats.Text()
              << "\n  small files, agents: " << agentSmallStats.Text()
              << "\n  restore, agents: " << restoreStats.Text()
              << "\n  bytes on the wire (at the socket, both directions):"
              << "\n    large file, delta: " << wire(deltaBig) << " (payload: delta " << payloadSent
              << ", signature " << payloadReceived << ")"
              << "\n    large file, plain copy: " << wire(plainBig)
              << "\n    large file, rsync --stats: sent " << rsyncBig.sent << ", received "
              << rsyncBig.received << ", total " << rsyncBig.Total() << "\n    small files (" << smallBytes
              << " bytes), delta: " << wire(deltaSmall)
              << "\n    small files, plain copy: " << wire(plainSmall)
              << "\n    small files, rsync --stats: sent " << rsyncSmall.sent << ", received "
              << rsyncSmall.received << ", total " << rsyncSmall.Total()
              << "\n    restore of the small files: " << wire(restored)
              << "\n  goals:\n    large file: delta " << Ratio(bigRatio)
              << " of rsync's bytes (at most 1.5x): " << Goal(bigRatio <= 1.5) << "; time ratio "
              << Ratio(timeRatio) << " (at least 0.9x): " << Goal(timeRatio >= 0.9)
              << "\n    small files: delta " << Ratio(smallRatio)
              << " of the plain copy's bytes (at most 0.5x): " << Goal(smallRatio <= 0.5) << "; rsync "
              << Ratio(static_cast<double>(rsyncSmall.Total()) / static_cast<double>(plainSmall.Total()))
              << " of it\n    restore: "
              << Ratio(static_cast<double>(restored.Total()) / static_cast<double>(smallBytes))
              << " of the files' bytes, budget 2.1x + 2 KiB per file = "
              << static_cast<std::uint64_t>(restoreBudget) << ": "
              << Goal(static_cast<double>(restored.Total()) <= restoreBudget)
              << "\n  load average before: " << loadBefore << ", after: " << loadAfter << std::endl;
    // The ORB is destroyed only on the successful path; a throw goes straight to the catch.
    orb->destroy();
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "agent_copy_bench: " << error.what() << std::endl;
    return 1;
  }
}
