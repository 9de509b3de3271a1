/*
 * Stores files uploaded to chat and ties them to messages. An upload is typed by its name, hashed,
 * measured if it is an image, written under its hash and recorded in a row whose message_id is 0.
 * That 0 means unclaimed: claimAttachments later sets the real message id, for the uploader's own
 * rows alone. Message text refers to attachments by row id, which attachmentRefsInMD extracts. The
 * database functions share one column list and one row reader.
 */
#include "chat/attachments.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "accounts/settings.h"
#include "chat/internal.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/text.h"

namespace mq::chat {

using detail::pool;

namespace attachments_detail {

// The caller must make sure at + 1 lies inside the data. The uint8_t cast comes first because char
// may be signed, and a byte such as 0xFF would otherwise widen to a negative number and spoil the
// upper bits.
uint32_t be16(std::string_view d, size_t at) {
  return (uint32_t(uint8_t(d[at])) << 8) | uint8_t(d[at + 1]);
}
uint32_t le16(std::string_view d, size_t at) {
  return uint32_t(uint8_t(d[at])) | (uint32_t(uint8_t(d[at + 1])) << 8);
}
uint32_t le24(std::string_view d, size_t at) { return le16(d, at) | (uint32_t(uint8_t(d[at + 2])) << 16); }
uint32_t be32(std::string_view d, size_t at) { return (be16(d, at) << 16) | be16(d, at + 2); }

// The extension as the type check sees it: text after the last "." with no
// path separator after it; "" when there is none.
std::string_view extension_of(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string_view ext = name.substr(dot + 1);
  // In "a.b/c" the last dot belongs to the folder, so the name has no extension.
  if (ext.find_first_of("/\\") != std::string_view::npos) return {};
  return ext;
}

// The order has to match the arguments of row.scan in read_attachments, which are filled by
// position.
constexpr std::string_view kColumns =
    "id, message_id, filename, content_type, size, storage_path, content_hash, width, height, created_at, "
    "uploaded_by";

// `where` is pasted into the statement as it stands, so it must be fixed text with its values
// passed as ? arguments, as the callers here do.
Result<std::vector<ChatAttachment>> read_attachments(db::Pool& p, std::string_view where, const db::Args& args) {
  auto rows = p.query(fmt::format("SELECT {} FROM chat_attachments {} ORDER BY id", kColumns, where), args);
  if (!rows) return fail(rows.error());
  std::vector<ChatAttachment> out;
  out.reserve(rows->size());
  for (const db::Row& row : rows->rows) {
    ChatAttachment a;
    // Columns that may be NULL are read into optionals and then flattened to 0, Time{} or "".
    std::optional<int64_t> w, h;
    std::optional<Time> created;
    std::optional<std::string> uploader;
    if (auto s = row.scan(a.ID, a.MessageID, a.Filename, a.ContentType, a.Size, a.StoragePath, a.ContentHash, w, h,
                          created, uploader);
        !s)
      return fail(s.error());
    a.Width = w.value_or(0);
    a.Height = h.value_or(0);
    a.CreatedAt = created.value_or(Time{});
    a.UploadedBy = uploader.value_or("");
    out.push_back(std::move(a));
  }
  return out;
}

// Writes `bytes` to `path` through a temporary file of its own in the same
// folder, readable by everyone (0644), then renames it into place.
Status write_shared_file(const std::filesystem::path& path, std::string_view bytes) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path dir = path.parent_path();
  fs::create_directories(dir, ec);
  if (ec) return fail("create folder: " + ec.message());
  fs::permissions(dir, fs::perms(0755), ec);
  // The random suffix keeps two writers of the same file apart, and staying in the target's folder
  // keeps the rename within one directory, so a half-written file does not appear under the final
  // name.
  fs::path tmp = dir / (path.filename().string() + ".tmp-" + crypto::random_hex(8));
  {
    // The block closes the stream before the mode change and the rename.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (out) out.write(bytes.data(), std::streamsize(bytes.size()));
    if (out) out.flush();
    if (!out) {
      fs::remove(tmp, ec);
      return fail("write " + tmp.filename().string());
    }
  }
  fs::permissions(tmp, fs::perms(0644), ec);
  if (auto s = files::rename_replace(tmp, path); !s) {
    fs::remove(tmp, ec);
    return s;
  }
  return ok();
}

}  // namespace attachments_detail

std::string chatAttachmentContentType(std::string_view filename) {
  size_t slash = filename.find_last_of("/\\");
  // Folders are cut off first, so a dot in a folder name is not taken for an extension.
  std::string_view base = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string ext = text::to_lower(base.substr(dot + 1));
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  if (ext == "pdf") return "application/pdf";
  // svg is typed as plain text, so isChatImageType refuses it and imageDims gives it no size.
  if (ext == "txt" || ext == "md" || ext == "csv" || ext == "svg") return "text/plain";
  if (ext == "json") return "application/json";
  if (ext == "zip") return "application/zip";
  return "application/octet-stream";
}

bool isChatImageType(std::string_view ct) {
  return ct == "image/png" || ct == "image/gif" || ct == "image/jpeg" || ct == "image/webp";
}

ImageSize imageDims(std::string_view ct, std::string_view d) {
  using namespace attachments_detail;
  const size_t n = d.size();
  if (ct.find("png") != std::string_view::npos) {
    // A PNG has an 8-byte signature, then the first chunk's length and name, 4 bytes each, so
    // width sits at 16 and height at 20; 24 bytes cover both.
    if (n >= 24 && uint8_t(d[0]) == 0x89) return {be32(d, 16), be32(d, 20)};
  } else if (ct.find("gif") != std::string_view::npos) {
    if (n >= 10 && d[0] == 'G') return {le16(d, 6), le16(d, 8)};
  } else if (ct.find("jpeg") != std::string_view::npos) {
    if (n < 5 || uint8_t(d[0]) != 0xFF) return {};
    size_t pos = 2;
    while (pos + 9 < n) {
      // Steps byte by byte to the next 0xFF when the position is not on a marker.
      if (uint8_t(d[pos]) != 0xFF) {
        ++pos;
        continue;
      }
      const uint8_t marker = uint8_t(d[pos + 1]);
      // Frame headers use markers C0 to CF except C4, C8 and CC, which mean other things. After
      // the marker come a 2-byte length and a precision byte, so height is at pos + 5 and width at
      // pos + 7.
      if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC)
        return {be16(d, pos + 7), be16(d, pos + 5)};
      const size_t len = be16(d, pos + 2);
      if (len == 0) break;
      // The length counts its own two bytes but not the marker's: a segment at 2 with length 16
      // puts the next one at 20.
      pos += len + 2;
    }
  } else if (ct.find("webp") != std::string_view::npos) {
    if (n < 30 || d[12] != 'V' || d[13] != 'P') return {};
    // The extended header stores each side minus one in 24 bits, hence the + 1.
    if (d[15] == 'X') return {int64_t(le24(d, 24)) + 1, int64_t(le24(d, 27)) + 1};
    // The low 14 bits hold the size; the top two are a scaling hint and are masked off.
    if (d[15] == ' ') return {le16(d, 26) & 0x3FFF, le16(d, 28) & 0x3FFF};
  }
  return {};
}

std::vector<int64_t> attachmentRefsInMD(std::string_view md) {
  constexpr std::string_view kOpen = "[attachment:";
  std::vector<int64_t> out;
  size_t at = 0;
  while ((at = md.find(kOpen, at)) != std::string_view::npos) {
    size_t digits = at + kOpen.size();
    size_t end = digits;
    while (end < md.size() && md[end] >= '0' && md[end] <= '9') ++end;
    if (end == digits || end >= md.size() || md[end] != ']') {
      // Resumes right after the opening text, so in "[attachment:[attachment:5]" the inner
      // reference is still found.
      at = digits;
      continue;
    }
    int64_t id = 0;
    auto [p, ec] = std::from_chars(md.data() + digits, md.data() + end, id);
    // A number too large for int64 fails in from_chars and is dropped, as is 0. Repeats keep their
    // first place: references 7, 3, 7 give 7, 3.
    if (ec == std::errc() && p == md.data() + end && id >= 1 && std::find(out.begin(), out.end(), id) == out.end())
      out.push_back(id);
    at = end + 1;
  }
  return out;
}

Result<int64_t> CreateChatAttachment(std::string_view filename, std::string_view contentType, int64_t size,
                                     std::string_view storagePath, std::string_view contentHash, int64_t width,
                                     int64_t height, std::string_view uploadedBy) {
  auto p = pool();
  if (!p) return fail(p.error());
  auto r = (*p)->exec(
      "INSERT INTO chat_attachments (message_id, filename, content_type, size, storage_path, content_hash, width, "
      "height, uploaded_by) VALUES (0, ?, ?, ?, ?, ?, ?, ?, ?)",
      {filename, contentType, size, storagePath, contentHash, width > 0 ? db::Value(width) : db::Value(),
       height > 0 ? db::Value(height) : db::Value(), uploadedBy});
  if (!r) return fail(r.error());
  return r->last_insert_id;
}

// The two layers differ: an error means the read failed, an empty optional means there is no such
// row. Callers have to test both.
Result<std::optional<ChatAttachment>> GetChatAttachment(int64_t id) {
  auto p = pool();
  if (!p) return fail(p.error());
  auto list = attachments_detail::read_attachments(**p, "WHERE id = ?", {id});
  if (!list) return fail(list.error());
  if (list->empty()) return std::optional<ChatAttachment>();
  return std::optional<ChatAttachment>(std::move(list->front()));
}

Result<std::vector<int64_t>> ClaimChatAttachments(int64_t messageID, const std::vector<int64_t>& ids) {
  std::vector<int64_t> bound;
  if (ids.empty()) return bound;
  auto p = pool();
  if (!p) return fail(p.error());
  for (int64_t id : ids) {
    // The message_id = 0 condition lets one claim win: when two messages want the same row, the
    // later update changes nothing and its id is left out of the result. An id listed twice is
    // likewise bound once.
    auto r = (*p)->exec("UPDATE chat_attachments SET message_id = ? WHERE id = ? AND message_id = 0",
                        {messageID, id});
    if (!r) return fail(r.error());
    if (r->rows_affected > 0) bound.push_back(id);
  }
  return bound;
}

Result<std::vector<ChatAttachment>> ListChatAttachmentsForMessage(int64_t messageID) {
  auto p = pool();
  if (!p) return fail(p.error());
  return attachments_detail::read_attachments(**p, "WHERE message_id = ?", {messageID});
}

namespace attachments_detail {

// The claim's conditions on one row.
bool claimable(const ChatAttachment& a, std::string_view sender) {
  // Rows with no uploader read as "", so without the emptiness test an empty sender would match
  // them.
  return a.MessageID == 0 && !a.UploadedBy.empty() && a.UploadedBy == sender;
}

}  // namespace attachments_detail

Status claimAttachments(int64_t messageID, int64_t /*conversationID*/, const std::vector<int64_t>& ids,
                        std::string_view sender) {
  // Checks all ids before binding any, so one bad id refuses the claim while the rows are still
  // untouched.
  for (int64_t id : ids) {
    auto a = GetChatAttachment(id);
    if (!a) return fail(a.error());
    if (!a->has_value() || !attachments_detail::claimable(**a, sender))
      return fail(fmt::format("attachment {} unavailable", id));
  }
  auto bound = ClaimChatAttachments(messageID, ids);
  if (!bound) return fail(bound.error());
  // A row can be taken between the check and the update, so the ids actually bound are compared
  // with those asked for.
  for (int64_t id : ids) {
    if (std::find(bound->begin(), bound->end(), id) == bound->end())
      return fail(fmt::format("attachment {} unavailable", id));
  }
  return ok();
}

std::optional<AttachmentInfo> resolveChatAttachment(int64_t id, std::string_view sender) {
  auto a = GetChatAttachment(id);
  if (!a || !a->has_value() || !attachments_detail::claimable(**a, sender)) return std::nullopt;
  const ChatAttachment& row = **a;
  AttachmentInfo info;
  // The type is worked out again from the file name; the stored content_type is not used.
  info.ContentType = chatAttachmentContentType(row.Filename);
  info.IsImage = isChatImageType(info.ContentType);
  info.Filename = row.Filename;
  info.Size = row.Size;
  info.Width = row.Width;
  info.Height = row.Height;
  return info;
}

std::filesystem::path chatUploadDir(const std::filesystem::path& attachmentDir) {
  namespace fs = std::filesystem;
  fs::path dir = attachmentDir / "chat";
  std::error_code ec;
  // The mode is set just when the folder is created here; an existing folder keeps its own. Errors
  // are dropped, and write_shared_file reports a folder it cannot create.
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    fs::permissions(dir, fs::perms(0755), ec);
  }
  return dir;
}

std::optional<ChatUploadFailure> checkChatUploadType(std::string_view uploadTypes, std::string_view filename) {
  if (accounts::ChatUploadAllowed(uploadTypes, filename)) return std::nullopt;
  std::string_view ext = attachments_detail::extension_of(filename);
  // The dot is added back for display, so "run.exe" is reported as ".exe"; a name without an
  // extension shows as an empty quoted text.
  std::string shown = ext.empty() ? "" : "." + std::string(ext);
  return ChatUploadFailure{415, text::quote(shown) + " is not an allowed file type for chat attachments"};
}

std::variant<ChatUploadResult, ChatUploadFailure> persistChatAttachment(const std::filesystem::path& chatDir,
                                                                        std::string filename, std::string_view bytes,
                                                                        std::string_view uploader) {
  ChatUploadResult out;
  out.ContentType = chatAttachmentContentType(filename);
  out.Size = int64_t(bytes.size());
  const std::string hash = crypto::sha256_hex(bytes);
  ImageSize dims = imageDims(out.ContentType, bytes);
  // The columns hold 32-bit numbers: a header claiming more is no size.
  constexpr int64_t kMaxDim = std::numeric_limits<int32_t>::max();
  if (dims.Width > kMaxDim || dims.Height > kMaxDim) dims = {};
  out.Width = dims.Width;
  out.Height = dims.Height;

  // The hash names the file and its first two characters the folder, so a hash starting "ab12" is
  // stored under "ab". Equal contents share one file, though each upload gets a row of its own.
  const std::filesystem::path path = chatDir / hash.substr(0, 2) / hash;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    // The file is written before the row is inserted, so a failed write leaves no row pointing at
    // a missing file.
    if (auto s = attachments_detail::write_shared_file(path, bytes); !s) return ChatUploadFailure{500, "store failed"};
  }
  auto id = CreateChatAttachment(filename, out.ContentType, out.Size, path.string(), hash, out.Width, out.Height,
                                 uploader);
  if (!id) return ChatUploadFailure{500, "db failed"};
  out.ID = *id;
  // Moved last, because the insert above still needs the name.
  out.Filename = std::move(filename);
  return out;
}

}  // namespace mq::chat
