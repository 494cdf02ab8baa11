/*
 * Turns text about a node into a two-letter country code by scanning one ordered, constant alias
 * table. nodeCountry tries the override through normalizeCountryCode, then hands the name and the
 * link's server host to inferCountryCode. That one looks for aliases in both texts together before
 * it tries the host's labels one by one. An empty result at one stage is what sends control to the
 * next.
 */
#include "core/links/country.h"

#include "base/strings.h"
#include "core/links/link_helpers.h"
#include "core/links/link_inspect.h"

namespace korb {

namespace {}  // namespace

// Row order settles ties: a name holding both "us" and "hk" gives HK wherever each stands, since
// the HK rows come first. The views point at string literals, so they stay valid for the whole
// run.
const std::vector<CountryAlias>& countryAliases() {
  static const std::vector<CountryAlias> table = {
      {"cn", "CN"},       {"china", "CN"},       {"mainland", "CN"},  {"中国", "CN"},      {"大陆", "CN"},
      {"hk", "HK"},       {"hongkong", "HK"},    {"hong-kong", "HK"}, {"香港", "HK"},      {"jp", "JP"},
      {"japan", "JP"},    {"tokyo", "JP"},       {"日本", "JP"},      {"sg", "SG"},        {"singapore", "SG"},
      {"新加坡", "SG"},   {"us", "US"},          {"usa", "US"},       {"america", "US"},   {"unitedstates", "US"},
      {"美国", "US"},     {"de", "DE"},          {"germany", "DE"},   {"德国", "DE"},      {"gb", "GB"},
      {"uk", "GB"},       {"london", "GB"},      {"英国", "GB"},      {"kr", "KR"},        {"korea", "KR"},
      {"韩国", "KR"},     {"tw", "TW"},          {"taiwan", "TW"},    {"台湾", "TW"},      {"ca", "CA"},
      {"canada", "CA"},   {"加拿大", "CA"},      {"au", "AU"},        {"australia", "AU"}, {"澳大利亚", "AU"},
      {"in", "IN"},       {"india", "IN"},       {"印度", "IN"},      {"nl", "NL"},        {"netherlands", "NL"},
      {"holland", "NL"},  {"荷兰", "NL"},        {"fr", "FR"},        {"france", "FR"},    {"法国", "FR"},
      {"ru", "RU"},       {"russia", "RU"},      {"俄罗斯", "RU"},    {"th", "TH"},        {"thailand", "TH"},
      {"泰国", "TH"},     {"vn", "VN"},          {"vietnam", "VN"},   {"越南", "VN"},      {"my", "MY"},
      {"malaysia", "MY"}, {"马来西亚", "MY"},    {"id", "ID"},        {"indonesia", "ID"}, {"印尼", "ID"},
      {"ph", "PH"},       {"philippines", "PH"}, {"菲律宾", "PH"},    {"br", "BR"},        {"brazil", "BR"},
      {"巴西", "BR"},     {"tr", "TR"},          {"turkey", "TR"},    {"土耳其", "TR"},
  };
  return table;
}

std::string normalizeCountryCode(std::string_view text) {
  text = trimSpace(text);
  if (text.size() == 2 && isASCIILetter(text[0]) && isASCIILetter(text[1])) {
    // Lowering first puts both letters in 'a' to 'z', the range the subtraction below needs: "Uk"
    // becomes "uk", then "UK", then "GB". No table check follows, so "zz" gives "ZZ".
    std::string code = asciiLower(text);
    for (char& c : code) c = static_cast<char>(c - 'a' + 'A');
    if (code == "UK") return "GB";
    return code;
  }
  const std::string folded = foldForMatch(text);
  for (const auto& row : countryAliases()) {
    if (folded == row.alias) return std::string(row.code);
  }
  return "";
}

bool containsNonLetterDelimited(std::string_view text, std::string_view word) {
  if (word.empty()) return false;
  for (char c : word) {
    if (!isASCIILetter(c) && !isASCIIDigit(c) && c != '-') return text.find(word) != std::string_view::npos;
  }
  // Later occurrences are tried when an earlier one fails: in "rus us1" the "us" at 1 follows a
  // letter, but the one at 4 stands between a blank and a digit, so it counts.
  for (size_t pos = text.find(word); pos != std::string_view::npos; pos = text.find(word, pos + 1)) {
    const bool startOK = pos == 0 || !isASCIILetter(text[pos - 1]);
    const size_t after = pos + word.size();
    const bool endOK = after == text.size() || !isASCIILetter(text[after]);
    if (startOK && endOK) return true;
  }
  return false;
}

std::string inferCountryCode(std::string_view name, std::string_view host) {
  std::string text = lowerForMatch(name);
  // The blank keeps the end of the name and the start of the host from forming an alias together.
  text += ' ';
  text += lowerForMatch(host);
  for (const auto& row : countryAliases()) {
    if (containsNonLetterDelimited(text, row.alias)) return std::string(row.code);
  }
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  const std::string lowered = lowerForMatch(host);
  std::string_view rest = lowered;
  // Labels go left to right and can yield codes the table lacks: for the host "n1.se", "n1" gives
  // nothing and "se" gives "SE".
  while (true) {
    const size_t dot = rest.find('.');
    if (auto code = normalizeCountryCode(rest.substr(0, dot)); !code.empty()) return code;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return "";
}

std::string nodeCountry(std::string_view name, std::string_view link, std::string_view countryOverride) {
  if (!countryOverride.empty()) {
    if (auto code = normalizeCountryCode(countryOverride); !code.empty()) return code;
  }
  return inferCountryCode(name, extractServerAddrFromLink(link));
}

void refreshNodeCountry(ProxyNode& node) { node.country = nodeCountry(node.name, node.link, node.countryOverride); }

}  // namespace korb
