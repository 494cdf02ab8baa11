/*
 * Pins down the exact text the YAML writer produces and then proves that the text still means the
 * same data. The layout and scalar tests compare the output of renderYAML, yamlString and yamlKey
 * with literal strings, so a change in spacing or quoting shows up there first. The streaming test
 * builds one map piece by piece and needs it to match what renderYAML gives for the whole tree.
 * The last tests send renderYAML's output through loadYAMLTwice and compare the YAML 1.1 and the
 * YAML 1.2 reading with the source tree.
 */
#include "mihomo/yaml_writer.h"

#include <gtest/gtest.h>

#include "support/mihomo_check.h"

namespace korb::mihomo {
namespace {

using nlohmann::json;

TEST(YAMLWriter, BlockLayoutWithSortedKeys) {
  // nlohmann::json keeps object keys sorted, so the order written here is lost and the expected
  // text starts with empty-list.
  const json doc = {
      {"mode", "rule"},
      {"rules", {"GEOSITE,private,DIRECT", "proxy-3"}},
      {"proxies",
       {{{"name", "proxy-1"},
         {"type", "vless"},
         {"port", 443},
         {"reserved", {1, 2, 3}},
         {"ws-opts", {{"path", "/ws"}}}},
        {{"name", "proxy-2"}, {"udp", true}}}},
      {"sniff", {{"HTTP", {{"ports", {80, "8080-8880"}}}}}},
      {"empty-list", json::array()},
      {"empty-map", json::object()},
      {"ratio", 0.25},
      {"whole", 3.0},
      {"nothing", nullptr},
  };
  // A list of numbers goes on one line, as [1,2,3], while one string among them, as in ports, puts
  // each item on its own line. A key that opens a block keeps the space after its colon. The
  // double 3.0 loses its fraction and is written as 3.
  EXPECT_EQ(renderYAML(doc),
            "empty-list: []\n"
            "empty-map: {}\n"
            "mode: rule\n"
            "nothing: null\n"
            "proxies: \n"
            "  - name: proxy-1\n"
            "    port: 443\n"
            "    reserved: [1,2,3]\n"
            "    type: vless\n"
            "    ws-opts: \n"
            "      path: /ws\n"
            "  - name: proxy-2\n"
            "    udp: true\n"
            "ratio: 0.25\n"
            "rules: \n"
            "  - \"GEOSITE,private,DIRECT\"\n"
            "  - proxy-3\n"
            "sniff: \n"
            "  HTTP: \n"
            "    ports: \n"
            "      - 80\n"
            "      - 8080-8880\n"
            "whole: 3\n");
}

// Entries written one by one, some of them item by item, and drained in
// pieces give the text of the whole tree.
TEST(YAMLWriter, StreamedEntriesLayOutAsTheTree) {
  // The 1200-character key is past the 1024 characters YAML allows for a key written in the
  // ordinary way, so the streamed path has to lay out that case too.
  const json big = {{"a-list", {"x", "y: z"}},
                    {"b-map", {{"k", {1, 2}}, {std::string(1200, 'q'), "long key"}}},
                    {"c", 1},
                    {"d-items", {{{"name", "p1"}, {"port", 1}}, json::object(), "t"}},
                    {"e", json::array()}};
  // The two lists leave the tree and come back through callbacks. They must land in key order
  // among the rest: a-list before b-map, d-items between c and e.
  json small = big;
  small.erase("a-list");
  small.erase("d-items");
  YamlStream out;
  std::string drained;
  // The sink may be called many times, so it appends; the pieces only make sense joined in order.
  out.sink = [&](std::string_view piece) { drained.append(piece); };
  // The item marker is already in the text, so the first key has to continue this line instead of
  // starting an indented one.
  out.text = "- ";
  writeYAMLMapEntries(out, 2, small,
                      {{"a-list",
                        [&] {
                          // The key and its colon are written before the callback runs, so the
                          // callback ends that line itself. Depth 3 then indents the items by six
                          // spaces, one level below keys at depth 2.
                          out.text += '\n';
                          for (const auto& item : big["a-list"]) {
                            writeYAMLTextItem(out.text, item.get<std::string>(), 3);
                          }
                        }},
                       {"d-items",
                        [&] {
                          out.text += '\n';
                          for (const auto& item : big["d-items"]) writeYAMLListItem(out.text, item, 3);
                        }}},
                      true);
  // What is still held in out.text reaches drained only now, so the comparison has to come after
  // this call.
  out.drain();
  // A list item under a top-level key sits at the depth used above. Cutting off the first 8
  // characters, the key line and two spaces of indent, leaves text that starts with the same "- ".
  EXPECT_EQ(drained, renderYAML(json{{"top", json::array({big})}}).substr(std::string("top: \n  ").size()));
}

TEST(YAMLWriter, ScalarForms) {
  struct Case {
    // These are std::string because one case holds a NUL: the explicit length of 5 keeps the x
    // after it, which a C string would drop.
    std::string text, written;
  } cases[] = {
      {"rule", "rule"},
      {"proxy-3", "proxy-3"},
      {"8080-8880", "8080-8880"},
      {"127.0.0.1", "127.0.0.1"},
      {"Yes-and-no", "Yes-and-no"},
      {"中文节点", "中文节点"},
      {"", "\"\""},
      {"8443", "\"8443\""},
      {"-1", "\"-1\""},
      {"+1", "\"+1\""},
      {".5", "\".5\""},
      {"1e3", "\"1e3\""},
      {"0x1F", "\"0x1F\""},
      {"0o17", "\"0o17\""},
      {"1_000", "\"1_000\""},
      {".inf", "\".inf\""},
      {"-.Inf", "\"-.Inf\""},
      {".NaN", "\".NaN\""},
      {"~", "\"~\""},
      {"null", "\"null\""},
      {"NULL", "\"NULL\""},
      {"true", "\"true\""},
      {"True", "\"True\""},
      {"yes", "\"yes\""},
      {"NO", "\"NO\""},
      {"off", "\"off\""},
      {"y", "\"y\""},
      {"=", "\"=\""},
      {"<<", "\"<<\""},
      {"-", "\"-\""},
      {"2024-01-02", "\"2024-01-02\""},
      {"---", "\"---\""},
      {"geolocation-!cn", "\"geolocation-!cn\""},
      {"0.0.0.0:5353", "\"0.0.0.0:5353\""},
      {"GEOSITE,private,DIRECT", "\"GEOSITE,private,DIRECT\""},
      {"a\\b", "\"a\\\\b\""},
      {"a\"b", "\"a\\\"b\""},
      {"a b", "\"a b\""},
      {"line\r\n\tend", "\"line\\r\\n\\tend\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"del\x7f", "\"del\\x7F\""},
      {"nel\xC2\x85", "\"nel\\x85\""},
      {"ls\xE2\x80\xA8", "\"ls\\u2028\""},
      {"\xEF\xBB\xBF"
       "bom",
       "\"\\uFEFFbom\""},
      {"bad\xFFutf8", "bad\xEF\xBF\xBDutf8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(yamlString(c.text), c.written) << c.text;
    EXPECT_EQ(yamlKey(c.text), c.written) << c.text;
  }
}

TEST(YAMLWriter, FloatsAndIntegers) {
  // YAML 1.1 wants a dot in a float, so 1e-7 could come back as text; plain digits avoid that.
  EXPECT_EQ(renderYAML(json{{"a", 1e-7}}), "a: 0.0000001\n");
  EXPECT_EQ(renderYAML(json{{"a", -2.5}}), "a: -2.5\n");
  const std::string huge = renderYAML(json{{"a", 1e300}});  // plain digits, never an exponent
  // The search starts at 3, after "a: ". The first character that is not a digit must be the final
  // newline, which rules out a dot, a sign or an exponent.
  EXPECT_EQ(huge.find_first_not_of("0123456789", 3), huge.size() - 1) << huge;
  EXPECT_EQ(renderYAML(json{{"a", std::numeric_limits<double>::infinity()}}), "a: .inf\n");
  // Both integer limits need every digit. Passing through a double would round them, since it
  // holds only 53 significant bits.
  EXPECT_EQ(renderYAML(json{{"a", INT64_MIN}}), "a: -9223372036854775808\n");
  EXPECT_EQ(renderYAML(json{{"a", UINT64_MAX}}), "a: 18446744073709551615\n");
  EXPECT_EQ(renderYAML(json{{"a", "12345"}, {"b", 12345}}), "a: \"12345\"\nb: 12345\n");
}

TEST(YAMLWriter, ListsInsideLists) {
  const json doc = {{"outer", {json::array({"a", "b"}), json::array({1, 2}), json::object(), "x"}}};
  // A list with text inside a list leaves its dash alone on the line and puts its items one level
  // deeper; number lists and empty maps stay beside the dash.
  EXPECT_EQ(renderYAML(doc),
            "outer: \n"
            "  - \n"
            "    - a\n"
            "    - b\n"
            "  - [1,2]\n"
            "  - {}\n"
            "  - x\n");
}

// Texts that readers are known to turn into something else, and texts built
// from every pair of printable ASCII characters: all must come back as the
// same texts, as keys and as values, through both YAML readers.
json roundTripTree() {
  // Several of these change type only for some readers. Under YAML 1.1, 1:30 is the base-60 number
  // 90, 0b101 is 5, 017 is octal 15, and Off is false.
  json texts = {"",
                "true",
                "True",
                "-1",
                "8443",
                "0x1F",
                "~",
                "geolocation-!cn",
                "a\\b",
                "a\"b",
                "0.0.0.0:5353",
                "8080-8880",
                "line\r\nnext\ttab",
                "中文节点 🇭🇰",
                "nul\x01\x1f\x7f",
                "\xC2\x85\xE2\x80\xA8\xE2\x80\xA9\xEF\xBB\xBF",
                "1:30",
                "2001-12-14",
                "._",
                "0b101",
                "017",
                "1e3",
                "+.inf",
                ".NaN",
                "<<",
                "=",
                "Off",
                "n",
                "@x",
                "`x",
                "%x",
                "- x",
                "? x",
                "x #y",
                "x: y",
                "{a}",
                "[a]",
                "&a",
                "*a",
                "!a",
                "|",
                ">",
                "'a'",
                "---",
                "...",
                " lead",
                "trail ",
                "\\",
                "\"",
                "...x"};
  // The range 0x20 to 0x7e has 95 characters, which gives 9025 pairs and 95 single characters.
  for (int a = 0x20; a < 0x7f; ++a) {
    for (int b = 0x20; b < 0x7f; ++b) texts.push_back(std::string{static_cast<char>(a), static_cast<char>(b)});
    texts.push_back(std::string(1, static_cast<char>(a)));
  }
  json keyed = json::object();
  // Each value equals its key, so a text that occurs twice collapses into one entry without losing
  // a check.
  for (const auto& t : texts) keyed[t.get<std::string>()] = t;
  return {{"texts", texts},
          {"keyed", keyed},
          {"ints", {1, -2, 3}},
          {"mixed", {80, "8080-8880", true, nullptr, 1.5}},
          {"nested", {{{"name", "proxy-1"}, {"ws-opts", {{"headers", {{"Host", "example.com"}}}}}}}},
          {"numbers", {{"big", INT64_MAX}, {"neg", -7}, {"zero", 0}, {"frac", 0.125}}},
          {"flags", {{"on", true}, {"off", false}}},
          // Keys longer than a reader takes in the plain or quoted form,
          // in a map and as the first key of a list item.
          {"long", {{std::string(1100, 'h'), "plain"}, {"x: " + std::string(1100, 'q'), {{"nested", 1}}}}},
          {"longInList", json::array({{{std::string(1100, 'a'), {{"b", 1}}}, {"c", 2}}})}};
}

TEST(YAMLWriter, RoundTripThroughYAML11AndYAML12Readers) {
  const json tree = roundTripTree();
  auto loaded = korb::testing::loadYAMLTwice(renderYAML(tree));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  for (const auto* got : {&loaded->yaml11, &loaded->yaml12}) {
    ASSERT_TRUE(got->is_object()) << got->dump();
    for (const auto& [key, want] : tree.items()) {
      // Indexing a const json with a missing key is undefined, so the test must stop here instead
      // of reading on.
      ASSERT_TRUE(got->contains(key)) << key;
      if (want.is_array()) {
        // Equal sizes keep the index below in range. Comparing item by item names the one text
        // that changed instead of printing thousands.
        ASSERT_EQ(want.size(), (*got)[key].size()) << key;
        for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ((*got)[key][i], want[i]) << key << "[" << i << "]";
      } else {
        EXPECT_EQ((*got)[key], want) << key;
      }
    }
  }
}

TEST(YAMLWriter, InvalidUTF8ComesBackReplaced) {
  // 0xC3 opens a two-byte sequence that the key never finishes, and 0xFF cannot occur in UTF-8 at
  // all. Each bad byte becomes one U+FFFD, in the key as in the value.
  const json tree = {{"bad\xC3", "x\xFFy"}};
  auto loaded = korb::testing::loadYAMLTwice(renderYAML(tree));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  const json want = {{"bad\xEF\xBF\xBD", "x\xEF\xBF\xBDy"}};
  EXPECT_EQ(loaded->yaml11, want);
  EXPECT_EQ(loaded->yaml12, want);
}

}  // namespace
}  // namespace korb::mihomo
