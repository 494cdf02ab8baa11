// Dependencies point down: base/ knows nothing above it, the core knows no
// subsystem (only the composition root in core/main.cpp does), and the two
// engine adapters share code through core/links/, never by including each
// other. A subsystem reaches another only through that one's public header.
// Checked on the source tree itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace korb {
namespace {

namespace fs = std::filesystem;

const fs::path kSrc = fs::path(TANDU_SOURCE_DIR) / "src";

struct Include {
  std::string file;  // relative to src/
  int line;
  std::string target;  // as written between the quotes
};

// The includes of a text that names itself `name`.
std::vector<Include> projectIncludes(std::istream& in, const std::string& name) {
  static const std::regex quoted(R"re(^\s*#\s*include\s*"([^"]+)")re");
  std::vector<Include> out;
  std::string text;
  for (int n = 1; std::getline(in, text); ++n) {
    std::smatch m;
    if (std::regex_search(text, m, quoted)) out.push_back({name, n, m[1].str()});
  }
  return out;
}

std::vector<Include> projectIncludes(const fs::path& file) {
  std::ifstream in(file);
  return projectIncludes(in, fs::relative(file, kSrc).string());
}

std::vector<Include> includesUnder(const std::string& folder) {
  std::vector<Include> out;
  for (const auto& e : fs::recursive_directory_iterator(kSrc / folder)) {
    auto ext = e.path().extension();
    if (!e.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
    auto found = projectIncludes(e.path());
    out.insert(out.end(), found.begin(), found.end());
  }
  return out;
}

std::string topFolder(const std::string& target) { return target.substr(0, target.find('/')); }

// The violations of one rule, as "file:line includes target" lines.
std::vector<std::string> violations(const std::string& folder, const std::vector<std::string>& forbidden,
                                    const std::vector<std::string>& exempt = {}) {
  std::vector<std::string> out;
  for (const auto& inc : includesUnder(folder)) {
    if (std::find(exempt.begin(), exempt.end(), inc.file) != exempt.end()) continue;
    if (std::find(forbidden.begin(), forbidden.end(), topFolder(inc.target)) == forbidden.end()) continue;
    out.push_back(inc.file + ":" + std::to_string(inc.line) + " includes " + inc.target);
  }
  return out;
}

const std::vector<std::string> kSubsystems = {"xray",          "mihomo",       "tproxy",      "api",
                                              "subscriptions", "provisioning", "self_hosted", "network_sharing"};

// The one header of each subsystem that others may include.
const std::map<std::string, std::string> kPublicHeader = {
    {"xray", "xray/xray_service.h"},
    {"mihomo", "mihomo/mihomo_service.h"},
    {"tproxy", "tproxy/tproxy_service.h"},
    {"api", "api/api_service.h"},
    {"subscriptions", "subscriptions/subscription_service.h"},
    {"provisioning", "provisioning/provisioning_service.h"},
    {"self_hosted", "self_hosted/self_hosted_service.h"},
    {"network_sharing", "network_sharing/network_sharing_service.h"},
};

// Includes of another subsystem's inner headers, from `folder`.
std::vector<std::string> innerIncludes(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& inc : includesUnder(folder)) {
    auto owner = kPublicHeader.find(topFolder(inc.target));
    if (owner == kPublicHeader.end() || owner->first == folder || owner->second == inc.target) continue;
    out.push_back(inc.file + ":" + std::to_string(inc.line) + " includes " + inc.target);
  }
  return out;
}

TEST(IncludeDirection, RulesOfTheTree) {
  ASSERT_TRUE(fs::is_directory(kSrc / "core")) << kSrc;
  std::vector<std::string> aboveBase = kSubsystems;
  aboveBase.push_back("core");

  struct Rule {
    const char* name;
    std::string folder;
    std::vector<std::string> forbidden;
    std::vector<std::string> exempt;
  } rules[] = {
      {"the core includes no subsystem", "core", kSubsystems, {"core/main.cpp"}},
      {"base includes nothing above it", "base", aboveBase, {}},
      {"xray does not include mihomo", "xray", {"mihomo"}, {}},
      {"mihomo does not include xray", "mihomo", {"xray"}, {}},
  };
  for (const auto& r : rules) {
    if (!fs::is_directory(kSrc / r.folder)) continue;
    EXPECT_EQ(violations(r.folder, r.forbidden, r.exempt), std::vector<std::string>{}) << r.name;
  }
}

TEST(IncludeDirection, SubsystemsMeetThroughPublicHeaders) {
  for (const auto& sub : kSubsystems) {
    if (!fs::is_directory(kSrc / sub)) continue;
    EXPECT_EQ(innerIncludes(sub), std::vector<std::string>{}) << sub;
  }
}

// A public header declares its folder's face itself and includes none of
// the folder's inner headers, so nothing of the insides reaches a caller.
// Inner headers may include the face.
std::vector<std::string> ownFolderIncludes(const std::string& folder, const std::vector<Include>& includes) {
  std::vector<std::string> out;
  for (const auto& inc : includes) {
    if (topFolder(inc.target) == folder)
      out.push_back(inc.file + ":" + std::to_string(inc.line) + " includes " + inc.target);
  }
  return out;
}

TEST(IncludeDirection, PublicHeadersIncludeNoInnerHeaderOfTheirFolder) {
  for (const auto& [folder, header] : kPublicHeader) {
    if (!fs::exists(kSrc / header)) continue;
    EXPECT_EQ(ownFolderIncludes(folder, projectIncludes(kSrc / header)), std::vector<std::string>{}) << header;
  }
  // The check sees a face that passes an inner header on, and only that.
  std::istringstream reexporting(
      "#include \"core/store/records.h\"\n"
      "#include \"subscriptions/subscription_run.h\"\n");
  EXPECT_EQ(
      ownFolderIncludes("subscriptions", projectIncludes(reexporting, "subscriptions/subscription_service.h")),
      std::vector<std::string>{"subscriptions/subscription_service.h:2 includes subscriptions/subscription_run.h"});
}

// The check itself must see includes, or it passes on anything.
TEST(IncludeDirection, SeesTheCompositionRootsIncludes) {
  auto root = projectIncludes(kSrc / "core" / "main.cpp");
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& i : root) out.push_back(topFolder(i.target));
    return out;
  }();
  for (const char* sub : {"xray", "mihomo", "tproxy", "api", "subscriptions"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), sub), names.end()) << sub;
  }
  EXPECT_FALSE(violations("core", kSubsystems).empty());  // without the exemption main.cpp breaks the rule
}

}  // namespace
}  // namespace korb
