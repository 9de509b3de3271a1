// The document import: Markdown, text and Word files become notes, CSV and
// Excel files become sheets.
#include <fstream>

#include "auth/auth.h"
#include "core/log.h"
#include "core/text.h"
#include "db/db.h"
#include "delegation/guard.h"
#include "http/multipart.h"
#include "notes/handler.h"
#include "notes/handler_internal.h"
#include "notes/notes.h"
#include "notes/sanitize.h"
#include "sheets/csv.h"
#include "sheets/docx.h"
#include "sheets/sheets.h"

namespace mq::notes {

namespace handler_import_detail {

// Converts each uploaded file into a note or a sheet and reports one outcome per file. The request
// handler checks the permission, the account and the target folder once, then passes the files one
// at a time to importOne, which picks a converter by extension, derives a title, sanitises both
// texts and stores the result. A file that fails carries its error in its own outcome and does not
// stop the files after it. The helpers at the end choose titles and extensions and cut text at
// character boundaries.
constexpr std::string_view kUnsupported = "unsupported file type (use .md .txt .docx .csv .xlsx)";

std::unique_ptr<std::ifstream> openUpload(const http::FormFile& f) {
  auto in = std::make_unique<std::ifstream>(f.path, std::ios::binary);
  if (!in->is_open()) return nullptr;
  return in;
}

bool readUpload(std::ifstream& in, size_t size, std::string* out) {
  out->resize(size);
  if (size == 0) return true;
  in.read(out->data(), static_cast<std::streamsize>(size));
  // A short read means the temporary file no longer matches the size the parser recorded, so the
  // content is refused rather than stored padded with zero bytes.
  if (static_cast<size_t>(in.gcount()) != size) return false;
  // Nothing may follow the size the parser counted.
  return in.peek() == std::char_traits<char>::eof();
}

// Whether folder_id is one of the account's folders; a failed count is a no.
bool folderOfAccount(const std::string& email, int64_t folder_id) {
  // COUNT(*) yields a row even when nothing matches, so a missing folder shows as 0 and an error
  // here is a database failure. Matching the email too keeps out another account's folder id.
  auto r = db::current()->query_row("SELECT COUNT(*) FROM note_folders WHERE id = ? AND email = ?",
                                    {folder_id, email});
  if (!r) {
    log::printf("[notes] import folder check failed: {}", r.error().message());
    return false;
  }
  return r->int64(0) > 0;
}

// One file into the folder (0 = none).
importOutcome importOne(const std::string& email, const http::FormFile& f, int64_t folder_id) {
  importOutcome out;
  out.Filename = f.filename;
  // Checked before the file is opened or read, so an oversized file costs no memory here.
  if (f.size > kMaxImportFileBytes) {
    out.Error = "file too large (max 32MB)";
    return out;
  }
  std::unique_ptr<std::ifstream> in;
  // Small parts stay in f.data and need no stream; in stays null for them, and that is how the
  // read step below tells the two cases apart.
  if (!f.in_memory()) {
    in = openUpload(f);
    if (!in) {
      out.Error = "cannot open upload";
      return out;
    }
  }
  const std::string ext = importExtension(f.filename);
  // The extension alone decides the converter, and it is settled before a spilled file is read, so
  // an unsupported one is refused without loading it.
  enum class Type { Text, Csv, Docx, Xlsx } type;
  if (ext == ".md" || ext == ".markdown" || ext == ".txt") {
    type = Type::Text;
  } else if (ext == ".csv") {
    type = Type::Csv;
  } else if (ext == ".docx") {
    type = Type::Docx;
  } else if (ext == ".xlsx") {
    type = Type::Xlsx;
  } else {
    out.Error = std::string(kUnsupported);
    return out;
  }
  std::string spilled;
  std::string_view bytes = f.data;
  if (in) {
    if (!readUpload(*in, f.size, &spilled)) {
      out.Error = "read failed";
      return out;
    }
    in.reset();
    // bytes now views spilled, so spilled must stay unchanged until the conversion below is done.
    bytes = spilled;
  }

  std::string body, title, kind;
  switch (type) {
    case Type::Text:
      body = std::string(bytes);
      title = importTitle(f.filename, body);
      kind = "note";
      break;
    case Type::Csv: {
      auto csv = sheets::normalizeCsv(bytes);
      if (!csv) {
        out.Error = "invalid CSV";
        return out;
      }
      body = std::move(*csv);
      // The empty text makes importTitle use the file name, so a sheet is not titled after its
      // first row of cells.
      title = importTitle(f.filename, "");
      kind = "sheet";
      break;
    }
    case Type::Docx: {
      auto md = sheets::DocxToMarkdown(bytes);
      if (!md) {
        out.Error = md.error().message();
        return out;
      }
      body = std::move(*md);
      title = importTitle(f.filename, body);
      kind = "note";
      break;
    }
    case Type::Xlsx: {
      auto csv = sheets::XlsxToCsv(bytes);
      if (!csv) {
        out.Error = csv.error().message();
        return out;
      }
      body = std::move(*csv);
      title = importTitle(f.filename, "");
      kind = "sheet";
      break;
    }
  }
  // Frees the upload buffer before sanitising, so the raw and converted texts are not both held.
  // bytes may dangle from here on and must not be read again.
  spilled = std::string();

  auto clean_title = SanitizeNoteTitle(title);
  // The body is sanitised only when the title passed; otherwise the title's error is carried over
  // to give both branches one type. Either failure ends in the same message.
  auto clean_body = clean_title ? sanitizeNoteBody(body, kind) : Result<std::string>(fail(clean_title.error()));
  if (!clean_title || !clean_body) {
    out.Error = kNoteTooLarge;
    return out;
  }
  body = std::string();
  auto id = CreateNoteKind(email, *clean_title, *clean_body, kind, folder_id, {});
  if (!id) {
    // The detailed cause goes to the log, while the user sees just "save failed".
    log::printf("[notes] import of {} for {} failed: {}", f.filename, email, id.error().message());
    out.Error = "save failed";
    return out;
  }
  out.Kind = kind;
  out.NoteID = *id;
  return out;
}

}  // namespace handler_import_detail

// The longest prefix of at most max bytes that splits no UTF-8 character. For "aé" (61 C3 A9) and
// max 2, s[2] is a continuation byte, so n drops to 1, where C3 starts a character, and "a" is
// returned.
std::string_view cutUtf8(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  size_t n = max;
  // Back up over continuation bytes to the start of the character that
  // the cut would split.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

std::string importExtension(std::string_view filename) {
  const size_t dot = filename.rfind('.');
  if (dot == std::string_view::npos) return "";
  // A dot in a directory name is no extension: "v1.2/readme" gives "", while "a.tar.GZ" gives
  // ".gz".
  if (filename.find('/', dot) != std::string_view::npos) return "";
  return text::to_lower(filename.substr(dot));
}

std::string firstHeadingOrLine(std::string_view text) {
  size_t pos = 0;
  // With <=, a text ending in a newline gets one last empty line, which is skipped; after the
  // final line pos is size + 1 and the loop ends.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trimSpace(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty()) continue;
    if (line.front() == '#') line = trimSpace(line.substr(1));
    // Table rows, list items and "---" rules make poor titles, so the search goes on to the next
    // line, as it does for a lone "#".
    if (line.empty() || line.front() == '|' || line.front() == '-') continue;
    return std::string(line);
  }
  return "";
}

// Tries the text first, then the file name without its extension, then a fixed title. With no
// usable text, "Plan.MD" gives "Plan" and ".txt" gives "Imported note".
std::string importTitle(std::string_view filename, std::string_view text) {
  std::string line = firstHeadingOrLine(text);
  if (!line.empty()) return std::string(cutUtf8(line, kMaxImportTitleBytes));
  std::string_view name = filename;
  const std::string ext = importExtension(filename);
  name.remove_suffix(ext.size());
  if (!name.empty()) return std::string(cutUtf8(name, kMaxImportTitleBytes));
  return "Imported note";
}

json::Value toJSON(const importOutcome& o) {
  json::Value v = json::Value::object();
  v["filename"] = o.Filename;
  v["kind"] = o.Kind;
  // A note_id of 0 means nothing was stored, so the key is left out; error likewise appears only
  // on failure.
  if (o.NoteID != 0) v["note_id"] = o.NoteID;
  if (!o.Error.empty()) v["error"] = o.Error;
  return v;
}

void NotesHandler::ImportFiles(http::Request& req, http::Response& res) {
  namespace d = handler_import_detail;
  if (!delegation::requireDelegationPerm(res, req, delegation::kPermEdit)) return;
  const std::string email = auth::GetEmail(req);
  if (email.empty()) return http::writeError(res, 401, "Not signed in");
  // Files spill to temporary files as they arrive and are limited one by
  // one below; the route's body limit bounds the request.
  http::MultipartLimits limits;
  limits.max_value = 1u << 20;
  auto form = req.multipart(limits);
  if (!form) return http::writeError(res, 400, "Invalid upload (max 32MB per file)");

  // A form field wins over the query parameter whenever it is present, even if its value is not a
  // number.
  std::string folder_text = (*form)->has_value("folder_id") ? (*form)->value("folder_id")
                                                            : req.query().get("folder_id");
  // Text that is not an integer counts as 0, so the files are imported outside any folder.
  const int64_t folder_id = text::parse_int64(folder_text).value_or(0);
  // Checked once before the loop, so a wrong folder refuses the whole request before any note is
  // created.
  if (folder_id != 0 && !d::folderOfAccount(email, folder_id)) {
    return http::writeError(res, 400, "Folder not found");
  }

  const auto files = (*form)->files("files");
  if (files.empty()) return http::writeError(res, 400, "No files");
  json::Value outcomes = json::Value::array();
  // Files are handled in upload order, and the reply is 200 even when some or all of them failed;
  // callers have to look at each outcome.
  for (const http::FormFile* f : files) outcomes.push_back(toJSON(d::importOne(email, *f, folder_id)));
  json::Value reply = json::Value::object();
  reply["outcomes"] = std::move(outcomes);
  http::writeJSON(res, 200, reply);
}

}  // namespace mq::notes
