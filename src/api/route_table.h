// One table of exact paths for a listener. Each route says which methods its
// handler takes and how every other method is answered, so handlers never
// test the method themselves. The route "/" also answers every path that no
// other route has.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/web_request.h"
#include "api/work_lane.h"

namespace korb {

using RouteHandler = std::function<void(const WebRequest&, WebResponse&)>;

// How a route answers a method it does not take.
struct MethodRule {
  enum class Other {
    Handler,   // no method test: the handler takes every method
    Empty200,  // 200 with an empty body
    Bare405,   // 405 without a body
    JSON405,   // 405 {"error": text}
    Plain405,  // 405 with text as a plain-text answer
  };

  std::vector<std::string> methods;  // taken methods (unused for Handler)
  Other other = Other::Handler;
  std::string text;         // for JSON405 and Plain405
  std::string allowHeader;  // "Allow" on the 405, when not empty

  static MethodRule any() { return {}; }
  static MethodRule only(std::vector<std::string> methods, Other other, std::string text = "", std::string allow = "") {
    return MethodRule{std::move(methods), other, std::move(text), std::move(allow)};
  }

  bool takes(std::string_view method) const;
  // The answer to a method the route does not take.
  void refuse(WebResponse& res) const;
};

// The rules the tables use: any method; GET, POST, PUT and DELETE; one
// method with a 405 of the given form (or its own 405 without a body).
inline MethodRule anyMethod() { return MethodRule::any(); }
inline MethodRule crudMethods(MethodRule::Other other, std::string text = "") {
  return MethodRule::only({"GET", "POST", "PUT", "DELETE"}, other, std::move(text));
}
inline MethodRule oneMethod(const char* method, MethodRule::Other other, std::string text = "",
                            std::string allow = "") {
  return MethodRule::only({method}, other, std::move(text), std::move(allow));
}
inline MethodRule bare405(const char* method) { return oneMethod(method, MethodRule::Other::Bare405); }

// Which of a route's methods do long work: they wait on the network, on
// child processes or on an apply, for seconds or minutes. Those run within
// a capacity of their own, so however many are under way the quick routes
// (the status, the lists, the edits) always find a thread.
struct WorkRule {
  bool allMethods = false;
  std::vector<std::string> methods;  // when not all
  // Of the methods that are not quick.
  WorkPlan plan{WorkLane::Long, {}};

  WorkPlan planFor(std::string_view method) const;
};
inline WorkRule quickWork() { return {}; }
inline WorkRule longWork() { return {true, {}}; }
inline WorkRule longWorkFor(std::vector<std::string> methods) { return {false, std::move(methods)}; }
// An owner's change: long work that waits for its turn at the engine no
// longer than turnWait from its arrival, however long of it was spent
// queued for a thread.
inline WorkRule ownerChange(std::chrono::milliseconds turnWait) { return {true, {}, {WorkLane::Long, turnWait}}; }
// The owner's stop: never queued behind long work (owner's changes waiting
// for their turn among it).
inline WorkRule urgentWork() { return {true, {}, {WorkLane::Urgent, {}}}; }

struct Route {
  std::string path;
  MethodRule rule;
  RouteHandler handler;
  WorkRule work;
};

class RouteTable {
 public:
  // Paths are unique; adding one twice replaces nothing and returns false.
  bool add(std::string path, MethodRule rule, RouteHandler handler, WorkRule work = quickWork());
  // Runs the route of req.path (or "/"), after its method rule. Without a
  // route at all: 404 "404 page not found".
  void serve(const WebRequest& req, WebResponse& res) const;
  // Where serve runs for req (a method the route refuses is answered at
  // once: quick).
  WorkPlan workFor(const WebRequest& req) const;

  const std::vector<Route>& routes() const { return routes_; }
  const Route* find(std::string_view path) const;

 private:
  const Route* routeFor(std::string_view path) const;

  std::vector<Route> routes_;  // in registration order
  std::unordered_map<std::string, size_t> index_;
};

}  // namespace korb
