// The real service for the editing API's tests: a sandbox root, a network
// namespace of its own (so its firewall clean-up and the engines it starts
// stay there, and fixed engine ports are free), and an HTTP client that
// talks to it from inside the namespace with the LuCI pages' headers. Every
// answer can be held against data.json as the service wrote it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "api_service.h"
#include "support/child_process.h"
#include "support/netns.h"
#include "support/test_support.h"

namespace korb::testing {

struct EditServiceOptions {
  // Added to the service's environment.
  std::map<std::string, std::string> env;
  // The service runs through this command (setpriv …) inside the namespace.
  std::vector<std::string> prefix;
  // The xray stand-in at /usr/bin/xray and small geodata files, so applies
  // and node tests start an engine.
  bool engine = false;
  // Runs on the root before the service starts.
  std::function<void(const TempRoot&)> prepare;
  // Runs once the namespace exists, before the service starts: peers the
  // service needs can start in it and name themselves in its environment.
  std::function<void(const NetNamespace&, std::map<std::string, std::string>& env)> beforeStart;
};

class EditService {
 public:
  explicit EditService(EditServiceOptions options = {});
  ~EditService();
  EditService(const EditService&) = delete;
  EditService& operator=(const EditService&) = delete;

  // Whether the namespace exists and the service answers; problem() says why
  // not.
  bool ok() const { return problem_.empty(); }
  const std::string& problem() const { return problem_; }

  CurlAnswer call(const std::string& method, const std::string& path, const std::string& body = "") const;
  // The answer's body as JSON (discarded when it is none).
  static nlohmann::json json(const CurlAnswer& a);
  // data.json as the service last wrote it.
  nlohmann::json data() const;
  std::string log() const { return process_.stderrText(); }

  const NetNamespace& ns() const { return ns_; }
  const TempRoot& root() const { return root_; }
  ChildProcess& process() { return process_; }
  int port() const { return port_; }
  const std::string& spawns() const { return spawns_; }

 private:
  NetNamespace ns_;
  TempRoot root_;
  TempDir out_;
  int port_ = 19080;  // any port: the namespace has nothing else listening
  std::string spawns_;
  ChildProcess process_;
  std::string problem_;
};

// The whole document after a call against the one before and the change the
// call should have made: nothing else may differ. A mismatch shows as a JSON
// patch from what was wanted to what is there.
void expectDataChange(const nlohmann::json& before, const nlohmann::json& after,
                      const std::function<void(nlohmann::json&)>& change, const std::string& what);

}  // namespace korb::testing
