/*
 * Gives each compiled-in script a route of its own and answers from memory: registration looks the
 * bytes up once, and one shared function serves them on each request.
 */
#include "api/web_assets.h"

#include <string>

#include "api/byte_ranges.h"
#include "api/embedded_assets.h"
#include "api/json_response.h"

namespace korb {
namespace {

// Each name is both the key of the embedded asset and the end of its URL.
constexpr const char* kScripts[] = {"qrcode.min.js", "group-order.js"};

void serveScript(std::string_view script, const WebRequest& req, WebResponse& res) {
  res.setHeader("X-Content-Type-Options", "nosniff");
  // No Last-Modified: the bytes are the build's, with no date of their own.
  serveStaticFile(req, res, script, "application/javascript; charset=utf-8");
}

}  // namespace

void registerWebAssets(RouteTable& routes) {
  for (const char* name : kScripts) {
    // The handler keeps this view and copies nothing, so the bytes must outlive the routes.
    const std::string_view script = embeddedAsset(name);
    routes.add(std::string(kWebAssetPrefix) + name,
               MethodRule::only({"GET", "HEAD"}, MethodRule::Other::Plain405, "method not allowed", "GET, HEAD"),
               [script](const WebRequest& req, WebResponse& res) { serveScript(script, req, res); });
  }
}

}  // namespace korb
