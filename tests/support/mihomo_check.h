// Checks of mihomo configurations against real readers: the published
// configuration schema with Debian's python3-jsonschema, a reference check
// (every name a rule, group, listener or "dialer-proxy" uses is defined),
// and loading with a YAML 1.1 and a YAML 1.2 reader. The work is done by
// tests/support/mihomo_check.py under the system's python3; the schema is
// the pinned file that setup.sh installs.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/error.h"

namespace korb::testing {

// Where setup.sh puts the schema (tests/fixtures/schema/, not in git).
std::string mihomoSchemaPath();

// One list of problems per document, in order; an empty list means valid.
// Fails when the check cannot run (schema or python packages missing).
Result<std::vector<std::vector<std::string>>> mihomoDocumentProblems(const std::vector<std::string>& yamlDocuments);

// The smallest document that holds the given proxy entries.
nlohmann::json minimalDocumentWithProxies(const nlohmann::json& proxies);

struct LoadedYAML {
  nlohmann::json yaml11;  // PyYAML
  nlohmann::json yaml12;  // ruamel.yaml
};
Result<LoadedYAML> loadYAMLTwice(const std::string& yamlText);

}  // namespace korb::testing
