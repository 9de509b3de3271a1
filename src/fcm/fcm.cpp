/*
 * Delivers notifications to Android devices by trading a signed JWT for an access token and
 * posting one message per device token. NotifyNewMail and NotifyChat pack a notice and a closure
 * for push::Submit; the closure runs through deliver, which asks for the user's device tokens and
 * calls send for each. The sender's mutex covers the cached access token, the backoff table and
 * the device store pointer. Configure has to install a sender before the free SetDevices is
 * called, since that call does nothing without one, and deliver sends nothing until a store is
 * set.
 */
#include "fcm/fcm.h"

#include <cstdlib>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/files.h"
#include "core/log.h"
#include "core/text.h"
#include "httpclient/httpclient.h"
#include "push/queue.h"

namespace mq::fcm {

namespace {

using namespace std::chrono_literals;

// Handed out as shared_ptr copies, so a sender replaced through Install lives on until the
// closures that captured it are gone.
push::Installed<Sender> g_sender;

// Counts bytes; text shorter than n comes back whole.
std::string cut(std::string_view s, size_t n) { return std::string(s.substr(0, std::min(n, s.size()))); }

}  // namespace

// Tries the bytes as PKCS#1 and then as PKCS#8, without looking at the block's label. PKCS#8 can
// wrap other key types, hence the extra RSA check: mintOAuth signs with RS256 and needs an RSA
// key.
Result<push::Key> parseRSAPrivatePEM(std::string_view pem) {
  auto block = push::FirstPemBlock(pem);
  if (!block) return fail("no PEM block in private_key");
  if (auto k = push::ParsePKCS1(block->bytes)) return *k;
  auto k = push::ParsePKCS8(block->bytes);
  if (!k) return k;
  if (!push::IsRSA(*k)) return fail("private key is not RSA");
  return *k;
}

json::Value fcmMessage(std::string_view token, std::string_view title, std::string_view body,
                       std::string_view url, std::string_view tag, bool sound) {
  // One cut value serves collapse_key, the notification tag and zq_tag, so the three agree: a
  // 70-byte tag appears as its first 64 bytes in each. An empty tag leaves all three keys out.
  std::string t = cut(tag, 64);
  json::Value m = json::Value::object();
  m["token"] = std::string(token);
  // A braced list made up of key and value pairs turns into a JSON object rather than an array.
  m["notification"] = {{"title", std::string(title)}, {"body", std::string(body)}};
  json::Value android = json::Value::object();
  if (!t.empty()) android["collapse_key"] = t;
  json::Value note = json::Value::object();
  note["channel_id"] = kChannelID;
  if (!t.empty()) note["tag"] = t;
  note["default_sound"] = sound;
  android["notification"] = note;
  m["android"] = android;
  json::Value data = json::Value::object();
  if (!url.empty()) data["zq_url"] = std::string(url);
  if (!t.empty()) data["zq_tag"] = t;
  if (!data.empty()) m["data"] = data;
  return m;
}

// Checks the file, the JSON, the three fields and the key before a Sender exists, so a returned
// sender has everything that signing needs.
Result<std::shared_ptr<Sender>> Sender::NewSender(std::string_view key_path, std::string_view oauth_url,
                                                  std::string_view base_url, std::shared_ptr<Clock> clock) {
  auto text = files::read_all(std::string(key_path));
  if (!text) return fail("fcm: read key: " + text.error().message());
  auto doc = json::parse_first(*text);
  if (!doc) return fail("fcm: parse key json: " + doc.error().message());
  std::string project = json::get_string(*doc, "project_id").value_or("");
  std::string priv = json::get_string(*doc, "private_key").value_or("");
  std::string email = json::get_string(*doc, "client_email").value_or("");
  if (project.empty() || priv.empty() || email.empty())
    return fail("fcm: key json missing project_id/private_key/client_email");
  auto key = parseRSAPrivatePEM(priv);
  if (!key) return fail("fcm: parse private key: " + key.error().message());
  // Uses new because the constructor is private and std::make_shared could not reach it.
  std::shared_ptr<Sender> s(new Sender());
  s->email_ = email;
  s->priv_key_ = *key;
  s->project_ = project;
  s->oauth_url_ = oauth_url.empty() ? kOAuthURL : std::string(oauth_url);
  s->fcm_host_ = base_url.empty() ? kBaseURL : std::string(base_url);
  while (!s->fcm_host_.empty() && s->fcm_host_.back() == '/') s->fcm_host_.pop_back();
  // A null clock is replaced here, since later methods dereference clock_ without a check.
  s->clock_ = clock ? std::move(clock) : system_clock();
  return s;
}

// Deliveries that already copied the old pointer finish with the old store. A null store makes
// deliver return without sending.
void Sender::SetDevices(std::shared_ptr<push::DeviceStore> devices) {
  std::lock_guard lk(mu_);
  devices_ = std::move(devices);
}

Result<std::string> Sender::oauthToken() {
  // Held through the whole exchange, so concurrent callers wait and then reuse the one new token.
  // The caller must not hold mu_ already.
  std::lock_guard lk(mu_);
  Time now = clock_->now();
  // A token minted at 12:00 counts as expiring at 13:00 and is reused until just before 12:55;
  // from 12:55 on a new one is fetched.
  if (!auth_tok_.empty() && now < auth_exp_.add(-5min)) return auth_tok_;
  auto tok = mintOAuth();
  if (!tok) return tok;
  auth_tok_ = *tok;
  // Counted from the time read before the exchange, so the duration of the request shortens the
  // cached life instead of extending it.
  auth_exp_ = now.add(60min);
  return auth_tok_;
}

// Must not lock mu_, because oauthToken calls it with that non-recursive mutex held. It reads only
// fields set in NewSender and leaves the cache to its caller.
Result<std::string> Sender::mintOAuth() {
  int64_t now = clock_->now().unix_seconds();
  json::Map header = {{"alg", "RS256"}, {"typ", "JWT"}};
  // The assertion is valid for one hour: iat 1000 gives exp 4600. The audience is the same URL the
  // request is posted to.
  json::Map claims = {{"aud", oauth_url_}, {"exp", now + 3600}, {"iat", now}, {"iss", email_}, {"scope", kScope}};
  std::string input = push::SigningInput(json::dump(header), json::dump(claims));
  auto sig = push::SignRS256(priv_key_, input);
  if (!sig) return fail("fcm: sign jwt: " + sig.error().message());
  // The signature covers exactly the bytes of input, so that same string has to be sent, not a
  // second dump of the JSON.
  std::string assertion = input + "." + crypto::base64url_encode(*sig);
  httpclient::Request req;
  req.url = oauth_url_;
  req.timeout = 15s;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  // The grant type is already percent-encoded (%3A is a colon). The assertion is base64url text
  // joined by dots, which form encoding leaves unchanged.
  req.body = "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=" + assertion;
  auto res = httpclient::Do(req);
  if (!res) return fail(res.error());
  if (res->status != 200) return fail(fmt::format("oauth token exchange: {} {}", res->status, cut(res->body, 300)));
  auto doc = json::parse_first(res->body);
  if (!doc) return fail(doc.error());
  std::string tok = json::get_string(*doc, "access_token").value_or("");
  if (tok.empty()) return fail("oauth response had no access_token");
  return tok;
}

// Makes one attempt for one device and reports the outcome only through the log, the backoff table
// and the device store; the caller learns nothing of a failure.
void Sender::send(const std::string& token, std::string_view title, std::string_view body, std::string_view url,
                  std::string_view tag, bool sound) {
  {
    // The block ends the lock before oauthToken is called, which takes the same mutex and would
    // deadlock otherwise.
    std::lock_guard lk(mu_);
    if (backoff_.active(token, clock_->now())) return;
  }
  json::Value payload = json::Value::object();
  payload["message"] = fcmMessage(token, title, body, url, tag, sound);
  httpclient::Request req;
  req.url = fcm_host_ + "/v1/projects/" + text::path_escape(project_) + "/messages:send";
  req.timeout = 15s;
  req.max_body = 1000;
  req.body = json::dump(payload);
  auto auth = oauthToken();
  if (!auth) {
    log::printf("[fcm] oauth token: {}", auth.error().message());
    return;
  }
  req.headers = {{"authorization", "Bearer " + *auth}, {"content-type", "application/json"}};
  auto res = httpclient::Do(req);
  const std::string shown = push::ShortToken(token);
  if (!res) {
    log::printf("[fcm] send to {}: {}", shown, res.error().message());
    return;
  }
  const int st = res->status;
  if (st == 200) {
    std::lock_guard lk(mu_);
    backoff_.clear(token);
  } else if (st == 404 || (st == 400 && res->body.find("UNREGISTERED") != std::string::npos)) {
    // A 404, or a 400 whose body contains UNREGISTERED, is taken to mean that the token is dead,
    // and it is removed from the store. Another 400 falls through to the last branch and keeps the
    // token.
    std::shared_ptr<push::DeviceStore> devices;
    {
      // Only the pointer is copied under the lock; the deletion runs outside it, so a slow store
      // does not hold up other sends.
      std::lock_guard lk(mu_);
      devices = devices_;
    }
    if (devices) {
      if (auto r = devices->DeletePushToken(token); !r) {
        log::printf("[fcm] prune unregistered token: {}", r.error().message());
      } else {
        log::printf("[fcm] pruned unregistered token {}", shown);
      }
    }
  } else if (st == 429 || st == 503) {
    {
      std::lock_guard lk(mu_);
      // After a 429 at 12:00:00 the pause for this token runs to 12:01:00. Messages for it in that
      // time are dropped by the check at the top of send, not kept for later.
      backoff_.set(token, clock_->now().add(60s));
    }
    log::printf("[fcm] {} for token {} \u2014 backing off", st, shown);
  } else {
    log::printf("[fcm] unexpected status {} for {}: {}", st, shown, res->body);
  }
}

void Sender::sendToUser(std::string_view email, std::string_view title, std::string_view body,
                        std::string_view url, std::string_view tag, bool sound) {
  deliver(email, nullptr, title, body, url, tag, sound);
}

void Sender::sendToUserScoped(std::string_view email, std::string_view kind, std::string_view title,
                              std::string_view body, std::string_view url, std::string_view tag, bool sound) {
  // The pointer refers to this call's parameter, which is valid because deliver finishes before
  // returning. sendToUser passes null instead, so Recipients can tell "no kind" from an empty one.
  deliver(email, &kind, title, body, url, tag, sound);
}

void Sender::deliver(std::string_view email, const std::string_view* kind, std::string_view title,
                     std::string_view body, std::string_view url, std::string_view tag, bool sound) {
  std::shared_ptr<push::DeviceStore> devices;
  {
    std::lock_guard lk(mu_);
    devices = devices_;
  }
  if (!devices) return;
  // Devices are served one after another. A failed send just returns, so the remaining devices
  // still get their turn.
  for (const auto& t : push::Recipients(*devices, email, kind, "fcm")) {
    send(t, title, body, url, tag, sound);
  }
}

std::shared_ptr<Sender> Installed() { return g_sender.get(); }

void Install(std::shared_ptr<Sender> sender) { g_sender.set(std::move(sender)); }

void SetDevices(std::shared_ptr<push::DeviceStore> devices) {
  if (auto s = Installed()) s->SetDevices(std::move(devices));
}

void Configure() {
  std::string path = push::Env("FCM_KEY_PATH");
  if (path.empty()) {
    log::line("[fcm] disabled: no FCM_KEY_PATH configured");
    return;
  }
  // Empty URL settings turn into the public defaults inside NewSender.
  auto s = Sender::NewSender(path, push::Env("FCM_OAUTH_URL"), push::Env("FCM_BASE_URL"));
  if (!s) {
    log::printf("[fcm] disabled: {} (android push will not be sent)", s.error().message());
    return;
  }
  Install(*s);
  log::printf("[fcm] enabled: project={} account={}", (*s)->project(), (*s)->account());
}

void NotifyNewMail(std::string_view email, std::string_view subject, std::string_view sender_display,
                   int64_t message_id) {
  // The initialisers are positional, so their order must follow the members of push::Notice. New
  // mail carries the fixed tag "mail", and Android replaces a shown notification with a newer one
  // of the same tag.
  push::Notice n{"fcm", std::string(email), push::MailTitle(sender_display), std::string(subject),
                 push::MailURL(email, message_id), "mail", ""};
  std::function<void()> deliver;
  // Captures the sender and the notice by value, so the closure does not depend on this call's
  // string views. With no sender installed, the notice is submitted with an empty function.
  if (auto s = Installed()) deliver = [s, n] { s->sendToUser(n.Email, n.Title, n.Body, n.URL, n.Tag, true); };
  push::Submit(n, std::move(deliver));
}

void NotifyChat(std::string_view email, std::string_view sender_name, std::string_view conversation_name,
                std::string_view preview, int64_t conversation_id, int64_t thread_root_id, std::string_view kind) {
  push::Notice n{"fcm",
                 std::string(email),
                 push::ChatTitle(sender_name, conversation_name),
                 std::string(preview),
                 push::ChatURL(conversation_id, thread_root_id),
                 fmt::format("chat-{}", conversation_id),
                 std::string(kind)};
  std::function<void()> deliver;
  if (auto s = Installed()) {
    deliver = [s, n] { s->sendToUserScoped(n.Email, n.Kind, n.Title, n.Body, n.URL, n.Tag, true); };
  }
  push::Submit(n, std::move(deliver));
}

}  // namespace mq::fcm
