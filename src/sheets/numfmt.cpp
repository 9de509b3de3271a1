/*
 * Parses spreadsheet number format codes and renders numbers with them. Parse splits a code at its
 * semicolons and lets parse_section turn each piece into a Section; Format then picks a section by
 * the sign of the value and has format_date, fixed_digits or sci_digits build the text. An empty
 * section list stands for General, and both a refused code and a value no date can show end in
 * FormatGeneral, so callers get text instead of an error. Numbers are rounded on the decimal
 * digits that to_decimal yields, not on the double.
 */
#include "sheets/numfmt.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

namespace mq::sheets {

namespace numfmt_detail {

// General also covers a section holding "@" without digits or date letters. Literal is a section
// without any placeholder, the empty section included.
enum class Kind { General, Number, Date, Literal };

// A trailing 1 or 2 is the least number of digits printed, except for years. Month1 and Month2 are
// provisional while parsing: the last pass of parse_section turns them into Min1 and Min2 where an
// hour or a second is next to them.
enum class DT {
  Lit,
  Year2,
  Year4,
  Month1,
  Month2,
  MonthAbbr,
  MonthFull,
  MonthLetter,
  Day1,
  Day2,
  DayAbbr,
  DayFull,
  Hour1,
  Hour2,
  Min1,
  Min2,
  Sec1,
  Sec2,
  AmPm,
  AP,
  ElapsedH,
  ElapsedM,
  ElapsedS,
  Frac,
};

struct DateTok {
  DT type = DT::Lit;
  std::string text;  // literal text; for AmPm/AP the code's letters
  int width = 0;     // digits of an elapsed value or of a fraction
};

// One parsed section. The kind tells which group of fields below has a meaning; the others keep
// their defaults.
struct Section {
  Kind kind = Kind::General;
  // Number sections.
  std::string prefix, suffix;
  // Count of "0" before the point, the least number of integer digits. When it is 0, an integer
  // part of zero is left out: "#.00" shows 0.5 as ".50".
  int int_zeros = 0;
  bool grouping = false;
  // The first count is of decimals that are printed in any case, the second of those dropped when
  // they end in zeros: "0.0#" shows 1.5 as "1.5" and 1.25 as "1.25".
  int dec_zero = 0, dec_opt = 0;
  bool has_point = false;
  // Number of percent signs; each multiplies the value by 100.
  int percent = 0;
  int scale = 0;  // trailing commas: divide by 1000 each
  bool sci = false, exp_plus = false;
  int exp_digits = 0;
  // Date sections and literal sections (tokens of Lit only).
  std::vector<DateTok> toks;
  // Set by an AM/PM or A/P mark anywhere in the section, so it also affects hours that stand
  // before the mark.
  bool twelve_hour = false;
  // The widest fraction of a second in the section; format_date rounds the whole value to that
  // precision.
  int frac_digits = 0;
};

// Folds ASCII letters only and does not depend on the locale; bytes of UTF-8 sequences pass
// unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Answers false when fewer characters are left than the word has, so callers can test at any
// position.
bool iequal_at(std::string_view s, size_t i, std::string_view word) {
  if (i + word.size() > s.size()) return false;
  for (size_t k = 0; k < word.size(); ++k) {
    if (lower(s[i + k]) != lower(word[k])) return false;
  }
  return true;
}

// Splits a code at ';' outside quotes, brackets and escapes.
std::vector<std::string_view> split_sections(std::string_view code) {
  std::vector<std::string_view> out;
  size_t start = 0;
  bool quoted = false;
  bool bracket = false;
  for (size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    if (quoted) {
      if (c == '"') quoted = false;
      continue;
    }
    if (bracket) {
      if (c == ']') bracket = false;
      continue;
    }
    if (c == '"') quoted = true;
    else if (c == '[') bracket = true;
    else if (c == '\\' || c == '_' || c == '*') ++i;
    else if (c == ';') {
      out.push_back(code.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last piece is added even when empty, so the result has at least one entry. "0;" gives "0"
  // and an empty piece, and the empty section then shows nothing for negative numbers.
  out.push_back(code.substr(start));
  return out;
}

// Classifies and parses one section; false when it cannot be shown
// (the whole format then falls back to General).
// The pieces that read as literal text in number and date sections alike:
// "quoted", \x, _x (a space as wide as x), *x (fill: nothing here) and
// [$text-locale]. When s[i] starts one, gives its text to `lit`, moves `i` to
// its last character and returns true; other bracketed content ([h], [Red])
// goes to `bracket`. Unclosed quotes and brackets were refused beforehand.
template <class Lit, class Bracket>
bool literal_piece(std::string_view s, size_t& i, Lit&& lit, Bracket&& bracket) {
  switch (s[i]) {
    case '"': {
      size_t end = s.find('"', i + 1);
      lit(s.substr(i + 1, end - i - 1));
      i = end;
      return true;
    }
    case '\\':
      // A backslash at the very end has nothing to escape and adds no text.
      if (i + 1 < s.size()) lit(s.substr(i + 1, 1));
      ++i;
      return true;
    case '_':
      lit(" ");
      ++i;
      return true;
    case '*':
      ++i;
      return true;
    case '[': {
      size_t end = s.find(']', i + 1);
      std::string_view in = s.substr(i + 1, end - i - 1);
      if (in.starts_with("$")) {
        // The text lies between the dollar sign and the first dash: [$EUR-407] gives "EUR",
        // [$-409] gives nothing, and [$EUR] without a dash gives all of "EUR".
        size_t dash = in.find('-');
        lit(in.substr(1, dash == std::string_view::npos ? std::string_view::npos : dash - 1));
      } else {
        bracket(in);
      }
      i = end;
      return true;
    }
    default:
      return false;
  }
}

// Runs over the section once to settle its kind and refuse unclosed quotes or brackets, then again
// to fill the number fields or the token list. Date tokens get one more pass that tells minutes
// from months. After a false result the section may be half filled and has to be thrown away, as
// Parse does.
bool parse_section(std::string_view s, Section* sec) {
  if (s.empty()) {
    sec->kind = Kind::Literal;
    return true;
  }
  if (iequal_at(s, 0, "general") && s.size() == 7) {
    sec->kind = Kind::General;
    return true;
  }
  // First pass: what kind of section is it?
  bool has_digit = false, has_date = false, has_at = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      size_t end = s.find('"', i + 1);
      if (end == std::string_view::npos) return false;
      i = end;
    } else if (c == '\\' || c == '_' || c == '*') {
      ++i;
    } else if (c == '[') {
      size_t end = s.find(']', i + 1);
      if (end == std::string_view::npos) return false;
      std::string_view in = s.substr(i + 1, end - i - 1);
      // [h], [mm] and [ss] are elapsed times and make this a date section. [Magenta] begins with m
      // as well, which is why all letters must equal the first.
      if (!in.empty() && (lower(in[0]) == 'h' || lower(in[0]) == 'm' || lower(in[0]) == 's')) {
        bool all = true;
        for (char k : in) all = all && lower(k) == lower(in[0]);
        if (all) has_date = true;
      }
      if (!in.empty() && (in[0] == '<' || in[0] == '>' || in[0] == '=')) return false;  // conditions
      i = end;
    } else if (c == '0' || c == '#' || c == '?') {
      has_digit = true;
    } else if (c == '@') {
      has_at = true;
    } else {
      char l = lower(c);
      if (l == 'y' || l == 'm' || l == 'd' || l == 'h' || l == 's') has_date = true;
      if (iequal_at(s, i, "am/pm")) {
        has_date = true;
        // Together with the loop's own step this skips all five characters of the mark, so its
        // letters are not looked at one by one.
        i += 4;
      } else if (iequal_at(s, i, "a/p")) {
        has_date = true;
        i += 2;
      } else if (l == 'e' && i + 1 < s.size() && (s[i + 1] == '+' || s[i + 1] == '-')) {
        // exponent of a scientific code
      } else if (l == 'g' && iequal_at(s, i, "general")) {
        // The word is accepted when it is the whole section; mixed with other text, as in General"
        // kg", it is refused.
        return false;
      }
    }
  }
  if (has_date && !has_digit) {
    sec->kind = Kind::Date;
  } else if (has_digit && !has_date) {
    sec->kind = Kind::Number;
  } else if (!has_digit && !has_date) {
    // With "@" alone a number is shown the General way, so there is nothing more to parse.
    sec->kind = has_at ? Kind::General : Kind::Literal;
    if (has_at) return true;
  } else {
    // Digits and date letters: only "ss.0"-style fractions are both.
    sec->kind = Kind::Date;
  }

  // The stage moves forward only. In "$#,##0.00" the dollar sign goes to the prefix, the first "#"
  // opens the integer stage, the comma followed by "#" turns on grouping, the "0" sets int_zeros
  // to 1, and the two zeros after the point make dec_zero 2.
  if (sec->kind == Kind::Number) {
    // prefix literals | placeholders | suffix literals
    int stage = 0;  // 0 prefix, 1 integer, 2 decimals, 3 exponent, 4 suffix
    // What a comma means depends on what follows, so commas are counted first. A later integer
    // placeholder makes them grouping, as in "#,##0"; the end of the integer part makes them
    // scaling, so "0,," shows 12000000 as "12".
    int pending_commas = 0;
    auto lit = [&](std::string_view t) {
      if (stage == 0) sec->prefix.append(t);
      else {
        // Literal text after the first placeholder closes the number. A code such as "000-00" then
        // meets a further placeholder in stage 4 and is refused.
        stage = 4;
        sec->suffix.append(t);
      }
    };
    for (size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      // The empty callback drops colours and other bracketed content without changing the stage.
      if (literal_piece(s, i, lit, [](std::string_view) {})) {
        // read as literal text (or nothing)
      } else if (c == '0' || c == '#' || c == '?') {
        if (stage == 4) return false;  // placeholders after literal text: not shown here
        if (stage == 0) stage = 1;
        if (stage == 1) {
          if (pending_commas > 0) sec->grouping = true;
          pending_commas = 0;
          if (c == '0') ++sec->int_zeros;
        } else if (stage == 2) {
          // Once "#" or "?" has appeared after the point, later zeros count as optional too.
          if (c == '0' && sec->dec_opt == 0) ++sec->dec_zero;
          else ++sec->dec_opt;
        } else if (stage == 3) {
          ++sec->exp_digits;
        }
      } else if (c == '.' && (stage <= 1) && !sec->has_point) {
        if (pending_commas > 0) sec->scale += pending_commas;
        pending_commas = 0;
        sec->has_point = true;
        stage = 2;
      } else if (c == ',' && stage == 1) {
        ++pending_commas;
      } else if ((c == 'E' || c == 'e') && (stage == 1 || stage == 2) && i + 1 < s.size() &&
                 (s[i + 1] == '+' || s[i + 1] == '-')) {
        sec->sci = true;
        // With "E+" a plus sign is printed for exponents from zero up; with "E-" only a minus sign
        // can appear.
        sec->exp_plus = s[i + 1] == '+';
        ++i;
        stage = 3;
      } else if (c == '%') {
        // The sign is counted for the scaling and also printed where it stands, in the prefix or
        // the suffix.
        ++sec->percent;
        lit("%");
      } else {
        lit(std::string_view(&s[i], 1));
      }
    }
    // Without a point the integer part ends with the section, so commas still pending here are
    // scaling.
    if (stage == 1 && pending_commas > 0) sec->scale += pending_commas;
    // An exponent needs at least one placeholder for its digits.
    if (sec->sci && sec->exp_digits == 0) return false;
    return true;
  }

  // Date and literal sections.
  auto add_lit = [&](std::string_view t) {
    // Joins neighbouring literal text into one token, so single characters such as blanks and
    // slashes do not each become a token.
    if (!sec->toks.empty() && sec->toks.back().type == DT::Lit) sec->toks.back().text.append(t);
    else sec->toks.push_back({DT::Lit, std::string(t), 0});
  };
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    char l = lower(c);
    // Counts how often the letter repeats from i on and leaves i on the last of them, because the
    // loop steps once more.
    auto run = [&](char letter) {
      size_t k = i;
      while (k < s.size() && lower(s[k]) == letter) ++k;
      size_t len = k - i;
      i = k - 1;
      return static_cast<int>(len);
    };
    // The number of letters becomes the least width, so [hh] prints at least two digits. Other
    // bracket content, such as a colour, adds no token.
    const auto elapsed = [&](std::string_view in) {
      if (in.empty()) return;
      char f = lower(in[0]);
      bool all = true;
      for (char k : in) all = all && lower(k) == f;
      if (all && f == 'h') sec->toks.push_back({DT::ElapsedH, "", static_cast<int>(in.size())});
      else if (all && f == 'm') sec->toks.push_back({DT::ElapsedM, "", static_cast<int>(in.size())});
      else if (all && f == 's') sec->toks.push_back({DT::ElapsedS, "", static_cast<int>(in.size())});
    };
    if (literal_piece(s, i, add_lit, elapsed)) {
      // literal text, or an elapsed-time field
    } else if (sec->kind == Kind::Literal) {
      if (c == '@') return false;
      add_lit(std::string_view(&s[i], 1));
    } else if (iequal_at(s, i, "am/pm")) {
      // Keeps the letters as the code spells them, since their case decides the case of the
      // output.
      sec->toks.push_back({DT::AmPm, std::string(s.substr(i, 5)), 0});
      sec->twelve_hour = true;
      i += 4;
    } else if (iequal_at(s, i, "a/p")) {
      sec->toks.push_back({DT::AP, std::string(s.substr(i, 3)), 0});
      sec->twelve_hour = true;
      i += 2;
    } else if (l == 'y' || l == 'e') {
      int n = run(l);
      // One or two "y" give two digits and longer runs give four; any run of "e" is a four-digit
      // year.
      sec->toks.push_back({(n <= 2 && l == 'y') ? DT::Year2 : DT::Year4, "", 0});
    } else if (l == 'm') {
      int n = run('m');
      // The run length picks the form: for January, "m" gives 1, "mm" 01, "mmm" Jan, "mmmm"
      // January, and five or more letters J.
      DT t = n == 1 ? DT::Month1 : n == 2 ? DT::Month2 : n == 3 ? DT::MonthAbbr : n == 4 ? DT::MonthFull : DT::MonthLetter;
      sec->toks.push_back({t, "", n});
    } else if (l == 'd') {
      int n = run('d');
      sec->toks.push_back({n == 1 ? DT::Day1 : n == 2 ? DT::Day2 : n == 3 ? DT::DayAbbr : DT::DayFull, "", 0});
    } else if (l == 'h') {
      int n = run('h');
      sec->toks.push_back({n == 1 ? DT::Hour1 : DT::Hour2, "", 0});
    } else if (l == 's') {
      int n = run('s');
      sec->toks.push_back({n == 1 ? DT::Sec1 : DT::Sec2, "", 0});
    } else if (c == '.' && i + 1 < s.size() && s[i + 1] == '0' && !sec->toks.empty() &&
               (sec->toks.back().type == DT::Sec1 || sec->toks.back().type == DT::Sec2 ||
                sec->toks.back().type == DT::ElapsedS)) {
      size_t k = i + 1;
      while (k < s.size() && s[k] == '0') ++k;
      int n = static_cast<int>(k - i - 1);
      // The value is held in milliseconds, so there are no more than three fraction digits to
      // show. Further zeros in the code are consumed but print nothing.
      if (n > 3) n = 3;
      sec->toks.push_back({DT::Frac, "", n});
      sec->frac_digits = std::max(sec->frac_digits, n);
      i = k - 1;
    } else if (c == '0' || c == '#' || c == '?' || c == '@') {
      // Digits are accepted in a date section only as a fraction directly after seconds.
      return false;
    } else {
      add_lit(std::string_view(&s[i], 1));
    }
  }
  // "m" right after an hour or right before a second is minutes.
  auto is_dt = [](DT t) { return t != DT::Lit; };
  // The nearest non-literal token on each side decides, the one before being asked first. In
  // "m/d/yy h:mm" the first m has nothing before it and a day after it, so it stays a month, while
  // the second follows an hour and becomes minutes. In "mmss.0" the seconds after it decide.
  for (size_t k = 0; k < sec->toks.size(); ++k) {
    DateTok& t = sec->toks[k];
    if (t.type != DT::Month1 && t.type != DT::Month2) continue;
    bool minutes = false;
    // The test comes before the decrement, so the unsigned index visits k - 1 down to 0, and k = 0
    // gives no round at all.
    for (size_t p = k; p-- > 0;) {
      if (!is_dt(sec->toks[p].type)) continue;
      DT pt = sec->toks[p].type;
      minutes = pt == DT::Hour1 || pt == DT::Hour2 || pt == DT::ElapsedH;
      break;
    }
    if (!minutes) {
      for (size_t q = k + 1; q < sec->toks.size(); ++q) {
        if (!is_dt(sec->toks[q].type)) continue;
        DT qt = sec->toks[q].type;
        minutes = qt == DT::Sec1 || qt == DT::Sec2 || qt == DT::ElapsedS;
        break;
      }
    }
    if (minutes) t.type = t.type == DT::Month1 ? DT::Min1 : DT::Min2;
  }
  return true;
}

// Days from 1970-01-01 to y-m-d (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March, which puts the leap day at the end of the year; January and February
  // therefore belong to the year before.
  y -= m <= 2;
  // The subtraction makes the division round down for negative years, so yoe stays within 0 to
  // 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days. For 1970-01-01 the shifted year is 1969, era 4, yoe 369,
  // doy 306 and doe 135080; 4 * 146097 + 135080 is 719468, so the result is 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of days_from_civil, with the same eras and years from March. Day 0 becomes era 4 and
// doe 135080, then yoe 369 and doy 306, which is mp 10, day 1, month 1; as the month is at most 2,
// the year goes up from 1969 to 1970.
void civil_from_days(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days passed so far, so that dividing by 365 gives the right year even on
  // the last day of a leap year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = yy + (*m <= 2);
}

constexpr const char* kMonthFull[] = {"January", "February", "March",     "April",   "May",      "June",
                                      "July",    "August",   "September", "October", "November", "December"};
constexpr const char* kDayFull[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// Largest serial a date format shows (9999-12-31).
constexpr double kMaxDateSerial = 2958465.0;

bool format_date(const Section& sec, double v, bool date1904, std::string* out) {
  // Written as a negation so that NaN fails as well. The added day lets times on the last date
  // through.
  if (!(v >= 0) || v > kMaxDateSerial + 1) return false;
  // Rounding comes before the split into day and time, so a carry reaches every field: 0.99999999
  // without fraction digits rounds to 86400000 ms, which is day 1 at 00:00:00 and not 23:59:60.
  const int64_t unit = sec.frac_digits == 0 ? 1000 : sec.frac_digits == 1 ? 100 : sec.frac_digits == 2 ? 10 : 1;
  // Milliseconds since the serial's day 0, rounded to the shown precision.
  int64_t ms = std::llround(v * 86400000.0 / static_cast<double>(unit)) * unit;
  int64_t day = ms / 86400000;
  int64_t ms_of_day = ms % 86400000;
  int64_t y;
  unsigned mo, d;
  int64_t weekday_days;  // days since 1970-01-01 for the weekday
  // In this system serial 0 is 1904-01-01, and the 1900 calendar's special days below do not
  // apply.
  if (date1904) {
    weekday_days = days_from_civil(1904, 1, 1) + day;
    civil_from_days(weekday_days, &y, &mo, &d);
  } else if (day == 60) {
    // Spreadsheets count a 29 February 1900 that the calendar does not have. It is set by hand
    // because civil_from_days cannot return it.
    y = 1900;
    mo = 2;
    d = 29;
    weekday_days = days_from_civil(1900, 2, 28) + 1;
  } else if (day < 60) {
    weekday_days = days_from_civil(1899, 12, 31) + day;
    civil_from_days(weekday_days, &y, &mo, &d);
    // A pure time such as 0.5 falls on this day; its weekday stays that of 1899-12-31.
    if (day == 0) {  // shown as the day before the first
      y = 1900;
      mo = 1;
      d = 0;
    }
  } else {
    // The base is one day earlier than for serials below 60, which makes up for the extra leap
    // day: 59 is 1900-02-28 and 61 is 1900-03-01.
    weekday_days = days_from_civil(1899, 12, 30) + day;
    civil_from_days(weekday_days, &y, &mo, &d);
  }
  // Adding 7 keeps the remainder from going negative for days before 1970, and 4 is the index of
  // Thursday in kDayFull.
  int weekday = static_cast<int>(((weekday_days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
  int64_t hour = ms_of_day / 3600000;
  int64_t minute = (ms_of_day / 60000) % 60;
  int64_t second = (ms_of_day / 1000) % 60;
  int64_t milli = ms_of_day % 1000;
  // Looked up before printing, because the largest elapsed unit takes the total and smaller ones
  // just the rest: 1.5 days as "[h]:mm:ss" is 36:00:00, while "[mm]" alone gives 2160.
  bool elapsed_h = false, elapsed_m = false;
  for (const auto& t : sec.toks) {
    elapsed_h = elapsed_h || t.type == DT::ElapsedH;
    elapsed_m = elapsed_m || t.type == DT::ElapsedM;
  }
  for (const auto& t : sec.toks) {
    switch (t.type) {
      case DT::Lit: out->append(t.text); break;
      case DT::Year2: fmt::format_to(std::back_inserter(*out), "{:02}", y % 100); break;
      case DT::Year4: fmt::format_to(std::back_inserter(*out), "{:04}", y); break;
      case DT::Month1: fmt::format_to(std::back_inserter(*out), "{}", mo); break;
      case DT::Month2: fmt::format_to(std::back_inserter(*out), "{:02}", mo); break;
      case DT::MonthAbbr: out->append(kMonthFull[mo - 1], 3); break;
      case DT::MonthFull: out->append(kMonthFull[mo - 1]); break;
      case DT::MonthLetter: out->push_back(kMonthFull[mo - 1][0]); break;
      case DT::Day1: fmt::format_to(std::back_inserter(*out), "{}", d); break;
      case DT::Day2: fmt::format_to(std::back_inserter(*out), "{:02}", d); break;
      case DT::DayAbbr: out->append(kDayFull[weekday], 3); break;
      case DT::DayFull: out->append(kDayFull[weekday]); break;
      case DT::Hour1:
      case DT::Hour2: {
        int64_t h = hour;
        if (sec.twelve_hour) {
          h %= 12;
          // A twelve-hour clock has no hour 0: midnight and noon both print as 12.
          if (h == 0) h = 12;
        }
        fmt::format_to(std::back_inserter(*out), "{:0{}}", h, t.type == DT::Hour1 ? 1 : 2);
        break;
      }
      case DT::Min1:
      case DT::Min2:
        fmt::format_to(std::back_inserter(*out), "{:0{}}", minute, t.type == DT::Min1 ? 1 : 2);
        break;
      case DT::Sec1:
      case DT::Sec2:
        fmt::format_to(std::back_inserter(*out), "{:0{}}", second, t.type == DT::Sec1 ? 1 : 2);
        break;
      case DT::AmPm: {
        bool pm = hour >= 12;
        // The case of the first letter is applied to the whole mark, so "am/PM" prints in lower
        // case.
        bool upper = t.text[0] == 'A' || t.text[0] == 'P';
        out->append(pm ? (upper ? "PM" : "pm") : (upper ? "AM" : "am"));
        break;
      }
      case DT::AP: {
        bool pm = hour >= 12;
        bool upper = t.text[0] == 'A' || t.text[0] == 'P';
        out->push_back(pm ? (upper ? 'P' : 'p') : (upper ? 'A' : 'a'));
        break;
      }
      case DT::ElapsedH:
        fmt::format_to(std::back_inserter(*out), "{:0{}}", ms / 3600000, t.width);
        break;
      case DT::ElapsedM:
        fmt::format_to(std::back_inserter(*out), "{:0{}}", elapsed_h ? minute : ms / 60000, t.width);
        break;
      case DT::ElapsedS:
        fmt::format_to(std::back_inserter(*out), "{:0{}}", (elapsed_h || elapsed_m) ? second : ms / 1000,
                       t.width);
        break;
      case DT::Frac: {
        // Cutting the text needs no rounding for the widest fraction, since ms was rounded to that
        // precision before: 500 with width 1 gives ".5".
        std::string f = fmt::format("{:03}", milli);
        out->push_back('.');
        out->append(f, 0, static_cast<size_t>(t.width));
        break;
      }
    }
  }
  return true;
}

void group_thousands(std::string* digits) {
  if (digits->size() <= 3) return;
  std::string g;
  g.reserve(digits->size() + digits->size() / 3);
  // The first group takes what does not fill three digits: 1234567 has lead 1 and gives 1,234,567.
  // A remainder of 0 must become 3, or the text would start with a comma.
  size_t lead = digits->size() % 3;
  if (lead == 0) lead = 3;
  g.append(*digits, 0, lead);
  for (size_t i = lead; i < digits->size(); i += 3) {
    g.push_back(',');
    g.append(*digits, i, 3);
  }
  *digits = std::move(g);
}

// A non-negative value as 15 significant decimal digits (how spreadsheets
// hold numbers) and the power of ten of the first digit.
struct Decimal {
  std::string digits;  // 15 digits, or "0"
  int exp = 0;
};

Decimal to_decimal(double a) {
  Decimal d;
  if (a == 0) {
    d.digits = "0";
    return d;
  }
  char buf[64];
  // Fourteen digits after the point plus the one before it make 15. For 1234.5 the text is
  // 1.23450000000000e+03, which yields the digits 123450000000000 and exp 3.
  auto res = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific, 14);  // d.ddde+XX
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = s.find('e');
  d.digits.reserve(15);
  d.digits.push_back(s[0]);
  d.digits.append(s.substr(2, e - 2));
  int exp = 0;
  std::string_view es = s.substr(e + 1);
  bool neg = !es.empty() && es[0] == '-';
  // from_chars does not accept a plus sign, so the sign is removed and applied afterwards.
  if (!es.empty() && (es[0] == '-' || es[0] == '+')) es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  d.exp = neg ? -exp : exp;
  return d;
}

// Keeps `keep` leading digits, rounding half away from zero; a carry out
// of the first digit adds one to exp. keep <= 0 keeps nothing (the value
// rounds to 0 or, from 5 up, to one unit of the place kept).
void round_digits(Decimal* d, int keep) {
  if (d->digits == "0") return;
  if (keep >= static_cast<int>(d->digits.size())) return;
  // The first digit to be cut decides; it has to be read before the resize removes it.
  bool up = keep >= 0 && d->digits[static_cast<size_t>(keep)] >= '5';
  if (keep < 0) {
    d->digits = "0";
    d->exp = 0;
    return;
  }
  d->digits.resize(static_cast<size_t>(keep));
  if (up) {
    int i = keep - 1;
    while (i >= 0 && d->digits[static_cast<size_t>(i)] == '9') {
      d->digits[static_cast<size_t>(i)] = '0';
      --i;
    }
    if (i >= 0) {
      ++d->digits[static_cast<size_t>(i)];
    } else {
      // All kept digits were nines. 9.996 with keep 3 turns 999 into 000, then 1000 with exp 1, so
      // the text is one digit longer than keep.
      d->digits.insert(d->digits.begin(), '1');
      ++d->exp;
    }
  }
  if (d->digits.empty()) {
    if (up) {
      d->digits = "1";
      ++d->exp;
    } else {
      d->digits = "0";
      d->exp = 0;
    }
  }
}

// Integer and fraction digits of a non-negative value with `decs` decimals.
void fixed_parts(double a, int decs, std::string* ip, std::string* fp) {
  Decimal d = to_decimal(a);
  if (d.digits != "0") {
    // Number of digits from the first one down to the last decimal shown. For 1234.5678 with two
    // decimals exp is 3 and keep is 6, which gives 123457 and so 1234.57.
    int keep = d.exp + 1 + decs;
    if (keep <= 0) {
      // Below the last decimal shown: 0, or one unit when it rounds up.
      bool up = keep == 0 && d.digits[0] >= '5';
      // 0.006 with two decimals has exp -3 and keep 0; its 6 rounds up to a single 1 with exp -2,
      // which is 0.01.
      d.digits = up ? "1" : "0";
      d.exp = up ? -decs : 0;
    } else {
      round_digits(&d, keep);
    }
  }
  ip->clear();
  // Filled with zeros first, so decimals that no digit reaches, such as the first one of 0.05, are
  // already right.
  fp->assign(static_cast<size_t>(decs), '0');
  if (d.digits == "0") {
    *ip = "0";
    return;
  }
  // Digit k stands for 10^(exp - k).
  for (int k = 0; k < static_cast<int>(d.digits.size()); ++k) {
    int power = d.exp - k;
    char ch = d.digits[static_cast<size_t>(k)];
    if (power >= 0) {
      if (ip->empty() && ch == '0') continue;
      ip->push_back(ch);
    } else if (-power <= decs) {
      (*fp)[static_cast<size_t>(-power - 1)] = ch;
    }
  }
  if (d.exp >= static_cast<int>(d.digits.size())) {
    // Large values have more integer places than digits: 1e20 has 15 digits and exp 20, so six
    // zeros are added.
    ip->append(static_cast<size_t>(d.exp + 1 - static_cast<int>(d.digits.size())), '0');
  }
  if (ip->empty()) *ip = "0";
}

// Fixed-point digits of a non-negative value with the section's decimals.
std::string fixed_digits(const Section& sec, double a) {
  int decs = sec.dec_zero + sec.dec_opt;
  std::string ip, fp;
  fixed_parts(a, decs, &ip, &fp);
  while (static_cast<int>(fp.size()) > sec.dec_zero && !fp.empty() && fp.back() == '0') fp.pop_back();
  // Without a "0" before the point an integer part of zero disappears, and "#" shows 0 as empty
  // text.
  if (ip == "0" && sec.int_zeros == 0) ip.clear();
  while (static_cast<int>(ip.size()) < sec.int_zeros) ip.insert(ip.begin(), '0');
  // Grouping follows the zero padding so that padded zeros get separators too: "0,000" shows 7 as
  // "0,007".
  if (sec.grouping) group_thousands(&ip);
  if (!fp.empty()) return ip + "." + fp;
  return ip;
}

// Builds one digit, the decimals and the exponent. With "0.00E+00", 12345 is rounded to the digits
// 123 with exp 4 and printed as 1.23E+04.
std::string sci_digits(const Section& sec, double a) {
  int decs = sec.dec_zero + sec.dec_opt;
  Decimal d = to_decimal(a);
  round_digits(&d, 1 + decs);
  int exp = d.digits == "0" ? 0 : d.exp;
  std::string ip(1, d.digits[0]);
  std::string fp = d.digits.substr(1);
  // Pads the single digit of zero and also cuts the extra digit a carry leaves: 9.999 with two
  // decimals becomes 1000 with exp 1, and then 1.00E+01.
  fp.resize(static_cast<size_t>(decs), '0');
  while (static_cast<int>(fp.size()) > sec.dec_zero && !fp.empty() && fp.back() == '0') fp.pop_back();
  std::string out = ip;
  if (!fp.empty()) out += "." + fp;
  out.push_back('E');
  if (exp < 0) out.push_back('-');
  else if (sec.exp_plus) out.push_back('+');
  fmt::format_to(std::back_inserter(out), "{:0{}}", exp < 0 ? -exp : exp, sec.exp_digits);
  return out;
}

}  // namespace numfmt_detail

using numfmt_detail::Kind;
using numfmt_detail::Section;

struct NumberFormat::Impl {
  std::vector<Section> sections;  // empty: General
};

NumberFormat::NumberFormat(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
NumberFormat::~NumberFormat() = default;

// True as well for a code that Parse refused and for a plain "@".
bool NumberFormat::is_general() const { return impl_->sections.empty(); }

// Ids without an entry give an empty code, which Parse reads as General.
std::string_view BuiltinNumFmt(int id) {
  switch (id) {
    case 1: return "0";
    case 2: return "0.00";
    case 3: return "#,##0";
    case 4: return "#,##0.00";
    case 9: return "0%";
    case 10: return "0.00%";
    case 11: return "0.00E+00";
    case 14: return "mm-dd-yy";
    case 15: return "d-mmm-yy";
    case 16: return "d-mmm";
    case 17: return "mmm-yy";
    case 18: return "h:mm AM/PM";
    case 19: return "h:mm:ss AM/PM";
    case 20: return "h:mm";
    case 21: return "h:mm:ss";
    case 22: return "m/d/yy h:mm";
    case 37: return "#,##0 ;(#,##0)";
    case 38: return "#,##0 ;[Red](#,##0)";
    case 39: return "#,##0.00;(#,##0.00)";
    case 40: return "#,##0.00;[Red](#,##0.00)";
    case 45: return "mm:ss";
    case 46: return "[h]:mm:ss";
    case 47: return "mmss.0";
    case 48: return "##0.0E+0";
    case 49: return "@";
    default: return "";
  }
}

std::string FormatGeneral(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-Inf" : "+Inf";
  if (v == 0) return "0";
  // Whole numbers of up to 15 digits are printed exactly; the limit also keeps the cast within
  // int64_t.
  if (v == std::trunc(v) && std::fabs(v) < 1e15) return fmt::format_int(static_cast<int64_t>(v)).str();
  numfmt_detail::Decimal d = numfmt_detail::to_decimal(std::fabs(v));
  // Ten significant digits hide binary noise: 0.1 + 0.2 prints as 0.3.
  numfmt_detail::round_digits(&d, 10);
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  std::string out = v < 0 ? "-" : "";
  // Tested after rounding, so a carry into the next power of ten counts. 1e15 is too large for the
  // whole-number path above and prints as 1E+15.
  if (d.exp >= 11 || d.exp < -9) {
    out.push_back(d.digits[0]);
    if (d.digits.size() > 1) out += "." + d.digits.substr(1);
    fmt::format_to(std::back_inserter(out), "E{}{:02}", d.exp < 0 ? '-' : '+', d.exp < 0 ? -d.exp : d.exp);
    return out;
  }
  if (d.exp < 0) {
    out += "0.";
    // One zero fewer than the negative exponent: 0.00012 has exp -4, so three zeros come before
    // 12.
    out.append(static_cast<size_t>(-d.exp - 1), '0');
    out += d.digits;
    return out;
  }
  const size_t int_len = static_cast<size_t>(d.exp) + 1;
  if (d.digits.size() <= int_len) {
    out += d.digits;
    // The stripped or rounded digits may end before the units place, so zeros fill the gap.
    out.append(int_len - d.digits.size(), '0');
  } else {
    out += d.digits.substr(0, int_len);
    out += ".";
    out += d.digits.substr(int_len);
  }
  return out;
}

std::shared_ptr<const NumberFormat> NumberFormat::Parse(std::string_view code) {
  auto impl = std::make_unique<Impl>();
  if (!code.empty() && !(code.size() == 7 && numfmt_detail::iequal_at(code, 0, "general"))) {
    auto parts = numfmt_detail::split_sections(code);
    // Format picks among the first three sections. A fourth is still parsed, so it can cause the
    // whole code to be refused.
    if (parts.size() > 4) parts.resize(4);
    bool ok = true;
    for (auto p : parts) {
      Section sec;
      if (!numfmt_detail::parse_section(p, &sec)) {
        ok = false;
        break;
      }
      impl->sections.push_back(std::move(sec));
    }
    // One refused section discards them all, so a value is not formatted by half of a code.
    if (!ok) impl->sections.clear();
    // A code whose number sections show nothing numeric is General too.
    if (!impl->sections.empty() && impl->sections[0].kind == Kind::General && impl->sections.size() == 1) {
      impl->sections.clear();
    }
  }
  return std::make_shared<const NumberFormat>(std::move(impl));
}

std::string NumberFormat::Format(double v, bool date1904) const {
  const auto& secs = impl_->sections;
  // Infinities and NaN go the General way whatever the code, so the digit routines start from
  // finite values.
  if (secs.empty() || !std::isfinite(v)) return FormatGeneral(v);
  const Section* sec = &secs[0];
  bool explicit_sign = false;  // the chosen section shows the sign itself
  if (secs.size() >= 2 && v < 0 && secs[1].kind != Kind::General) {
    sec = &secs[1];
    // The second section is expected to mark negative numbers itself: "#,##0 ;(#,##0)" shows -1234
    // as (1,234) without a minus sign.
    explicit_sign = true;
  } else if (secs.size() >= 3 && v == 0) {
    sec = &secs[2];
  }
  std::string out;
  switch (sec->kind) {
    case Kind::General:
      return FormatGeneral(v);
    case Kind::Literal:
      for (const auto& t : sec->toks) out.append(t.text);
      if (v < 0 && !explicit_sign && secs.size() == 1) out.insert(out.begin(), '-');
      return out;
    case Kind::Date:
      // The value keeps its sign here, so a negative one is refused by format_date and printed as
      // General.
      if (!numfmt_detail::format_date(*sec, v, date1904, &out)) return FormatGeneral(v);
      return out;
    case Kind::Number: {
      double a = std::fabs(v);
      // Scaling precedes rounding, so the decimals apply to the number shown: 0.256 with "0%"
      // becomes 25.6 and prints as 26%.
      for (int i = 0; i < sec->percent; ++i) a *= 100;
      for (int i = 0; i < sec->scale; ++i) a /= 1000;
      std::string digits = sec->sci ? numfmt_detail::sci_digits(*sec, a) : numfmt_detail::fixed_digits(*sec, a);
      // A negative number that rounds to zero shows no minus sign.
      bool nonzero = digits.find_first_of("123456789") != std::string::npos;
      // The minus sign goes before the prefix, so "$0" shows -5 as -$5.
      if (v < 0 && !explicit_sign && nonzero) out.push_back('-');
      out.append(sec->prefix);
      out.append(digits);
      out.append(sec->suffix);
      return out;
    }
  }
  return FormatGeneral(v);
}

}  // namespace mq::sheets
