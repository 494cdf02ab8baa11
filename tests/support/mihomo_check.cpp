/*
 * Hands YAML to a Python script through files in a temporary directory and turns the JSON it
 * prints into C++ values. Both functions that take YAML go through runScript, where a run that
 * fails, a bad exit and output that is not JSON each become an error. The directory is a local of
 * the calling function, so it outlives the script's run.
 */
#include "support/mihomo_check.h"

#include <chrono>
#include <filesystem>

#include "base/command.h"
#include "base/files.h"
#include "support/test_support.h"

namespace korb::testing {

namespace {

// Debian's interpreter, where python3-jsonschema and the YAML readers are
// installed; a python3 earlier on PATH (pyenv and the like) lacks them.
constexpr const char* kPython = "/usr/bin/python3";

std::string scriptPath() { return std::string(TANDU_SOURCE_DIR) + "/tests/support/mihomo_check.py"; }

Result<nlohmann::json> runScript(std::vector<std::string> args) {
  Command cmd;
  cmd.argv = {kPython, scriptPath()};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.timeout = std::chrono::seconds(120);
  SystemCommandRunner runner;
  auto res = runner.run(cmd);
  if (!res) return fail(res.error());
  if (!res->ok()) return fail(Error("mihomo_check.py: " + res->errorText() + ": " + res->err));
  // With exceptions turned off, bad JSON gives a discarded value, tested next, instead of a throw.
  auto parsed = nlohmann::json::parse(res->out, nullptr, false);
  if (parsed.is_discarded()) return fail(Error("mihomo_check.py printed no JSON: " + res->out + res->err));
  return parsed;
}

}  // namespace

std::string mihomoSchemaPath() {
  return std::string(TANDU_SOURCE_DIR) + "/tests/fixtures/schema/meta-json-schema.json";
}

Result<std::vector<std::vector<std::string>>> mihomoDocumentProblems(const std::vector<std::string>& yamlDocuments) {
  if (!std::filesystem::exists(mihomoSchemaPath())) {
    return fail(Error("mihomo schema missing at " + mihomoSchemaPath() + "; run ./setup.sh to install it"));
  }
  TempDir dir;
  // Answers are matched to documents by position alone, so the order of the paths matters: two
  // documents give "check", the schema, doc-0.yaml, doc-1.yaml.
  std::vector<std::string> args = {"check", mihomoSchemaPath()};
  for (size_t i = 0; i < yamlDocuments.size(); ++i) {
    const std::string path = dir.file("doc-" + std::to_string(i) + ".yaml");
    if (auto st = writeFile(path, yamlDocuments[i], 0644); !st) return fail(st.error());
    args.push_back(path);
  }
  auto out = runScript(args);
  if (!out) return fail(out.error());
  std::vector<std::vector<std::string>> problems;
  for (const auto& list : *out) problems.push_back(list.get<std::vector<std::string>>());
  // Callers pair list i with document i; a shorter or longer answer would shift or lose problems.
  if (problems.size() != yamlDocuments.size()) return fail(Error("mihomo_check.py answered for the wrong count"));
  return problems;
}

nlohmann::json minimalDocumentWithProxies(const nlohmann::json& proxies) {
  // A brace list of pairs that start with a string becomes a JSON object; array() makes the rules
  // a list even with one entry.
  return {{"mode", "rule"}, {"proxies", proxies}, {"rules", nlohmann::json::array({"MATCH,DIRECT"})}};
}

Result<LoadedYAML> loadYAMLTwice(const std::string& yamlText) {
  TempDir dir;
  const std::string path = dir.file("doc.yaml");
  if (auto st = writeFile(path, yamlText, 0644); !st) return fail(st.error());
  auto out = runScript({"load", path});
  if (!out) return fail(out.error());
  return LoadedYAML{(*out)["yaml11"], (*out)["yaml12"]};
}

}  // namespace korb::testing
