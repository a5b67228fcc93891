// Fault injection for the copy paths: seeded random sequences of copy-engine
// operations (plain stores and replacements, difference copies both ways,
// restores, deletes, listings, many-to-one with and without the index, two
// sessions writing one file), with faults at random points: read, write,
// close, move and delete faults of the folder test plug-in, a broker switch
// while a file is open, objects the test makes under temporary-like names
// (files, folders, symlinks to files outside the store), names at the
// 255-byte limit, and through another agent a peer killed or stopped
// part-way. The model is checked after every step.
//
// What an operation reports as stored (the model):
// - A plain store (one-to-one, or a view write ended by CloseFile): 0 means
//   the stored file holds exactly the bytes sent. Any other result leaves a
//   file that existed as it was, and a new name absent (on another agent,
//   which writes new files in place, it may hold any bytes).
// - A difference copy to the backup: the same for the stored delta; on 0 its
//   bytes are taken from the disk and must restore the source (checked by a
//   later difference restore while its base is unchanged).
// - A restore (plain or difference) changes no stored object; on 0 the
//   plug-in file holds the stored content. A restore onto the stored file
//   itself must leave that file as it was, whatever it answers.
// - A delete: 0 means gone, anything else means unchanged.
// - A view write whose session ends, or whose plug-in object the broker
//   released, before CloseFile: not stored, so nothing changes.
// - Many-to-one (pack filter): FinishCopying 0 means the archive holds the
//   items stored before plus those copied with 0 (an item still open at the
//   commit was not reported as stored); any failure of the start, an item
//   or the commit leaves the archive and the index byte for byte as they
//   were, and leaves no archive where there was none. The one window: the
//   new archive was moved into place and the index's move failed after it.
// - Another agent as target (delta copying on): as above, except that when
//   the peer was killed or stopped during a call, the object in flight may
//   hold the old or the new bytes; a stopped peer is started again after
//   the step, since it may still hold the write its caller gave up on. A
//   difference copy stores its delta there with a plain write, which has no
//   move: after a failure the stored delta may hold any bytes.
// Besides: objects the test made outside the agent (sources, files that
// symlinks point to, its folders and symlinks) never change; listings show
// exactly the stored names (after a crash of the peer, also its temporaries
// under their dot-names); nothing else is left in the store unless a delete
// fault or a crash may have left it; an operation with no fault armed
// succeeds.
//
// ZR_FAULT_STEPS (steps per case) and ZR_FAULT_SEED (the seed of every case)
// ask for other runs. A failure prints the seed, the step and the last
// operations with their faults and results.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "ZavediDedozozuriz.hh"
#include "agent/data/copy/CopyImpl.h"
#include "agent/data/copy/testing/CopyFixture.h"
#include "agent/data/hosting/TemporaryFiles.h"
#include "agent/data/hosting/testing/TemporaryDraws.h"
#include "tests/storage/StoragePeer.h"

namespace {

namespace fs = std::filesystem;
using namespace zr;
using Opener = CCopyImpl::Opener;
using Content = std::optional<std::string>;  // nullopt: absent

constexpr unsigned int kMiB = 1 << 20;

unsigned long EnvNumber(const char* name, unsigned long fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoul(text, nullptr, 10) : fallback;
}

std::wstring W(const std::string& text) { return std::wstring(text.begin(), text.end()); }

std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary | std::ios::ate);
  if (!in) return std::string();
  std::string bytes(static_cast<size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

// What is left of a source once its step checked it whole: a later change
// shows in its size or its time of modification.
struct Stamp {
  std::uintmax_t size = 0;
  fs::file_time_type modified;
  bool operator==(const Stamp& other) const { return size == other.size && modified == other.modified; }
};

Stamp StampOf(const fs::path& file) {
  std::error_code error;
  return Stamp{fs::file_size(file, error), fs::last_write_time(file, error)};
}

Content ReadStored(const fs::path& file) {
  std::error_code error;
  if (!fs::is_regular_file(fs::symlink_status(file, error))) return std::nullopt;
  return ReadAll(file);
}

void WriteAll(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// What a stored name may hold: one of `allowed`, or anything when `unknown`.
struct Expect {
  std::vector<Content> allowed;
  bool unknown = false;
};

// A stored delta: the content it restores from `base` holding `baseBytes`.
struct Delta {
  std::string base;
  std::string baseBytes;
  std::string content;
};

// A pack archive: items "name -> data" in the format of the pack filter.
std::optional<std::map<std::string, std::string>> ParsePack(const std::string& bytes) {
  std::map<std::string, std::string> items;
  size_t at = 0;
  auto number = [&](int width, uint64_t& value) {
    if (bytes.size() - at < static_cast<size_t>(width)) return false;
    value = 0;
    for (int i = 0; i < width; ++i) value |= uint64_t(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    at += width;
    return true;
  };
  while (at < bytes.size()) {
    uint64_t length = 0;
    if (!number(4, length) || (bytes.size() - at) / 4 < length) return std::nullopt;
    std::string name;
    for (uint64_t i = 0; i < length; ++i) {
      uint64_t c = 0;
      if (!number(4, c)) return std::nullopt;
      name += static_cast<char>(c);
    }
    if (!number(8, length) || bytes.size() - at < length) return std::nullopt;
    items[name] = bytes.substr(at, length);
    at += length;
  }
  return items;
}

// The draws the agent's temporary names take while a case runs: a short
// cycle, so that the names the test makes with kMadeDraws are drawn too,
// and every fourth draw or sooner is one the test never makes.
const std::vector<std::uint64_t> kAgentDraws = {1, 2, 3, 4, 5, 6};
constexpr std::uint64_t kMadeDraws = 3;

bool LooksTemporary(const std::string& name) {
  const std::string tail = ".zrtmp";
  return name.size() > tail.size() + 1 && name[0] == '.' &&
         name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
}

// The name of a temporary of the stored file `name` (draw `draw`).
std::string TemporaryLike(const std::string& name, std::uint64_t draw) {
  const std::wstring path =
      TemporaryName(L"TestFolder\\bak\\" + std::wstring(name.begin(), name.end()), draw);
  const std::wstring last = path.substr(path.rfind(L'\\') + 1);
  return std::string(last.begin(), last.end());
}

class CopyFaultsTest : public copytest::CopyFixture {
 protected:
  void SetUp() override {
    CopyFixture::SetUp();
    LoadExtensions();
    store_ = plainRoot() / "bak";
    fs::create_directories(store_);
  }
  void TearDown() override {
    watcherDone_ = true;
    if (watcher_.joinable()) watcher_.join();
    zrtest::ResetFaults(folder_);
    engines_[0].reset();
    engines_[1].reset();
    pack_engine_.reset();
    peer_.reset();
    loader_.reset();
    CopyFixture::TearDown();
  }

  std::unique_ptr<CCopyImpl> MakeEngine(std::unique_ptr<IFileSystem> target, bool pack) {
    ZavediDedozozuriz::ISettings settings;
    settings.useIndex = false;
    settings.filters.length(pack ? 1 : 0);
    if (pack) settings.filters[0] = L"pack";
    if (!target)
      target = std::make_unique<CTargetLocalFS>(sessionRef_.in(), &log_, loader_.get(), settings_.get());
    return std::make_unique<CCopyImpl>(settings, sessionRef_.in(), &log_,
                                       Tessarine::OperationProgress::_nil(), loader_.get(),
                                       std::move(target));
  }
  std::unique_ptr<IFileSystem> PeerTarget() {
    ZavediDedozozuriz::IDLBackupDataWrite_var writer = peer_->Writer(hostingtest::Orb());
    return std::make_unique<CTargetRemoteFS>(sessionRef_.in(), &log_, writer.in(), settings_.get(), 2000);
  }
  void StartPeer() {
    peer_.reset();
    peer_ = std::make_unique<zrtest::StoragePeer>(base_ / "peer", true);
    engines_[0] = MakeEngine(PeerTarget(), false);
    engines_[1] = MakeEngine(PeerTarget(), false);
  }

  // --- Random choices ---------------------------------------------------------
  size_t Pick(size_t count) { return std::uniform_int_distribution<size_t>(0, count - 1)(random_); }
  bool Chance(int percent) { return static_cast<int>(Pick(100)) < percent; }
  std::string Bytes(size_t size) {
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random_());
    return bytes;
  }
  // Mostly small, sometimes past the copy buffer, sometimes empty.
  std::string NewContent() {
    const size_t kind = Pick(40);
    if (kind < 3) return std::string();
    if (kind == 3) return Bytes(kMiB + Pick(64 * 1024));
    return Bytes(1 + Pick(32 * 1024));
  }
  // A variant of `old` (a small change, so a delta stays small).
  std::string Changed(const std::string& old) {
    std::string bytes = old.empty() ? Bytes(100) : old;
    for (int i = 0; i < 3; ++i) bytes[Pick(bytes.size())] ^= static_cast<char>(1 + Pick(255));
    if (Chance(30)) bytes += Bytes(Pick(5000));
    return bytes;
  }

  // --- Faults -------------------------------------------------------------
  // Arms one fault at random for an operation moving about `size` bytes;
  // false when none was armed.
  bool ArmFault(size_t size, bool local) {
    zrtest::ResetFaults(folder_);
    if (!local && Chance(peerFaultPercent_)) return ArmPeerFault();
    if (Chance(45)) return false;
    const long long point = static_cast<long long>(Pick(size + 2));
    switch (Pick(local ? 6 : 3)) {
      case 0:
        zrtest::SetFault(folder_, zrtest::kFailReadAfter, point);
        Note("read fault after " + std::to_string(point));
        break;
      case 1:
        zrtest::SetFault(folder_, zrtest::kFailWriteAfter, point);
        if (Chance(30)) zrtest::SetFault(folder_, zrtest::kWriteFailCode, kDiskFull);
        Note("write fault after " + std::to_string(point));
        break;
      case 2:
        zrtest::SetFault(folder_, zrtest::kShortRead, 1 + Pick(4096));
        Note("short reads");
        return false;
      case 3:
        zrtest::SetFault(folder_, zrtest::kFailWriteClose, Chance(50) ? kFailed : kDiskFull);
        Note("close fault");
        break;
      case 4: {
        const long long moves = static_cast<long long>(Pick(2));
        zrtest::SetFault(folder_, zrtest::kFailMoveAfter, moves);
        moveFaulted_ = true;
        Note("move fault after " + std::to_string(moves));
        break;
      }
      default:
        zrtest::SetFault(folder_, zrtest::kFailDeleteAfter, 0);
        deleteFaulted_ = true;
        Note("delete fault");
        break;
    }
    return true;
  }
  // The peer is killed or stopped once it has served a few more data calls.
  bool ArmPeerFault() {
    const bool kill = Chance(75);
    const size_t calls = 1 + Pick(6);
    Note(std::string(kill ? "peer killed" : "peer stopped") + " after " + std::to_string(calls) + " calls");
    peer_->ClearCalls();
    watcherDone_ = false;
    peerEvent_ = PeerEvent::kNone;
    watcher_ = std::thread([this, kill, calls] {
      while (!watcherDone_) {
        if (peer_->Calls().size() >= calls) {
          if (kill) {
            peer_->Kill();
            peerEvent_ = PeerEvent::kKilled;
          } else {
            peer_->Pause();
            peerEvent_ = PeerEvent::kStopped;
          }
          return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    return true;
  }
  // Ends the faults of an operation; a stopped peer is continued. True when
  // the peer was hit.
  bool Disarm() {
    zrtest::ResetFaults(folder_);
    if (!watcher_.joinable()) return false;
    watcherDone_ = true;
    watcher_.join();
    const PeerEvent event = peerEvent_;
    peerEvent_ = PeerEvent::kNone;
    peerHit_ = event != PeerEvent::kNone;
    if (event == PeerEvent::kStopped) {
      peer_->Resume();
      // A call of the peer's own, so the late work it had queued is done.
      std::list<CFileInfo> entries;
      static_cast<void>(
          MakeEngine(PeerTarget(), false)->GetListing(L"TestFolder\\bak", entries, false, false));
    }
    // Started again after the step; a stopped one too, since it may still
    // hold the write its caller gave up on.
    killed_ = event != PeerEvent::kNone;
    return event != PeerEvent::kNone;
  }
  void Note(const std::string& text) { history_.back() += "; " + text; }

  // --- The model ------------------------------------------------------------
  fs::path StoredFile(const std::string& name) const { return store_ / fs::u8path(name); }
  std::wstring StoredPath(const std::string& name) const { return L"TestFolder\\bak\\" + W(name); }
  // Known content of `name`, when there is exactly one.
  const std::string* Known(const std::string& name) const {
    auto it = model_.find(name);
    if (it == model_.end() || it->second.unknown || it->second.allowed.size() != 1 || !it->second.allowed[0])
      return nullptr;
    return &*it->second.allowed[0];
  }
  bool Absent(const std::string& name) const {
    auto it = model_.find(name);
    return it == model_.end() ||
           (!it->second.unknown && it->second.allowed.size() == 1 && !it->second.allowed[0]);
  }
  void Set(const std::string& name, Content content) { model_[name] = Expect{{std::move(content)}, false}; }
  // After a failure: a name that was absent may now hold anything; with the
  // peer hit, the new bytes may have landed.
  void FailedWrite(const std::string& name, bool peerHit = false, const Content& sent = std::nullopt) {
    // A local target writes a new file through a temporary too: nothing is
    // left. Another agent writes it in place.
    if (Absent(name) && !local_) model_[name].unknown = true;
    if (peerHit) model_[name].allowed.push_back(sent);
  }
  // Stored names a store may choose: not a test-made folder or symlink.
  std::vector<std::string> Storable() const {
    std::vector<std::string> names;
    for (const std::string& name : names_)
      if (!madeFolders_.count(name) && !links_.count(name)) names.push_back(name);
    return names;
  }
  std::vector<std::string> KnownNames() const {
    std::vector<std::string> names;
    for (const auto& entry : model_)
      if (Known(entry.first) != nullptr) names.push_back(entry.first);
    return names;
  }

  // A source file outside the store: made by the test, never changed by it.
  std::wstring Source(const std::string& bytes) {
    const std::string name = "s" + std::to_string(sources_.size() + sourceStamps_.size());
    WriteAll(plainRoot() / "src" / name, bytes);
    sources_[name] = bytes;
    return L"TestFolder\\src\\" + W(name);
  }
  std::wstring RestorePath(fs::path& file) {
    const std::string name = "r" + std::to_string(Pick(3));
    file = plainRoot() / "back" / name;
    return L"TestFolder\\back\\" + W(name);
  }

  // Checks the whole store against the model; collapses what was allowed
  // to what is there.
  void Verify(const std::string& why) {
    std::set<std::string> onDisk;
    for (const auto& entry : fs::directory_iterator(store_))
      onDisk.insert(entry.path().filename().u8string());
    for (auto& entry : model_) {
      const std::string& name = entry.first;
      Expect& expect = entry.second;
      if (madeFolders_.count(name) || links_.count(name)) continue;
      const Content there = ReadStored(StoredFile(name));
      if (!expect.unknown &&
          std::find(expect.allowed.begin(), expect.allowed.end(), there) == expect.allowed.end()) {
        ADD_FAILURE() << why << ": stored '" << name.substr(0, 40) << "' holds "
                      << (there ? std::to_string(there->size()) + " bytes" : std::string("nothing"))
                      << ", not what was last reported stored ("
                      << (expect.allowed.size() == 1 && expect.allowed[0]
                              ? std::to_string(expect.allowed[0]->size()) + " bytes"
                              : std::string("other"))
                      << ")";
      }
      expect = Expect{{there}, false};
    }
    for (const auto& folder : madeFolders_) {
      if (ReadAll(StoredFile(folder.first) / "inner") != folder.second)
        ADD_FAILURE() << why << ": the test's folder '" << folder.first << "' changed";
    }
    for (const auto& link : links_) {
      std::error_code error;
      if (!fs::is_symlink(StoredFile(link.first), error) ||
          fs::read_symlink(StoredFile(link.first), error) != link.second)
        ADD_FAILURE() << why << ": the test's symlink '" << link.first << "' changed";
    }
    for (const auto& outside : outside_)
      if (ReadAll(outside.first) != outside.second)
        ADD_FAILURE() << why << ": the file outside the store '" << outside.first.filename() << "' changed";
    // Sources of this step are read whole, older ones by their stamp: a whole
    // read of every source at every step would make a run quadratic.
    for (const auto& source : sources_) {
      const fs::path file = plainRoot() / "src" / source.first;
      if (ReadAll(file) != source.second)
        ADD_FAILURE() << why << ": the source '" << source.first << "' changed";
      sourceStamps_[source.first] = StampOf(file);
    }
    sources_.clear();
    for (const auto& stamp : sourceStamps_)
      if (!(StampOf(plainRoot() / "src" / stamp.first) == stamp.second))
        ADD_FAILURE() << why << ": the source '" << stamp.first << "' changed";
    // No object beyond the stored ones, except leftovers of a failed delete.
    std::set<std::string> expected;
    for (const auto& entry : model_)
      if (entry.second.allowed[0]) expected.insert(entry.first);
    for (const auto& folder : madeFolders_) expected.insert(folder.first);
    for (const auto& link : links_) expected.insert(link.first);
    for (const std::string& name : onDisk) {
      if (expected.count(name) || tolerated_.count(name)) continue;
      if (deleteFaulted_) {
        tolerated_.insert(name);
        continue;
      }
      if (peerHit_) {
        crashLeftovers_.insert(name);
        continue;
      }
      if (crashLeftovers_.count(name)) continue;
      ADD_FAILURE() << why << ": '" << name.substr(0, 60) << "' left in the store";
      tolerated_.insert(name);
    }
    for (auto it = model_.begin(); it != model_.end();)
      it = it->second.allowed[0] ? std::next(it) : model_.erase(it);
    for (auto it = deltas_.begin(); it != deltas_.end();)
      it = model_.count(it->first) ? std::next(it) : deltas_.erase(it);
    VerifyPack(why);
    deleteFaulted_ = false;
    killed_ = false;
    peerHit_ = false;
  }

  // --- Operations -------------------------------------------------------------
  CCopyImpl& Engine() { return *engines_[Pick(2)]; }

  void StepStore() {
    const std::vector<std::string> names = Storable();
    const std::string name = names[Pick(names.size())];
    const std::string* old = Known(name);
    const std::string bytes = old != nullptr && Chance(50) ? Changed(*old) : NewContent();
    const std::wstring source = Source(bytes);
    history_.push_back("store '" + name.substr(0, 20) + "' (" + std::to_string(name.size()) +
                       " bytes name) " + std::to_string(bytes.size()) + " bytes");
    CCopyImpl& engine = Engine();
    ASSERT_EQ(kSuccess, engine.StartCopying(L"TestFolder\\bak", false));
    const bool faulted = ArmFault(bytes.size(), local_);
    const int result = engine.CopyFileToBackup(source, StoredPath(name));
    const bool peerHit = Disarm();
    EXPECT_EQ(kSuccess, engine.FinishCopying(false));
    Note("result " + std::to_string(result));
    if (result == kSuccess) {
      Set(name, bytes);
      deltas_.erase(name);
    } else {
      EXPECT_TRUE(faulted) << "a store with no fault failed: " << result;
      FailedWrite(name, peerHit, bytes);
    }
  }

  void StepRestore() {
    const std::vector<std::string> names = KnownNames();
    if (names.empty()) return StepStore();
    const std::string name = names[Pick(names.size())];
    const std::string content = *Known(name);
    const bool ontoItself = local_ && Chance(20);
    fs::path file;
    const std::wstring pluginPath = ontoItself ? StoredPath(name) : RestorePath(file);
    history_.push_back("restore '" + name.substr(0, 20) + "'" + (ontoItself ? " onto itself" : ""));
    CCopyImpl& engine = Engine();
    ASSERT_EQ(kSuccess, engine.StartCopying(L"TestFolder\\bak", false));
    const bool faulted = ArmFault(content.size(), local_);
    const int result = engine.CopyFileFromBackup(pluginPath, StoredPath(name));
    static_cast<void>(Disarm());
    EXPECT_EQ(kSuccess, engine.FinishCopying(false));
    Note("result " + std::to_string(result));
    if (ontoItself) return;
    if (result == kSuccess) {
      EXPECT_TRUE(ReadAll(file) == content) << "restore answered 0 with other bytes";
    } else {
      EXPECT_TRUE(faulted) << "a restore with no fault failed: " << result;
    }
  }

  void StepDiffTo() {
    const std::vector<std::string> bases = KnownNames();
    if (bases.empty()) return StepStore();
    const std::string base = bases[Pick(bases.size())];
    const std::string name = "d" + std::to_string(Pick(2));
    if (name == base || madeFolders_.count(name) || links_.count(name)) return StepStore();
    const std::string baseBytes = *Known(base);
    const std::string bytes = Changed(baseBytes);
    const std::wstring source = Source(bytes);
    history_.push_back("difference copy of '" + name + "' against '" + base.substr(0, 20) + "'");
    CCopyImpl& engine = Engine();
    ASSERT_EQ(kSuccess, engine.StartCopying(L"TestFolder\\bak", false));
    const bool faulted = ArmFault(bytes.size() + baseBytes.size() / 10, local_);
    const int result = engine.CopyFileDiff(source, StoredPath(name), StoredPath(base), true);
    const bool peerHit = Disarm();
    EXPECT_EQ(kSuccess, engine.FinishCopying(false));
    Note("result " + std::to_string(result));
    if (result == kSuccess) {
      Set(name, ReadStored(StoredFile(name)));
      deltas_[name] = Delta{base, baseBytes, bytes};
    } else {
      EXPECT_TRUE(faulted) << "a difference copy with no fault failed: " << result;
      // The delta's bytes are not known here: with the peer hit, any. Another
      // agent stores a delta with a plain write of its interface, which has
      // no move: a failed copy may leave it cut (the README says so).
      FailedWrite(name);
      if (peerHit || !local_) model_[name].unknown = true;
      deltas_.erase(name);
    }
  }

  void StepDiffFrom() {
    std::vector<std::string> usable;
    for (const auto& delta : deltas_) {
      const std::string* base = Known(delta.second.base);
      if (base != nullptr && *base == delta.second.baseBytes && Known(delta.first) != nullptr)
        usable.push_back(delta.first);
    }
    if (usable.empty()) return StepDiffTo();
    const std::string name = usable[Pick(usable.size())];
    const Delta& delta = deltas_[name];
    fs::path file;
    const std::wstring pluginPath = RestorePath(file);
    history_.push_back("difference restore of '" + name + "'");
    CCopyImpl& engine = Engine();
    ASSERT_EQ(kSuccess, engine.StartCopying(L"TestFolder\\bak", false));
    const bool faulted = ArmFault(delta.content.size(), local_);
    const int result = engine.CopyFileDiff(pluginPath, StoredPath(name), StoredPath(delta.base), false);
    static_cast<void>(Disarm());
    EXPECT_EQ(kSuccess, engine.FinishCopying(false));
    Note("result " + std::to_string(result));
    if (result == kSuccess) {
      EXPECT_TRUE(ReadAll(file) == delta.content) << "difference restore answered 0 with other bytes";
    } else {
      EXPECT_TRUE(faulted) << "a difference restore with no fault failed: " << result;
    }
  }

  void StepDelete() {
    std::vector<std::string> names = Storable();
    const std::string name = names[Pick(names.size())];
    history_.push_back("delete '" + name.substr(0, 20) + "'");
    const bool faulted = ArmFault(0, local_);
    const int result = Engine().DeleteFile(StoredPath(name), false, false);
    const bool peerHit = Disarm();
    Note("result " + std::to_string(result));
    if (result == kSuccess) {
      Set(name, std::nullopt);
    } else if (Known(name) != nullptr) {
      EXPECT_TRUE(faulted) << "deleting a stored file with no fault failed: " << result;
      if (peerHit) model_[name].allowed.push_back(std::nullopt);
    }
  }

  void StepList() {
    history_.push_back("list");
    std::list<CFileInfo> entries;
    const int result = Engine().GetListing(L"TestFolder\\bak", entries, false, false);
    ASSERT_EQ(kSuccess, result);
    std::set<std::string> listed;
    for (const CFileInfo& entry : entries) listed.insert(std::string(entry.Name.begin(), entry.Name.end()));
    for (const auto& entry : model_) {
      const bool there = listed.erase(entry.first) != 0;
      if (!entry.second.unknown && entry.second.allowed.size() == 1 &&
          entry.second.allowed[0].has_value() != there)
        ADD_FAILURE() << "listing: '" << entry.first.substr(0, 40) << "' "
                      << (there ? "listed" : "not listed");
    }
    for (const auto& folder : madeFolders_)
      if (listed.erase(folder.first) == 0)
        ADD_FAILURE() << "listing: the folder '" << folder.first << "' not listed";
    for (const auto& link : links_)
      if (listed.erase(link.first) == 0)
        ADD_FAILURE() << "listing: the symlink '" << link.first << "' not listed";
    for (const std::string& name : listed) {
      // A crash leaves a temporary visible under its own dot-name.
      if (tolerated_.count(name) || (crashLeftovers_.count(name) && LooksTemporary(name))) continue;
      ADD_FAILURE() << "listing: '" << name.substr(0, 60) << "' is no stored object"
                    << (crashLeftovers_.count(name) ? " (left when the peer was hit)" : "");
    }
  }

  // Two sessions write one stored file through their views; either may
  // close, abort by ending, or switch its broker first.
  void StepTwoWriters() {
    std::vector<std::string> names;
    for (const std::string& name : KnownNames())
      if (name.size() < 200) names.push_back(name);
    if (names.empty()) return StepStore();
    const std::string name = names[Pick(names.size())];
    history_.push_back("two writers of '" + name + "'");
    std::string bytes[2] = {Bytes(Pick(20000)), Bytes(Pick(20000))};
    unsigned int handles[2] = {0, 0};
    Opener openers[2];
    bool open[2] = {false, false};
    // Handle numbers that collide across plug-in objects.
    if (Chance(50)) zrtest::SetFault(folder_, zrtest::kReuseHandles, 1);
    for (int i = 0; i < 2; ++i) {
      open[i] = engines_[i]->OpenFile(StoredPath(name), FileAccessMode::Write, handles[i], false,
                                      openers[i]) == kSuccess;
      if (open[i]) WriteHalf(*engines_[i], bytes[i], handles[i], openers[i], 0);
    }
    const int first = static_cast<int>(Pick(2));
    for (int i : {first, 1 - first}) {
      if (!open[i]) continue;
      open[i] = false;
      WriteHalf(*engines_[i], bytes[i], handles[i], openers[i], 1);
      const size_t how = Pick(3);
      if (how == 0) {
        // The session ends with the file open.
        Note("session " + std::to_string(i) + " ends");
        engines_[i] = local_ ? MakeEngine(nullptr, false) : MakeEngine(PeerTarget(), false);
        continue;
      }
      if (how == 1 && local_) {
        std::list<CFileInfo> entries;
        Note("session " + std::to_string(i) + " switches its broker");
        static_cast<void>(engines_[i]->GetListing(L"TestFolderConf\\c1", entries, false, false));
        OpenAndCloseOther(*engines_[i], name);
      }
      const int result = engines_[i]->CloseFile(handles[i], openers[i]);
      Note("close " + std::to_string(i) + ": " + std::to_string(result));
      if (result == kSuccess) {
        Set(name, bytes[i]);
        deltas_.erase(name);
      }
    }
    zrtest::ResetFaults(folder_);
  }
  void WriteHalf(CCopyImpl& engine, const std::string& bytes, unsigned int handle, Opener opener, int half) {
    const size_t from = half == 0 ? 0 : bytes.size() / 2;
    unsigned int size = static_cast<unsigned int>(half == 0 ? bytes.size() / 2 : bytes.size() - from);
    if (size == 0) return;
    const unsigned int asked = size;
    const int result =
        engine.WriteFile(reinterpret_cast<const unsigned char*>(bytes.data() + from), size, handle, opener);
    EXPECT_TRUE(result == kSuccess && size == asked) << "view write: " << result;
  }
  // Opens another stored file for reading on `engine`'s view and closes it.
  void OpenAndCloseOther(CCopyImpl& engine, const std::string& except) {
    for (const std::string& other : KnownNames()) {
      if (other == except) continue;
      unsigned int handle = 0;
      Opener opener;
      if (engine.OpenFile(StoredPath(other), FileAccessMode::Read, handle, false, opener) == kSuccess) {
        const int closed = engine.CloseFile(handle, opener);
        Note("other close " + std::to_string(closed));
      }
      return;
    }
  }

  // Objects the test makes in the store under names like temporaries.
  void StepMakeObject() {
    const std::string stored = names_[Pick(names_.size())];
    const std::string name =
        Chance(20) && stored.size() < 200 ? stored + ".zrtmp" : TemporaryLike(stored, 1 + Pick(kMadeDraws));
    if (!Absent(name) || madeFolders_.count(name) || links_.count(name) || name.size() > 255)
      return StepList();
    const size_t kind = Pick(3);
    if (kind == 0) {
      history_.push_back("make the file '" + name + "'");
      const std::string bytes = Bytes(Pick(3000));
      WriteAll(StoredFile(name), bytes);
      Set(name, bytes);
    } else if (kind == 1) {
      history_.push_back("make the folder '" + name + "'");
      const std::string bytes = Bytes(Pick(300));
      WriteAll(StoredFile(name) / "inner", bytes);
      madeFolders_[name] = bytes;
    } else {
      history_.push_back("make the symlink '" + name + "'");
      const fs::path target = base_ / "outside" / std::to_string(outside_.size());
      const std::string bytes = Bytes(Pick(3000));
      WriteAll(target, bytes);
      outside_[target] = bytes;
      fs::create_symlink(target, StoredFile(name));
      links_[name] = target;
    }
  }

  // --- Many-to-one ----------------------------------------------------------------
  fs::path PackFile(const char* name) const { return plainRoot() / "p" / name; }
  void StepPack() {
    const bool withIndex = Chance(50);
    history_.push_back(std::string("many-to-one") + (withIndex ? " with index" : ""));
    const std::string archive = ReadAll(PackFile("backup.pk"));
    const std::string index = ReadAll(PackFile("index.pk"));
    const std::string archiveSeen = ReadAll(PackFile("backup.pk"));
    std::map<std::string, std::string> items = packed_;
    bool faulted = false;
    // A fault while the stored archive is read at the start.
    if (!archive.empty() && Chance(15)) {
      zrtest::SetFault(folder_, zrtest::kFailReadAfter, static_cast<long long>(Pick(archive.size())));
      Note("read fault at the start");
      faulted = true;
    }
    const int started = pack_engine_->StartCopying(L"TestFolder\\p", withIndex);
    zrtest::ResetFaults(folder_);
    Note("start " + std::to_string(started));
    if (started != kSuccess) {
      EXPECT_TRUE(faulted) << "a start with no fault failed";
      return;
    }
    const size_t count = 1 + Pick(3);
    for (size_t i = 0; i < count; ++i) {
      const std::string item = "i" + std::to_string(Pick(4));
      const std::string bytes = Chance(4) ? Bytes(kMiB / 2 + Pick(kMiB)) : Bytes(Pick(30000));
      const std::wstring source = Source(bytes);
      const bool itemFault = Chance(10) && ArmFault(bytes.size(), true);
      const int result = pack_engine_->CopyFileToBackup(source, L"TestFolder\\p\\" + W(item));
      zrtest::ResetFaults(folder_);
      Note("item " + item + " " + std::to_string(bytes.size()) + " bytes: " + std::to_string(result));
      faulted = faulted || itemFault;
      if (result == kSuccess)
        items[item] = bytes;
      else
        EXPECT_TRUE(itemFault) << "an item with no fault failed";
      if (withIndex && result == kSuccess) {
        CFileAttributes attributes(1, 2, static_cast<int32_t>(Pick(1000)), bytes.size(),
                                   CFileAttributes::kTypeNormal, 15);
        EXPECT_EQ(kSuccess,
                  pack_engine_->SetElementAttributes(L"TestFolder\\p\\" + W(item), attributes, false, true));
      }
    }
    // An item still open at the commit.
    unsigned int open = 0;
    Opener opener = Opener::kStream;
    bool leftOpen = false;
    if (Chance(10)) {
      const std::string bytes = Bytes(1 + Pick(1000));
      if (pack_engine_->OpenFile(L"TestFolder\\p\\i9", FileAccessMode::Write, open, false, opener) ==
          kSuccess) {
        leftOpen = true;
        unsigned int size = static_cast<unsigned int>(bytes.size());
        static_cast<void>(pack_engine_->WriteFile(reinterpret_cast<const unsigned char*>(bytes.data()), size,
                                                  open, opener));
        Note("item i9 left open");
      }
    }
    if (withIndex && Chance(10)) {
      // A write fault in the index, once the new archive is written.
      size_t written = 0;
      for (const auto& item : items) written += 12 + 4 * item.first.size() + item.second.size();
      const long long point = static_cast<long long>(written + Pick(40));
      zrtest::SetFault(folder_, zrtest::kFailWriteAfter, point);
      Note("write fault after " + std::to_string(point) + " (in the index)");
      faulted = true;
    } else if (Chance(25)) {
      moveFaulted_ = false;
      faulted = ArmFault(archive.size() + 40000, true) || faulted;
    }
    const int finished = pack_engine_->FinishCopying(withIndex);
    zrtest::ResetFaults(folder_);
    Note("finish " + std::to_string(finished));
    if (leftOpen) static_cast<void>(pack_engine_->CloseFile(open, opener));
    if (finished == kSuccess) {
      packed_ = items;
      if (withIndex) packIndex_ = ReadAll(PackFile("index.pk"));
      packBytes_ = ReadAll(PackFile("backup.pk"));
    } else {
      EXPECT_TRUE(faulted || leftOpen) << "a commit with no fault failed";
      // The one window of both-or-neither: the new archive was moved into
      // place and the move of the new index failed after it. The archive
      // then holds the items reported, the index the old records.
      const std::string archiveNow = ReadAll(PackFile("backup.pk"));
      if (withIndex && moveFaulted_ && archiveNow != packBytes_ &&
          ReadAll(PackFile("index.pk")) == packIndex_) {
        Note("the index's move failed after the archive's");
        packed_ = items;
        packBytes_ = archiveNow;
      }
    }
    moveFaulted_ = false;
    static_cast<void>(archiveSeen);
    static_cast<void>(index);
  }
  void VerifyPack(const std::string& why) {
    if (!local_ || !fs::exists(plainRoot() / "p")) return;
    const std::string archive = ReadAll(PackFile("backup.pk"));
    if (archive != packBytes_) {
      ADD_FAILURE() << why << ": the archive holds " << archive.size() << " bytes, the last stored "
                    << packBytes_.size();
      packBytes_ = archive;
    }
    const auto items = ParsePack(archive);
    if (!items || *items != packed_)
      ADD_FAILURE() << why << ": the archive's items are not those reported stored";
    if (items) packed_ = *items;
    const std::string index = ReadAll(PackFile("index.pk"));
    if (index != packIndex_) {
      ADD_FAILURE() << why << ": the index holds " << index.size() << " bytes, the last stored "
                    << packIndex_.size();
      packIndex_ = index;
    }
    for (const auto& entry : fs::directory_iterator(plainRoot() / "p")) {
      const std::string name = entry.path().filename().string();
      if (name != "backup.pk" && name != "index.pk" && !tolerated_.count("p/" + name) && !deleteFaulted_) {
        ADD_FAILURE() << why << ": '" << name << "' left beside the archive";
        tolerated_.insert("p/" + name);
      }
    }
  }

  // --- Driver ---------------------------------------------------------------
  // Runs `steps` random steps from `seed`; stops at the first failing one.
  void Run(unsigned long seed, unsigned long steps, bool local) {
    random_.seed(static_cast<std::mt19937::result_type>(seed));
    local_ = local;
    names_ = {"a", "b", "c", std::string(255, 'L'), std::string(250, 'M'), "a.zrtmp"};
    if (local) {
      engines_[0] = MakeEngine(nullptr, false);
      engines_[1] = MakeEngine(nullptr, false);
      pack_engine_ = MakeEngine(nullptr, true);
    } else {
      StartPeer();
      store_ = peer_->Root() / "bak";
      fs::create_directories(store_);
    }
    for (unsigned long step = 0; step < steps; ++step) {
      const size_t op = Pick(local ? 100 : 60);
      if (op < 25)
        StepStore();
      else if (op < 35)
        StepRestore();
      else if (op < 43)
        StepDiffTo();
      else if (op < 49)
        StepDiffFrom();
      else if (op < 54)
        StepDelete();
      else if (op < 60)
        StepList();
      else if (op < 70)
        StepTwoWriters();
      else if (op < 75)
        StepMakeObject();
      else
        StepPack();
      if (killed_) StartPeer();  // on the same folder
      Verify("after " + history_.back());
      if (HasFailure()) {
        std::ostringstream trace;
        for (const std::string& line : history_) trace << "\n  " << line;
        ADD_FAILURE() << "seed " << seed << " step " << step << "; last operations:" << trace.str();
        return;
      }
      if (history_.size() > 8) history_.pop_front();
    }
  }
  void RunCases(unsigned long firstSeed, unsigned long steps, bool local) {
    const unsigned long seed = EnvNumber("ZR_FAULT_SEED", firstSeed);
    Run(seed, EnvNumber("ZR_FAULT_STEPS", steps), local);
  }

  std::unique_ptr<CCopyImpl> engines_[2];
  std::unique_ptr<CCopyImpl> pack_engine_;
  std::unique_ptr<zrtest::StoragePeer> peer_;
  hostingtest::ScopedTemporaryDraws draws_{kAgentDraws};
  std::mt19937 random_;
  bool local_ = true;
  fs::path store_;
  std::vector<std::string> names_;
  std::map<std::string, Expect> model_;
  std::map<std::string, Delta> deltas_;
  std::map<std::string, std::string> madeFolders_;  // name -> the bytes of its file "inner"
  std::map<std::string, fs::path> links_;           // name -> the file outside it points to
  std::map<fs::path, std::string> outside_;
  std::map<std::string, std::string> sources_;  // made since the last check
  std::map<std::string, Stamp> sourceStamps_;   // checked whole once
  std::set<std::string> tolerated_;
  bool moveFaulted_ = false;  // the fault armed last was a move fault
  bool deleteFaulted_ = false;
  bool killed_ = false;
  bool peerHit_ = false;                  // killed or stopped in this step
  std::set<std::string> crashLeftovers_;  // on the disk after the peer was hit
  enum class PeerEvent { kNone, kKilled, kStopped };
  std::thread watcher_;
  std::atomic<bool> watcherDone_{false};
  std::atomic<PeerEvent> peerEvent_{PeerEvent::kNone};
  int peerFaultPercent_ = 4;
  std::map<std::string, std::string> packed_;
  std::string packBytes_;
  std::string packIndex_;
  std::deque<std::string> history_;
};

TEST_F(CopyFaultsTest, LocalTargetSeed1) { RunCases(1, 1000, true); }
TEST_F(CopyFaultsTest, LocalTargetSeed2) { RunCases(2, 1000, true); }
TEST_F(CopyFaultsTest, LocalTargetSeed3) { RunCases(3, 1000, true); }
TEST_F(CopyFaultsTest, LocalTargetSeed4) { RunCases(4, 1000, true); }
TEST_F(CopyFaultsTest, LocalTargetSeed5) { RunCases(5, 1000, true); }
// Fewer steps: each one crosses to the other process.
TEST_F(CopyFaultsTest, PeerTarget) { RunCases(6, 300, false); }

}  // namespace
