// Word-processor documents (DOCX) as Markdown, for imports and document
// conversions. A pure function of the bytes; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "sheets/zip_archive.h"

namespace mq::sheets {

// The main document part as Markdown: paragraphs (headings from the
// Title/Subtitle/HeadingN styles, list items from numbering, bold and
// italic runs, hyperlinks through the document relationships, line breaks
// and tabs) and tables (a header separator after the first row, short rows
// padded, "|" escaped). Elements are matched by local name, so namespace
// prefixes do not matter. A document without text gives "(empty document)".
//
// Errors (exact): "not a .docx file (missing word/document.xml)" for bytes
// that are no ZIP archive or lack the part; "not a .docx file (entry too
// large)" for a part inflating past `max_entry` bytes; "read <part>: <cause>"
// for a broken entry; "parse document.xml: <cause>" for malformed XML.
Result<std::string> DocxToMarkdown(std::string_view bytes, uint64_t max_entry = kMaxZipEntryBytes);

}  // namespace mq::sheets
