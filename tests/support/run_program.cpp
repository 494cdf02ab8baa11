#include <algorithm>
#include <chrono>
#include <filesystem>

#include "base/command.h"
#include "support/test_support.h"

namespace korb::testing {

Result<std::string> runProgram(std::vector<std::string> argv, std::optional<std::string> input) {
  Command cmd;
  cmd.argv = std::move(argv);
  cmd.input = std::move(input);
  cmd.timeout = std::chrono::seconds(60);
  auto r = SystemCommandRunner().run(cmd);
  if (!r) return fail(r.error());
  if (!r->ok()) return fail(r->combined());
  return r->out;
}

std::vector<std::string> dirEntries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace korb::testing
