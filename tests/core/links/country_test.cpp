#include "core/links/country.h"

#include <gtest/gtest.h>

#include <set>

namespace korb {
namespace {

TEST(CountryAliases, TableShape) {
  const auto& t = countryAliases();
  ASSERT_EQ(t.size(), 74u);
  EXPECT_EQ(t.front().alias, "cn");
  EXPECT_EQ(t.back().alias, "土耳其");
  // Rows of one code are contiguous: a code never reappears after another.
  std::set<std::string_view> seen;
  std::string_view last;
  for (const auto& row : t) {
    if (row.code != last) {
      EXPECT_TRUE(seen.insert(row.code).second) << row.code;
      last = row.code;
    }
  }
  EXPECT_EQ(seen.size(), 22u);
}

TEST(NormalizeCountryCode, Cases) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"jp", "JP"},
      {" uk ", "GB"},
      {"UK", "GB"},
      {"xx", "XX"},
      {"Germany", "DE"},
      {"Japan", "JP"},
      {"JAPAN", "JP"},
      {"香港", "HK"},
      {"1a", ""},
      {"nowhere", ""},
      {"", ""},
      {"  ", ""},
      {"hong-kong", "HK"},
      {"\xE2\x84\xAAorea", "KR"},      // KELVIN SIGN
      {"ru\xC5\xBF\xC5\xBFia", "RU"},  // long s folds to s
      {"\xC3\xA9s", ""},               // two bytes but not two ASCII letters
      {"\tsg\n", "SG"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeCountryCode(c.in), c.want) << c.in;
}

TEST(ContainsNonLetterDelimited, Cases) {
  struct Case {
    const char* text;
    const char* word;
    bool want;
  } cases[] = {
      {"hk01", "hk", true},       {"russia 1", "us", false},    {"indonesia", "in", false},
      {"in-1", "in", true},       {"xx 中国 yy", "中国", true}, {"a中国b", "中国", true},
      {"abc", "", false},         {"usus us", "us", true},      {"🇯🇵 tokyo-01", "tokyo", true},
      {"tokyos", "tokyo", false}, {"x.jp", "jp", true},         {"hong-kong", "hong-kong", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(containsNonLetterDelimited(c.text, c.word), c.want) << c.text << " / " << c.word;
}

TEST(InferCountryCode, Cases) {
  struct Case {
    const char* name;
    const char* host;
    const char* want;
  } cases[] = {
      {"🇯🇵 Tokyo-01", "", "JP"},
      {"HK01", "", "HK"},
      {"Russia 1", "198.51.100.7", "RU"},
      {"Australia", "", "AU"},
      {"Indonesia", "", "ID"},
      {"Japan via US", "", "JP"},  // table order decides, not position
      {"US via Japan", "", "JP"},
      {"Node 1", "a.example.ch", "CH"},  // host label
      {"Node 1", "203.0.113.9", ""},
      {"Node 1", "a.example.ch.", "CH"},  // one trailing dot dropped
      {"Node 1", "node.uk.example.org", "GB"},
      {"Node 1", "germany.example.org", "DE"},
      {"Node 1", "server-x.net", ""},
      {"美国 01", "", "US"},
      {"\xC4\xB0ndia", "", "IN"},  // DOTTED CAPITAL I lower-cases to i
      {"", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(inferCountryCode(c.name, c.host), c.want) << c.name << " @ " << c.host;
}

TEST(RefreshNodeCountry, OverrideThenInference) {
  struct Case {
    const char* override_;
    const char* name;
    const char* link;
    const char* want;
  } cases[] = {
      {" uk ", "Japan", "vless://id@1.2.3.4:443", "GB"},
      {"Germany", "", "", "DE"},
      {"xx", "Japan", "", "XX"},
      {"nowhere", "Japan", "", "JP"},  // an override that normalises to nothing is ignored
      {"", "Node", "trojan://pw@srv.example.sg:443?sni=x#n", "SG"},
      {"", "Node", "vless://id@[2001:db8::1]:443", ""},
  };
  for (const auto& c : cases) {
    ProxyNode n;
    n.country = "ZZ";
    n.countryOverride = c.override_;
    n.name = c.name;
    n.link = c.link;
    refreshNodeCountry(n);
    EXPECT_EQ(n.country, c.want) << c.override_ << " " << c.name;
  }
}

}  // namespace
}  // namespace korb
