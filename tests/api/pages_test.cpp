// The root page's file search and template cleaning, the phone test.
#include <gtest/gtest.h>

#include <random>

#include "api/root_page.h"
#include "base/files.h"
#include "support/test_support.h"

namespace korb {
namespace {

// The cleaning as first written: remove the first "<%" … "%>" until none is
// left. The one-pass version must agree with it on every text.
std::string cleanByRepeatedRemoval(std::string text) {
  // The two fixed tags go first because the order can change the result. In "<%a<%+header%>b%>"
  // this leaves "<%ab%>", which then vanishes whole; the general loop alone would stop at the
  // first "%>" and leave "b%>".
  for (const char* fixed : {"<%+header%>", "<%+footer%>"}) {
    // The search goes on from p, not past it, since the text that closed up there may begin with
    // another such tag. One that the join forms from before p is left to the general loop.
    for (auto p = text.find(fixed); p != std::string::npos; p = text.find(fixed, p)) text.erase(p, strlen(fixed));
  }
  for (;;) {
    // Each round starts again from the beginning because a removal can join a new tag:
    // "<<%x%>%y%>z" becomes "<%y%>z" and then "z".
    auto open = text.find("<%");
    if (open == std::string::npos) break;
    // Searching from open itself lets both marks share one percent sign, so "<%>" counts as a
    // whole tag and is removed.
    auto close = text.find("%>", open);
    // If nothing closes the first open mark, nothing closes a later one either, and the tail stays
    // as it is.
    if (close == std::string::npos) break;
    text.erase(open, close + 2 - open);
  }
  return text;
}

TEST(TemplateTags, AreRemovedFromTheDesktopPage) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"<%+header%><h1>Korb</h1><%+footer%>", "<h1>Korb</h1>"},
      {"a<%= pcdata(x) %>b<% if y then %>c<% end %>d", "abcd"},
      {"page<% unclosed tail", "page<% unclosed tail"},
      {"stray %> before <%x%>after", "stray %> before after"},
      {"<<%x%>%y%>z", "z"},
      {"<%>", ""},
      {"<%+header", "<%+header"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanTemplateTags(c.in), c.out) << c.in;
}

TEST(TemplateTags, OnePassAgreesWithRepeatedRemoval) {
  // With a fixed seed the generator gives the same texts on each run, so a failure can be
  // repeated.
  std::mt19937 rng(7);
  // These few characters make marks frequent, overlapping and unclosed. They cannot spell the
  // header or footer tag, so only the table above covers those.
  const char alphabet[] = "<%>+a";
  for (int i = 0; i < 20000; ++i) {
    std::string s(rng() % 14, 'a');
    // The remainder by 5 picks one of the five characters and never the terminating NUL.
    for (auto& ch : s) ch = alphabet[rng() % 5];
    ASSERT_EQ(cleanTemplateTags(s), cleanByRepeatedRemoval(s)) << s;
  }
}

TEST(MobileUA, MatchesPhoneMarkersInAnyCase) {
  struct Case {
    const char* ua;
    bool mobile;
  } cases[] = {
      {"Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X)", true},
      {"Mozilla/5.0 (Linux; ANDROID 14; Pixel 8)", true},
      {"Mozilla/5.0 (Windows Phone 10.0)", true},
      {"BlackBerry9700", true},
      {"Mozilla/5.0 (X11; Linux x86_64) Chrome/126.0", false},
      {"", false},
  };
  for (const auto& c : cases) {
    WebRequest req;
    req.headers.emplace_back("User-Agent", c.ua);
    EXPECT_EQ(isMobileUA(req), c.mobile) << c.ua;
  }
}

// Three places a page can come from, laid out in two temporary directories: the installed view
// under root, and the source tree and the bare file under work.
struct Pages {
  testing::TempDir root;
  testing::TempDir work;
  Env env{nullptr, nullptr, root.path()};
  // Members are initialised in the order they are declared, so both directories and env must stand
  // above this line.
  PageFiles files = pageFiles(env, work.path());

  // Errors are ignored here; a page that was not written shows up as a wrong body in the test.
  void put(const std::string& path, const std::string& text) const {
    (void)makeDirs(dirName(path));
    (void)writeFile(path, text, 0644);
  }
  std::string luci(const char* name) const { return root.path() + "/usr/lib/lua/luci/view/razizizeru/" + name; }
  std::string source(const char* name) const {
    return work.path() + "/luci/luci-app-tandu-proxy/luasrc/view/razizizeru/" + name;
  }
  std::string local(const char* name) const { return work.path() + "/" + name; }
};

// Calls the page handlers directly, without a listener. An empty ua or view leaves the header or
// parameter out altogether.
WebResponse get(const PageFiles& files, const std::string& path, const std::string& ua = "",
                const std::string& view = "", bool mobileListener = false) {
  WebRequest req;
  req.method = "GET";
  req.path = path;
  if (!ua.empty()) req.headers.emplace_back("User-Agent", ua);
  if (!view.empty()) req.params.emplace_back("view", view);
  WebResponse res;
  if (mobileListener) {
    serveMobileListenerPage(req, res, files);
  } else {
    serveRootPage(req, res, files);
  }
  return res;
}

constexpr const char* kPhone = "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) Mobile/15E148";

TEST(RootPage, PicksTheFirstReadableFileAndCleansOnlyTheDesktopPage) {
  Pages p;
  // With no file anywhere the answer is 500, and the text tells which of the two pages is missing.
  EXPECT_EQ(get(p.files, "/").status, 500);
  EXPECT_EQ(get(p.files, "/").body, "界面文件未找到\n");
  EXPECT_EQ(get(p.files, "/", kPhone).body, "手机页面未找到\n");

  p.put(p.local("main.htm"), "<%+header%>LOCAL<%=x%>");
  p.put(p.local("mobile.htm"), "PHONE-LOCAL<%=x%>");
  auto res = get(p.files, "/");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "LOCAL");
  EXPECT_EQ(res.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(get(p.files, "/", kPhone).body, "PHONE-LOCAL<%=x%>");
  // Only the view named deployment gives a phone the desktop page, cleaned as usual; another value
  // changes nothing.
  EXPECT_EQ(get(p.files, "/", kPhone, "deployment").body, "LOCAL");
  EXPECT_EQ(get(p.files, "/", kPhone, "other").body, "PHONE-LOCAL<%=x%>");
  // The phone listener never serves the working directory's copy.
  EXPECT_EQ(get(p.files, "/", "", "", true).status, 500);

  // Files are added from the last choice to the first, so each step shows the new place winning
  // over the older ones. p.files was made before any of them existed, so the search happens on
  // each request.
  p.put(p.source("main.htm"), "SOURCE");
  p.put(p.source("mobile.htm"), "PHONE-SOURCE");
  EXPECT_EQ(get(p.files, "/").body, "SOURCE");
  EXPECT_EQ(get(p.files, "/", "", "", true).body, "PHONE-SOURCE");

  p.put(p.luci("main.htm"), "LUCI");
  p.put(p.luci("mobile.htm"), "PHONE-LUCI");
  EXPECT_EQ(get(p.files, "/").body, "LUCI");
  EXPECT_EQ(get(p.files, "/", kPhone).body, "PHONE-LUCI");
  EXPECT_EQ(get(p.files, "/", "", "", true).body, "PHONE-LUCI");

  // A directory in the way counts as unreadable.
  testing::removeTree(p.luci("main.htm"));
  (void)makeDirs(p.luci("main.htm"));
  // The search moves on to the next place instead of failing.
  EXPECT_EQ(get(p.files, "/").body, "SOURCE");
}

TEST(RootPage, OtherPathsAreNotFound) {
  Pages p;
  // A page is there to be served, so the 404 comes from the path and not from a missing file,
  // which would give 500.
  p.put(p.local("main.htm"), "LOCAL");
  for (bool phoneListener : {false, true}) {
    auto res = get(p.files, "/x", "", "", phoneListener);
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.body, "404 page not found\n");
    EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
  }
}

}  // namespace
}  // namespace korb
