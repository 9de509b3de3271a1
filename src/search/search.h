// The mail search box language: plain words, double-quoted phrases and
// key:value operators (from:, to:, subject:, label:, is:, has:, after:,
// before:). Parse reads the box into a ParsedQuery and never fails: what it
// does not understand becomes free text or is dropped. BuildSQL turns the
// query into SQL fragments for a statement over the messages table aliased m.
//
// Every value reaches the database as a bound argument; text matches are
// substring matches in which %, _ and ! stand for themselves.
//
// Thread-safety: pure functions over immutable tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/time.h"

namespace mq::search {

// One bound argument of the SQL fragments: a text or a time.
using Arg = std::variant<std::string, Time>;

// The SQL fragments of a query (see ParsedQuery::BuildSQL).
struct SQLParts {
  std::string joins;       // join clauses, joined by "\n\t\t"; may be empty
  std::string where;       // the conjunction, without the word WHERE
  std::vector<Arg> args;   // join arguments first, then condition arguments
  // With the trigram index only: a statement yielding message ids (column
  // "id", each once) that holds every message the conditions admit, or empty
  // when no text term has three characters. The caller drives its statement
  // from it ("FROM (<candidates>) c CROSS JOIN messages m ON m.id = c.id ...");
  // its arguments come before all others.
  std::string candidates;
  std::vector<Arg> candidate_args;
};

// The names of the SQLite trigram index of message text (see the SQLite
// schema): the index, its watermark row and the queue of rows to re-index.
inline constexpr const char* kTextIndex = "messages_fts";
inline constexpr const char* kTextIndexState = "messages_fts_state";
inline constexpr const char* kTextIndexPending = "messages_fts_pending";

// One trigram of a text term and the index columns the term is matched in
// (see ParsedQuery::Trigrams).
struct Trigram {
  std::string columns;  // index column names separated by spaces
  std::string gram;     // three code points, lower-cased in ASCII

  friend bool operator==(const Trigram&, const Trigram&) = default;
};

// How many indexed rows hold each trigram of ParsedQuery::Trigrams in its
// columns, counted up to `limit`: a count below it is exact, a count equal to
// it means "at least". Read with TrigramCountSQL.
struct TrigramCounts {
  std::vector<int64_t> rows;  // one per trigram, in the same order
  int64_t limit = 0;
};

// The number of rows read by TrigramCountSQL for one trigram at most. Large
// enough to tell the rare trigrams of a term in a big mailbox, small enough
// that counting the common ones costs a fraction of a search.
inline constexpr int64_t kTrigramCountLimit = 1024;

// One row of one column per trigram: the rows of the trigram index holding
// it, counted up to `limit`. Its arguments are TrigramCountArgs(trigrams).
std::string TrigramCountSQL(size_t trigrams, int64_t limit = kTrigramCountLimit);
std::vector<Arg> TrigramCountArgs(const std::vector<Trigram>& trigrams);

struct ParsedQuery {
  std::string Fulltext;    // free-text tokens joined by single spaces
  std::string From;
  std::string To;
  std::string Subject;
  std::string Label;       // lower-cased slug, or a view word ("inbox", "all-mail", ...)
  bool IsUnread = false;
  bool IsRead = false;
  bool IsStarred = false;
  bool HasAttachment = false;
  std::optional<Time> After;   // UTC
  std::optional<Time> Before;  // UTC

  // True when any text is non-empty, any flag set or either time present.
  // Callers run no search when it is false.
  bool HasFilters() const;

  // The joins, the WHERE conjunction (always starting with the owner
  // condition "m.email = ?") and the arguments in placeholder order. The
  // caller's statement names the messages table m, puts `joins` after its
  // own FROM/JOIN clauses and `where` after WHERE.
  //
  // With `trigramIndex` (SQLite with the index tables) the parts also carry
  // the candidates: the rows the index matches on the trigrams of the text
  // terms (free text over subject, sender address and name and body; from:
  // over sender address and name; to: over To; subject: over subject), plus
  // every row the index does not cover yet (above the watermark or queued
  // for re-indexing). The LIKE conditions still decide; the candidates only
  // narrow the rows they are tested on, so results do not depend on the
  // index's progress nor on which trigrams are matched.
  //
  // Which trigrams: see TrigramMatch. `counts`, when given, must come from
  // TrigramCountSQL over this query's Trigrams().
  SQLParts BuildSQL(std::string_view email, bool trigramIndex = false,
                    const TrigramCounts* counts = nullptr) const;

  // The distinct trigrams of each text term with three characters (code
  // points) or more, term by term (free text, from:, to:, subject:); of a
  // long term only the first 16 (of its first characters). Terms are
  // lower-cased in ASCII, as LIKE folds case; a term that is not valid UTF-8
  // has none.
  std::vector<Trigram> Trigrams() const;

  // The MATCH expression of the trigram index for the text terms, empty when
  // no term has a trigram. Without `counts` (or when no trigram is known to be
  // rare: every count at the limit) it asks for every trigram of Trigrams().
  // With counts it asks only for the rare ones, those counted below the
  // limit: the two rarest of each term that has any; a term without one adds
  // nothing, as a long list of common trigrams costs more to read than the
  // rare ones leave to test.
  std::string TrigramMatch(const TrigramCounts* counts = nullptr) const;

  friend bool operator==(const ParsedQuery&, const ParsedQuery&) = default;
};

// Reads the search box. Never fails.
ParsedQuery Parse(std::string_view text);

// The LIKE pattern for a substring match of `text`: "%" + text + "%" with
// the escape character '!' in front of every %, _ and ! of the text. Used
// with "LIKE ? ESCAPE '!'".
std::string ContainsPattern(std::string_view text);

}  // namespace mq::search
