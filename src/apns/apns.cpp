/*
 * Sends push notifications to Apple devices through APNs. Configure builds a Sender from the
 * environment and installs it for the process; SetDevices then gives it the store of device
 * tokens. NotifyNewMail and NotifyChat pack their text into a push::Notice and pass it to
 * push::Submit with a closure that, when run, looks up the user's devices and posts to each in
 * turn. The Sender's mutex guards the device store pointer, the cached provider token and the
 * per-device backoff, and it is released before network or store calls.
 */
#include "apns/apns.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "config/config.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "httpclient/httpclient.h"
#include "push/queue.h"

namespace mq::apns {

namespace {

using namespace std::chrono_literals;

// Process-wide slot, filled by Install and read through Installed; it stays empty while push is
// disabled.
push::Installed<Sender> g_sender;

// The device token as one path segment: everything but letters, digits,
// "-", "_" and "~" percent-encoded, so no token can leave /3/device/.
std::string segment(std::string_view token) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: with a signed char, values from 0x80 up would be negative and c >>
  // 4 would index outside `hex`.
  for (unsigned char c : token) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      // One byte becomes three characters, high half first: "/" is 0x2F and turns into "%2F".
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Counts bytes, and returns a shorter text whole.
std::string cut(std::string_view s, size_t n) { return std::string(s.substr(0, std::min(n, s.size()))); }

}  // namespace

// Builds a JSON Web Token: the signing input, a dot, and the base64url signature. It has no expiry
// claim; APNs judges the age from "iat", in whole seconds.
Result<std::string> MintProviderToken(const push::Key& key, std::string_view key_id, std::string_view team_id,
                                      const Time& now) {
  json::Map header = {{"alg", "ES256"}, {"kid", std::string(key_id)}};
  json::Map claims = {{"iat", now.unix_seconds()}, {"iss", std::string(team_id)}};
  std::string input = push::SigningInput(json::dump(header), json::dump(claims));
  // The signature covers exactly these bytes, so the same `input` must be returned and not dumped
  // from JSON a second time.
  auto sig = push::SignES256(key, input);
  if (!sig) return fail("apns: sign: " + sig.error().message());
  return input + "." + crypto::base64url_encode(*sig);
}

Result<std::shared_ptr<Sender>> Sender::NewSender(std::string_view key_path, std::string_view key_id,
                                                  std::string_view team_id, std::string_view topic,
                                                  std::string_view env_name, std::string_view host_override,
                                                  std::shared_ptr<Clock> clock) {
  // All checks come before the Sender is built, so a caller gets either a complete one or an error
  // naming the step that failed.
  if (key_path.empty() || key_id.empty() || team_id.empty() || topic.empty())
    return fail("apns: key path, key id, team id and topic are all required");
  auto pem = files::read_all(std::string(key_path));
  if (!pem) return fail("apns: read key: " + pem.error().message());
  auto block = push::FirstPemBlock(*pem);
  if (!block) return fail("apns: no PEM block in key file");
  auto key = push::ParsePKCS8(block->bytes);
  if (!key) return fail("apns: parse pkcs8: " + key.error().message());
  // PKCS#8 can also carry other key types such as RSA, which would parse but could not sign ES256.
  if (!push::IsEC(*key)) return fail("apns: key is not ECDSA (Apple .p8 keys are ES256)");
  std::shared_ptr<Sender> s(new Sender());
  s->key_ = *key;
  s->key_id_ = key_id;
  s->team_id_ = team_id;
  s->topic_ = topic;
  // An explicit host wins over the environment name. Without one, only the exact text "sandbox"
  // selects the sandbox; any other value, including an empty one, means production.
  s->host_ = !host_override.empty() ? std::string(host_override)
                                    : (env_name == "sandbox" ? kSandboxHost : kProductionHost);
  s->clock_ = clock ? std::move(clock) : system_clock();
  return s;
}

void Sender::SetDevices(std::shared_ptr<push::DeviceStore> devices) {
  // deliver and send copy this pointer under the same lock, so replacing the store does not pull
  // it from under a delivery in progress.
  std::lock_guard lk(mu_);
  devices_ = std::move(devices);
}

Result<std::string> Sender::authToken() {
  // Held while minting too, so senders arriving together share one new token. send calls this
  // without holding the lock.
  std::lock_guard lk(mu_);
  Time now = clock_->now();
  // Reuse ends 5 minutes before the noted expiry. A token minted at 12:00 is noted as expiring at
  // 12:55 and used until 12:50, well inside the one hour that APNs accepts.
  if (!auth_tok_.empty() && now < auth_exp_.add(-5min)) return auth_tok_;
  auto tok = MintProviderToken(key_, key_id_, team_id_, now);
  // The cached token and its expiry are left as they were, so the next send tries to mint again.
  if (!tok) return tok;
  auth_tok_ = *tok;
  auth_exp_ = now.add(55min);
  return auth_tok_;
}

// Posts one notification to one device. Failures are logged and not returned, so one bad device
// does not stop the others in deliver.
void Sender::send(const std::string& token, std::string_view title, std::string_view body, std::string_view url,
                  std::string_view collapse_id, int badge, bool sound) {
  {
    std::lock_guard lk(mu_);
    // A device that recently got a 429 is skipped silently; the notification is dropped, not kept
    // for later.
    if (backoff_.active(token, clock_->now())) return;
  }
  json::Value alert = json::Value::object();
  alert["title"] = std::string(title);
  alert["body"] = std::string(body);
  json::Value aps = json::Value::object();
  aps["alert"] = alert;
  // A negative badge means "leave the number on the icon alone". 0 is sent, because APNs takes it
  // as clearing the badge.
  if (badge >= 0) aps["badge"] = badge;
  if (sound) aps["sound"] = "default";
  json::Value payload = json::Value::object();
  payload["aps"] = aps;
  // Sits beside "aps" and not inside it, since that object is reserved for keys defined by Apple.
  if (!url.empty()) payload["zq_url"] = std::string(url);

  httpclient::Request req;
  req.url = "https://" + host_ + "/3/device/" + segment(token);
  // APNs speaks only HTTP/2.
  req.http2 = true;
  req.timeout = 15s;
  req.max_body = 300;
  req.body = json::dump(payload);
  auto auth = authToken();
  if (!auth) {
    log::printf("[apns] auth token: {}", auth.error().message());
    return;
  }
  req.headers = {{"authorization", "bearer " + *auth}, {"apns-topic", topic_}};
  // APNs refuses a collapse id longer than 64 bytes. Notifications with the same id replace each
  // other on the device.
  if (!collapse_id.empty()) req.headers.emplace_back("apns-collapse-id", cut(collapse_id, 64));
  // Priority 10 asks for immediate delivery.
  req.headers.emplace_back("apns-priority", "10");
  req.headers.emplace_back("content-type", "application/json");

  auto res = httpclient::Do(req);
  // Log lines carry this shortened form instead of the full device token.
  const std::string shown = push::ShortToken(token);
  // No HTTP answer arrived, which says nothing about the device, so neither its token nor its
  // backoff changes.
  if (!res) {
    log::printf("[apns] send to {}: {}", shown, res.error().message());
    return;
  }
  switch (res->status) {
    case 200: {
      std::lock_guard lk(mu_);
      backoff_.clear(token);
      break;
    }
    // 410 means the token is no longer active for this topic, so it is removed from the store. The
    // pointer is copied first so that the deletion runs without the lock and other sends need not
    // wait for it.
    case 410: {
      std::shared_ptr<push::DeviceStore> devices;
      {
        std::lock_guard lk(mu_);
        devices = devices_;
      }
      if (devices) {
        if (auto st = devices->DeletePushToken(token); !st) {
          log::printf("[apns] prune unregistered token: {}", st.error().message());
        } else {
          log::printf("[apns] pruned unregistered token {}", shown);
        }
      }
      break;
    }
    // Too many requests for this device: further sends to it are skipped for 60 seconds from now,
    // or until a 200 clears the entry.
    case 429: {
      {
        std::lock_guard lk(mu_);
        backoff_.set(token, clock_->now().add(60s));
      }
      log::printf("[apns] 429 for token {} \u2014 backing off", shown);
      break;
    }
    // Every other status is only logged, with the response body, where APNs puts its reason. There
    // is no retry.
    default:
      log::printf("[apns] unexpected status {} for {}: {}", res->status, shown, res->body);
  }
}

void Sender::sendToUser(std::string_view email, std::string_view title, std::string_view body,
                        std::string_view url, std::string_view collapse_id, int badge, bool sound) {
  // The null kind marks an unscoped message, as opposed to one with an empty kind.
  deliver(email, nullptr, title, body, url, collapse_id, badge, sound);
}

void Sender::sendToUserScoped(std::string_view email, std::string_view kind, std::string_view title,
                              std::string_view body, std::string_view url, std::string_view collapse_id,
                              int badge, bool sound) {
  // Pointing at the parameter is fine because deliver finishes before this function returns.
  deliver(email, &kind, title, body, url, collapse_id, badge, sound);
}

void Sender::deliver(std::string_view email, const std::string_view* kind, std::string_view title,
                     std::string_view body, std::string_view url, std::string_view collapse_id, int badge,
                     bool sound) {
  std::shared_ptr<push::DeviceStore> devices;
  {
    std::lock_guard lk(mu_);
    devices = devices_;
  }
  // Without a device store there is nobody to send to, and the message is dropped without a log
  // line.
  if (!devices) return;
  for (const auto& t : push::Recipients(*devices, email, kind, "apns")) {
    // Devices are served one after another, so a slow one delays the rest by up to the 15 second
    // timeout.
    send(t, title, body, url, collapse_id, badge, sound);
  }
}

std::shared_ptr<Sender> Installed() { return g_sender.get(); }

void Install(std::shared_ptr<Sender> sender) { g_sender.set(std::move(sender)); }

void SetDevices(std::shared_ptr<push::DeviceStore> devices) {
  // Does nothing when no Sender is installed, so Configure has to run first.
  if (auto s = Installed()) s->SetDevices(std::move(devices));
}

// A missing APNS_KEY_PATH turns push off. Any other bad setting is logged and also leaves push
// off, without stopping the program.
void Configure() {
  std::string path = push::Env("APNS_KEY_PATH");
  if (path.empty()) {
    log::line("[apns] disabled: no APNS_KEY_PATH configured");
    return;
  }
  std::string env_name = config::APNSEnv();
  std::string topic = push::Env("APNS_TOPIC");
  auto s = Sender::NewSender(path, push::Env("APNS_KEY_ID"), push::Env("APNS_TEAM_ID"), topic, env_name,
                             push::Env("APNS_HOST"));
  if (!s) {
    log::printf("[apns] disabled: {} (push will not be sent)", s.error().message());
    return;
  }
  Install(*s);
  log::printf("[apns] enabled: topic={} env={}", topic, env_name);
}

void NotifyNewMail(std::string_view email, std::string_view subject, std::string_view sender_display,
                   int64_t message_id) {
  push::Notice n{"apns", std::string(email), push::MailTitle(sender_display), std::string(subject),
                 push::MailURL(email, message_id), "mail", ""};
  std::function<void()> deliver;
  // The closure may run after this call has returned, so it holds copies: `n` owns its strings,
  // and `s` keeps this Sender alive even if Install replaces it. The badge of -1 leaves the icon's
  // number unchanged.
  if (auto s = Installed()) deliver = [s, n] { s->sendToUser(n.Email, n.Title, n.Body, n.URL, n.Tag, -1, true); };
  // Called with an empty function when no Sender is installed, so the notice is handed over in
  // either case.
  push::Submit(n, std::move(deliver));
}

void NotifyChat(std::string_view email, std::string_view sender_name, std::string_view conversation_name,
                std::string_view preview, int64_t conversation_id, int64_t thread_root_id, std::string_view kind) {
  // The tag becomes the collapse id: messages of conversation 42 share "chat-42", so a newer one
  // replaces the older on the device.
  push::Notice n{"apns",
                 std::string(email),
                 push::ChatTitle(sender_name, conversation_name),
                 std::string(preview),
                 push::ChatURL(conversation_id, thread_root_id),
                 fmt::format("chat-{}", conversation_id),
                 std::string(kind)};
  std::function<void()> deliver;
  if (auto s = Installed()) {
    // Unlike mail, chat passes its kind on, which push::Recipients receives when it picks the
    // devices.
    deliver = [s, n] { s->sendToUserScoped(n.Email, n.Kind, n.Title, n.Body, n.URL, n.Tag, -1, true); };
  }
  push::Submit(n, std::move(deliver));
}

}  // namespace mq::apns
