// Which connections to a listener of this process its own children made,
// judged from the connecting socket: connections over loopback, over an
// address of the host that is not loopback, and from another host, made by
// this process, by its children and by a process it let go, with and
// without the engines' socket mark. This test process plays the service.
#include "api/service_sockets.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "core/engine/socket_marks.h"
#include "core/system/descendant_sockets.h"
#include "support/connecting_child.h"
#include "support/netns.h"
#include "support/socket_probes.h"

namespace korb {
namespace {

using testing::ConnectingChild;
using testing::NetNamespace;
using testing::TcpListener;

enum class Who { Self, Child, LetGo };

// The connecting side of one case, kept open while the accepting side
// judges it.
struct Client {
  std::unique_ptr<ConnectingChild> process;
  int ownFd = -1;
  ~Client() {
    if (ownFd >= 0) ::close(ownFd);
  }
  bool markRefused() const { return process && process->markRefused(); }
  std::string error() const {
    if (process) return process->error();
    return ownFd < 0 ? "this process could not connect" : "";
  }
};

std::unique_ptr<Client> connectAs(Who who, int mark, const std::string& host, int port) {
  auto c = std::make_unique<Client>();
  if (who == Who::Self) {
    c->ownFd = testing::connectTo(host, port);
  } else {
    c->process = std::make_unique<ConnectingChild>(
        testing::ConnectingChildOptions{.host = host, .port = port, .mark = mark, .orphan = who == Who::LetGo});
  }
  return c;
}

// The verdict on the next connection the listener takes.
std::optional<bool> judgeNext(const TcpListener& listener) {
  const int fd = listener.accept();
  if (fd < 0) return std::nullopt;
  auto ends = connectionEndsOf(fd);
  std::optional<bool> out;
  if (ends) out = madeByServiceChild(*ends);
  ::close(fd);
  return out;
}

TEST(ServiceSockets, EndsOfAnAcceptedConnection) {
  struct Case {
    const char* listen;
    const char* connect;
    const char* peer;
    bool v4;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", "127.0.0.1", true},
      {"::1", "::1", "::1", false},
      // A dual-stack listener sees an IPv4 client in mapped form.
      {"::", "127.0.0.1", "127.0.0.1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connect);
    TcpListener listener(c.listen);
    ASSERT_TRUE(listener.ok());
    const int client = testing::connectTo(c.connect, listener.port());
    ASSERT_GE(client, 0);
    sockaddr_storage own{};
    socklen_t len = sizeof own;
    ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&own), &len), 0);
    const uint16_t clientPort = ntohs(own.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(own).sin_port
                                                               : reinterpret_cast<sockaddr_in6&>(own).sin6_port);
    const int accepted = listener.accept();
    ASSERT_GE(accepted, 0);
    auto ends = connectionEndsOf(accepted);
    ASSERT_TRUE(ends);
    EXPECT_EQ(ipAddrText(ends->peer), c.peer);
    EXPECT_EQ(ends->peer.v4, c.v4);
    EXPECT_EQ(ends->peerPort, clientPort);
    EXPECT_EQ(ipAddrText(ends->local), c.peer);
    EXPECT_EQ(ends->local.v4, c.v4);
    EXPECT_EQ(ends->localPort, listener.port());
    ::close(accepted);
    ::close(client);
  }
  // A socket without a peer has no such ends.
  TcpListener alone("127.0.0.1");
  EXPECT_FALSE(connectionEndsOf(alone.fd()));
  EXPECT_FALSE(connectionEndsOf(-1));
}

TEST(ServiceSockets, LoopbackConnectionsOfTheServicesChildren) {
  if (!testing::tcpTableInOwnByteOrder()) GTEST_SKIP() << "the kernel's tables are of another byte order here";
  struct Case {
    const char* listen;
    const char* connect;
    Who who;
    int mark;
    bool children;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", Who::Self, 0, false},
      {"127.0.0.1", "127.0.0.1", Who::Child, 0, true},
      {"127.0.0.1", "127.0.0.1", Who::Child, kBypassMark, true},
      {"127.0.0.1", "127.0.0.1", Who::LetGo, 0, false},
      // The mark alone tells an engine's connection, whoever holds it now.
      {"127.0.0.1", "127.0.0.1", Who::LetGo, kBypassMark, true},
      {"127.0.0.1", "127.0.0.1", Who::LetGo, 1, false},
      {"::1", "::1", Who::Self, 0, false},
      {"::1", "::1", Who::Child, 0, true},
      {"::1", "::1", Who::LetGo, kBypassMark, true},
      {"::", "127.0.0.1", Who::Self, 0, false},
      {"::", "127.0.0.1", Who::Child, 0, true},
      // An IPv6 socket's IPv4 connection.
      {"127.0.0.1", "::ffff:127.0.0.1", Who::Child, 0, true},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.connect) +
                             (c.who == Who::Self    ? " self"
                              : c.who == Who::Child ? " child"
                                                    : " let go") +
                             " mark " + std::to_string(c.mark);
    SCOPED_TRACE(what);
    TcpListener listener(c.listen);
    ASSERT_TRUE(listener.ok());
    auto client = connectAs(c.who, c.mark, c.connect, listener.port());
    if (client->markRefused()) {
      std::printf("skipped %s: no SO_MARK here\n", what.c_str());
      continue;
    }
    ASSERT_EQ(client->error(), "");
    EXPECT_EQ(judgeNext(listener), c.children);
  }
}

TEST(ServiceSockets, AnOwnAddressAndAnotherHost) {
  NetNamespace router, lan;
  if (!router.ok() || !lan.ok()) GTEST_SKIP() << router.error() << lan.error();
  // The router holds 10.77.0.1 on an interface of its own and 10.78.0.1 on
  // the link to a LAN host.
  ASSERT_TRUE(router.ip({"link", "add", "inner0", "type", "bridge"}));
  ASSERT_TRUE(router.ip({"addr", "add", "10.77.0.1/24", "dev", "inner0"}));
  ASSERT_TRUE(router.ip({"link", "set", "inner0", "up"}));
  ASSERT_TRUE(testing::vethLink(router, "lan0", "10.78.0.1/24", lan, {"10.78.0.2/24"}));
  auto listener = router.onThread([] { return std::make_unique<TcpListener>("0.0.0.0"); });
  ASSERT_TRUE(listener->ok());

  struct Case {
    const char* what;
    const NetNamespace* from;
    const char* connect;
    Who who;
    int mark;
    bool children;
  } cases[] = {
      {"own address, this process", &router, "10.77.0.1", Who::Self, 0, false},
      {"own address, a child", &router, "10.77.0.1", Who::Child, 0, true},
      {"own address, a child with the mark", &router, "10.77.0.1", Who::Child, kBypassMark, true},
      {"own address, a process let go", &router, "10.77.0.1", Who::LetGo, 0, false},
      {"own address, a process let go with the mark", &router, "10.77.0.1", Who::LetGo, kBypassMark, true},
      // Another host's sockets are not this host's, whoever started them.
      {"another host", &lan, "10.78.0.1", Who::Child, 0, false},
      {"another host with the mark", &lan, "10.78.0.1", Who::Child, kBypassMark, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto client = c.from->onThread([&] { return connectAs(c.who, c.mark, c.connect, listener->port()); });
    if (client->markRefused()) {
      std::printf("skipped \"%s\": no SO_MARK here\n", c.what);
      continue;
    }
    ASSERT_EQ(client->error(), "");
    EXPECT_EQ(router.onThread([&] { return judgeNext(*listener); }), c.children);
  }
}

// A child holding more descriptors than one walk reads, as an engine whose
// proxy LAN devices keep idle connections to: a connection of this host
// whose socket it holds and no other process does counts as the
// children's, but one that this process or a process it did not start
// holds is still theirs.
TEST(ServiceSockets, PastTheWalksBoundOnlyTheChildrensOwnConnectionsAreTheirs) {
  if (!testing::tcpTableInOwnByteOrder()) GTEST_SKIP() << "the kernel's tables are of another byte order here";
  TcpListener listener("127.0.0.1");
  ASSERT_TRUE(listener.ok());
  auto judged = [&](Who who) {
    auto client = connectAs(who, 0, "127.0.0.1", listener.port());
    return client->error().empty() ? judgeNext(listener) : std::nullopt;
  };
  EXPECT_EQ(judged(Who::Self), false);
  ConnectingChild crowded({.host = "127.0.0.1",
                           .port = listener.port(),
                           .moreDescriptors = static_cast<int>(DescendantScanLimits{}.descriptors) + 16});
  if (!crowded.ok() && crowded.error().starts_with("more descriptors")) GTEST_SKIP() << crowded.error();
  ASSERT_TRUE(crowded.ok()) << crowded.error();
  EXPECT_EQ(judgeNext(listener), true) << "the crowded child's own";
  EXPECT_EQ(judged(Who::Self), false) << "this process's";
  EXPECT_EQ(judged(Who::LetGo), false) << "a process it let go";
  EXPECT_EQ(judged(Who::Child), true) << "another child's";
}

}  // namespace
}  // namespace korb
