// The first-run chooser: when an app starts with no suite file and no local
// data, a small window asks whether the suite connects to a hosted instance
// or keeps everything on this computer. The choice is written to the suite
// file and the program ends; the next start runs in the chosen mode.
//
// The chooser's pages come from FirstRunHandler, an ordinary HTTP handler
// (the window serves it through the desktop layer's page handler, see
// first_run_window.h; tests may serve it with http::Server).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "http/http.h"

namespace mq::suite {

// The choice endpoint's path.
inline constexpr const char* kChoosePath = "/api/suite/choose";

// True when "mailquill.db" or "mailserver.json" (any kind of entry) exists
// in the data folder; false when the user's configuration folder cannot be
// named.
bool hasLocalData();

// Told each accepted choice: "local" with an empty address, or "hosted"
// with the address saved. Runs on the request's thread; must be quick.
using ChoiceCallback = std::function<void(const std::string& mode, const std::string& address)>;

// Any method on every path. "/api/suite/choose" takes a JSON body
// {"mode":"local"|"hosted","instance_url":"..."}: "local" saves the suite
// file (mode "local", no address); "hosted" trims the address, puts
// "https://" in front unless it begins with "http://" or "https://" (as
// written, lower case), checks it with validateHostedScheme and
// ProbeInstance and saves it. Answers 200 {"success":true,"restart":"<mode>"}
// (no content type of its own, no line feed) and then calls `on_chosen`;
// refusals answer a plain-text error {"error":"..."} and write nothing: 400
// "Invalid request" (not an object of that shape), "Instance URL is
// required", the scheme check's or the probe's message, "Unknown mode";
// 500 "Could not save configuration". Every other path answers the chooser
// page (200, text/html, not cached). Safe on many threads at once; a
// second accepted choice is written too (the last write wins).
//
// `probe` checks a hosted address (ProbeInstance when empty; tests replace
// it where the real one would have to resolve a name outside loopback).
using InstanceProbe = std::function<Status(const std::string& address)>;
http::Handler FirstRunHandler(ChoiceCallback on_chosen, InstanceProbe probe = nullptr);

// The refusal of an "http://" address whose host is not loopback:
// addresses that do not begin with "http://" (after trimming) pass
// unchecked; "::1", "127.0.0.1", "localhost" and names ending in
// ".localhost" pass (a port may follow).
Status validateHostedScheme(std::string_view address);

// `text` in its JSON string form without the enclosing quotes.
std::string jsonEscape(std::string_view text);

// The chooser page (fixed HTML with inline style and script).
std::string_view FirstRunPage();

}  // namespace mq::suite
