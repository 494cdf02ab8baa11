#include "core/links/http_link.h"

#include <gtest/gtest.h>

namespace korb {
namespace {

TEST(ParseHTTPProxyURL, Cases) {
  struct Case {
    std::string link;
    int port;  // 0: refused
  } cases[] = {
      {"http://h", 80},
      {"https://h", 443},
      {"https://h:8443", 8443},
      {"http://h:", 80},
      {"HTTP://h:81", 81},
      {"http://h:0", 0},
      {"http://h:65536", 0},
      {"http://:80", 0},
      {"ftp://h:21", 0},
      {"http://u:p@[::1]:3128", 3128},
      {"http://h:99999999999999999999", 0},
  };
  for (const auto& c : cases) {
    auto r = parseHTTPProxyURL(c.link);
    ASSERT_EQ(r.has_value(), c.port != 0) << c.link;
    if (r) {
      EXPECT_EQ(r->port, c.port) << c.link;
    }
  }
}

}  // namespace
}  // namespace korb
