/*
 * Turns the command line into a ParseOutcome holding the settings found, the help text, or a
 * complaint followed by the usage text. Flags are read from left to right, a repeated one
 * overriding the earlier; a help request or an error ends the reading at once.
 */
#include "core/app/cli.h"

#include "base/strf.h"
#include "core/app/config.h"

namespace korb {

std::string usageText(const std::string& program) {
  return strf(
      "Usage of %s:\n"
      "  -config string\n"
      "    \t配置文件路径 (default \"%s\")\n"
      "  -version\n"
      "    \t显示版本号\n",
      program, kDefaultConfigPath);
}

namespace {

bool parseBool(const std::string& v, bool& out) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
    out = true;
    return true;
  }
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    out = false;
    return true;
  }
  return false;
}

}  // namespace

ParseOutcome parseCommandLine(const std::vector<std::string>& args) {
  ParseOutcome res;
  std::string program = args.empty() ? "tandu-proxy" : args[0];
  auto bad = [&](const std::string& complaint) {
    res.kind = ParseOutcome::Bad;
    res.message = complaint + "\n" + usageText(program);
    return res;
  };
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" or an empty argument stops the parsing too, and whatever follows is ignored
    // without complaint.
    if (a.size() < 2 || a[0] != '-') break;  // first positional argument ends the flags
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--"
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return bad("bad flag syntax: " + a);
    std::optional<std::string> value;
    // Splits at the first "=", so "-config=a=b" gives the value "a=b". "-config=" gives an empty
    // value, which still counts as given and takes no further argument.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      res.kind = ParseOutcome::Help;
      res.message = usageText(program);
      return res;
    }
    if (name == "config") {
      if (!value) {
        if (i + 1 >= args.size()) return bad("flag needs an argument: -config");
        // The next argument is taken whatever it looks like: "-config -version" sets the path to
        // "-version".
        value = args[++i];
      }
      res.line.configPath = *value;
    } else if (name == "version") {
      // Only the "=" form can turn it off; in "-version false" the second word is positional and
      // the flag stays on.
      bool on = true;
      if (value && !parseBool(*value, on)) {
        return bad(strf("invalid boolean value %q for -version: parse error", *value));
      }
      res.line.version = on;
    } else {
      return bad("flag provided but not defined: -" + name);
    }
  }
  return res;
}

}  // namespace korb
