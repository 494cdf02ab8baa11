// The real service in a sandbox root for the web API's tests: its own
// ports, the LuCI page files, and curl as the HTTP client. Service and curl
// run in a network namespace of the test's own, so the firewall clean-up of
// the service never reaches the machine's rules and 127.0.0.1 stays the
// router itself.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/netns.h"
#include "support/test_support.h"

namespace korb::testing {

struct CurlAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// curl inside ns with the given extra arguments (the URL comes last): the
// status, headers and body; status 0 when curl failed.
CurlAnswer curlIn(const NetNamespace& ns, const std::vector<std::string>& args, const std::string& url);

class APIService {
 public:
  // Starts the service with mobile.htm and main.htm in the LuCI view folder;
  // extraConfig holds more keys of config.json ("\"key\": value, …").
  explicit APIService(const std::string& extraConfig = "") : APIService(extraConfig, "", {}) {}
  // The same with a data.json of the test's own (none when empty) and more
  // variables in the service's environment.
  APIService(const std::string& extraConfig, const std::string& dataJSON,
             const std::map<std::string, std::string>& env);
  ~APIService();

  int port() const { return port_; }
  std::string url(const std::string& path, int port = 0) const;
  // curl with the given extra arguments; the URL comes last.
  CurlAnswer curl(const std::vector<std::string>& args, const std::string& url) const;
  // The headers the LuCI pages send from http://127.0.0.1:port.
  std::vector<std::string> luciHeaders() const;
  CurlAnswer luciPost(const std::string& path, const std::string& body) const;
  // Logs in through the API and returns the token ("" on failure).
  std::string login(const std::string& user, const std::string& password) const;
  std::string log() const;
  bool running();
  ChildProcess& process() { return process_; }
  const std::string& root() const { return root_.path(); }
  const NetNamespace& netns() const { return ns_; }

  static const char* kDesktopPage;
  static const char* kMobilePage;

 private:
  NetNamespace ns_;
  TempDir root_;
  TempDir out_;
  int port_;
  ChildProcess process_;
};

}  // namespace korb::testing
