// A build without a web asset would serve it as 404: the build stops and
// says how to fetch the asset, whether it is missing when CMake configures
// the tree or when the assets are compiled in.
#include <gtest/gtest.h>

#include "base/command.h"
#include "base/files.h"
#include "support/test_support.h"

namespace korb {
namespace {

using namespace std::chrono_literals;

CommandResult cmake(std::vector<std::string> args) {
  args.insert(args.begin(), "cmake");
  SystemCommandRunner runner;
  auto r = runner.run(Command{std::move(args), std::nullopt, std::nullopt, 120s});
  if (!r) ADD_FAILURE() << r.error().message();
  return r ? *r : CommandResult{};
}

// CMake wraps its messages: blanks and line breaks as one blank.
std::string squeezed(const CommandResult& r) {
  std::string out;
  for (char c : r.combined()) {
    const bool blank = c == ' ' || c == '\n';
    if (!blank || (!out.empty() && out.back() != ' ')) out += blank ? ' ' : c;
  }
  return out;
}

// A tree holding the build description and the assets, less qrcode.min.js.
void copyTreeWithoutQRCode(const testing::TempDir& tree) {
  const std::string src = TANDU_SOURCE_DIR;
  ASSERT_TRUE(makeDirs(tree.path() + "/src/api/assets"));
  ASSERT_TRUE(makeDirs(tree.path() + "/cmake"));
  for (const char* file :
       {"CMakeLists.txt", "cmake/embed_files.cmake", "src/api/assets/group-order.js", "src/api/assets/login.html"}) {
    auto text = readFile(src + "/" + file);
    ASSERT_TRUE(text) << file;
    ASSERT_TRUE(writeFile(tree.path() + "/" + file, *text, 0644)) << file;
  }
}

TEST(WebAssetsBuild, AMissingAssetStopsTheBuildAndSaysHowToFetchIt) {
  testing::TempDir tree, build;
  copyTreeWithoutQRCode(tree);

  auto configure = cmake({"-S", tree.path(), "-B", build.path(), "-DTANDU_TESTS=OFF", "-DTANDU_BENCH=OFF"});
  EXPECT_NE(configure.exitCode, 0);
  EXPECT_NE(squeezed(configure).find("src/api/assets/qrcode.min.js is missing"), std::string::npos)
      << configure.combined();
  EXPECT_NE(squeezed(configure).find("./setup.sh assets"), std::string::npos) << configure.combined();

  // Removed after configuring: compiling the assets in stops as well.
  const std::string dir = tree.path() + "/src/api/assets";
  auto embed =
      cmake({"-DDIR=" + dir, "-DOUT=" + build.file("assets.cpp"), "-DFILES=group-order.js,login.html,qrcode.min.js",
             "-DHEADER=api/embedded_assets.h", "-DFUNCTION=embeddedAsset", "-DMISSING_HINT=fetch it", "-P",
             tree.path() + "/cmake/embed_files.cmake"});
  EXPECT_NE(embed.exitCode, 0);
  EXPECT_NE(squeezed(embed).find("qrcode.min.js is missing"), std::string::npos) << embed.combined();
  EXPECT_FALSE(fileExists(build.file("assets.cpp")));
}

}  // namespace
}  // namespace korb
