/*
 * Turns records into CSV text and scans CSV text back into records. NextCsvRecord does all the
 * parsing; ReadCsvLenient and normalizeCsv call it until it returns false, the first collecting
 * the records, the second passing each to WriteCsvRecord. The position is the whole state between
 * calls, so a caller starts it at 0 and hands it back untouched.
 */
#include "sheets/csv.h"

#include "core/text.h"

namespace mq::sheets {

namespace csv_detail {

bool field_needs_quotes(std::string_view f) {
  if (f.empty()) return false;
  if (f == "\\.") return true;
  if (f.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  return text::space_at(f, 0) > 0;
}

}  // namespace csv_detail

void WriteCsvRecord(std::string* out, std::span<const std::string> fields) {
  bool first = true;
  for (const std::string& f : fields) {
    if (!first) out->push_back(',');
    first = false;
    if (!csv_detail::field_needs_quotes(f)) {
      out->append(f);
      continue;
    }
    out->push_back('"');
    size_t i = 0;
    for (;;) {
      size_t q = f.find('"', i);
      if (q == std::string::npos) {
        out->append(f, i, std::string::npos);
        break;
      }
      // Copies up to and including the quote, then adds a second one: a"b is written as "a""b".
      out->append(f, i, q + 1 - i);
      out->push_back('"');
      i = q + 1;
    }
    out->push_back('"');
  }
  out->push_back('\n');
}

bool NextCsvRecord(std::string_view t, size_t* pos, std::vector<std::string>* rec) {
  rec->clear();
  const size_t n = t.size();
  size_t i = *pos;
  auto line_end_at = [&](size_t k) {  // length of a record end at k, or 0
    if (k < n && t[k] == '\n') return size_t{1};
    if (k + 1 < n && t[k] == '\r' && t[k + 1] == '\n') return size_t{2};
    return size_t{0};
  };
  while (i < n) {
    // An empty line is no record.
    if (size_t e = line_end_at(i)) {
      i += e;
      continue;
    }
    for (;;) {  // one field per round
      std::string field;
      bool record_done = false;
      if (i < n && t[i] == '"') {
        ++i;
        for (;;) {
          if (i >= n) {
            record_done = true;
            break;
          }
          char c = t[i];
          if (c == '"') {
            if (i + 1 < n && t[i + 1] == '"') {
              field.push_back('"');
              i += 2;
              continue;
            }
            if (i + 1 >= n) {
              i += 1;
              record_done = true;
              break;
            }
            // The comma is consumed with the closing quote, so the next round starts on the
            // following field, or at the end of the text.
            if (t[i + 1] == ',') {
              i += 2;
              break;
            }
            if (size_t e = line_end_at(i + 1)) {
              i += 1 + e;
              record_done = true;
              break;
            }
            // A quote inside the field that closes nothing is data: "a"b",c reads as the fields
            // a"b and c.
            field.push_back('"');
            ++i;
            continue;
          }
          if (c == '\r' && i + 1 < n && t[i + 1] == '\n') {
            field.push_back('\n');
            i += 2;
            continue;
          }
          field.push_back(c);
          ++i;
        }
      } else {
        size_t start = i;
        for (;;) {
          if (i >= n) {
            record_done = true;
            field.assign(t.substr(start, i - start));
            break;
          }
          if (t[i] == ',') {
            field.assign(t.substr(start, i - start));
            ++i;
            break;
          }
          if (size_t e = line_end_at(i)) {
            field.assign(t.substr(start, i - start));
            i += e;
            record_done = true;
            break;
          }
          ++i;
        }
      }
      rec->push_back(std::move(field));
      // This test must come before the one for a trailing comma: the text a is one field, while a,
      // leaves record_done false and gains an empty second field.
      if (record_done) break;
      if (i >= n) {  // a comma at the very end: one more empty field
        rec->emplace_back();
        break;
      }
    }
    *pos = i;
    return true;
  }
  *pos = i;
  return false;
}

std::vector<std::vector<std::string>> ReadCsvLenient(std::string_view t) {
  std::vector<std::vector<std::string>> records;
  size_t pos = 0;
  // One buffer serves all records; NextCsvRecord clears it on entry, and push_back stores a copy.
  std::vector<std::string> rec;
  while (NextCsvRecord(t, &pos, &rec)) records.push_back(rec);
  return records;
}

Result<std::string> normalizeCsv(std::string_view bytes) {
  std::string out;
  // The extra sixteenth is room for added quotes; the string still grows if that is too little.
  out.reserve(bytes.size() + bytes.size() / 16);
  size_t pos = 0;
  std::vector<std::string> rec;
  while (NextCsvRecord(bytes, &pos, &rec)) WriteCsvRecord(&out, rec);
  return out;
}

}  // namespace mq::sheets
