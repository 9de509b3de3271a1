/*
 * Decides whether a newer release is on offer and downloads its installer. FetchManifest reads the
 * feed into memory, parses it, checks its signatures and only then compares versions, so an
 * unverified manifest never yields an answer about versions. The signatures cover texts rebuilt
 * from the parsed fields, not the JSON itself, so key order and spacing in the feed don't matter.
 * downloadVerified streams a file to the caller's writer while hashing it, and judges digest and
 * size at the end against the values it was given. No state is kept between calls.
 */
#include "update/manifest.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "core/crypto.h"
#include "core/text.h"
#include "httpclient/httpclient.h"

namespace mq::update {

namespace manifest_detail {

// Most bytes of the feed that FetchManifest keeps in memory.
constexpr size_t kFeedLimit = 1048576;
constexpr std::chrono::milliseconds kProgressEvery{250};

// An object member by key (case-insensitive) with its type checked.
Status read_string(const json::Value& obj, std::string_view key, std::string& out) {
  const json::Value* v = json::find_ci(obj, key);
  // A missing key and a null both leave `out` as it was. Whether a field is required is decided
  // later, in Manifest::Verify.
  if (v == nullptr || v->is_null()) return ok();
  if (!v->is_string()) return fail("manifest key \"" + std::string(key) + "\": not a string");
  out = v->get<std::string>();
  return ok();
}

Status read_size(const json::Value& obj, std::string_view key, int64_t& out) {
  const json::Value* v = json::find_ci(obj, key);
  if (v == nullptr || v->is_null()) return ok();
  if (v->is_number_integer()) {
    // An unsigned value above the int64_t maximum would turn negative in the conversion below, so
    // 9223372036854775808 is refused here.
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return fail("manifest key \"" + std::string(key) + "\": out of range");
    out = v->get<int64_t>();
    return ok();
  }
  return fail("manifest key \"" + std::string(key) + "\": not an integer");
}

Result<Platform> read_platform(const std::string& name, const json::Value& v) {
  if (!v.is_object()) return fail("manifest platform \"" + name + "\": not an object");
  Platform p;
  if (auto st = read_string(v, "url", p.url); !st) return fail(st.error());
  if (auto st = read_string(v, "sha256", p.sha256); !st) return fail(st.error());
  if (auto st = read_size(v, "size", p.size); !st) return fail(st.error());
  return p;
}

// Lower-case hex of a finished digest.
std::string hex_of(const unsigned char* d, size_t n) {
  return crypto::hex_encode(std::string_view(reinterpret_cast<const char*>(d), n));
}

// Deleters for unique_ptr, so that the early returns below free the OpenSSL objects.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

}  // namespace manifest_detail

// The text that `sig` signs. Field order, separators and the decimal size must match the signer
// byte for byte, so any change here makes existing signatures fail. Product P, version 1.2.0, url
// U, digest H and size 500 give P|1.2.0|U|H|500. The date and the notes are not part of it.
std::string Manifest::canonical() const {
  return product + "|" + version + "|" + url + "|" + sha256 + "|" + std::to_string(size);
}

// The text that `psig` signs. Platforms follow in the container's iteration order, which the
// signer has to share: a and b give P|1.2.0|a|Ua|Ha|10|b|Ub|Hb|20.
std::string Manifest::PlatformsCanonical() const {
  std::string out = product + "|" + version;
  for (const auto& [key, p] : platforms) {
    out += "|" + key + "|" + p.url + "|" + p.sha256 + "|" + std::to_string(p.size);
  }
  return out;
}

bool isLocalTestURL(std::string_view url) {
  return url.starts_with("http://127.0.0.1") || url.starts_with("http://localhost");
}

Result<std::string> decodeRawBase64URL(std::string_view text) {
  // Checked here so that the error can name the zero-based position. Padding with '=' is refused
  // as well.
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_';
    if (!alpha) return fail("illegal base64 data at input byte " + std::to_string(i));
  }
  // A lone final character carries fewer than 8 bits.
  if (text.size() % 4 == 1) return fail("illegal base64 data at input byte " + std::to_string(text.size() - 1));
  return crypto::base64url_decode(text);
}

bool ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature) {
  using namespace manifest_detail;
  // Raw Ed25519 public keys are 32 bytes and signatures 64. A release key of another length
  // therefore makes every verification fail rather than raise a separate error.
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(publicKey.data()), publicKey.size()));
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // Ed25519 hashes internally, so no digest is named here and the message is passed in a single
  // call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // OpenSSL answers 1 only for a valid signature; 0 and negative values both mean failure, hence
  // the comparison instead of a plain truth test.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// Cheap field checks come first, then the main signature, then the one over the platforms. Each
// failure has the kind Invalid, and success means every check that applies has passed.
Status Manifest::Verify(std::string_view releaseKey) const {
  if (product != kProduct) {
    return fail("updater: manifest is for product " + text::quote(product) + " (want " + text::quote(kProduct) + ")",
                ErrorKind::Invalid);
  }
  if (version.empty() || url.empty() || sha256.empty() || size <= 0)
    return fail("updater: manifest missing required fields", ErrorKind::Invalid);
  if (!url.starts_with("https://") && !isLocalTestURL(url))
    return fail("updater: manifest url must be https", ErrorKind::Invalid);
  auto s = decodeRawBase64URL(sig);
  if (!s) return fail("updater: signature decode: " + s.error().message(), ErrorKind::Invalid);
  if (s->size() != 64) return fail("updater: bad signature length", ErrorKind::Invalid);
  if (!ed25519Verify(releaseKey, canonical(), *s))
    return fail("updater: signature verification FAILED", ErrorKind::Invalid);
  // Platforms are optional. Without them the main signature is enough and psig isn't read.
  if (platforms.empty()) return ok();
  if (psig.empty()) return fail("updater: platforms present without psig", ErrorKind::Invalid);
  auto ps = decodeRawBase64URL(psig);
  if (!ps) return fail("updater: psig decode: " + ps.error().message(), ErrorKind::Invalid);
  if (ps->size() != 64) return fail("updater: bad psig length", ErrorKind::Invalid);
  if (!ed25519Verify(releaseKey, PlatformsCanonical(), *ps))
    return fail("updater: platform signature verification FAILED", ErrorKind::Invalid);
  return ok();
}

// Writes the keys that ParseManifest reads. Platforms are left out when there are none, so they
// don't come back as an empty object.
json::Value ToJSON(const Manifest& m) {
  json::Value v = json::Value::object();
  v["product"] = m.product;
  v["version"] = m.version;
  v["date"] = m.date;
  v["notes"] = m.notes;
  v["url"] = m.url;
  v["sha256"] = m.sha256;
  v["size"] = m.size;
  v["sig"] = m.sig;
  if (!m.platforms.empty()) {
    json::Value ps = json::Value::object();
    for (const auto& [key, p] : m.platforms) {
      json::Value one = json::Value::object();
      one["url"] = p.url;
      one["sha256"] = p.sha256;
      one["size"] = p.size;
      ps[key] = std::move(one);
    }
    v["platforms"] = std::move(ps);
  }
  json::put_omitempty(v, "psig", m.psig);
  return v;
}

// Checks only the JSON types. The result may lack required fields and its signatures are untested,
// so call Verify before relying on it.
Result<Manifest> ParseManifest(std::string_view body) {
  using namespace manifest_detail;
  auto doc = json::parse_first(body);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return fail("manifest: not a JSON object");
  Manifest m;
  // Pairs each key with the member it fills; the first value of a wrong type ends the parse.
  for (auto [key, field] : {std::pair<const char*, std::string*>{"product", &m.product},
                            {"version", &m.version},
                            {"date", &m.date},
                            {"notes", &m.notes},
                            {"url", &m.url},
                            {"sha256", &m.sha256},
                            {"sig", &m.sig},
                            {"psig", &m.psig}}) {
    if (auto st = read_string(*doc, key, *field); !st) return fail(st.error());
  }
  if (auto st = read_size(*doc, "size", m.size); !st) return fail(st.error());
  if (const json::Value* ps = json::find_ci(*doc, "platforms"); ps != nullptr && !ps->is_null()) {
    if (!ps->is_object()) return fail("manifest key \"platforms\": not an object");
    for (const auto& [name, value] : ps->items()) {
      auto p = read_platform(name, value);
      if (!p) return fail(p.error());
      m.platforms[name] = std::move(*p);
    }
  }
  return m;
}

bool IsNoNewerVersion(const Error& e) {
  // FetchManifest returns this error unwrapped. The whole message is compared, so both places must
  // keep using kNoNewerVersion.
  return e.is(ErrorKind::NotFound) && e.message() == kNoNewerVersion;
}

Result<Manifest> FetchManifest(std::string_view running, const FeedOptions& options) {
  using namespace manifest_detail;
  httpclient::Request req;
  req.method = "GET";
  req.url = options.feed_url;
  req.timeout = options.timeout;
  req.stop = options.stop;
  // Accepts each redirect target; the limits are the two settings that follow.
  req.redirect_check = [](const std::string&) { return ok(); };
  req.max_redirects = 5;
  req.refuse_downgrade = true;
  std::string body;
  req.on_body = [&body](int status, std::string_view piece) -> Result<bool> {
    if (status != 200) return false;
    // Takes only what still fits: with 1048000 bytes held, a piece of 1000 adds 576 and reading
    // stops. A longer feed is cut there, and the cut text goes to the parser.
    body.append(piece.substr(0, kFeedLimit - body.size()));
    return body.size() < kFeedLimit;
  };
  auto res = httpclient::Do(req);
  if (!res) return fail(res.error().wrap("feed fetch"));
  if (res->status != 200) return fail("feed fetch: status " + std::to_string(res->status), ErrorKind::Unavailable);
  auto m = ParseManifest(body);
  if (!m) return fail(m.error().wrap("feed parse"));
  if (auto st = m->Verify(options.release_key); !st) return fail(st.error());
  // Equal and older versions both end here, so a feed can't offer a downgrade.
  if (CompareVersions(m->version, running) != 1) return fail(kNoNewerVersion, ErrorKind::NotFound);
  return m;
}

// Pieces reach `dest` before the digest is known, so the caller must not use what was written
// until this returns ok.
Status downloadVerified(const DownloadOptions& options, const std::string& url, std::string_view sha256Hex,
                        int64_t size, const Writer& dest, const Progress& progress) {
  using namespace manifest_detail;
  using SteadyClock = std::chrono::steady_clock;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> digest(EVP_MD_CTX_new());
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) return fail("download: sha256 init");

  httpclient::Request req;
  req.method = "GET";
  req.url = url;
  req.timeout = options.timeout;
  req.stop = options.stop;
  req.redirect_check = [](const std::string&) { return ok(); };
  req.max_redirects = 5;
  req.refuse_downgrade = true;

  int64_t received = 0;
  bool reported = false;
  SteadyClock::time_point last_report{};
  // The size is checked one piece late: a piece that passes the signed size
  // and turns out to be the last one is judged by digest and size instead.
  bool over = false;
  // Holds the callback's own reason for stopping. It is checked before the result of the request,
  // so the caller sees this cause and not the transport's view of the abort.
  std::optional<Error> stopped;
  req.on_body = [&](int status, std::string_view piece) -> Result<bool> {
    if (status != 200) return false;
    // With a signed size of 100 and pieces of 60, 60 and 10, the second brings the count to 120
    // and is still written; the third fails before it is written or hashed.
    if (over) {
      stopped = Error("download: exceeded signed size (" + std::to_string(received) + " > " + std::to_string(size) + ")");
      return false;
    }
    if (auto st = dest(piece); !st) {
      stopped = st.error().wrap("download write");
      return false;
    }
    EVP_DigestUpdate(digest.get(), piece.data(), piece.size());
    received += static_cast<int64_t>(piece.size());
    if (progress) {
      const auto now = SteadyClock::now();
      // The first piece is reported at once, later ones only when more than 250 ms have passed:
      // pieces at 0, 100 and 260 ms give reports at 0 and 260.
      if (!reported || now - last_report > kProgressEvery) {
        reported = true;
        last_report = now;
        progress(received, size);
      }
    }
    if (received > size) over = true;
    return true;
  };
  auto res = httpclient::Do(req);
  if (stopped) return fail(*stopped);
  if (!res) {
    // A failure after the reply had begun is a read failure.
    if (received > 0) return fail(res.error().wrap("download read"));
    return fail(res.error().wrap("download"));
  }
  if (res->status != 200) return fail("download: status " + std::to_string(res->status));
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int md_len = 0;
  EVP_DigestFinal_ex(digest.get(), md.data(), &md_len);
  const std::string got = hex_of(md.data(), md_len);
  // Hex digits may come in either case, so the comparison ignores it.
  if (!text::equal_fold(got, sha256Hex)) return fail("download: sha256 mismatch (got " + got + ")");
  if (received != size)
    return fail("download: size mismatch (" + std::to_string(received) + " != " + std::to_string(size) + ")");
  // The throttle may have swallowed the last piece's report, so this one shows the caller the full
  // size.
  if (progress) progress(received, size);
  return ok();
}

VersionParts splitVersion(std::string_view v) {
  VersionParts out;
  // The first '-' or '+' starts the suffix and later ones belong to it: 1.4.2-beta+7 gives 1, 4, 2
  // and the suffix beta+7.
  const auto cut = v.find_first_of("-+");
  std::string_view head = v;
  if (cut != std::string_view::npos) {
    out.suffix = std::string(v.substr(cut + 1));
    head = v.substr(0, cut);
  }
  // Reads leading digits and stops at anything else: 12x gives 12, while an empty piece or v1
  // gives 0.
  auto number = [](std::string_view piece) -> int64_t {
    int64_t n = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') break;
      const int d = c - '0';
      // Tested before multiplying, since signed overflow is undefined. With n at
      // 922337203685477580 a further 7 just fits and gives the maximum; an 8 returns the maximum
      // instead of overflowing.
      if (n > (std::numeric_limits<int64_t>::max() - d) / 10) return std::numeric_limits<int64_t>::max();
      n = n * 10 + d;
    }
    return n;
  };
  int64_t* slots[3] = {&out.major, &out.minor, &out.patch};
  for (int i = 0; i < 3; ++i) {
    const auto dot = head.find('.');
    *slots[i] = number(head.substr(0, dot));
    if (dot == std::string_view::npos) break;
    head = head.substr(dot + 1);
  }
  return out;
}

// Answers 1 when `a` is newer, -1 when it is older and 0 when they are equal. Parts compare as
// numbers, so 1.10.0 is newer than 1.9.0.
int CompareVersions(std::string_view a, std::string_view b) {
  const VersionParts x = splitVersion(a);
  const VersionParts y = splitVersion(b);
  for (auto [p, q] : {std::pair{x.major, y.major}, {x.minor, y.minor}, {x.patch, y.patch}}) {
    if (p != q) return p > q ? 1 : -1;
  }
  if (x.suffix == y.suffix) return 0;
  // With equal numbers, the version without a suffix is the newer one: 2.0.0 ranks above
  // 2.0.0-rc1. Two suffixes compare as plain text, so beta comes before rc.
  if (x.suffix.empty()) return 1;
  if (y.suffix.empty()) return -1;
  return x.suffix < y.suffix ? -1 : 1;
}

}  // namespace mq::update
