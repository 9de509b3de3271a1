// The shared formatting functions of the pages. ctemplate has no function
// calls, so each page builder computes its values with these and puts the
// results into the dictionary.
//
// Dates: English names; values printed "in the display zone" are converted
// to the zone given at construction, the others print in their own offset.
// A date argument counts as no date when it is absent or the zero time.
//
// TrustedHTML and TrustedScript results go into templates as {{X:none}};
// everything else is plain text that the template escapes.
//
// A TemplateFuncs object is immutable and may serve any number of renders
// at once. The few functions whose argument can be out of range return an
// error; the page then fails with its render error. All other functions
// return their empty result for missing or malformed input.
#pragma once

#include <date/tz.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/time.h"
#include "web/labels.h"
#include "web/links.h"
#include "web/stored_parts.h"

namespace mq::web {

// HTML safe to insert unescaped: our sanitiser's output or markup we built.
struct TrustedHTML {
  std::string html;
};

// JSON from our writer, safe inside a <script> element ("<", ">", "&"
// escaped as \u003c, \u003e, \u0026).
struct TrustedScript {
  std::string text;
};

// One recipient of a stored address list.
struct Recipient {
  std::string Name;
  std::string Address;
  friend bool operator==(const Recipient&, const Recipient&) = default;
};

// The first word of `text` (split at white space) that starts with
// "http://" or "https://" (lower case only), unchanged; "" when none does.
// The join link of a meeting location.
std::string meetingJoinURL(std::string_view text);

class TemplateFuncs {
 public:
  struct Deps {
    const date::time_zone* display_zone = nullptr;  // required
    std::shared_ptr<Clock> clock;                    // required
    const InlineParts* parts = &StoredInlineParts(); // parts of safeHTMLWithCID
  };
  explicit TemplateFuncs(Deps deps);

  using DateArg = std::optional<Time>;

  static bool isDesktop() { return true; }
  // The first argument that counts as a date, unchanged; nullopt when none.
  static std::optional<Time> coalesceDate(std::initializer_list<DateArg> values);
  // [MMM D, YYYY h:mm AP] in the display zone; "" for no date.
  std::string formatDate(const DateArg& t) const;
  // Today: [h:mm AP]; this year: [MMM D, h:mm AP]; else [MMM D, YYYY].
  std::string formatDateShort(const DateArg& t) const;
  // An invitation's time span in the display zone.
  std::string formatInviteTime(const DateArg& start, const DateArg& end, bool all_day) const;
  // The location escaped; a meeting link in it becomes an anchor with a
  // video icon around the whole location.
  static TrustedHTML iconMapHTML(std::string_view location);
  // 1023B, 1.0KB, 1.0MB.
  static std::string formatSize(int64_t bytes);
  // The first n bytes and "..." when the text is longer; error when n < 0.
  static Result<std::string> truncate(std::string_view s, int64_t n);
  static std::string initials(std::string_view name);
  static int64_t dec(int64_t n) { return n - 1; }
  // A stored recipient list (JSON array of {name, address}); empty for
  // empty text, "null", "[]" or JSON that does not read.
  static std::vector<Recipient> parseAddrs(std::string_view raw);
  static std::string initialsOr(std::string_view name, std::string_view email);
  static std::string labelColor(std::string_view slug) { return web::labelColor(slug); }
  // key, value, key, value, ...; keys in their text form; a last key
  // without a value is dropped.
  static std::map<std::string, json::Value> dict(std::initializer_list<json::Value> args);
  static int64_t add(int64_t a, int64_t b) { return a + b; }
  static int64_t sub(int64_t a, int64_t b) { return a - b; }
  static std::string urlquery(std::string_view s);
  // 1..n; error when n < 0.
  static Result<std::vector<int64_t>> seq(int64_t n);
  // A user's own signature: passed through the document policy (a delegate's
  // pages show the delegator's signature), then link targets added.
  static TrustedHTML safeHTML(std::string_view html);
  // Content ids rewritten, the mail policy, link targets.
  TrustedHTML safeHTMLWithCID(int64_t message_id, std::string_view html) const;
  // The mail policy with remote images blocked, link targets.
  static TrustedHTML safeHTMLNoImages(std::string_view html);
  static bool hasParent(const Label& l) { return web::hasParent(l); }
  static int64_t parentID(const Label& l) { return web::parentID(l); }
  static std::vector<LabelNode> buildLabelTree(const std::vector<Label>& labels) {
    return web::buildLabelTree(labels);
  }
  static std::vector<Label> userLabels(const std::vector<Label>& l) { return web::userLabels(l); }
  static std::vector<Label> systemLabels(const std::vector<Label>& l) { return web::systemLabels(l); }
  // nullopt gives "null".
  static TrustedScript jsonLabels(const std::optional<std::vector<Label>>& labels);
  static TrustedScript jsonStr(std::string_view s);
  static TrustedScript jsonBool(bool b) { return {b ? "true" : "false"}; }
  static int64_t parentIDOrZero(const Label& l) { return web::parentIDOrZero(l); }
  static std::string darkModeClass(bool dark) { return dark ? "dark" : ""; }
  static TrustedScript jsonEncode(const json::Value& v);
  // Own zone: [h:mm AP] / [YYYY-MM-DDTHH:mm].
  static std::string eventTimeStr(const Time& t);
  static std::string eventDateStr(const Time& t);
  // "All day", [h:mm AP - h:mm AP] on one date, else [MMM D h:mm AP - MMM D h:mm AP].
  static std::string formatTimeRange(const Time& start, const Time& end, bool all_day);
  static std::string monthName(const Time& t);  // [Month YYYY]
  static int64_t dayNum(const Time& t);
  // Same day as now, both in the display zone.
  bool isToday(const Time& t) const;
  // 0 "Sun" .. 6 "Sat"; error otherwise.
  static Result<std::string> weekdayShort(int64_t n);
  // "YYYY-MM" of the month before / after the given one.
  static std::string prevMonth(int64_t year, int64_t month);
  static std::string nextMonth(int64_t year, int64_t month);
  static int64_t monthNum(int64_t month) { return month; }
  // [MMM D] – [MMM D, YYYY] of the first and last value; "" for none.
  static std::string weekRange(const std::vector<Time>& days);
  static std::string dayStr(const Time& t);    // [Weekday, Month D, YYYY]
  static std::string dateOnly(const Time& t);  // [YYYY-MM-DD]
  static int64_t spamScoreVal(const std::optional<int64_t>& s) { return s.value_or(0); }
  static bool spamScoreGE(const std::optional<int64_t>& s, int64_t n) { return s && *s >= n; }
  static bool spamScoreLT(const std::optional<int64_t>& s, int64_t n) { return !s || *s < n; }

 private:
  Deps deps_;
};

}  // namespace mq::web
