// The texts every stored note title and body pass through, and the label
// slug rule.
//
// Titles go through the strict policy (no element survives; the text stays,
// escaped), are trimmed of surrounding white space and cut to 512
// characters. Bodies of notes and of CSV sheets go through the note policy
// (web::note_policy()) after the code rule below. Both write "&", "<", ">",
// "'" and the double quote as "&amp;", "&lt;", "&gt;", "&#39;" and "&#34;",
// turn CR LF and lone CR into LF, and give the same text when run again on
// their own output. A text that is empty after trimming white space comes
// back unchanged (a title: trimmed).
//
// Code rule: the policy removes script, style, title, object and the like
// with everything they hold (an unclosed one runs to the end of the text),
// and completes unclosed elements. So that code written in a note stays
// text, every "<" inside Markdown fenced code blocks and inline code spans
// of a note body, and every "<" of a CSV sheet body, is written "&lt;"
// before the policy runs.
//
// Limits: the policy's checked form. A title over the strict policy's input
// limit (8 MiB) or a body over the note policy's (40 MiB), or one whose
// parse runs out of time, is an error (kind Invalid, text "note too large")
// instead of being stored cut or escaped.
//
// Pure functions, safe from any number of threads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.h"

namespace mq::notes {

// The longest stored title, in characters (code points).
inline constexpr size_t kMaxTitleChars = 512;
inline constexpr const char* kNoteTooLarge = "note too large";

// Strict policy, trim, cut to kMaxTitleChars at a character boundary that
// is not inside one of the five escapes (then trimmed again at the end).
Result<std::string> SanitizeNoteTitle(std::string_view title);

// The code rule for `kind` ("sheet": every "<"; anything else: "<" inside
// Markdown code), then the note policy.
Result<std::string> sanitizeNoteBody(std::string_view body, std::string_view kind);

// The code rule of a note body on its own: "<" written "&lt;" inside fenced
// code blocks (``` or ~~~, three or more, after any indentation and
// block-quote or list markers; closed by a fence of the same character at
// least as long; an unclosed one runs to the end) and inside inline code
// spans (a run of n backticks closed by the next run of exactly n within
// the same paragraph; a backslash before the opening run makes it text).
std::string escapeMarkdownCode(std::string_view md);

// Label slug: trimmed, lower-cased; a-z and 0-9 kept, blank and "_" become
// "-", every other character dropped; "label" when nothing is left.
std::string noteSlugify(std::string_view name);

// White space at both ends removed: ASCII white space and the Unicode space
// characters (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000).
std::string_view trimSpace(std::string_view s);

// Number of characters (UTF-8 lead bytes) of s.
size_t charCount(std::string_view s);

}  // namespace mq::notes
