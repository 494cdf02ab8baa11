/*
 * Maps a request's path to a route, checks its method and runs the handler or writes the refusal.
 * serve and workFor use the same lookup and the same method rule, so a request that would be
 * refused gets the default work plan, not the route's.
 */
#include "api/route_table.h"

#include <algorithm>

#include "api/json_response.h"

namespace korb {

bool MethodRule::takes(std::string_view method) const {
  // The handler sees every method itself; the methods list is not consulted.
  if (other == Other::Handler) return true;
  return std::find(methods.begin(), methods.end(), method) != methods.end();
}

void MethodRule::refuse(WebResponse& res) const {
  if (!allowHeader.empty()) res.setHeader("Allow", allowHeader);
  switch (other) {
    case Other::Handler:
      return;
    case Other::Empty200:
      res.status = 200;
      return;
    case Other::Bare405:
      res.status = 405;
      return;
    case Other::JSON405:
      jsonError(res, 405, text);
      return;
    case Other::Plain405:
      plainTextResponse(res, 405, text);
      return;
  }
}

WorkPlan WorkRule::planFor(std::string_view method) const {
  if (allMethods || std::find(methods.begin(), methods.end(), method) != methods.end()) return plan;
  return {};
}

bool RouteTable::add(std::string path, MethodRule rule, RouteHandler handler, WorkRule work) {
  // The first registration of a path stands; a duplicate changes nothing and returns false.
  if (index_.contains(path)) return false;
  // Must come before the push: the current size is the new route's index, and path is moved away
  // below.
  index_.emplace(path, routes_.size());
  routes_.push_back(Route{std::move(path), std::move(rule), std::move(handler), std::move(work)});
  return true;
}

const Route* RouteTable::find(std::string_view path) const {
  auto it = index_.find(std::string(path));
  return it == index_.end() ? nullptr : &routes_[it->second];
}

const Route* RouteTable::routeFor(std::string_view path) const {
  const Route* route = find(path);
  // An unregistered path falls to "/", if there is one, so that route's handler must check the
  // path itself, as serveRootPage does.
  return route ? route : find("/");
}

WorkPlan RouteTable::workFor(const WebRequest& req) const {
  const Route* route = routeFor(req.path);
  if (!route || !route->rule.takes(req.method)) return {};
  return route->work.planFor(req.method);
}

void RouteTable::serve(const WebRequest& req, WebResponse& res) const {
  const Route* route = routeFor(req.path);
  if (!route) {
    plainTextResponse(res, 404, "404 page not found");
    return;
  }
  if (!route->rule.takes(req.method)) {
    route->rule.refuse(res);
    return;
  }
  route->handler(req, res);
}

}  // namespace korb
