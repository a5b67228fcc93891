/*
 * Checks CWireCounter against real loopback connections made inside the test. Bytes moved before
 * Start must be excluded, a connection opened after Start must count whole, and a connection
 * closed between Start and Since must make Since throw.
 */
#include "bench/harness/WireBytes.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

namespace {

// A connected loopback pair: `client` and the accepted `server`.
struct Pair {
  int client = -1;
  int server = -1;
  Pair() {
    // Binding port 0 lets the kernel pick a free port, which getsockname then reads back into
    // address for connect.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&address), length));
    EXPECT_EQ(0, ::listen(listener, 1));
    EXPECT_EQ(0, ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length));
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(0, ::connect(client, reinterpret_cast<sockaddr*>(&address), length));
    // The listener is closed once its single connection is accepted.
    server = ::accept(listener, nullptr, nullptr);
    ::close(listener);
  }
  ~Pair() {
    ::close(client);
    ::close(server);
  }
  // Sends in one call and reads until every byte has arrived, so both ends' counters have settled
  // before the next step.
  static void Move(int from, int to, size_t bytes) {
    std::vector<char> data(bytes, 'x');
    ASSERT_EQ(static_cast<ssize_t>(bytes), ::send(from, data.data(), bytes, 0));
    for (size_t got = 0; got < bytes;) {
      const ssize_t n = ::recv(to, data.data(), bytes - got, 0);
      ASSERT_GT(n, 0);
      got += static_cast<size_t>(n);
    }
  }
};

TEST(WireBytesTest, CountsBothEndsOfTheWindowAndRefusesALostConnection) {
  Pair early;
  Pair::Move(early.client, early.server, 5000);  // before the window: not counted
  zrbench::CWireCounter counter;
  counter.Start();
  Pair::Move(early.client, early.server, 1000);
  Pair late;  // opened in the window: counted whole
  Pair::Move(late.server, late.client, 300);
  const zrbench::WireBytes bytes = counter.Since();
  // Both ends of both pairs are this process's sockets.
  EXPECT_EQ(1300u, bytes.sent);
  EXPECT_EQ(1300u, bytes.received);
  {
    Pair gone;
    // gone is open at this Start and closes at the end of the block, before Since.
    counter.Start();
  }
  EXPECT_THROW(counter.Since(), std::runtime_error);
}

}  // namespace
