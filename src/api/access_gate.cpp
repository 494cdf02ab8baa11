#include "api/access_gate.h"

#include <arpa/inet.h>

#include <algorithm>

#include "api/json_response.h"
#include "core/links/link_url.h"

namespace korb {
namespace {

std::string_view trimSpace(std::string_view s) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// net.SplitHostPort: "host:port" or "[v6]:port"; nothing without a port.
bool splitHostPort(std::string_view hostport, std::string& host) {
  if (!hostport.empty() && hostport.front() == '[') {
    auto end = hostport.find(']');
    if (end == std::string_view::npos || end + 1 >= hostport.size() || hostport[end + 1] != ':') return false;
    if (hostport.find(']', end + 1) != std::string_view::npos) return false;
    host = std::string(hostport.substr(1, end - 1));
    return true;
  }
  auto colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return false;
  if (hostport.substr(0, colon).find(':') != std::string_view::npos) return false;  // too many colons
  host = std::string(hostport.substr(0, colon));
  return true;
}

std::string normaliseHost(std::string_view h) {
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.remove_prefix(1);
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.remove_suffix(1);
  std::string out = lower(h);
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

bool isIPLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The Host kinds a rebinding page cannot choose: only the router's owner
// decides what an IP literal or the router's own names point to.
bool hostCarriesLuCITrust(std::string_view requestHost, const LuCITrust& trust) {
  std::string host;
  if (!splitHostPort(requestHost, host)) host = std::string(requestHost);
  host = normaliseHost(host);
  if (host.empty()) return false;
  if (host == "localhost" || isIPLiteral(host)) return true;
  return std::find(trust.routerNames.begin(), trust.routerNames.end(), host) != trust.routerNames.end();
}

}  // namespace

bool sameRequestHost(std::string_view originHost, std::string_view requestHost) {
  std::string host;
  if (!splitHostPort(requestHost, host)) {
    host = std::string(requestHost);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  }
  std::string origin = normaliseHost(originHost);
  if (origin.empty()) return false;
  return origin == normaliseHost(host);
}

std::string hostWithoutPort(std::string_view host) {
  std::string h;
  if (!splitHostPort(host, h)) return std::string(host);
  if (h.find(':') != std::string::npos) return "[" + h + "]";
  return h;
}

bool isTrustedLuCIRequest(const httplib::Request& req, const LuCITrust& trust) {
  if (req.get_header_value("X-LuCI-Request") != "1") return false;
  std::string origin = req.get_header_value("Origin");
  std::string source(trimSpace(origin));
  if (source.empty()) source = std::string(trimSpace(req.get_header_value("Referer")));
  if (source.empty() || lower(source) == "null") return false;
  auto url = parseURL(source);
  if (!url || (url->scheme != "http" && url->scheme != "https")) return false;
  std::string requestHost = req.get_header_value("Host");
  std::string name = url->hostname();
  if (name.empty() || !sameRequestHost(name, requestHost)) return false;
  if (!hostCarriesLuCITrust(requestHost, trust)) return false;
  return trust.isLocalClient && trust.isLocalClient(req.remote_addr);
}

std::string cookieValue(const httplib::Request& req, std::string_view name) {
  auto range = req.headers.equal_range("Cookie");
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view rest = it->second;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view part = trimSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      auto eq = part.find('=');
      if (eq == std::string_view::npos || trimSpace(part.substr(0, eq)) != name) continue;
      std::string_view value = trimSpace(part.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return "";
}

std::string extractToken(const httplib::Request& req) {
  std::string auth = req.get_header_value("Authorization");
  if (auth.starts_with("Bearer ")) auth.erase(0, 7);
  if (!auth.empty()) return auth;
  std::string query = req.get_param_value("token");
  if (!query.empty()) return query;
  return cookieValue(req, "tp_token");
}

SameHost sameHostCheck(const httplib::Request& req, httplib::Response& res) {
  std::string raw = req.get_header_value("Origin");
  std::string_view origin = trimSpace(raw);
  if (!origin.empty()) {
    auto url = parseURL(origin);
    if (!url || !sameRequestHost(url->hostname(), req.get_header_value("Host"))) {
      plainTextResponse(res, 403, "cross-origin request denied");
      return SameHost::Answered;
    }
    res.set_header("Access-Control-Allow-Origin", std::string(origin));
    res.set_header("Vary", "Origin");
    res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
    res.set_header("Access-Control-Allow-Headers", "Content-Type, X-Device-Token, X-LuCI-Request, Authorization");
    res.set_header("Access-Control-Max-Age", "3600");
  }
  if (req.method == "OPTIONS") {
    res.status = 204;
    return SameHost::Answered;
  }
  return SameHost::Pass;
}

}  // namespace korb
