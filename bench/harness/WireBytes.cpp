#include "bench/harness/WireBytes.h"

#include <arpa/inet.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace zrbench {
namespace {

// The counts of every open TCP connection of this process whose far end is 127.0.0.1, by socket inode.
std::map<unsigned long, WireBytes> LoopbackConnections() {
  std::map<unsigned long, WireBytes> connections;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    const std::string link = std::filesystem::read_symlink(entry.path(), error).string();
    if (error || link.rfind("socket:[", 0) != 0) continue;
    // The link reads like "socket:[12345]"; stoul parses from just after the bracket and stops at
    // the closing one.
    const unsigned long inode = std::stoul(link.substr(8));
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    // Unconnected or listening sockets fail getpeername and are skipped, as are peers that are not
    // IPv4.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET ||
        peer.sin_addr.s_addr != htonl(INADDR_LOOPBACK))
      continue;
    tcp_info info{};
    length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) continue;
    connections[inode] = WireBytes{info.tcpi_bytes_sent, info.tcpi_bytes_received};
  }
  return connections;
}

}  // namespace

void CWireCounter::Start() { start_ = LoopbackConnections(); }

WireBytes CWireCounter::Since() const {
  const auto now = LoopbackConnections();
  WireBytes bytes;
  // This check runs before summing, so a lost connection fails instead of undercounting.
  for (const auto& [inode, start] : start_)
    if (now.count(inode) == 0)
      throw std::runtime_error("a loopback connection closed while its bytes were counted");
  for (const auto& [inode, counts] : now) {
    const auto start = start_.find(inode);
    // A connection absent at Start subtracts zero, so its whole count is added.
    const WireBytes before = start != start_.end() ? start->second : WireBytes{};
    bytes.sent += counts.sent - before.sent;
    bytes.received += counts.received - before.received;
  }
  return bytes;
}

}  // namespace zrbench
