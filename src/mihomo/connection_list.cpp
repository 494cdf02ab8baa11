/*
 * Fetches the controller's live connections over HTTP and turns each into a capture row. The body
 * goes through a parser that drops members nobody reads, every element is decoded on its own, and
 * a row must fall within the LAN scope before it is offered to the CaptureRows the caller passed
 * in. A false result sends the caller to another source.
 */
#include "mihomo/connection_list.h"

#include <chrono>

#include "base/http_client.h"
#include "base/json_fields.h"
#include "base/json_reader.h"
#include "base/strings.h"
#include "core/app/config.h"
#include "core/system/logger.h"

namespace korb {

namespace {

using Json = nlohmann::json;

constexpr auto kControllerTimeout = std::chrono::seconds(3);

bool oneOf(std::string_view key, std::initializer_list<std::string_view> names) {
  for (auto n : names) {
    if (equalFoldASCII(key, n)) return true;
  }
  return false;
}

// A busy router's list runs to thousands of connections with a dozen
// members each; only the few read below are kept in the parsed tree.
Result<Json> parseConnectionList(std::string_view body) {
  jsonf::ReadOptions o;
  // Depth 1 holds the root's members, 3 those of one connection and 4 those of its metadata; the
  // array's elements take up depth 2. A member that rowOf reads must be named here too, or it
  // looks absent there.
  o.keep = [](int depth, std::string_view key) {
    switch (depth) {
      case 1:
        return oneOf(key, {"connections"});
      case 3:
        return oneOf(key, {"metadata", "chains", "upload", "download"});
      case 4:
        return oneOf(key, {"network", "sourceIP", "destinationIP", "sourcePort", "destinationPort"});
      default:
        return true;
    }
  };
  return jsonf::readText(body, o);
}

// Decodes one element. A null element is accepted and yields a row with proto "-", "0" bytes and
// link type "proxy"; any other value that is not an object is an error.
Result<ConnEntry> rowOf(const Json& c) {
  if (!c.is_null() && !c.is_object()) return fail(jsonf::typeError(c, "connection", "object"));
  ConnEntry e;
  std::string network;
  int64_t upload = 0, download = 0;
  if (const Json* m = c.is_object() ? jsonf::member(c, "metadata") : nullptr; m && !m->is_null()) {
    if (!m->is_object()) return fail(jsonf::typeError(*m, "connection.metadata", "object"));
    for (auto [key, out] :
         {std::pair{"network", &network}, std::pair{"sourceIP", &e.srcIp}, std::pair{"destinationIP", &e.dstIp},
          std::pair{"sourcePort", &e.sport}, std::pair{"destinationPort", &e.dport}}) {
      if (auto s = jsonf::read(*m, key, *out, key); !s) return fail(s.error());
    }
  }
  std::string lastChain;
  if (c.is_object()) {
    if (auto s = jsonf::read(c, "upload", upload, "upload"); !s) return fail(s.error());
    if (auto s = jsonf::read(c, "download", download, "download"); !s) return fail(s.error());
    if (const Json* chains = jsonf::member(c, "chains"); chains && !chains->is_null()) {
      if (!chains->is_array()) return fail(jsonf::typeError(*chains, "connection.chains", "[]string"));
      // Each link overwrites lastChain, so the last one decides the link type: ["a", "direct"]
      // gives a direct row, ["direct", "a"] a proxy row. An empty or absent chain counts as proxy.
      for (const auto& link : *chains) {
        if (auto s = jsonf::asString(link, lastChain, "chains"); !s) return fail(s.error());
      }
    }
  }
  e.proto = network.empty() ? "-" : asciiUpper(network);
  e.state = "ESTABLISHED";
  e.packets = "0";
  // Both directions are added up: upload 1200 and download 300 give "1500".
  e.bytes = std::to_string(upload + download);
  e.linkType = foldForMatch(lastChain) == "direct" ? "direct" : "proxy";
  return e;
}

}  // namespace

ControllerAccess ControllerAccess::of(const ClashProxyConfig& clash) {
  ControllerAccess a{std::string(trimSpace(clash.externalController)), std::string(trimSpace(clash.secret))};
  if (a.address.empty()) a.address = kCaptureControllerDefault;
  return a;
}

Status mihomoConnectionRows(std::string_view body, const std::vector<IPv4Net>& lanNets, CaptureRows& rows) {
  auto doc = parseConnectionList(body);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return fail(jsonf::typeError(*doc, "connections", "object"));
  const Json* list = jsonf::member(*doc, "connections");
  if (list && !list->is_null() && !list->is_array()) return fail(jsonf::typeError(*list, "connections", "array"));
  // An object whose list is absent or null means no connections, which is a success without rows.
  if (!list || list->is_null()) return {};
  // A source filter replaces the LAN scope, and without known LAN nets nothing is scoped out.
  const bool scope = rows.filters().src.empty() && !lanNets.empty();
  for (const auto& c : *list) {
    // Every element is checked, also past the limit: one that does not
    // decode makes the whole list unusable.
    auto row = rowOf(c);
    if (!row) return fail(row.error());
    if (scope && !ipInNets(row->srcIp, lanNets)) continue;
    rows.offer(std::move(*row));
  }
  return {};
}

// rows is touched only after a 200 answer, so an earlier false leaves it as it was; a decoding
// failure can leave the rows offered before the bad element.
bool readMihomoConnections(const ControllerAccess& access, const std::vector<IPv4Net>& lanNets, CaptureRows& rows) {
  for (char c : access.address) {
    // The address goes into the URL as it stands, so a blank or control byte ends the attempt
    // before anything is sent. The cast keeps bytes above 0x7f from counting as negative, which
    // would reject them here.
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
  }
  HttpClientOptions opts;
  opts.timeout = kControllerTimeout;
  HttpRequest req{"GET", "http://" + access.address + "/connections", {}, {}};
  if (!access.secret.empty()) req.headers.emplace_back("Authorization", "Bearer " + access.secret);
  auto res = HttpClient(opts).send(req);
  if (!res) {
    KLOG("[抓包] mihomo connections API 不可用，回退 conntrack: %v", res.error());
    return false;
  }
  if (res->status != 200) {
    KLOG("[抓包] mihomo connections API 返回 %d，回退 conntrack", res->status);
    return false;
  }
  if (auto s = mihomoConnectionRows(res->body, lanNets, rows); !s) {
    KLOG("[抓包] 解析 mihomo connections API 失败，回退 conntrack: %v", s.error());
    return false;
  }
  return true;
}

}  // namespace korb
