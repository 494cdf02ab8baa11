// Finding the socket at the other end of an accepted connection, and who
// holds it, against the machine's own kernel: real connections from this
// process, its children and a process it let go.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "base/files.h"
#include "core/system/descendant_sockets.h"
#include "core/system/socket_lookup.h"
#include "support/connecting_child.h"
#include "support/socket_probes.h"
#include "support/test_support.h"

namespace korb {
namespace {

using testing::ConnectingChild;
using testing::TcpListener;

struct Accepted {
  ConnectionEnds ends;
  int fd = -1;
  ~Accepted() {
    if (fd >= 0) ::close(fd);
  }
};

// The ends of the next connection to listener, as the accepting side sees
// them.
std::unique_ptr<Accepted> acceptEnds(const TcpListener& listener) {
  auto a = std::make_unique<Accepted>();
  a->fd = listener.accept();
  if (a->fd < 0) return nullptr;
  sockaddr_storage peer{}, local{};
  socklen_t pl = sizeof peer, ll = sizeof local;
  ::getpeername(a->fd, reinterpret_cast<sockaddr*>(&peer), &pl);
  ::getsockname(a->fd, reinterpret_cast<sockaddr*>(&local), &ll);
  auto end = [](const sockaddr_storage& s, IPAddr& ip, uint16_t& port) {
    char text[64] = {};
    if (s.ss_family == AF_INET) {
      const auto& in = reinterpret_cast<const sockaddr_in&>(s);
      ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
      port = ntohs(in.sin_port);
    } else {
      const auto& in6 = reinterpret_cast<const sockaddr_in6&>(s);
      ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
      port = ntohs(in6.sin6_port);
    }
    ip = *parseIPAddr(text);
  };
  end(peer, a->ends.peer, a->ends.peerPort);
  end(local, a->ends.local, a->ends.localPort);
  return a;
}

TEST(ConnectingSocket, FoundByTheEndsWithItsInodeAndMark) {
  if (!testing::tcpTableInOwnByteOrder()) GTEST_SKIP() << "the kernel's tables are of another byte order here";
  struct Case {
    const char* what;
    std::string listen, connect;
    int mark;
  } cases[] = {
      {"IPv4", "127.0.0.1", "127.0.0.1", 0},
      {"IPv4 with a mark", "127.0.0.1", "127.0.0.1", 255},
      {"IPv6", "::1", "::1", 0},
      // An IPv6 socket's IPv4 connection, to an IPv4 listener.
      {"IPv4 from an IPv6 socket", "127.0.0.1", "::ffff:127.0.0.1", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TcpListener listener(c.listen);
    ASSERT_TRUE(listener.ok());
    ConnectingChild child({.host = c.connect, .port = listener.port(), .mark = c.mark});
    if (child.markRefused()) {
      std::printf("skipped \"%s\": no SO_MARK here\n", c.what);
      continue;
    }
    ASSERT_TRUE(child.ok()) << child.error();
    auto accepted = acceptEnds(listener);
    ASSERT_TRUE(accepted);
    const ConnectingSocket found = findConnectingSocket(accepted->ends);
    EXPECT_EQ(found.outcome, ConnectingSocket::Outcome::Local);
    EXPECT_EQ(found.inode, child.socketInode());
    // The mark comes with the diagnostics, to a caller that may read it.
    if (found.mark) {
      EXPECT_EQ(*found.mark, static_cast<uint32_t>(c.mark));
    } else {
      EXPECT_TRUE(found.fromTable || ::geteuid() != 0);
    }

    // What the kernel's text tables say of the same socket.
    const ConnectingSocket listed = findConnectingSocketInTables(accepted->ends);
    EXPECT_EQ(listed.outcome, ConnectingSocket::Outcome::Local);
    EXPECT_EQ(listed.inode, child.socketInode());
    EXPECT_FALSE(listed.mark.has_value());
  }
}

TEST(ConnectingSocket, NoneForAnotherHostsEnds) {
  if (!testing::tcpTableInOwnByteOrder()) GTEST_SKIP() << "the kernel's tables are of another byte order here";
  TcpListener listener("127.0.0.1");
  ASSERT_TRUE(listener.ok());
  // A listener on the port a client claims to come from is nobody's
  // connection: an exact lookup must not settle for it.
  TcpListener other("0.0.0.0");
  ASSERT_TRUE(other.ok());
  struct Case {
    const char* what;
    ConnectionEnds ends;
  } cases[] = {
      {"another host", {*parseIPAddr("192.0.2.7"), 40000, *parseIPAddr("127.0.0.1"), uint16_t(listener.port())}},
      {"a port of a listener here",
       {*parseIPAddr("127.0.0.1"), uint16_t(other.port()), *parseIPAddr("127.0.0.1"), uint16_t(listener.port())}},
      {"IPv6", {*parseIPAddr("2001:db8::9"), 40000, *parseIPAddr("::1"), uint16_t(listener.port())}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(findConnectingSocket(c.ends).outcome, ConnectingSocket::Outcome::Foreign) << c.what;
    EXPECT_EQ(findConnectingSocketInTables(c.ends).outcome, ConnectingSocket::Outcome::Foreign) << c.what;
  }
}

TEST(ConnectingSocket, TablesThatCannotBeReadWhole) {
  testing::TempDir dir;
  const ConnectionEnds ends{*parseIPAddr("127.0.0.1"), 40000, *parseIPAddr("127.0.0.1"), 9080};
  // A kernel without IPv6 has no tcp6 table and so no such socket.
  EXPECT_EQ(findConnectingSocketInTable(dir.path() + "/tcp6", true, ends).outcome, ConnectingSocket::Outcome::Foreign);
  // One line longer than any the kernel writes, and a table past the bound.
  std::string line(20000, 'x');
  ASSERT_TRUE(writeFile(dir.path() + "/long", "  sl  local_address\n" + line + "\n", 0644));
  EXPECT_EQ(findConnectingSocketInTable(dir.path() + "/long", false, ends).outcome, ConnectingSocket::Outcome::Unknown);
  std::string filler;
  const std::string row =
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1\n";
  while (filler.size() <= kMaxTableBytes) filler += row;
  ASSERT_TRUE(writeFile(dir.path() + "/big", filler, 0644));
  EXPECT_EQ(findConnectingSocketInTable(dir.path() + "/big", false, ends).outcome, ConnectingSocket::Outcome::Unknown);
}

TEST(DescendantSockets, HeldByAChildNotByOneLetGo) {
  TcpListener listener("127.0.0.1");
  ASSERT_TRUE(listener.ok());
  struct Case {
    const char* what;
    bool orphan;
    int moreDescriptors;
    DescendantScanLimits limits;
    SocketHolder holder;
  } cases[] = {
      {"a child", false, 0, {}, SocketHolder::Descendant},
      {"a child with many descriptors", false, 2000, {}, SocketHolder::Descendant},
      {"a process let go", true, 0, {}, SocketHolder::Other},
      {"a child past the descriptors read", false, 64, {.descriptors = 32}, SocketHolder::Unknown},
      {"no process read", false, 0, {.processes = 0}, SocketHolder::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ConnectingChild child(
        {.host = "127.0.0.1", .port = listener.port(), .orphan = c.orphan, .moreDescriptors = c.moreDescriptors});
    ASSERT_TRUE(child.ok()) << child.error();
    const int conn = listener.accept();
    ASSERT_GE(conn, 0);
    EXPECT_EQ(socketHolder(static_cast<uint32_t>(child.socketInode()), c.limits), c.holder);
    ::close(conn);
  }

  // This process's own sockets are not its children's, found without
  // reading a descriptor of theirs; several sockets are asked of one pass.
  const int own = testing::connectTo("127.0.0.1", listener.port());
  ASSERT_GE(own, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(own, &st), 0);
  const auto ownInode = static_cast<uint32_t>(st.st_ino);
  EXPECT_EQ(socketHolder(ownInode), SocketHolder::Other);
  EXPECT_EQ(socketHolder(ownInode, {.descriptors = 0}), SocketHolder::Other);
  ConnectingChild child({.host = "127.0.0.1", .port = listener.port()});
  ASSERT_TRUE(child.ok()) << child.error();
  const int conn = listener.accept();
  ASSERT_GE(conn, 0);
  EXPECT_EQ(socketHolders({static_cast<uint32_t>(child.socketInode()), ownInode, 1}),
            (std::vector<SocketHolder>{SocketHolder::Descendant, SocketHolder::Other, SocketHolder::Other}));
  ::close(conn);
  ::close(own);
}

}  // namespace
}  // namespace korb
