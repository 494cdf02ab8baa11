#include "core/links/server_host.h"

#include <gtest/gtest.h>

#include "core/links/hostile_hosts.h"
#include "core/links/link_inspect.h"

namespace korb {
namespace {

using testing::nameOfLength;

TEST(ReadServerHost, NamesAddressesAndWhatIsNeither) {
  struct Case {
    std::string in;
    std::optional<ServerHost> want;
  };
  const auto name = [](std::string t) { return std::optional<ServerHost>(ServerHost{std::move(t), false}); };
  const auto ip = [](std::string t) { return std::optional<ServerHost>(ServerHost{std::move(t), true}); };
  const std::vector<Case> cases = {
      {"example.com", name("example.com")},
      {" Node.EXAMPLE.com. ", name("node.example.com")},  // the root's dot is no part of the name
      {"localhost", name("localhost")},
      {"xn--bcher-kva.example", name("xn--bcher-kva.example")},
      {"bücher.example", name("xn--bcher-kva.example")},
      {"BÜCHER.example", name("xn--bcher-kva.example")},
      {"münchen.de", name("xn--mnchen-3ya.de")},
      {"例子.测试", name("xn--fsqu00a.xn--0zwm56d")},
      {"例子。测试", name("xn--fsqu00a.xn--0zwm56d")},  // the ideographic full stop separates labels too
      {"ｅｘａｍｐｌｅ．ｃｏｍ", name("example.com")},
      {std::string(63, 'a') + ".com", name(std::string(63, 'a') + ".com")},
      {nameOfLength(253), name(nameOfLength(253))},
      {nameOfLength(253) + ".", name(nameOfLength(253))},
      {"192.0.2.1", ip("192.0.2.1")},
      {"2001:db8::1", ip("2001:db8::1")},
      {"[2001:db8::1]", ip("2001:db8::1")},
      // Matchers, lists and other text that is no host.
      {"regexp:.*", std::nullopt},
      {"x,+.google.com", std::nullopt},
      {"geosite:geolocation-!cn", std::nullopt},
      {"[geosite:cn]", std::nullopt},
      {"[keyword:google]", std::nullopt},
      {"[full:www.google.com]", std::nullopt},
      {"[ext:geosite.dat:cn]", std::nullopt},
      {"[regexp:(]", std::nullopt},
      {"[example.com]", std::nullopt},
      {"[2001:db8::1", std::nullopt},
      {"fe80::1%eth0", std::nullopt},
      {"-.inf", std::nullopt},
      {"-a.com", std::nullopt},
      {"a-.com", std::nullopt},
      {"ex_ample.com", std::nullopt},
      {"exa mple.com", std::nullopt},
      {"a\nb.com", std::nullopt},
      {"a..b", std::nullopt},
      {".", std::nullopt},
      {"example.com..", std::nullopt},
      {"", std::nullopt},
      {"10.20.30", std::nullopt},  // digits alone are no name
      {"1.2.3.999", std::nullopt},
      {std::string(64, 'a') + ".com", std::nullopt},
      {nameOfLength(254), std::nullopt},
      {"bad\u2028.com", std::nullopt},
      {"\xEF\xBB\xBF"
       "example.com",
       std::nullopt},  // a byte-order mark in front
      {"\xff.com", std::nullopt},
      {"ex*ample.com", std::nullopt},
      {"例子,测试", std::nullopt},  // a list separator beside other scripts
  };
  for (const auto& c : cases) EXPECT_EQ(readServerHost(c.in), c.want) << c.in;
}

TEST(ReadServerHost, HostsOfLinksReachTheDomainListsOnlyAsNames) {
  for (const auto& h : testing::hostileHosts()) EXPECT_EQ(extractServerDomain(h.link), h.name) << h.link;
}

}  // namespace
}  // namespace korb
