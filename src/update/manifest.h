// The signed update feed: one JSON document, the manifest, names the newest
// release of the suite and the installer that carries it. This header holds
// the manifest's form and checks, the feed client, the verified download of
// a package and the version order.
//
// Every function here is thread-safe and keeps no state; nothing logs
// (callers do) and nothing is retried.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace mq::update {

// The product every manifest must name.
inline constexpr const char* kProduct = "mailquill-suite";

// A package of one platform: verified with the manifest, never installed.
struct Platform {
  std::string url;
  std::string sha256;
  int64_t size = 0;
};

struct Manifest {
  std::string product;
  std::string version;
  std::string date;   // carried, not signed
  std::string notes;  // shown to the user, not signed
  std::string url;    // the main package (the installer)
  std::string sha256; // hex digits of the main package, letter case free
  int64_t size = 0;
  std::string sig;    // Ed25519 over canonical(), base64url without padding
  std::map<std::string, Platform> platforms;  // keys in byte order
  std::string psig;   // Ed25519 over PlatformsCanonical()

  // "product|version|url|sha256|size".
  std::string canonical() const;
  // "product|version" then, per platform key in byte order,
  // "|key|url|sha256|size".
  std::string PlatformsCanonical() const;

  // The checks, in order, stopping at the first failure, against the
  // 32-byte Ed25519 public key `releaseKey`:
  //   "updater: manifest is for product %q (want %q)"
  //   "updater: manifest missing required fields"
  //   "updater: manifest url must be https" (http://127.0.0.1 and
  //     http://localhost prefixes pass for tests)
  //   "updater: signature decode: <cause>", "updater: bad signature length"
  //   "updater: signature verification FAILED"
  //   with platforms: "updater: platforms present without psig",
  //   "updater: psig decode: <cause>", "updater: bad psig length",
  //   "updater: platform signature verification FAILED".
  // Platform packages' own fields are not checked.
  Status Verify(std::string_view releaseKey) const;
};

// The manifest's JSON: every key in the table order, "platforms" and "psig"
// left out when empty.
json::Value ToJSON(const Manifest& m);

// Decodes a manifest from the first JSON value of `body`: keys matched
// without regard to case, unknown keys ignored, missing keys left empty; a
// key of the wrong type (a fraction or text for "size") is an error.
Result<Manifest> ParseManifest(std::string_view body);

// Whether `url` is one of the local test addresses that may use plain HTTP.
bool isLocalTestURL(std::string_view url);

// Base64url without padding; padding and any other character are refused
// ("illegal base64 data at input byte N").
Result<std::string> decodeRawBase64URL(std::string_view text);

// Pure Ed25519 (no pre-hash, no context). False for a key that is not 32
// bytes or a signature that is not 64.
bool ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature);

// The feed client's settings.
struct FeedOptions {
  std::string feed_url;
  std::string release_key;  // 32 raw bytes
  std::chrono::milliseconds timeout{10000};  // the whole request
  std::stop_token stop;
};

// The distinguished "nothing to do" answer of FetchManifest.
inline constexpr const char* kNoNewerVersion = "updater: no newer version";
bool IsNoNewerVersion(const Error& e);

// GETs the feed (at most 1 MiB of the body is read), decodes and verifies
// the manifest and answers it when it is newer than `running`. Errors:
// "feed fetch: <cause>" (transport, "status %d"), "feed parse: <cause>",
// the errors of Verify unchanged, and kNoNewerVersion (kind NotFound; test
// with IsNoNewerVersion).
Result<Manifest> FetchManifest(std::string_view running, const FeedOptions& options);

// Where a download goes: each piece in order; an error ends the download.
using Writer = std::function<Status(std::string_view piece)>;
// (bytes received so far, expected size).
using Progress = std::function<void(int64_t received, int64_t expected)>;

struct DownloadOptions {
  std::chrono::milliseconds timeout{10000};  // the whole request
  std::stop_token stop;
};

// GETs `url` and streams its body (pieces of up to 64 KiB) to `dest` and to
// a SHA-256 digest at once. Progress is reported after the first piece,
// then at most every 250 ms, and once more on success. Errors, in the order
// they are checked: "download: <transport cause>", "download: status %d",
// "download write: <cause>", "download read: <cause>", "download: exceeded
// signed size (%d > %d)" (as soon as more than `size` bytes came and the
// body goes on), then at the end "download: sha256 mismatch (got <hex>)"
// and "download: size mismatch (%d != %d)". Whatever was written before a
// failure stays in `dest`.
Status downloadVerified(const DownloadOptions& options, const std::string& url, std::string_view sha256Hex,
                        int64_t size, const Writer& dest, const Progress& progress);

// The parts of a version text: everything after the first "-" or "+" is the
// suffix; the rest splits at "." into at most four pieces, of which the
// first three give major, minor and patch (their leading digits; 0 when
// missing or not starting with a digit; saturating at the 64-bit limit).
struct VersionParts {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t patch = 0;
  std::string suffix;
};
VersionParts splitVersion(std::string_view v);

// -1, 0 or 1 as `a` is older than, equal to or newer than `b`: numbers
// first; then no suffix beats a suffix; two suffixes compare byte by byte.
int CompareVersions(std::string_view a, std::string_view b);

}  // namespace mq::update
