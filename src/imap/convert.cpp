/*
 * Converts between libetpan's IMAP structures and the client's own value types, in both
 * directions. For a FETCH response, convert_message walks the attribute list and hands each item
 * to the flag, date or envelope conversion, copying what it keeps so that the result holds no
 * pointer into the response. For commands, make_flag, make_flag_list and make_set build libetpan
 * objects that belong to the caller. Envelope dates and INTERNALDATE values both end in make_time,
 * which checks the ranges and computes UTC. The one state kept between calls is a per-thread cache
 * of decoded header text.
 */
#include "imap/convert.h"

#include <glib.h>
#include <gmime/gmime.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "core/text.h"
#include "mime/gmime.h"

namespace mq::imap::detail {
namespace {

bool is_atom_char(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  switch (c) {
    case '(': case ')': case '{': case '%': case '*': case '"': case '\\': case ']':
      return false;
    default:
      return true;
  }
}

// The empty string is no atom, so make_flag refuses both an empty flag and a lone backslash.
bool is_atom(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!is_atom_char(c)) return false;
  }
  return true;
}

// Valid UTF-8 of a server string; the common all-ASCII case is copied as is.
std::string utf8(std::string_view s) {
  // The loop variable must be unsigned: where plain char is signed, a byte from 0x80 up would be
  // negative and never pass this test.
  for (unsigned char c : s) {
    if (c >= 0x80) return text::is_valid_utf8(s) ? std::string(s) : text::to_valid_utf8(s);
  }
  return std::string(s);
}

char* dup(std::string_view s) {
  // malloc rather than new, because libetpan releases the strings it is given with free().
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p == nullptr) return nullptr;
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

std::vector<Address> convert_addresses(clist* list) {
  std::vector<Address> out;
  if (list == nullptr) return out;
  out.reserve(static_cast<size_t>(clist_count(list)));
  for (clistiter* it = clist_begin(list); it != nullptr; it = clist_next(it)) {
    auto* a = static_cast<mailimap_address*>(clist_content(it));
    // The end marker of an address group (NIL NIL NIL NIL) is no address.
    if (a->ad_mailbox_name == nullptr && a->ad_host_name == nullptr) continue;
    Address addr;
    // Only the display name can hold encoded words; mailbox and host are just made valid UTF-8.
    // The opening marker of a group has a mailbox but a NIL host, so it stays in the list: "team"
    // with NIL gives an address "team@".
    if (a->ad_personal_name != nullptr) addr.name = decode_header_text(a->ad_personal_name);
    if (a->ad_mailbox_name != nullptr) addr.mailbox = utf8(a->ad_mailbox_name);
    if (a->ad_host_name != nullptr) addr.host = utf8(a->ad_host_name);
    out.push_back(std::move(addr));
  }
  return out;
}

}  // namespace

// An empty result means the flag has no usable name, and convert_message drops it. libetpan keeps
// an extension flag without its backslash, so it is put back here: a stored "Foo" becomes "\foo".
std::string flag_name(const mailimap_flag* f) {
  switch (f->fl_type) {
    case MAILIMAP_FLAG_ANSWERED: return "\\Answered";
    case MAILIMAP_FLAG_FLAGGED: return "\\Flagged";
    case MAILIMAP_FLAG_DELETED: return "\\Deleted";
    case MAILIMAP_FLAG_SEEN: return "\\Seen";
    case MAILIMAP_FLAG_DRAFT: return "\\Draft";
    case MAILIMAP_FLAG_KEYWORD:
      return f->fl_data.fl_keyword != nullptr ? text::to_lower(f->fl_data.fl_keyword) : "";
    case MAILIMAP_FLAG_EXTENSION:
      return f->fl_data.fl_extension != nullptr ? "\\" + text::to_lower(f->fl_data.fl_extension) : "";
    default: return "";
  }
}

Result<mailimap_flag*> make_flag(std::string_view flag) {
  mailimap_flag* f = nullptr;
  if (!flag.empty() && flag[0] == '\\') {
    // The backslash comes off before the atom check, which would refuse it, and stays off:
    // libetpan writes it itself when it sends a system or extension flag.
    std::string_view name = flag.substr(1);
    if (!is_atom(name)) return fail("invalid flag " + text::quote(flag), ErrorKind::Invalid);
    if (text::equal_fold(name, "Seen")) f = mailimap_flag_new_seen();
    else if (text::equal_fold(name, "Answered")) f = mailimap_flag_new_answered();
    else if (text::equal_fold(name, "Flagged")) f = mailimap_flag_new_flagged();
    else if (text::equal_fold(name, "Deleted")) f = mailimap_flag_new_deleted();
    else if (text::equal_fold(name, "Draft")) f = mailimap_flag_new_draft();
    else f = mailimap_flag_new_flag_extension(dup(name));
  } else {
    if (!is_atom(flag)) return fail("invalid flag " + text::quote(flag), ErrorKind::Invalid);
    // A keyword goes out in the letter case given; lower-casing happens only on the way in, in
    // flag_name.
    f = mailimap_flag_new_flag_keyword(dup(flag));
  }
  if (f == nullptr) return fail("out of memory");
  return f;
}

// The flags keep their order and duplicates, and an empty vector gives an empty list, not an
// error. One bad flag fails the whole list.
Result<mailimap_flag_list*> make_flag_list(const std::vector<std::string>& flags) {
  mailimap_flag_list* list = mailimap_flag_list_new_empty();
  if (list == nullptr) return fail("out of memory");
  for (const auto& s : flags) {
    auto f = make_flag(s);
    if (!f) {
      mailimap_flag_list_free(list);
      return std::unexpected(f.error());
    }
    // A successful add passes the flag to the list, which frees it later. After a failed add it
    // still belongs to this function and needs its own free.
    if (mailimap_flag_list_add(list, *f) != MAILIMAP_NO_ERROR) {
      mailimap_flag_free(*f);
      mailimap_flag_list_free(list);
      return fail("out of memory");
    }
  }
  return list;
}

// The zone is a signed decimal HHMM, as in the mail text, so -530 means five and a half hours west
// of UTC. A field out of range gives an empty result, except for the leap second.
std::optional<Time> make_time(int year, int month, int day, int hour, int minute, int second, int zone_hhmm) {
  using namespace std::chrono;
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60) return std::nullopt;
  // A zone has four digits; a longer one may have wrapped round in the
  // parser, down to the lowest int (whose negation overflows).
  if (zone_hhmm < -9999 || zone_hhmm > 9999) return std::nullopt;
  int z = zone_hhmm < 0 ? -zone_hhmm : zone_hhmm;
  if (z % 100 > 59) return std::nullopt;
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  // The month is tested as an int because chrono::month need not hold values above 255, so 257
  // could turn into January. ok() then catches days the month lacks, such as 30 February.
  if (month < 1 || month > 12 || day < 1 || !ymd.ok()) return std::nullopt;
  // Zone -530 gives z = 530 and an offset of -(5 * 3600 + 30 * 60) = -19800 seconds. Subtracting
  // it turns 14:30 local into 20:00 UTC.
  int offset = (z / 100 * 3600 + z % 100 * 60) * (zone_hhmm < 0 ? -1 : 1);
  // A leap second is held at 59, so 23:59:60 stays on its own day instead of becoming midnight of
  // the next.
  auto local = sys_days(ymd) + hours(hour) + minutes(minute) + seconds(std::min(second, 59));
  auto utc = local - seconds(offset);
  return Time{time_point_cast<Micros>(utc), offset};
}

namespace {

// The number of digits of the year in a date text: the digits after the
// month name (blanks between them skipped); 0 when it cannot be told.
// The end of the comment opening at `date[i]` ("(" ... ")", nested, with
// backslash-quoted characters), or the text's end when it does not close.
size_t skip_comment(std::string_view date, size_t i) {
  int depth = 0;
  for (; i < date.size(); ++i) {
    // The character after a backslash is stepped over, so "\)" closes nothing. With a backslash at
    // the very end, i passes the size, the loop stops and the text's end is returned.
    if (date[i] == '\\') {
      ++i;
    } else if (date[i] == '(') {
      ++depth;
    } else if (date[i] == ')' && --depth == 0) {
      // In "(a(b)c) x" the depth runs 1, 2, 1, 0, and the result is 7, the index just after the
      // outer bracket.
      return i + 1;
    }
  }
  return date.size();
}

// How many digits the year after the month name has. Comments may stand
// anywhere blanks may ("2 Jan(x)003"), and a month's name inside one does
// not count.
size_t year_digits(std::string_view date) {
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  for (size_t i = 0; i + 3 <= date.size();) {
    if (date[i] == '(') {
      i = skip_comment(date, i);
      continue;
    }
    bool month = false;
    for (std::string_view m : kMonths) month = month || text::equal_fold(date.substr(i, 3), m);
    if (!month) {
      ++i;
      continue;
    }
    // The first month name outside a comment decides. "2 Jan 03" gives 2 and "2 Jan(x)003" gives
    // 3, while "2 January 2003" gives 0, because a letter follows "Jan".
    size_t j = i + 3;
    while (j < date.size() && (is_blank(date[j]) || date[j] == '(')) j = date[j] == '(' ? skip_comment(date, j) : j + 1;
    size_t n = 0;
    while (j + n < date.size() && date[j + n] >= '0' && date[j + n] <= '9') ++n;
    return n;
  }
  return 0;
}

}  // namespace

// libetpan reads the fields, then the text is read a second time for what the parsed numbers
// cannot tell: the name of the zone and how many digits the year had. Once parsing has succeeded,
// dt must be freed on each way out.
std::optional<Time> parse_mail_date(std::string_view text) {
  if (text.empty()) return std::nullopt;
  size_t index = 0;
  mailimf_date_time* dt = nullptr;
  if (mailimf_date_time_parse(text.data(), text.size(), &index, &dt) != MAILIMF_NO_ERROR || dt == nullptr) {
    return std::nullopt;
  }
  // A named zone outside RFC 5322's list (UT, GMT, the US zones) is read as
  // +0000 by the parser; "14:30 CET" would come out an hour wrong. Such a
  // date counts as unparsable, so that callers fall back to another date.
  std::string_view parsed = text::trim(text.substr(0, std::min(index, text.size())));
  // The zone is the last word outside comments ("23:50 (x +) EDT").
  std::string words;
  for (size_t i = 0; i < parsed.size();) {
    if (parsed[i] == '(') {
      i = skip_comment(parsed, i);
      // A blank takes the comment's place so that the words beside it stay apart: "23:50(x)EDT"
      // becomes "23:50 EDT".
      words += ' ';
    } else {
      words += parsed[i++];
    }
  }
  // A comment at the end leaves a blank behind; without this trim the last word would be empty and
  // the zone check would be skipped.
  std::string_view bare = text::trim(words);
  std::string_view zone = bare.substr(bare.find_last_of(" \t") == std::string_view::npos
                                          ? 0
                                          : bare.find_last_of(" \t") + 1);
  // The known names take their offset from this table: the parser reads
  // "UT" as +0001.
  if (!zone.empty() && zone[0] != '+' && zone[0] != '-') {
    struct Named {
      std::string_view name;
      int hhmm;
    };
    // The values are HHMM, not minutes, since they replace dt_zone and go to make_time unchanged.
    static constexpr Named known[] = {{"UT", 0},     {"GMT", 0},    {"Z", 0},      {"EST", -500},
                                      {"EDT", -400}, {"CST", -600}, {"CDT", -500}, {"MST", -700},
                                      {"MDT", -600}, {"PST", -800}, {"PDT", -700}};
    const Named* found = nullptr;
    for (const auto& k : known) {
      if (text::equal_fold(zone, k.name)) found = &k;
    }
    // A text that ends in its time, with no zone at all, is refused here too, because its last
    // word is then the time.
    if (found == nullptr) {
      mailimf_date_time_free(dt);
      return std::nullopt;
    }
    dt->dt_zone = found->hhmm;
  }
  int year = dt->dt_year;
  // Two- and three-digit years of old mailers (RFC 5322 4.3): 00-49 are
  // 20xx, 50-99 are 19xx, and three digits ("005" too) add 1900. The
  // parser gives the number only, so the digits are counted in the text.
  size_t digits = year_digits(parsed);
  // Without a digit count the value itself has to decide: below 100 counts as two digits, below
  // 1000 as three.
  if (digits == 0) digits = year < 100 ? 2 : year < 1000 ? 3 : 4;
  // "05" becomes 2005, "99" becomes 1999, "103" becomes 2003 and "005" becomes 1905. By value
  // alone "005" would pass for two digits and give 2005, which is why the digits are counted.
  if (digits == 2) year += year < 50 ? 2000 : 1900;
  else if (digits == 3) year += 1900;
  auto t = make_time(year, dt->dt_month, dt->dt_day, dt->dt_hour, dt->dt_min, dt->dt_sec, dt->dt_zone);
  mailimf_date_time_free(dt);
  return t;
}

std::string decode_header_text(const char* raw) {
  if (raw == nullptr || *raw == '\0') return "";
  bool plain = true;
  for (const char* p = raw; *p != '\0'; ++p) {
    // Looking at p[1] stays within the string, as the terminating NUL follows the last character.
    // Text without 8-bit bytes and without "=?" has nothing to decode and skips the cache.
    if (static_cast<unsigned char>(*p) >= 0x80 || (p[0] == '=' && p[1] == '?')) {
      plain = false;
      break;
    }
  }
  if (plain) return raw;
  // The same names and subjects come back again and again in one mailbox;
  // decoding (a charset converter per call) is the costly part.
  thread_local std::unordered_map<std::string, std::string> cache;
  if (auto it = cache.find(raw); it != cache.end()) return it->second;
  // GMime has to be initialised before its first use, and the decoder below is that use on this
  // path.
  mime::ensure_gmime();
  char* decoded = g_mime_utils_header_decode_text(nullptr, raw);
  // The decoded text is copied before g_free releases it. If there is none, the raw text is
  // returned, made valid UTF-8.
  std::string out = decoded != nullptr ? utf8(decoded) : utf8(raw);
  g_free(decoded);
  // The check comes before the insert, so the cache never holds more than 1024 entries. It is
  // emptied whole, which costs some repeated decoding but needs no record of age.
  if (cache.size() >= 1024) cache.clear();
  cache.emplace(raw, out);
  return out;
}

// A field the server sent as NIL stays empty. The date text is kept even when it does not parse,
// and parsing works on the raw bytes, not on the cleaned copy.
Envelope convert_envelope(const mailimap_envelope* env) {
  Envelope e;
  if (env->env_date != nullptr) {
    e.date_text = utf8(env->env_date);
    e.date = parse_mail_date(env->env_date);
  }
  if (env->env_subject != nullptr) e.subject = decode_header_text(env->env_subject);
  if (env->env_from != nullptr) e.from = convert_addresses(env->env_from->frm_list);
  if (env->env_sender != nullptr) e.sender = convert_addresses(env->env_sender->snd_list);
  if (env->env_reply_to != nullptr) e.reply_to = convert_addresses(env->env_reply_to->rt_list);
  if (env->env_to != nullptr) e.to = convert_addresses(env->env_to->to_list);
  if (env->env_cc != nullptr) e.cc = convert_addresses(env->env_cc->cc_list);
  if (env->env_bcc != nullptr) e.bcc = convert_addresses(env->env_bcc->bcc_list);
  if (env->env_in_reply_to != nullptr) e.in_reply_to = utf8(env->env_in_reply_to);
  if (env->env_message_id != nullptr) e.message_id = utf8(env->env_message_id);
  return e;
}

Message convert_message(const mailimap_msg_att* att) {
  Message m;
  m.seq = att->att_number;
  for (clistiter* it = clist_begin(att->att_list); it != nullptr; it = clist_next(it)) {
    auto* item = static_cast<mailimap_msg_att_item*>(clist_content(it));
    if (item->att_type == MAILIMAP_MSG_ATT_ITEM_DYNAMIC) {
      // Should a response carry a second FLAGS item, it replaces the first instead of adding to
      // it.
      m.flags.clear();
      const mailimap_msg_att_dynamic* dyn = item->att_data.att_dyn;
      if (dyn == nullptr || dyn->att_list == nullptr) continue;
      for (clistiter* f = clist_begin(dyn->att_list); f != nullptr; f = clist_next(f)) {
        auto* ff = static_cast<mailimap_flag_fetch*>(clist_content(f));
        // \Recent has its own type here because a server can report it but a client cannot set it;
        // the other flags arrive in fl_flag.
        if (ff->fl_type == MAILIMAP_FLAG_FETCH_RECENT) {
          m.flags.push_back("\\Recent");
        } else if (ff->fl_flag != nullptr) {
          std::string name = flag_name(ff->fl_flag);
          if (!name.empty()) m.flags.push_back(std::move(name));
        }
      }
      continue;
    }
    if (item->att_type != MAILIMAP_MSG_ATT_ITEM_STATIC) continue;
    const mailimap_msg_att_static* st = item->att_data.att_static;
    switch (st->att_type) {
      case MAILIMAP_MSG_ATT_UID: m.uid = st->att_data.att_uid; break;
      case MAILIMAP_MSG_ATT_RFC822_SIZE: m.size = st->att_data.att_rfc822_size; break;
      case MAILIMAP_MSG_ATT_ENVELOPE:
        if (st->att_data.att_env != nullptr) m.envelope = convert_envelope(st->att_data.att_env);
        break;
      case MAILIMAP_MSG_ATT_INTERNALDATE: {
        const mailimap_date_time* d = st->att_data.att_internal_date;
        if (d != nullptr) {
          m.internal_date = make_time(d->dt_year, d->dt_month, d->dt_day, d->dt_hour, d->dt_min, d->dt_sec, d->dt_zone);
        }
        break;
      }
      case MAILIMAP_MSG_ATT_BODY_SECTION: {
        const mailimap_msg_att_body_section* b = st->att_data.att_body_section;
        if (b == nullptr) break;
        // The length is passed explicitly, so a source holding NUL bytes is not cut short. A
        // section without data becomes an empty string, which differs from a section the server
        // left out.
        std::string data = b->sec_body_part != nullptr ? std::string(b->sec_body_part, b->sec_length) : std::string();
        const mailimap_section* sec = b->sec_section;
        bool header = sec != nullptr && sec->sec_spec != nullptr &&
                      sec->sec_spec->sec_type == MAILIMAP_SECTION_SPEC_SECTION_MSGTEXT &&
                      sec->sec_spec->sec_data.sec_msgtext != nullptr &&
                      sec->sec_spec->sec_data.sec_msgtext->sec_type == MAILIMAP_SECTION_MSGTEXT_HEADER;
        // BODY[] carries no section specification. A section that is neither this nor HEADER, such
        // as BODY[TEXT], is dropped.
        bool whole = sec == nullptr || sec->sec_spec == nullptr;
        if (header) m.header = std::move(data);
        else if (whole) m.body = std::move(data);
        break;
      }
      default: break;
    }
  }
  return m;
}

mailimap_set* make_set(const NumSet& set) {
  mailimap_set* s = mailimap_set_new_empty();
  if (s == nullptr) return nullptr;
  for (const auto& r : set.ranges()) {
    // A last of 0 passes through unchanged, because libetpan also writes 0 as "*": {9, 0} goes out
    // as "9:*".
    if (mailimap_set_add_interval(s, r.first, r.last) != MAILIMAP_NO_ERROR) {
      // A partly built set is freed and null returned, so a command cannot go out for just some of
      // the messages. An empty NumSet gives an empty set, not null.
      mailimap_set_free(s);
      return nullptr;
    }
  }
  return s;
}

}  // namespace mq::imap::detail
