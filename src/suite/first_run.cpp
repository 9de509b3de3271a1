/*
 * Serves the chooser page and takes the user's choice through one HTTP handler. A request to
 * kChoosePath goes through read_choice and then, for a hosted address, through trimming, the
 * scheme check and the probe; each check can end the request with an error before Save is reached.
 * The success answer and the callback come only after Save has succeeded. The handler keeps
 * nothing between requests except the callback and the probe it was given.
 */
#include "suite/first_run.h"

#include <system_error>

#include "core/json.h"
#include "core/text.h"
#include "suite/data_dir.h"
#include "suite/probe.h"
#include "suite/suite_files.h"
#include "core/os.h"

namespace mq::suite {

namespace first_run_detail {

// Returned by validateHostedScheme and shown word for word in the page's error box, so it is
// addressed to the user.
constexpr const char* kInsecureURL =
    "Insecure URL: hosted instances must use https:// (http:// is only allowed for localhost). Remove http:// from "
    "the address or use the https:// version.";

constexpr std::string_view kPage = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Welcome to MailQuill Suite</title>
<style>
  :root { color-scheme: light; }
  * { box-sizing: border-box; }
  body { margin: 0; font: 15px/1.45 system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; color: #1d2330;
         background: #f4f6fa; }
  main { max-width: 480px; margin: 0 auto; padding: 40px 24px 24px; }
  h1 { font-size: 24px; margin: 0 0 24px; text-align: center; }
  .card { display: block; position: relative; background: #fff; border: 2px solid #dde2ec; border-radius: 12px;
          padding: 16px 16px 16px 48px; margin-bottom: 14px; cursor: pointer; }
  .card.selected { border-color: #2f6fde; box-shadow: 0 0 0 3px rgba(47, 111, 222, .15); }
  .card input[type=radio] { position: absolute; left: 16px; top: 19px; margin: 0; width: 18px; height: 18px; }
  .card h2 { font-size: 16px; margin: 0 0 4px; }
  .card p { margin: 0; color: #5b6476; font-size: 13px; }
  .card input[type=url] { width: 100%; margin: 10px 0 4px; padding: 9px 11px; font: inherit; border: 1px solid #c5ccd9;
                          border-radius: 8px; }
  .card input[type=url]:focus { outline: 2px solid #2f6fde; border-color: #2f6fde; }
  .card:not(.selected) input[type=url] { background: #f0f2f6; }
  button { display: flex; align-items: center; justify-content: center; gap: 10px; width: 100%; margin-top: 8px;
           padding: 11px; font: inherit; font-weight: 600; color: #fff; background: #2f6fde; border: 0;
           border-radius: 8px; cursor: pointer; }
  button:disabled { opacity: .65; cursor: default; }
  .spinner { display: none; width: 16px; height: 16px; border: 2px solid rgba(255, 255, 255, .45);
             border-top-color: #fff; border-radius: 50%; animation: spin .8s linear infinite; }
  button.busy .spinner { display: inline-block; }
  @keyframes spin { to { transform: rotate(360deg); } }
  .message { margin: 12px 0 0; padding: 10px 12px; border-radius: 8px; font-size: 14px; white-space: pre-wrap;
             overflow-wrap: anywhere; }
  .error { background: #fdecec; color: #a3262a; }
  .done { background: #e8f6ee; color: #1e6b3e; }
</style>
</head>
<body>
<main>
  <h1>Welcome to MailQuill Suite</h1>
  <label class="card selected" id="card-hosted">
    <input type="radio" name="mode" value="hosted" checked>
    <h2>Connect to your MailQuill server</h2>
    <input type="url" id="instance-url" placeholder="mail.example.com" autocomplete="url" spellcheck="false">
    <p>The address you open in a browser.</p>
  </label>
  <label class="card" id="card-local">
    <input type="radio" name="mode" value="local">
    <h2>This computer only</h2>
    <p>Mail through your own IMAP account. Chat and shared features need a server.</p>
  </label>
  <button type="button" id="continue"><span class="spinner" aria-hidden="true"></span><span>Continue</span></button>
  <p class="message error" id="error" role="alert" hidden></p>
  <p class="message done" id="done" role="status" hidden></p>
</main>
<script>
(function () {
  'use strict';
  var button = document.getElementById('continue');
  var error = document.getElementById('error');
  var done = document.getElementById('done');
  var address = document.getElementById('instance-url');
  var radios = document.querySelectorAll('input[name="mode"]');

  function mode() {
    var checked = document.querySelector('input[name="mode"]:checked');
    return checked ? checked.value : 'hosted';
  }
  function showSelection() {
    radios.forEach(function (r) { r.closest('.card').classList.toggle('selected', r.checked); });
  }
  function busy(on) {
    button.disabled = on;
    button.classList.toggle('busy', on);
    button.setAttribute('aria-busy', on ? 'true' : 'false');
  }
  function showError(text) {
    error.textContent = text;
    error.hidden = false;
    busy(false);
  }

  radios.forEach(function (r) { r.addEventListener('change', showSelection); });
  address.addEventListener('focus', function () {
    document.querySelector('input[value="hosted"]').checked = true;
    showSelection();
  });
  address.addEventListener('keydown', function (e) {
    if (e.key === 'Enter' && !button.disabled) { e.preventDefault(); button.click(); }
  });

  button.addEventListener('click', function () {
    error.hidden = true;
    error.textContent = '';
    var body = { mode: mode() };
    if (body.mode === 'hosted') body.instance_url = address.value.trim();
    busy(true);
    fetch('/api/suite/choose', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body)
    }).then(function (res) {
      return res.text();
    }).then(function (text) {
      var answer;
      try { answer = JSON.parse(text); } catch (e) { showError('Bad response'); return; }
      if (answer && typeof answer === 'object' && 'error' in answer) { showError(String(answer.error)); return; }
      button.classList.remove('busy');
      done.textContent = 'Saved. Restarting\u2026';
      done.hidden = false;
      setTimeout(function () { window.location.reload(); }, 900);
    }).catch(function (e) {
      showError(e && e.message ? e.message : String(e));
    });
  });
  showSelection();
})();
</script>
</body>
</html>
)html";

// Fields absent from the body stay empty and choose judges them: an empty mode matches neither
// known name and ends as "Unknown mode".
struct Choice {
  std::string mode;
  std::string instance_url;
};

// The request body as {"mode": text, "instance_url": text}: keys matched
// without regard to case, null as absent, any other type refused.
std::optional<Choice> read_choice(std::string_view body) {
  auto v = json::parse_first(body);
  if (!v || !v->is_object()) return std::nullopt;
  Choice c;
  // The first entry spells out the pair type because the element type cannot be deduced from the
  // second, which is a bare braced list. The pointers let one loop fill both fields of c.
  for (auto [key, out] : {std::pair<const char*, std::string*>{"mode", &c.mode}, {"instance_url", &c.instance_url}}) {
    const json::Value* m = json::find_ci(*v, key);
    if (m == nullptr || m->is_null()) continue;
    // A wrong type refuses the whole body: {"mode":5} ends as "Invalid request", while
    // {"mode":null} leaves the mode empty and ends as "Unknown mode".
    if (!m->is_string()) return std::nullopt;
    *out = m->get<std::string>();
  }
  return c;
}

void write_success(http::Response& res, std::string_view mode) {
  res.set_status(200);
  json::Value v = json::Value::object();
  v["success"] = true;
  v["restart"] = mode;
  res.set_body(json::dump(v));
}

void choose(http::Request& req, http::Response& res, const ChoiceCallback& on_chosen, const InstanceProbe& probe) {
  auto choice = read_choice(req.body());
  if (!choice) return http::writeError(res, 400, "Invalid request");
  if (choice->mode == "local") {
    // An instance_url sent along with this mode is ignored; the saved connection gets an empty
    // address.
    if (!Save(Config{Connection{"local", ""}})) return http::writeError(res, 500, "Could not save configuration");
    write_success(res, "local");
    if (on_chosen) on_chosen("local", "");
    return;
  }
  if (choice->mode != "hosted") return http::writeError(res, 400, "Unknown mode");
  std::string address(text::trim(choice->instance_url));
  if (address.empty()) return http::writeError(res, 400, "Instance URL is required");
  if (!address.starts_with("http://") && !address.starts_with("https://")) address = "https://" + address;
  if (auto st = validateHostedScheme(address); !st) return http::writeError(res, 400, st.error().message());
  // Runs after the scheme check, so a refused address is never probed, and before Save, so an
  // address that fails the probe leaves the chooser open for another try.
  if (auto st = probe ? probe(address) : ProbeInstance(address); !st)
    return http::writeError(res, 400, st.error().message());
  if (!Save(Config{Connection{"hosted", address}})) return http::writeError(res, 500, "Could not save configuration");
  write_success(res, "hosted");
  if (on_chosen) on_chosen("hosted", address);
}

}  // namespace first_run_detail

namespace frd = first_run_detail;

bool hasLocalData() {
  auto base = os::user_config_dir();
  if (!base) return false;
  const auto dir = DataDirPath();
  for (const char* name : {"mailquill.db", "mailserver.json"}) {
    // An entry whose status cannot be read, for example for lack of permission, sets ec and counts
    // as absent.
    std::error_code ec;
    // Any kind of entry counts, a dangling link included.
    if (std::filesystem::symlink_status(dir / name, ec).type() != std::filesystem::file_type::not_found && !ec)
      return true;
  }
  return false;
}

http::Handler FirstRunHandler(ChoiceCallback on_chosen, InstanceProbe probe) {
  // The handler owns the callback and the probe, so it may outlive the caller's copies. Concurrent
  // requests share the two, so both must stand being called from several threads at once.
  return [on_chosen = std::move(on_chosen), probe = std::move(probe)](http::Request& req, http::Response& res) {
    if (req.path() == kChoosePath) return frd::choose(req, res, on_chosen, probe);
    res.set_status(200);
    res.set_header("Content-Type", "text/html; charset=utf-8");
    res.set_header("Cache-Control", "no-cache, no-store, must-revalidate");
    // The body is lent, not copied. That works because kPage views a string literal, which lives
    // as long as the program.
    res.set_borrowed_body(frd::kPage);
  };
}

Status validateHostedScheme(std::string_view address) {
  std::string_view a = text::trim(address);
  if (!a.starts_with("http://")) return ok();
  std::string_view rest = a.substr(7);
  // Without a path, query or fragment find_first_of gives npos, and substr then keeps the whole
  // rest.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  const std::string hostport = text::to_lower(rest);
  std::string host;
  // An IPv6 host stands in brackets because it has colons of its own; cutting at the last colon
  // would damage it. "[::1]:8080" gives "::1".
  if (hostport.starts_with("[")) {
    auto close = hostport.find(']');
    host = close == std::string::npos ? hostport : hostport.substr(1, close - 1);
  } else {
    auto colon = hostport.rfind(':');
    host = colon == std::string::npos ? hostport : hostport.substr(0, colon);
  }
  // The leading dot in ".localhost" limits the match to whole labels: "app.localhost" passes,
  // "notlocalhost" does not.
  if (host == "::1" || host == "127.0.0.1" || host == "localhost" || host.ends_with(".localhost")) return ok();
  return fail(frd::kInsecureURL);
}

std::string jsonEscape(std::string_view text) {
  // The quoted form has at least its two quotes, so the subtraction below cannot wrap around.
  // Empty text gives an empty string, and a"b is quoted as "a\"b" and returned as a\"b.
  std::string quoted = json::quote_string(text);
  return quoted.substr(1, quoted.size() - 2);
}

std::string_view FirstRunPage() { return frd::kPage; }

}  // namespace mq::suite
