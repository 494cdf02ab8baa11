// Capture rows from both sources: the conntrack line reader, the controller's
// connection list, the filters and the reserved-address rule.
#include <gtest/gtest.h>

#include "api/capture_filters.h"
#include "base/files.h"
#include "mihomo/connection_list.h"
#include "support/test_support.h"
#include "tproxy/conntrack_table.h"
#include "tproxy/lan_network.h"

namespace korb {
namespace {

// The rows sit on both sides of each range's edge: 172.15 is public while 172.16 to 172.31 are
// reserved, and 100.63 is public while 100.64 to 100.127 are reserved. Malformed input gets an
// answer too: a part that is no number counts as 0, so "x.y.1.2" falls under the reserved 0 range,
// and the fifth part of "10.0.0.1.5" does not stop its leading 10 from deciding. IPv6 text is not
// reserved, loopback and link-local included.
TEST(CaptureReservedIP, AddressTable) {
  struct Case {
    const char* ip;
    bool reserved;
  } cases[] = {
      {"0.1.2.3", true},      {"10.9.8.7", true},        {"127.0.0.2", true},
      {"224.0.0.1", true},    {"255.255.255.255", true}, {"223.255.1.1", false},
      {"172.15.0.1", false},  {"172.16.0.1", true},      {"172.31.9.9", true},
      {"172.32.0.1", false},  {"192.168.1.1", true},     {"192.167.1.1", false},
      {"100.63.1.1", false},  {"100.64.0.1", true},      {"100.127.9.9", true},
      {"100.128.0.1", false}, {"169.254.3.3", true},     {"169.253.3.3", false},
      {"8.8.8.8", false},     {"1.2.3", false},          {"::1", false},
      {"fe80::1", false},     {"x.y.1.2", true},  // not numbers: 0
      {"10.0.0.1.5", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isReservedIP(c.ip), c.reserved) << c.ip;
}

// The limit falls back to 200 when it is missing, zero, negative, not a number or too large: the
// value with twenty digits does not fit in int64_t. Values are URL-decoded first, so "%2B7"
// becomes "+7" and reads as 7. Of a repeated key the first value counts, and 5000 passes uncapped.
TEST(CaptureFilters, QueryValues) {
  struct Case {
    const char* query;
    int64_t limit;
  } cases[] = {{"", 200},
               {"limit=0", 200},
               {"limit=-3", 200},
               {"limit=abc", 200},
               {"limit=7", 7},
               {"limit=%2B7", 7},
               {"limit=99999999999999999999", 200},
               {"limit=5000", 5000},
               {"limit=3&limit=9", 3}};
  for (const auto& c : cases) {
    WebRequest req;
    req.setQuery(c.query);
    EXPECT_EQ(parseCaptureFilters(req).limit, c.limit) << c.query;
  }
  WebRequest req;
  // The protocol is folded to lower case, while rows carry it in upper case; the matching below
  // has to bridge the two.
  req.setQuery("proto=TCP&src=192.168.1.5&dport=443");
  auto f = parseCaptureFilters(req);
  EXPECT_EQ(f.proto, "tcp");
  EXPECT_EQ(f.src, "192.168.1.5");
  EXPECT_EQ(f.dport, "443");
}

TEST(CaptureFilters, RowMatching) {
  // The braces fill protocol, state, source, destination, source port, destination port, packets,
  // bytes and link type, in that order.
  ConnEntry row{"TCP", "ESTABLISHED", "192.168.1.5", "8.8.8.8", "5000", "443", "1", "2", "proxy"};
  CaptureFilters none;
  EXPECT_TRUE(captureEntryMatches(row, none));
  // CaptureFilters takes source, protocol and destination port in this order, and an empty string
  // leaves that filter off.
  EXPECT_TRUE(captureEntryMatches(row, {"192.168.1.5", "tcp", "443"}));
  EXPECT_FALSE(captureEntryMatches(row, {"192.168.1.50"}));
  EXPECT_FALSE(captureEntryMatches(row, {"", "udp"}));
  EXPECT_FALSE(captureEntryMatches(row, {"", "", "4433"}));
  ConnEntry local = row;
  local.dstIp = "127.0.0.1";
  EXPECT_FALSE(captureEntryMatches(local, none));
  local = row;
  local.srcIp = "127.0.0.1";
  EXPECT_FALSE(captureEntryMatches(local, {"127.0.0.1"}));
}

// A tcp line as the kernel writes it; the reply direction repeats the keys
// with other values.
std::string tcpLine(const std::string& src, const std::string& dst, const std::string& mark) {
  // The mark is passed as a whole token, so that a case can leave it out or put a lookalike such
  // as "secmark=256" in its place. The reply half has its own addresses, ports and counters, so a
  // reader that let later keys overwrite earlier ones would give different fields.
  return "ipv4     2 tcp      6 431999 ESTABLISHED src=" + src + " dst=" + dst +
         " sport=51000 dport=443 packets=12 bytes=3400 src=" + dst +
         " dst=203.0.113.9 sport=443 dport=51000 "
         "packets=10 bytes=9000 [ASSURED] " +
         mark + " zone=0 use=2";
}

TEST(ConntrackLine, LinkTypeByMarkDestinationAndGroups) {
  ProxiedSources members;
  members.ips = {"192.168.1.10"};
  ProxiedSources everyone;
  everyone.all = true;
  struct Case {
    const char* what;
    std::string line;
    const ProxiedSources* proxied;
    const char* link;
  } cases[] = {
      {"member to a public address", tcpLine("192.168.1.10", "1.1.1.1", "mark=0"), &members, "proxy"},
      {"member to the router", tcpLine("192.168.1.10", "192.168.1.1", "mark=0"), &members, "direct"},
      {"non-member to a public address", tcpLine("192.168.1.11", "1.1.1.1", "mark=0"), &members, "direct"},
      {"all devices to a public address", tcpLine("192.168.1.11", "1.1.1.1", "mark=0"), &everyone, "proxy"},
      {"all devices to a private address", tcpLine("192.168.1.11", "10.0.0.1", "mark=0"), &everyone, "direct"},
      {"proxied mark to a reserved address", tcpLine("192.168.1.11", "10.0.0.1", "mark=256"), &members, "proxy"},
      {"bypass mark from a member", tcpLine("192.168.1.10", "1.1.1.1", "mark=255"), &members, "direct"},
      {"packet mark from a member", tcpLine("192.168.1.10", "1.1.1.1", "mark=1"), &members, "direct"},
      {"mark that is no number", tcpLine("192.168.1.10", "1.1.1.1", "mark=x1"), &members, "proxy"},
      {"no mark", tcpLine("192.168.1.10", "1.1.1.1", "secmark=256"), &members, "proxy"},
  };
  for (const auto& c : cases) {
    // An empty protocol argument accepts a line of whichever protocol.
    auto e = parseConntrackLine(c.line, "", *c.proxied);
    ASSERT_TRUE(e) << c.what;
    EXPECT_EQ(e->linkType, c.link) << c.what;
  }
}

TEST(ConntrackLine, FieldsOfTheInitiatingDirection) {
  auto e = parseConntrackLine(tcpLine("192.168.1.10", "1.1.1.1", "mark=0"), "", {});
  ASSERT_TRUE(e);
  // The counters are the first direction's 12 and 3400, not the reply's 10 and 9000. The link is
  // direct because the empty ProxiedSources holds no device.
  EXPECT_EQ(*e, (ConnEntry{"TCP", "ESTABLISHED", "192.168.1.10", "1.1.1.1", "51000", "443", "12", "3400", "direct"}));

  // Accounting off: no counters; a UDP entry whose only state is the flag.
  auto udp = parseConntrackLine(
      "ipv4 2 udp 17 28 src=192.168.1.7 dst=9.9.9.9 sport=5353 dport=53 [UNREPLIED] src=9.9.9.9 dst=192.168.1.7 "
      "sport=53 dport=5353 mark=0 use=1",
      "udp", {});
  ASSERT_TRUE(udp);
  EXPECT_EQ(udp->proto, "UDP");
  EXPECT_EQ(udp->state, "[UNREPLIED]");
  // Missing counters stay empty strings rather than "0", so a row can tell "not counted" from
  // "nothing sent".
  EXPECT_EQ(udp->packets, "");
  EXPECT_EQ(udp->bytes, "");

  EXPECT_FALSE(parseConntrackLine("ipv4 2 tcp 6 10", "", {})) << "short line";
  EXPECT_FALSE(parseConntrackLine(tcpLine("192.168.1.10", "1.1.1.1", ""), "udp", {})) << "other protocol";
  // The argument is matched against the kernel's lower-case "tcp", although the parsed row says
  // "TCP". Callers therefore have to pass the lower-case form, which parseCaptureFilters produces.
  EXPECT_FALSE(parseConntrackLine(tcpLine("192.168.1.10", "1.1.1.1", ""), "TCP", {})) << "compared as written";
}

TEST(ConntrackTable, ReadsLineByLineUpToTheLimit) {
  testing::TempDir dir;
  std::string table = "\n" + tcpLine("192.168.1.10", "1.1.1.1", "mark=0") + "\nipv4 2 tcp\n" +
                      tcpLine("127.0.0.1", "1.1.1.2", "mark=0") + "\n" + tcpLine("192.168.1.11", "1.1.1.3", "mark=0") +
                      "\n" + tcpLine("192.168.1.12", "1.1.1.4", "mark=0");  // no final newline
  const std::string path = dir.file("nf_conntrack");
  ASSERT_TRUE(writeFile(path, table, 0644));

  CaptureFilters all;
  CaptureRows rows(all);
  ASSERT_TRUE(readConntrackTable(path, {}, rows, ""));
  ASSERT_EQ(rows.rows().size(), 3u);
  EXPECT_EQ(rows.rows()[0].dstIp, "1.1.1.1");
  EXPECT_EQ(rows.rows()[2].dstIp, "1.1.1.4");

  CaptureFilters two;
  two.limit = 2;
  CaptureRows limited(two);
  ASSERT_TRUE(readConntrackTable(path, {}, limited, ""));
  EXPECT_EQ(limited.rows().size(), 2u);
  // The total counts the rows kept, not the matches in the table: three lines would match here,
  // and the limit stops at 2.
  EXPECT_EQ(limited.answer(true)["total"], 2);

  CaptureFilters none{"10.0.0.99"};
  CaptureRows empty(none);
  ASSERT_TRUE(readConntrackTable(path, {}, empty, ""));
  // The flag chooses how an empty list is written: null when true, [] when false.
  EXPECT_EQ(empty.answer(true).dump(), R"({"connections":null,"total":0})");
  EXPECT_EQ(empty.answer(false).dump(), R"({"connections":[],"total":0})");

  auto missing = readConntrackTable(dir.file("none"), {}, rows, "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir.file("none") + ": no such file or directory");
  // On Linux a directory can be opened for reading and fails only at the read, so this reaches a
  // different error path from the missing file above.
  auto directory = readConntrackTable(dir.path(), {}, empty, "");
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), "read " + dir.path() + ": is a directory");
}

// The address has host bits set, as a router's own interface address does; the /24 has to cover
// all of 192.168.1.x for the rows below to be kept.
std::vector<IPv4Net> lan() { return {*parseIPv4CIDR("192.168.1.1/24")}; }

TEST(MihomoConnectionRows, RowsFromTheControllersList) {
  const char* body = R"({"downloadTotal": 5, "connections": [
    {"id": "a", "metadata": {"network": "tcp", "type": "Redir", "sourceIP": "192.168.1.5", "destinationIP": "1.1.1.1",
     "sourcePort": "50000", "destinationPort": "443", "host": "one.example"}, "upload": 100, "download": 23,
     "chains": ["node-1", "group-3"], "rule": "Match"},
    {"metadata": {"network": "udp", "sourceIP": "192.168.1.6", "destinationIP": "9.9.9.9", "sourcePort": "5353",
     "destinationPort": "53"}, "upload": 0, "download": 0, "chains": ["direct"]},
    {"metadata": {"network": "", "sourceIP": "192.168.1.7", "destinationIP": "8.8.4.4", "sourcePort": "1",
     "destinationPort": "2"}, "chains": []},
    {"metadata": {"network": "tcp", "sourceIP": "203.0.113.7", "destinationIP": "1.0.0.1", "sourcePort": "3",
     "destinationPort": "4"}, "chains": ["DIRECT"]}
  ]})";
  CaptureFilters all;
  CaptureRows rows(all);
  ASSERT_TRUE(mihomoConnectionRows(body, lan(), rows));
  ASSERT_EQ(rows.rows().size(), 3u) << "the router's own WAN source is left out";
  // Bytes are upload plus download, 100 + 23 = 123. The list has no packet counts, so that field
  // is "0", and the state is filled in as ESTABLISHED.
  EXPECT_EQ(rows.rows()[0],
            (ConnEntry{"TCP", "ESTABLISHED", "192.168.1.5", "1.1.1.1", "50000", "443", "0", "123", "proxy"}));
  // The chain entry here is "direct" and the WAN row's is "DIRECT"; both must read as a direct
  // link.
  EXPECT_EQ(rows.rows()[1].linkType, "direct");
  EXPECT_EQ(rows.rows()[2].proto, "-");
  EXPECT_EQ(rows.rows()[2].linkType, "proxy") << "no chain";

  // Asking for a source by its address brings back a row that the LAN scope would otherwise leave
  // out.
  CaptureFilters wan{"203.0.113.7"};
  CaptureRows bySource(wan);
  ASSERT_TRUE(mihomoConnectionRows(body, lan(), bySource));
  ASSERT_EQ(bySource.rows().size(), 1u);
  EXPECT_EQ(bySource.rows()[0].linkType, "direct");

  CaptureRows unscoped(all);
  ASSERT_TRUE(mihomoConnectionRows(body, {}, unscoped));
  EXPECT_EQ(unscoped.rows().size(), 4u) << "no LAN network known: nothing is left out";

  CaptureFilters one;
  one.limit = 1;
  CaptureRows limited(one);
  ASSERT_TRUE(mihomoConnectionRows(body, lan(), limited));
  EXPECT_EQ(limited.rows().size(), 1u);
}

// A wrong type at whichever level refuses the document: the root, the list, an entry, or a field
// inside an entry.
TEST(MihomoConnectionRows, DocumentsThatAreNoConnectionList) {
  for (const char* body : {"", "[]", "not json", R"({"connections": {}})", R"({"connections": [5]})",
                           R"({"connections": [{"metadata": {"sourceIP": 7}}]})",
                           R"({"connections": [{"upload": "1"}]})", R"({"connections": [{"chains": "DIRECT"}]})"}) {
    CaptureFilters all;
    CaptureRows rows(all);
    EXPECT_FALSE(mihomoConnectionRows(body, {}, rows)) << body;
  }
  CaptureFilters all;
  CaptureRows rows(all);
  // A null list is a valid answer with no connections, unlike the {} refused above.
  EXPECT_TRUE(mihomoConnectionRows(R"({"connections": null})", {}, rows));
  EXPECT_EQ(rows.answer(false).dump(), R"({"connections":[],"total":0})");
}

}  // namespace
}  // namespace korb
