// The spam scorer: a fixed, additive rating of one message from its headers.
//
// Each test that fires adds points and appends a reason, in a fixed order
// (upstream X-Spam-* headers, authentication results, header heuristics,
// then the junk folder and the $Junk flag). A score of 80 or more is spam.
// A sender in the owner's own domain is exempt: score 0 with one reason.
// No history, no network, no state: every function is safe on any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.h"

namespace mq::spam {

// Lower-cased header name -> value. An absent name reads as "".
using HeaderMap = std::map<std::string, std::string, std::less<>>;

struct Verdict {
  int Score = 0;
  bool IsSpam = false;
  std::vector<std::string> Reasons;
};

// The verdict threshold.
inline constexpr int kSpamThreshold = 80;
inline constexpr const char* kOwnDomainReason = "Own domain \u2014 exempt from spam scoring";

// `sender` is the bare sender address, `subject` the subject (not taken from
// the map), `ownDomain` the domain of the owner's address ("" for none).
// `now` is the reference for the Date test (the system clock when absent).
Verdict ScoreSpam(const HeaderMap& headers, std::string_view sender, std::string_view subject, bool inJunkFolder,
                 const std::vector<std::string>& flags, std::string_view ownDomain,
                 std::optional<Time> now = std::nullopt);

// Junk, Spam, Bulk Mail and their kin, alone or as the last level of a path
// ("INBOX.Junk", "Archive/Spam"); ASCII case-insensitive.
bool IsJunkFolder(std::string_view mailbox);

// Reads a raw header block (up to the first empty line) into a map: names
// trimmed and lower-cased, values trimmed, folded lines joined with one
// blank, the last of repeated headers kept, lines without ":" skipped.
HeaderMap ParseHeadersFromRaw(std::string_view raw);

// Helpers the scorer is built from, exposed for their own tests.

// Whether some occurrence of `key` in `text` is followed by optional blanks,
// "=", optional blanks and text beginning with `value`.
bool containsWord(std::string_view text, std::string_view key, std::string_view value);
// The lower-cased domain of an address, also inside "Name <a@b>"; "" without "@".
std::string extractDomain(std::string_view text);
// The last two labels of a domain ("mail.example.com" -> "example.com").
std::string tld(std::string_view domain);
// The decimal number at the start of `text` (leading blanks skipped, read as
// far as it parses: "31abc" -> 31, " 12.5e1" -> 125); nullopt without one.
std::optional<double> leadingNumber(std::string_view text);

}  // namespace mq::spam
