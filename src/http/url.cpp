#include "http/url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace mq::http {

namespace url_detail {

// Boost.URL 1.81 reads a registered name that begins like an IPv4 address
// ("127.0.0.1.example.org") as that address followed by the rest of the name
// as a path: "http://127.0.0.1.example.org/x" came out with host 127.0.0.1,
// so a check on the host passed for a name that resolves anywhere. With an
// authority a path is empty or begins with "/", which tells such a reading
// apart; the authority is then read again as written, with the whole name
// as a registered name.
Result<Url> reread_authority(std::string_view text, Url out) {
  size_t start = text.find("//");
  if (start == std::string_view::npos) return fail("parse url: no authority", ErrorKind::Invalid);
  start += 2;
  size_t end = text.find_first_of("/?#", start);
  std::string_view authority = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    for (char c : port) {
      if (c < '0' || c > '9') return fail("parse url: bad port", ErrorKind::Invalid);
    }
  }
  if (host.empty()) return fail("parse url: empty host", ErrorKind::Invalid);
  out.host = std::string(host);
  out.port = std::string(port);
  out.host_port = port.empty() && authority.find(':') == std::string_view::npos ? out.host
                                                                              : out.host + ":" + out.port;
  std::string_view rest = end == std::string_view::npos ? std::string_view() : text.substr(end);
  auto tail = boost::urls::parse_relative_ref(rest);
  if (!tail) return fail("parse url: " + tail.error().message(), ErrorKind::Invalid);
  out.path = std::string(tail->path());
  out.query = std::string(tail->encoded_query());
  return out;
}

}  // namespace url_detail

Result<Url> parse_url(std::string_view text) {
  auto r = boost::urls::parse_uri_reference(text);
  if (!r) return fail("parse url: " + r.error().message(), ErrorKind::Invalid);
  const auto& u = *r;
  Url out;
  out.scheme = std::string(u.scheme());
  if (u.has_authority()) {
    out.host = std::string(u.encoded_host_address());
    if (u.host_type() == boost::urls::host_type::ipv6 || u.host_type() == boost::urls::host_type::ipvfuture) {
      out.host = "[" + out.host + "]";
    }
    out.port = std::string(u.port());
    out.host_port = u.has_port() ? out.host + ":" + out.port : out.host;
    if (!u.encoded_path().empty() && u.encoded_path().front() != '/') {
      return url_detail::reread_authority(text, std::move(out));
    }
  }
  out.path = std::string(u.path());
  out.query = std::string(u.encoded_query());
  return out;
}

}  // namespace mq::http
