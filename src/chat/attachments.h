// Chat attachments: the table of uploaded files, their content-addressed
// storage on disk, the claim that binds uploads to a message, and the
// helpers the send paths and the renderer use.
//
// An upload is stored once per content at <chat folder>/<first two hash
// characters>/<SHA-256 hex> (no extension; the name a user chose never takes
// part in the path) and gets a row of its own with message 0 ("unclaimed")
// and its uploader's address. A message of that same uploader claims it for
// good; only then can members of the message's conversation fetch it.
// Nothing removes stored files or unclaimed rows.
//
// Store functions are free functions over the process-wide pool (taken at
// every call), one statement each, safe from any thread; a missing row is an
// empty result. The storage functions are safe to run concurrently: two
// uploads of equal bytes write the same path through their own temporary
// files and end as one file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "chat/models.h"
#include "chat/render.h"
#include "core/result.h"

namespace mq::chat {

// The largest upload: 32 MiB.
inline constexpr int64_t kChatUploadMaxBytes = 33'554'432;

// The content type of a file name by its extension (after the last dot of
// the last path element, lower-cased): png, jpg/jpeg, gif, webp, pdf,
// txt/md/csv (text/plain), json, zip, svg (text/plain, never an image);
// anything else, or none, "application/octet-stream".
std::string chatAttachmentContentType(std::string_view filename);

// Exactly image/png, image/gif, image/jpeg and image/webp.
bool isChatImageType(std::string_view contentType);

// Pixel size read from the first bytes of a PNG, GIF, JPEG (frame header)
// or WebP (extended or simple lossy) file; 0 and 0 for everything else,
// lossless WebP and damaged files included. The type is tested by substring
// ("png", "gif", "jpeg", "webp"). Never reads outside `data`.
struct ImageSize {
  int64_t Width = 0;
  int64_t Height = 0;
  friend bool operator==(const ImageSize&, const ImageSize&) = default;
};
ImageSize imageDims(std::string_view contentType, std::string_view data);

// The distinct ids of the "[attachment:N]" references of a Markdown text
// (N decimal, at least 1; ids beyond 64 bits are skipped), in order of
// first appearance.
std::vector<int64_t> attachmentRefsInMD(std::string_view md);

// ---- the table -------------------------------------------------------------

// Inserts an unclaimed row (width and height NULL unless above 0) with the
// uploader's address; returns the id.
Result<int64_t> CreateChatAttachment(std::string_view filename, std::string_view contentType, int64_t size,
                                     std::string_view storagePath, std::string_view contentHash, int64_t width,
                                     int64_t height, std::string_view uploadedBy);

// The row (NULL sizes read 0), or nullopt.
Result<std::optional<ChatAttachment>> GetChatAttachment(int64_t id);

// Binds each id in turn to the message where the row is still unclaimed;
// stops at the first failing statement. Returns the ids it bound (a row
// already bound, or missing, is left out).
Result<std::vector<int64_t>> ClaimChatAttachments(int64_t messageID, const std::vector<int64_t>& ids);

// The attachments bound to the message, by id ascending.
Result<std::vector<ChatAttachment>> ListChatAttachmentsForMessage(int64_t messageID);

// Binds the referenced uploads to a stored message. Every id must be an
// unclaimed upload of `sender` (exact comparison; a row without an uploader
// is never claimable), else "attachment N unavailable" and nothing is bound;
// a failing read returns its error. An upload that a simultaneous claim took
// first also gives "attachment N unavailable" (the ids before it stay
// bound). `conversationID` is not used to choose rows.
Status claimAttachments(int64_t messageID, int64_t conversationID, const std::vector<int64_t>& ids,
                        std::string_view sender);

// What the renderer shows for one reference of `sender`: nothing when the
// upload is missing, unreadable, already bound or not the sender's (the
// claim's conditions); else image flag and content type by file name, and
// the row's name, size and pixel size.
std::optional<AttachmentInfo> resolveChatAttachment(int64_t id, std::string_view sender);

// ---- storage ---------------------------------------------------------------

// `attachmentDir`/chat, created (0755) when missing; errors are ignored.
std::filesystem::path chatUploadDir(const std::filesystem::path& attachmentDir);

// What an upload answers.
struct ChatUploadResult {
  int64_t ID = 0;
  std::string Filename;
  std::string ContentType;
  int64_t Size = 0;
  int64_t Width = 0;
  int64_t Height = 0;
};

// A refused or failed upload: the reply's status and text.
struct ChatUploadFailure {
  int Status = 0;
  std::string Text;
};

// The type check of an upload: nullopt when `filename` is allowed under the
// upload-types setting (accounts::ChatUploadAllowed), else 415
// "\".ext\" is not an allowed file type for chat attachments" (empty quotes
// without an extension).
std::optional<ChatUploadFailure> checkChatUploadType(std::string_view uploadTypes, std::string_view filename);

// Stores checked bytes: hash, pixel size, the file (when no file has that
// content yet; 500 "store failed") and the row (500 "db failed"; the file
// stays). The caller has checked size and type.
std::variant<ChatUploadResult, ChatUploadFailure> persistChatAttachment(const std::filesystem::path& chatDir,
                                                                        std::string filename, std::string_view bytes,
                                                                        std::string_view uploader);

}  // namespace mq::chat
