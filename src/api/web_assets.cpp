#include "api/web_assets.h"

#include <string>

#include "api/embedded_assets.h"
#include "api/json_response.h"

namespace korb {
namespace {

constexpr const char* kScripts[] = {"qrcode.min.js", "group-order.js"};

void serveScript(const EmbeddedAsset* asset, httplib::Response& res) {
  if (!asset) {
    // Only a build without the downloaded library lacks one.
    plainTextResponse(res, 404, "404 page not found");
    return;
  }
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Accept-Ranges", "bytes");
  // The server applies Range (206, or 416 when unsatisfiable) and drops the
  // body of HEAD; its streaming path miscounts unsatisfiable ranges, so the
  // bytes go in as a whole body.
  res.set_content(std::string(asset->data), "application/javascript; charset=utf-8");
}

}  // namespace

void registerWebAssets(RouteTable& routes) {
  for (const char* name : kScripts) {
    const EmbeddedAsset* asset = findEmbeddedAsset(name);
    routes.add(std::string(kWebAssetPrefix) + name,
               MethodRule::only({"GET", "HEAD"}, MethodRule::Other::Plain405, "method not allowed", "GET, HEAD"),
               [asset](const httplib::Request&, httplib::Response& res) { serveScript(asset, res); });
  }
}

}  // namespace korb
