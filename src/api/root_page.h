// The pages: the desktop page (LuCI's main.htm, cleaned of template tags) or
// the phone page (mobile.htm, sent as it is), read from disk on every
// request.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/web_request.h"
#include "base/env.h"

namespace korb {

struct PageFiles {
  std::vector<std::string> mobile;          // the API listener's search list
  std::vector<std::string> mobileListener;  // the phone listener's: no "./mobile.htm"
  std::vector<std::string> desktop;
};

// The search lists: the LuCI view directory (under the environment's root),
// the source tree's view directory and the working directory (workDir, "."
// when empty).
PageFiles pageFiles(const Env& env, const std::string& workDir);

// Whether the User-Agent names a phone or tablet.
bool isMobileUA(const WebRequest& req);

// Drops "<%+header%>" and "<%+footer%>", then every "<%" … "%>" block. An
// unclosed "<%" stays with all that follows; a "%>" before the first "<%"
// stays too.
std::string cleanTemplateTags(std::string text);

// The content of the first file of the list that can be read.
std::optional<std::string> readFirstFile(const std::vector<std::string>& paths);

// "/" of the API listener.
void serveRootPage(const WebRequest& req, WebResponse& res, const PageFiles& files);
// "/" of the phone listener.
void serveMobileListenerPage(const WebRequest& req, WebResponse& res, const PageFiles& files);

}  // namespace korb
