#pragma once

#include <cstdint>
#include <map>

// Bytes on the wire, counted at the socket: what the kernel reports for this process's TCP connections
// to 127.0.0.1 (TCP_INFO: bytes sent, bytes received), every protocol byte of the
// stream (message headers, arguments, replies), not only a call's payload.
namespace zrbench {

struct WireBytes {
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  std::uint64_t Total() const { return sent + received; }
};

// Counts the bytes of a window: Start, run the work, then Since.
// Thread: one caller; the connections may be used by any thread meanwhile.
class CWireCounter {
 public:
  // Records the counts of every loopback connection open now.
  void Start();
  // The bytes since Start, summed over the loopback connections open now (one opened since counts
  // whole). Throws std::runtime_error when a connection open at Start has closed: its bytes are lost.
  WireBytes Since() const;

 private:
  std::map<unsigned long, WireBytes> start_;  // by socket inode
};

}  // namespace zrbench
