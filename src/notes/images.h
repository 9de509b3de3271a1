// Images pasted into notes: stored in the database (table note_images), one
// row per owner and content. An image belongs to the account that uploaded
// it, not to a note; it lives until that account is deleted.
//
// Free functions over the process-wide pool, no transaction, no locks: the
// duplicate look-up and the insert are separate statements, so two
// simultaneous uploads of the same new image by one owner may store it
// twice (both ids work).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace mq::notes {

// An image as read back; a NULL file name or content type reads as "".
struct noteImage {
  int64_t ID = 0;
  std::string Filename;
  std::string ContentType;
  std::string Content;
};

struct CreatedNoteImage {
  int64_t ID = 0;
  std::string Hash;  // noteImageHash of the bytes
};

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string noteImageHash(std::string_view bytes);

inline constexpr size_t kMaxImageNameChars = 512;

// The id of the owner's image with the same bytes when there is one (the
// first the look-up returns; nothing is written, its stored name and type
// stay), else of a new row with size = byte count. Database errors come back
// unchanged. A file name longer than kMaxImageNameChars characters is
// stored cut to that length (on both engines).
Result<CreatedNoteImage> CreateNoteImage(std::string_view email, std::string_view filename,
                                         std::string_view content_type, std::string_view bytes);

// The image with that id when it belongs to `email` (ASCII case ignored);
// db::kNoRows (kind NotFound) otherwise.
Result<noteImage> GetNoteImage(std::string_view email, int64_t id);

}  // namespace mq::notes
