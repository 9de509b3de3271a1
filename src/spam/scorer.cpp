/*
 * Turns a map of message headers into a point total, the reasons for it and a spam verdict.
 * ScoreSpam reads headers through get, which makes an absent header look like an empty one, and
 * collects everything in one local Verdict through its add lambda. The text helpers pick out
 * domains, numbers and key=value results for it. ParseHeadersFromRaw and IsJunkFolder are not
 * called by ScoreSpam, which takes the map and the folder answer as arguments.
 */
#include "spam/scorer.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "core/text.h"
#include "mail/date.h"

namespace mq::spam {

namespace {

// Entries must be lower case, because IsJunkFolder lower-cases the mailbox name before comparing.
constexpr std::array<std::string_view, 8> kJunkFolders{
    "junk", "spam", "junk e-mail", "junk email", "bulk mail", "[gmail]/spam", "[gmail]/junk", "correo no deseado"};
// Matched as substrings with their case as written, unlike the subject keywords, which are
// compared with a lower-cased subject.
constexpr std::array<std::string_view, 3> kSuspiciousMailers{"The Bat!", "Internet Mail Service", "Microsoft CDO"};
constexpr std::array<std::string_view, 8> kSubjectKeywords{"viagra", "cialis", "pharmacy", "lottery",
                                                           "prince", "419",    "bitcoin investment", "crypto signal"};
constexpr std::array<std::string_view, 4> kAuthHeaders{"authentication-results", "authentication-results-0",
                                                       "authentication-results-1", "authentication-results-2"};

// Hours a Date header may lie from now before it counts as far off.
constexpr double kDateSlackHours = 720;

// The view points into the map, so it holds only while the map lives and that entry is unchanged.
std::string_view get(const HeaderMap& h, std::string_view name) {
  auto it = h.find(name);
  return it == h.end() ? std::string_view{} : std::string_view(it->second);
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

size_t count(std::string_view s, char c) {
  size_t n = 0;
  for (char x : s) n += x == c;
  return n;
}

}  // namespace

// Compares case as given, so ScoreSpam lower-cases the text first. The value must begin right
// after "=" and blanks, which is why "spf=softfail" does not count as "fail"; what follows it is
// not checked. After a miss the search moves on, so "spf=pass spf=fail" still matches "fail".
bool containsWord(std::string_view text, std::string_view key, std::string_view value) {
  for (size_t pos = text.find(key); pos != std::string_view::npos; pos = text.find(key, pos + 1)) {
    size_t i = pos + key.size();
    while (i < text.size() && is_blank(text[i])) ++i;
    if (i >= text.size() || text[i] != '=') continue;
    ++i;
    while (i < text.size() && is_blank(text[i])) ++i;
    if (starts_with(text.substr(i), value)) return true;
  }
  return false;
}

std::string extractDomain(std::string_view text) {
  if (size_t lt = text.rfind('<'); lt != std::string_view::npos) {
    if (size_t gt = text.find('>', lt + 1); gt != std::string_view::npos) text = text.substr(lt + 1, gt - lt - 1);
  }
  size_t at = text.rfind('@');
  if (at == std::string_view::npos) return "";
  return text::to_lower(text::trim(text.substr(at + 1)));
}

std::string tld(std::string_view domain) {
  size_t last = domain.rfind('.');
  if (last == std::string_view::npos) return std::string(domain);
  // With the only dot at position 0, last - 1 would wrap round to npos and find that same dot
  // again, turning ".com" into "com". The test keeps ".com" whole.
  size_t prev = last == 0 ? std::string_view::npos : domain.rfind('.', last - 1);
  return std::string(prev == std::string_view::npos ? domain : domain.substr(prev + 1));
}

// Marks the extent of the number by hand and lets from_chars convert just that part. Requiring a
// digit keeps out words such as "inf", which from_chars would accept, and a leading "+" is removed
// because from_chars rejects it. "+.5e" is cut to ".5" and gives 0.5.
std::optional<double> leadingNumber(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && is_blank(text[i])) ++i;
  const size_t start = i;
  auto digits = [&] {
    size_t n = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++n;
    return n;
  };
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  size_t mantissa = digits();
  if (i < text.size() && text[i] == '.') {
    ++i;
    mantissa += digits();
    if (mantissa == 0) --i;  // a lone "." is not part of the number
  }
  if (mantissa == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    const size_t mark = i++;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) i = mark;  // "12e" reads as 12
  }
  std::string_view num = text.substr(start, i - start);
  if (!num.empty() && num[0] == '+') num.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // Overflowing exponents: the sign of the mantissa decides the infinity.
    return num[0] == '-' ? -HUGE_VAL : HUGE_VAL;
  }
  if (ec != std::errc()) return std::nullopt;
  return v;
}

Verdict ScoreSpam(const HeaderMap& headers, std::string_view sender, std::string_view subject, bool inJunkFolder,
                 const std::vector<std::string>& flags, std::string_view ownDomain, std::optional<Time> now) {
  Verdict r;
  // An empty reason adds points silently, so the higher tiers of one test raise the score without
  // repeating its reason.
  auto add = [&](int points, std::string reason) {
    r.Score += points;
    if (!reason.empty()) r.Reasons.push_back(std::move(reason));
  };

  // Upstream filters.
  if (text::equal_fold(get(headers, "x-spam-flag"), "yes")) add(100, "X-Spam-Flag: YES");
  if (std::string_view status = get(headers, "x-spam-status"); starts_with(text::to_lower(status), "yes")) {
    add(80, "X-Spam-Status: " + std::string(status.substr(0, 60)));
    const std::string lower = text::to_lower(status);
    if (size_t at = lower.find("score="); at != std::string::npos) {
      // With score=25 the tiers add up to 80 + 20 + 30 = 130 under one reason. Text without a
      // number counts as 0 and reaches no tier.
      const double score = leadingNumber(std::string_view(lower).substr(at + 6)).value_or(0);
      if (score > 10) add(20, "");
      if (score > 20) add(30, "");
    }
  }
  // Counted on top of X-Spam-Status. The limits are strict and cumulative: 15 adds 30, 16 adds 60
  // and 31 adds 100.
  if (auto score = leadingNumber(get(headers, "x-spam-score"))) {
    if (*score > 5) add(30, fmt::format("X-Spam-Score: {:.1f}", *score));
    if (*score > 15) add(30, "");
    if (*score > 30) add(40, "");
  }

  // Authentication results.
  std::string auth;
  for (auto key : kAuthHeaders) {
    std::string_view v = get(headers, key);
    if (v.empty()) continue;
    if (!auth.empty()) auth += ' ';
    auth += v;
  }
  auth = text::to_lower(auth);
  // The headers were joined, so a fail in one outranks a softfail in another. Received-SPF is
  // scored separately below, and a fail in both places adds 50.
  if (containsWord(auth, "spf", "fail")) add(25, "SPF: fail");
  else if (containsWord(auth, "spf", "softfail")) add(5, "SPF: softfail");
  if (containsWord(auth, "dkim", "fail")) add(30, "DKIM: fail");
  else if (containsWord(auth, "dkim", "neutral")) add(10, "DKIM: neutral");
  if (containsWord(auth, "dmarc", "fail")) add(20, "DMARC: fail");
  const std::string receivedSPF = text::to_lower(get(headers, "received-spf"));
  if (starts_with(receivedSPF, "fail")) add(25, "Received-SPF: fail");
  else if (starts_with(receivedSPF, "softfail")) add(5, "Received-SPF: softfail");

  // Header heuristics.
  if (get(headers, "message-id").empty()) add(30, "Missing Message-ID");
  const std::string_view date = get(headers, "date");
  if (date.empty()) add(15, "Missing Date");
  const std::string senderDomain = extractDomain(sender);
  // Comparing the last two labels lets "mail.example.com" and "example.com" pass as one
  // organisation. A missing domain on either side adds nothing.
  if (std::string replyDomain = extractDomain(get(headers, "reply-to"));
      !senderDomain.empty() && !replyDomain.empty() && senderDomain != replyDomain &&
      tld(senderDomain) != tld(replyDomain))
    add(20, fmt::format("From/Reply-To domain mismatch: {} vs {}", senderDomain, replyDomain));
  if (!get(headers, "x-php-originating-script").empty()) add(15, "X-PHP-Originating-Script header present");
  if (std::string_view mailer = get(headers, "x-mailer"); !mailer.empty()) {
    for (auto mark : kSuspiciousMailers) {
      if (mailer.find(mark) != std::string_view::npos) {
        add(10, "Suspicious X-Mailer: " + std::string(mailer));
        break;
      }
    }
  }
  if (!subject.empty()) {
    int letters = 0, upper = 0;
    for (char c : subject) {
      if (c >= 'A' && c <= 'Z') ++letters, ++upper;
      else if (c >= 'a' && c <= 'z') ++letters;
    }
    // Only ASCII letters are counted. Of 11 letters, 7 capitals (0.64) fire and 6 (0.55) do not; a
    // subject of 10 letters or fewer is exempt.
    if (letters > 10 && double(upper) / letters > 0.6) add(10, "Subject mostly ALL CAPS");
    if (count(subject, '!') >= 3 || count(subject, '?') >= 3 || count(subject, '*') >= 3)
      add(10, "Excessive punctuation in subject");
    const std::string lower = text::to_lower(subject);
    for (auto word : kSubjectKeywords) {
      if (lower.find(word) != std::string::npos) {
        add(15, fmt::format("Spam keyword in subject: \"{}\"", word));
        break;
      }
    }
  }
  if (text::trim(get(headers, "to")).empty()) add(5, "Empty To header");
  if (auto when = mail::ParseMailDate(date)) {
    const Time ref = now ? *now : system_clock()->now();
    // The absolute value treats past and future alike. A date 31 days off is 744 hours and fires;
    // one that cannot be parsed adds nothing here.
    const double hours = std::abs(std::chrono::duration<double, std::ratio<3600>>(ref.utc - when->utc).count());
    if (hours > kDateSlackHours) add(10, fmt::format("Date header far from current: {:.0f}h", hours));
  }
  if (std::string_view ct = get(headers, "content-type");
      ct.find("multipart/") != std::string_view::npos && ct.find("boundary=") == std::string_view::npos)
    add(5, "Malformed Content-Type (multipart without boundary)");

  // What the IMAP server says.
  if (inJunkFolder) add(80, "In Junk/Spam IMAP folder");
  // The break keeps a repeated flag from adding its 25 points twice.
  for (const auto& f : flags) {
    if (f == "$Junk") {
      add(25, "$Junk IMAP flag set");
      break;
    }
  }

  // Discards whatever was added above, upstream flags and junk folder included. The domains must
  // be equal, so a sender at "mail.example.com" is not exempt when ownDomain is "example.com".
  if (!ownDomain.empty() && !sender.empty() && senderDomain == text::to_lower(ownDomain))
    return Verdict{0, false, {kOwnDomainReason}};
  r.IsSpam = r.Score >= kSpamThreshold;
  return r;
}

bool IsJunkFolder(std::string_view mailbox) {
  const std::string lower = text::to_lower(mailbox);
  const std::string_view name = lower;
  for (auto junk : kJunkFolders) {
    if (name == junk) return true;
    // A suffix counts only as a whole path level: "INBOX.Junk" matches, "notjunk" does not. The
    // size test guarantees a character before the suffix to look at.
    if (name.size() > junk.size() && name.ends_with(junk)) {
      const char sep = name[name.size() - junk.size() - 1];
      if (sep == '/' || sep == '.') return true;
    }
  }
  return false;
}

HeaderMap ParseHeadersFromRaw(std::string_view raw) {
  HeaderMap out;
  // Points at the value that folded lines extend. Entries of a std::map do not move on insertion,
  // so the pointer stays good while out grows.
  std::string* current = nullptr;
  while (!raw.empty()) {
    size_t nl = raw.find('\n');
    std::string_view line = raw.substr(0, nl);
    raw = nl == std::string_view::npos ? std::string_view{} : raw.substr(nl + 1);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    if (is_blank(line[0]) && current != nullptr) {
      *current += ' ';
      *current += text::trim(line);
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = text::to_lower(text::trim(line.substr(0, colon)));
    auto& slot = out[name];
    // Assigning replaces the earlier value of a repeated header together with its folded parts.
    slot = std::string(text::trim(line.substr(colon + 1)));
    current = &slot;
  }
  return out;
}

}  // namespace mq::spam
