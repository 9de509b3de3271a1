/*
 * Saves image bytes under their owner and reads them back by id. CreateNoteImage cuts the name,
 * hashes the bytes and looks for that hash before it inserts a row. GetNoteImage tests the owner
 * in the same query as the id, so an unknown id and another account's image give the same result.
 */
#include "notes/images.h"

#include "core/crypto.h"
#include "db/db.h"
#include "notes/internal.h"

namespace mq::notes {

std::string noteImageHash(std::string_view bytes) { return crypto::sha256_hex(bytes); }

namespace images_detail {

// The first `max` characters of s (whole UTF-8 sequences).
std::string_view first_chars(std::string_view s, size_t max) {
  // Bytes of the form 10xxxxxx continue a character and are not counted, so the cut falls just
  // before a lead byte. With max 2, "aéb" (four bytes) is cut at index 3, which keeps "aé" whole.
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && chars++ == max) return s.substr(0, i);
  }
  return s;
}

}  // namespace images_detail

Result<CreatedNoteImage> CreateNoteImage(std::string_view email, std::string_view filename,
                                         std::string_view content_type, std::string_view bytes) {
  // The column holds 512 characters (MariaDB refuses more).
  filename = images_detail::first_chars(filename, kMaxImageNameChars);
  auto pool = db::current();
  CreatedNoteImage out;
  out.Hash = noteImageHash(bytes);
  auto found = pool->query("SELECT id FROM note_images WHERE " + detail::owner_is("email") +
                               " AND content_hash = ? LIMIT 1",
                           {email, out.Hash});
  if (!found) return fail(found.error());
  if (!found->empty()) {
    // The hash is already set, so both ways out return id and hash.
    out.ID = found->rows[0].int64(0);
    return out;
  }
  auto r = pool->exec(
      "INSERT INTO note_images (email, filename, content_type, size, content, content_hash) VALUES (?, ?, ?, ?, ?, ?)",
      {email, filename, content_type, int64_t(bytes.size()), db::Blob{std::string(bytes)}, out.Hash});
  if (!r) return fail(r.error());
  out.ID = r->last_insert_id;
  return out;
}

Result<noteImage> GetNoteImage(std::string_view email, int64_t id) {
  auto row = db::current()->query_row(
      "SELECT id, filename, content_type, content FROM note_images WHERE id = ? AND " + detail::owner_is("email"),
      {id, email});
  if (!row) return fail(row.error());
  noteImage img;
  std::optional<std::string> name, type;
  db::Blob content;
  if (auto s = row->scan(img.ID, name, type, content); !s) return fail(s.error());
  img.Filename = name.value_or("");
  img.ContentType = type.value_or("");
  img.Content = std::move(content.bytes);
  return img;
}

}  // namespace mq::notes
