/*
 * Picks the page file for a request and sends it as HTML. pageFiles builds ordered search lists,
 * readFirstFile takes the first readable entry, and the two serve functions answer "/" and give
 * 404 for other paths. The API listener chooses between phone and desktop page by User-Agent, and
 * template tags are stripped from the desktop page alone; the phone listener does not look at the
 * User-Agent.
 */
#include "api/root_page.h"

#include <algorithm>
#include <array>

#include "api/json_response.h"
#include "base/files.h"
#include "base/strings.h"

namespace korb {
namespace {

constexpr const char* kLuCIViewDir = "/usr/lib/lua/luci/view/razizizeru/";
constexpr const char* kSourceViewDir = "luci/luci-app-tandu-proxy/luasrc/view/razizizeru/";
constexpr const char* kHTML = "text/html; charset=utf-8";

void eraseAll(std::string& text, std::string_view what) {
  // The search resumes where the text closed up, so a tag joined from both sides of a removal is
  // missed here; cleanTemplateTags still drops it as an ordinary block.
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos)) text.erase(pos, what.size());
}

void sendPage(WebResponse& res, std::string page) {
  res.status = 200;
  res.setContent(std::move(page), kHTML);
}

}  // namespace

PageFiles pageFiles(const Env& env, const std::string& workDir) {
  std::string dir = workDir.empty() ? std::string(".") : workDir;
  auto inWork = [&](const std::string& rel) { return dir + "/" + rel; };
  PageFiles f;
  f.mobileListener = {env.fixed(std::string(kLuCIViewDir) + "mobile.htm"),
                      inWork(std::string(kSourceViewDir) + "mobile.htm")};
  // Copied before the working directory's file is added, which keeps that last entry out of the
  // phone listener's list.
  f.mobile = f.mobileListener;
  f.mobile.push_back(inWork("mobile.htm"));
  f.desktop = {env.fixed(std::string(kLuCIViewDir) + "main.htm"), inWork(std::string(kSourceViewDir) + "main.htm"),
               inWork("main.htm")};
  return f;
}

bool isMobileUA(const WebRequest& req) {
  static constexpr std::array<std::string_view, 7> kMarkers = {"mobile", "android",    "iphone",       "ipad",
                                                               "ipod",   "blackberry", "windows phone"};
  // The markers are lower case and match only because the header is lowered first; a missing or
  // unknown agent gets the desktop page.
  const std::string ua = asciiLower(req.header("User-Agent"));
  return std::any_of(kMarkers.begin(), kMarkers.end(),
                     [&](std::string_view m) { return ua.find(m) != std::string::npos; });
}

std::string cleanTemplateTags(std::string text) {
  eraseAll(text, "<%+header%>");
  eraseAll(text, "<%+footer%>");
  // One pass that gives what repeated "remove the first <% … %>" gives: a
  // removal can join a "<" before the tag with a "%" after it into a new
  // opening, which the next round then finds first.
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (;;) {
    // Handles an opening split across a removal. In "<<% a %>% b %>c" the first block goes, out
    // holds "<" and the text continues with "% b %>c"; the "<" is dropped too and "c" remains.
    if (!out.empty() && out.back() == '<' && pos < text.size() && text[pos] == '%') {
      auto close = text.find("%>", pos);
      if (close == std::string::npos) break;
      out.pop_back();
      pos = close + 2;
      continue;
    }
    auto open = text.find("<%", pos);
    if (open == std::string::npos) break;
    // Searching from open + 1 lets one "%" serve both ends, so "<%>" counts as a complete block,
    // as it does in the joined case above.
    auto close = text.find("%>", open + 1);
    if (close == std::string::npos) break;
    out.append(text, pos, open - pos);
    pos = close + 2;
  }
  out.append(text, pos, std::string::npos);
  return out;
}

std::optional<std::string> readFirstFile(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    if (isDirectory(p)) continue;
    if (auto text = readFile(p)) return std::move(*text);
  }
  return std::nullopt;
}

void serveRootPage(const WebRequest& req, WebResponse& res, const PageFiles& files) {
  if (req.path != "/") {
    plainTextResponse(res, 404, "404 page not found");
    return;
  }
  // With view=deployment a phone gets the desktop page.
  bool mobile = isMobileUA(req) && req.param("view") != "deployment";
  if (mobile) {
    auto page = readFirstFile(files.mobile);
    if (!page) return plainTextResponse(res, 500, "手机页面未找到");
    return sendPage(res, std::move(*page));
  }
  auto page = readFirstFile(files.desktop);
  if (!page) return plainTextResponse(res, 500, "界面文件未找到");
  sendPage(res, cleanTemplateTags(std::move(*page)));
}

void serveMobileListenerPage(const WebRequest& req, WebResponse& res, const PageFiles& files) {
  if (req.path != "/") {
    plainTextResponse(res, 404, "404 page not found");
    return;
  }
  auto page = readFirstFile(files.mobileListener);
  if (!page) return plainTextResponse(res, 500, "手机页面未找到");
  sendPage(res, std::move(*page));
}

}  // namespace korb
