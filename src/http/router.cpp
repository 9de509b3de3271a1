#include "http/router.h"

#include <cctype>

namespace mq::http {

namespace {

bool is_method_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isalpha(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool path_matches(const Route& r, std::string_view path) {
  if (!r.path.empty() && r.path.back() == '/') return path.starts_with(r.path);
  return path == r.path;
}

bool method_matches(const Route& r, std::string_view method) {
  return r.method.empty() || r.method == method;
}

// Escapes a decoded path for a Location header: unreserved characters,
// "/" and the sub-delimiters stay, everything else becomes %XX.
std::string escape_path(std::string_view p) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : p) {
    if (std::isalnum(c) || std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) !=
                               std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// A subtree root without its slash ("/mailbox" when only "/mailbox/" is
// registered), which the router sends to the slash form.
bool subtree_root_without_slash(const std::vector<Route>& routes, std::string_view cleaned) {
  if (cleaned.empty() || cleaned.back() == '/') return false;
  bool exact = false, tree = false;
  for (const auto& r : routes) {
    if (r.path == cleaned) exact = true;
    if (r.path.size() == cleaned.size() + 1 && r.path.back() == '/' && r.path.starts_with(cleaned)) tree = true;
  }
  return tree && !exact;
}

}  // namespace

std::string clean_path(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    auto seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // dropped
    } else if (seg == "..") {
      if (!out.empty()) out.pop_back();
    } else {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string r;
  for (auto seg : out) {
    r.push_back('/');
    r.append(seg);
  }
  if (r.empty()) return "/";
  if (p.back() == '/') r.push_back('/');
  return r;
}

Status Router::handle(std::string_view pattern, Handler handler, RouteOptions options) {
  Route r;
  r.pattern = std::string(pattern);
  auto sp = pattern.find(' ');
  if (sp != std::string_view::npos) {
    r.method = std::string(pattern.substr(0, sp));
    r.path = std::string(text::trim(pattern.substr(sp + 1)));
    if (!is_method_token(r.method)) return fail("router: bad method in pattern " + r.pattern);
  } else {
    r.path = std::string(pattern);
  }
  if (r.path.empty() || r.path[0] != '/') return fail("router: pattern must start with /: " + r.pattern);
  if (!handler) return fail("router: nil handler for " + r.pattern);
  for (const auto& existing : routes_) {
    if (existing.method == r.method && existing.path == r.path) {
      return fail("router: pattern registered twice: " + r.pattern);
    }
  }
  r.handler = std::move(handler);
  r.options = std::move(options);
  routes_.push_back(std::move(r));
  return ok();
}

const Route* Router::match(std::string_view method, std::string_view path) const {
  const Route* best = nullptr;
  for (const auto& r : routes_) {
    if (!method_matches(r, method) || !path_matches(r, path)) continue;
    if (!best || r.path.size() > best->path.size() ||
        (r.path.size() == best->path.size() && !r.method.empty())) {
      best = &r;
    }
  }
  return best;
}

void Router::serve(Request& req, Response& res) const {
  const std::string& path = req.path();
  std::string cleaned = clean_path(path);

  // A subtree root without its slash goes to the slash form, unless the
  // path itself is registered.
  if (subtree_root_without_slash(routes_, cleaned)) {
    std::string loc = escape_path(cleaned + "/");
    if (!req.raw_query().empty()) loc += "?" + req.raw_query();
    redirect(req, res, loc, 301);
    return;
  }
  if (cleaned != path) {
    std::string loc = escape_path(cleaned);
    if (!req.raw_query().empty()) loc += "?" + req.raw_query();
    redirect(req, res, loc, 301);
    return;
  }

  if (const Route* r = match(req.method(), path)) {
    r->handler(req, res);
    return;
  }
  notFound(res);
}

const Route* Router::resolve(std::string_view method, std::string_view path) const {
  if (method == "HEAD") method = "GET";
  std::string cleaned = clean_path(path);
  if (subtree_root_without_slash(routes_, cleaned)) cleaned.push_back('/');
  return match(method, cleaned);
}

Handler Router::handler() const {
  return [this](Request& req, Response& res) { serve(req, res); };
}

size_t Router::body_limit(std::string_view method, std::string_view path) const {
  const Route* r = match(method == "HEAD" ? "GET" : method, path);
  return r ? r->options.body_limit : 0;
}

}  // namespace mq::http
