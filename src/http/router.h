// The pattern router.
//
// Rules:
// - A pattern ending in "/" matches that path and everything below it; any
//   other pattern matches its path exactly. The longest matching pattern
//   wins; "/" therefore catches whatever no other pattern takes.
// - "METHOD /path" matches only that method (GET also matches HEAD); a
//   request with another method falls through to the next match (usually
//   the catch-all "/").
// - Matching uses the decoded path. A path with ".", ".." or empty ("//")
//   segments is redirected 301 to its cleaned form, and a subtree root
//   without its slash ("/mailbox" when only "/mailbox/" is registered) is
//   redirected 301 to the path with the slash; the query is kept.
// - No match at all answers 404 "404 page not found".
//
// Register every route before serving; afterwards the Router is read-only
// and safe to use from many threads at once.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"

namespace mq::http {

struct RouteOptions {
  // Largest request body this route accepts (0 = the server's default).
  size_t body_limit = 0;
  // Free label for tests and listings (the wrapper kind, ...).
  std::string tag{};
  // May be reached by a GET or HEAD from another site (a link on a page or
  // in a mail): pages, static files, one-shot download links. The origin
  // check refuses cross-site and same-site reads of every other route.
  bool linkable = false;
};

struct Route {
  std::string pattern;  // as registered, e.g. "POST /api/admin/toggle-admin"
  std::string method;   // "" for any method
  std::string path;     // "/api/admin/toggle-admin"
  Handler handler;
  RouteOptions options;
};

class Router {
 public:
  // Registers `pattern` ("/path", "/tree/" or "METHOD /path"). Registering
  // the same pattern twice is a programming error: the call returns an error.
  Status handle(std::string_view pattern, Handler handler, RouteOptions options = {});

  // The route that would serve (method, decoded path), without redirects;
  // nullptr when none.
  const Route* match(std::string_view method, std::string_view path) const;

  // The route that finally serves (method, decoded path) after the
  // router's own redirects (the path cleaned, a subtree root given its
  // slash); nullptr when none. HEAD matches as GET.
  const Route* resolve(std::string_view method, std::string_view path) const;

  // Serves the request: redirects, then the matched route, else 404.
  void serve(Request& req, Response& res) const;
  // A Handler that calls serve() on this router (which must outlive it).
  Handler handler() const;

  // Body limit for a request head (the matched route's, else 0).
  size_t body_limit(std::string_view method, std::string_view path) const;

  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
};

// The cleaned form of a URL path: "." and empty segments dropped, ".."
// removes the segment before it, a leading "/" always, a trailing "/" kept.
std::string clean_path(std::string_view path);

}  // namespace mq::http
