/*
 * Opens real listeners on the loopback addresses and checks what they report: the bound port, the
 * printed address and the text of a refusal. Port 0 is used wherever a listener should succeed, so
 * the tests need no fixed free port.
 */
#include "http2_front/listener.h"

#include <gmock/gmock.h>
#include <sys/socket.h>

namespace corvane::http2_front {
namespace {

TEST(ListenerTest, PortZeroBindsAPortTheSystemChoosesAndReadsItBack) {
  Result<Listener> listener = Listener::listen("127.0.0.1", 0);
  ASSERT_TRUE(listener) << listener.error().message();
  EXPECT_NE(listener->port(), 0);
  EXPECT_EQ(listener->address(), "127.0.0.1:" + std::to_string(listener->port()));
  int listening = 0;
  socklen_t length = sizeof listening;
  // A socket that is merely bound reports 0 here; 1 shows that listen has been called on it too.
  ASSERT_EQ(::getsockopt(listener->fd(), SOL_SOCKET, SO_ACCEPTCONN, &listening, &length), 0);
  EXPECT_EQ(listening, 1);
}

TEST(ListenerTest, RefusalsNameTheAddressAndTheReason) {
  // Stays alive through the loop below, so its port is still in use when the first case asks for
  // it.
  Result<Listener> taken = Listener::listen("127.0.0.1", 0);
  ASSERT_TRUE(taken);
  const std::string port = std::to_string(taken->port());
  const struct {
    std::string host;
    uint16_t port;
    std::string error;
  } cases[] = {
      {"127.0.0.1", taken->port(), "listen tcp 127.0.0.1:" + port + ": Address already in use"},
      {"localhost", 0, "listen tcp localhost:0: not a numeric IP address"},
      {"256.0.0.1", 0, "listen tcp 256.0.0.1:0: not a numeric IP address"},
  };
  for (const auto& c : cases) {
    Result<Listener> listener = Listener::listen(c.host, c.port);
    ASSERT_FALSE(listener) << c.host;
    EXPECT_EQ(listener.error().message(), c.error);
  }
}

TEST(ListenerTest, IPv6AddressesAreBracketed) {
  Result<Listener> listener = Listener::listen("::1", 0);
  if (!listener) GTEST_SKIP() << "no IPv6 loopback here: " << listener.error().message();
  EXPECT_TRUE(listener->isIpv6());
  EXPECT_EQ(listener->address(), "[::1]:" + std::to_string(listener->port()));
}

}  // namespace
}  // namespace corvane::http2_front
