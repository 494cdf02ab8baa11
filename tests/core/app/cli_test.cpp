/*
 * Runs one table of argument vectors through parseCommandLine and compares outcome kind, config
 * path, version flag and message with what the row expects. A last check looks for the default
 * config path in the help text from usageText.
 */
#include "core/app/cli.h"

#include <gtest/gtest.h>

namespace korb {
namespace {

TEST(CommandLine, FlagForms) {
  struct Case {
    std::vector<std::string> args;
    ParseOutcome::Kind kind;
    // Stays "" unless -config is given, even though the usage text names a default path: the
    // parser does not fill that default in.
    std::string config;
    bool version;
    // A prefix of the message, since help and undefined-flag texts run on into the usage. ""
    // matches whatever message comes back.
    std::string complaint;
  } cases[] = {
      {{"p"}, ParseOutcome::Run, "", false, ""},
      {{"p", "-config=/a.json"}, ParseOutcome::Run, "/a.json", false, ""},
      {{"p", "--config", "/b.json"}, ParseOutcome::Run, "/b.json", false, ""},
      {{"p", "-version"}, ParseOutcome::Run, "", true, ""},
      {{"p", "--version=true"}, ParseOutcome::Run, "", true, ""},
      {{"p", "-version=false"}, ParseOutcome::Run, "", false, ""},
      {{"p", "positional", "-bogus"}, ParseOutcome::Run, "", false, ""},
      {{"p", "--", "-bogus"}, ParseOutcome::Run, "", false, ""},
      {{"p", "-h"}, ParseOutcome::Help, "", false, "Usage of p:"},
      {{"p", "--help"}, ParseOutcome::Help, "", false, "Usage of p:"},
      {{"p", "-bogus"}, ParseOutcome::Bad, "", false, "flag provided but not defined: -bogus\nUsage of p:"},
      {{"p", "-config"}, ParseOutcome::Bad, "", false, "flag needs an argument: -config\n"},
      {{"p", "-version=maybe"}, ParseOutcome::Bad, "", false, "invalid boolean value \"maybe\" for -version"},
  };
  for (const auto& c : cases) {
    auto r = parseCommandLine(c.args);
    EXPECT_EQ(r.kind, c.kind) << c.args.back();
    EXPECT_EQ(r.line.configPath, c.config) << c.args.back();
    EXPECT_EQ(r.line.version, c.version) << c.args.back();
    EXPECT_TRUE(r.message.starts_with(c.complaint)) << r.message;
  }
  EXPECT_NE(usageText("p").find("配置文件路径 (default \"/etc/tandu-proxy/config.json\")"), std::string::npos);
}

}  // namespace
}  // namespace korb
