// "/": the desktop page, or the phone page for a phone's browser; every path
// that no other route has ends here with 404.
#include "api/root_page.h"
#include "api/routes.h"

namespace korb {

void addPageRoutes(RouteTable& t, const RouteDeps& d) {
  t.add("/", anyMethod(),
        [&pages = d.pages](const WebRequest& req, WebResponse& res) { serveRootPage(req, res, pages); });
}

}  // namespace korb
