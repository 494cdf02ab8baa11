#include "api/web_assets.h"

#include <string>

#include "api/byte_ranges.h"
#include "api/embedded_assets.h"
#include "api/json_response.h"

namespace korb {
namespace {

constexpr const char* kScripts[] = {"qrcode.min.js", "group-order.js"};

void serveScript(const EmbeddedAsset* asset, const WebRequest& req, WebResponse& res) {
  if (!asset) {
    // Only a build without the downloaded library lacks one.
    plainTextResponse(res, 404, "404 page not found");
    return;
  }
  res.setHeader("X-Content-Type-Options", "nosniff");
  // No Last-Modified: the bytes are the build's, with no date of their own.
  serveStaticFile(req, res, asset->data, "application/javascript; charset=utf-8");
}

}  // namespace

void registerWebAssets(RouteTable& routes) {
  for (const char* name : kScripts) {
    const EmbeddedAsset* asset = findEmbeddedAsset(name);
    routes.add(std::string(kWebAssetPrefix) + name,
               MethodRule::only({"GET", "HEAD"}, MethodRule::Other::Plain405, "method not allowed", "GET, HEAD"),
               [asset](const WebRequest& req, WebResponse& res) { serveScript(asset, req, res); });
  }
}

}  // namespace korb
