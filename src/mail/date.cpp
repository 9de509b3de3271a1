/*
 * Parses a mail date in one forward pass and converts it to an instant plus its offset.
 * ParseMailDate drives a Reader, a cursor over the text, through weekday, day, month, year, time
 * and zone, skipping white space and comments between them. The first part that doesn't fit ends
 * the parse with no date. Calendar validity is tested once all parts are read.
 */
#include "mail/date.h"

#include <array>
#include <chrono>
#include <cstdint>

#include "core/text.h"

namespace mq::mail {

namespace {

// Holds a view, not a copy, so the text must outlive it. A failed read may leave the cursor
// advanced; ParseMailDate gives up at that point.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  // Skips white space (folding included) and nested comments; false on an
  // unterminated comment.
  bool skip_cfws() {
    // Alternates between white space and comments until neither follows, so several comments in a
    // row are skipped.
    for (;;) {
      while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n')) ++i_;
      if (i_ >= s_.size() || s_[i_] != '(') return true;
      // Counts open parentheses: "(a(b)c)" goes 1, 2, 1, 0 and ends at the last one.
      int depth = 0;
      while (i_ < s_.size()) {
        char c = s_[i_++];
        // A backslash takes the next character with it, so "\)" does not close the comment.
        if (c == '\\') {
          if (i_ < s_.size()) ++i_;
        } else if (c == '(') {
          ++depth;
        } else if (c == ')') {
          if (--depth == 0) break;
        }
      }
      if (depth != 0) return false;
    }
  }
  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return at_end() ? '\0' : s_[i_]; }
  bool take(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }
  // Digits, between min and max of them.
  std::optional<int> number(size_t min, size_t max) {
    size_t start = i_;
    int v = 0;
    while (i_ < s_.size() && i_ - start < max && s_[i_] >= '0' && s_[i_] <= '9') v = v * 10 + (s_[i_++] - '0');
    size_t n = i_ - start;
    // A digit left over after max is a failure, not the start of the next part: "123" read as one
    // or two digits gives nothing instead of 12. The largest max used is 9, which keeps the value
    // within int.
    if (n < min || (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9')) return std::nullopt;
    return v;
  }
  std::string_view word() {
    size_t start = i_;
    while (i_ < s_.size() && ((s_[i_] >= 'a' && s_[i_] <= 'z') || (s_[i_] >= 'A' && s_[i_] <= 'Z'))) ++i_;
    return s_.substr(start, i_ - start);
  }
  size_t pos() const { return i_; }
  void seek(size_t p) { i_ = p; }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
// The position gives the month number, so the order matters; kDays is only searched for
// membership.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Returns seconds east of UTC: EST is -5 * 3600 = -18000.
std::optional<int> named_zone(std::string_view name) {
  struct Zone {
    std::string_view name;
    int hours;
  };
  static constexpr Zone zones[] = {{"UT", 0},   {"GMT", 0},  {"EST", -5}, {"EDT", -4}, {"CST", -6},
                                   {"CDT", -5}, {"MST", -7}, {"MDT", -6}, {"PST", -8}, {"PDT", -7}};
  for (const auto& z : zones)
    if (text::equal_fold(name, z.name)) return z.hours * 3600;
  // Military zones: their meaning was muddled from the start; RFC 5322
  // reads them as -0000 (no known offset).
  if (name.size() == 1) {
    // Setting bit 0x20 lowers an ASCII letter. J is not a military zone and gives no result.
    char c = static_cast<char>(name[0] | 0x20);
    if (c >= 'a' && c <= 'z' && c != 'j') return 0;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Time> ParseMailDate(std::string_view text) {
  Reader r(text);
  if (!r.skip_cfws()) return std::nullopt;
  // Optional day of week.
  size_t mark = r.pos();
  std::string_view w = r.word();
  if (!w.empty()) {
    bool known = false;
    // Only the name is checked; a weekday that disagrees with the date is accepted.
    for (auto d : kDays) known = known || text::equal_fold(w, d);
    if (!known) return std::nullopt;
    if (!r.skip_cfws() || !r.take(',')) return std::nullopt;
    if (!r.skip_cfws()) return std::nullopt;
  } else {
    r.seek(mark);
  }
  auto day = r.number(1, 2);
  if (!day || !r.skip_cfws()) return std::nullopt;
  std::string_view mon = r.word();
  int month = 0;
  for (size_t i = 0; i < kMonths.size(); ++i)
    if (text::equal_fold(mon, kMonths[i])) month = static_cast<int>(i) + 1;
  if (month == 0 || !r.skip_cfws()) return std::nullopt;
  size_t ystart = r.pos();
  auto year = r.number(2, 9);
  if (!year) return std::nullopt;
  // The digit count decides the century, because the value alone can't tell "99" from "0099". "49"
  // becomes 2049, "50" 1950 and "124" 2024, while "0099" stays 99 and is refused below.
  size_t ydigits = r.pos() - ystart;
  if (ydigits == 2) *year += *year < 50 ? 2000 : 1900;
  else if (ydigits == 3) *year += 1900;
  if (*year < 1900 || *year > 9999) return std::nullopt;
  if (!r.skip_cfws()) return std::nullopt;
  auto hour = r.number(2, 2);
  if (!hour || !r.skip_cfws() || !r.take(':') || !r.skip_cfws()) return std::nullopt;
  auto minute = r.number(2, 2);
  if (!minute) return std::nullopt;
  int second = 0;
  if (!r.skip_cfws()) return std::nullopt;
  if (r.take(':')) {
    if (!r.skip_cfws()) return std::nullopt;
    auto s = r.number(2, 2);
    if (!s) return std::nullopt;
    second = *s;
    if (!r.skip_cfws()) return std::nullopt;
  }
  if (*hour > 23 || *minute > 59 || second > 60) return std::nullopt;
  if (second == 60) second = 59;  // a leap second: the moment before it

  int offset = 0;
  char sign = r.peek();
  if (sign == '+' || sign == '-') {
    r.take(sign);
    auto hhmm = r.number(4, 4);
    if (!hhmm || *hhmm % 100 > 59) return std::nullopt;
    // "-0530" gives -(5 * 3600 + 30 * 60) = -19800.
    offset = (*hhmm / 100 * 3600 + *hhmm % 100 * 60) * (sign == '-' ? -1 : 1);
  } else {
    // With no letters here the word is empty, matches no zone, and the date is refused.
    auto zone = named_zone(r.word());
    if (!zone) return std::nullopt;
    offset = *zone;
  }
  if (!r.skip_cfws() || !r.at_end()) return std::nullopt;

  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(*day))};
  // Refuses days such as 31 April, or 29 February outside a leap year.
  if (!ymd.ok()) return std::nullopt;
  auto local = sys_days(ymd) + hours(*hour) + minutes(*minute) + seconds(second);
  // The wall-clock time was built as if it were UTC, so the offset is subtracted: 10:00 +0200
  // becomes 08:00 UTC.
  return Time{SysMicros(local - seconds(offset)), offset};
}

}  // namespace mq::mail
