// Stored message parts (file attachments and inline images).
//
// Content is kept once per owner, keyed by the SHA-256 of its bytes: the
// first message that carries it stores the content row (`attachments`), and
// every message that carries it, that first one included, gets a link row
// (`message_inline_images`) with its own content id. A message reaches its
// parts through its links.
//
// An inline image is a part whose content id is not empty and whose content
// type begins with "image/" (any case); every other part is a file
// attachment.
//
// Free functions over the process-wide pool, one statement at a time, no
// transactions, any thread. The reads by message or attachment id carry no
// owner condition: callers load the message for its owner first, or check
// `OwnerEmail`. Lists and counts never read the content.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace mq::mail {

struct Attachment {
  int64_t ID = 0;
  int64_t MessageID = 0;    // the message that stored the content first
  std::string Filename;
  std::string ContentType;
  std::string ContentID;    // read through a link: the linking message's content id
  int64_t Size = 0;
  std::string StoragePath;  // "" for every row written here
  std::string Content;      // bytes; filled only by the content reads
  std::string OwnerEmail;   // filled only by GetAttachmentContentWithOwner
};

// {"id","message_id","filename","content_type","content_id","size",
// "storage_path"}; content and owner are never serialised.
void to_json(json::Value& j, const Attachment& a);

// Whether a part with that content id and type is an inline image.
bool IsInlineImage(std::string_view contentID, std::string_view contentType);

// Stores a part of a message and returns the content row's id. Content that
// the owner already stored (same digest) is only linked, so the message shows
// the first row's file name and type. Linking is insert-or-ignore: storing
// the same bytes twice for one message yields one link and the same id. A
// second part with the same file name and content id but other bytes in one
// message fails with the engine's duplicate-key error.
Result<int64_t> InsertAttachment(const std::string& email, int64_t messageID, const std::string& filename,
                                 const std::string& contentType, const std::string& contentID,
                                 const std::string& content);

// The file attachments of a message without content: its own rows by id,
// then the rows it links by attachment id (with the link's content id), each
// id once, inline images left out.
Result<std::vector<Attachment>> GetAttachments(int64_t messageID);
// Every part linked to the message, with the link's content id and the
// content, in no particular order.
Result<std::vector<Attachment>> GetInlineAttachments(int64_t messageID);
// One linked part by reference only: the attachment id and the link's
// content id.
struct PartRef {
  int64_t ID = 0;
  std::string ContentID;
};
// Every part linked to the message, without reading any content (what the
// content-id rewriting of a message body needs), in no particular order.
Result<std::vector<PartRef>> GetInlinePartRefs(int64_t messageID);
// The row with its content; a missing row is the engine's no-rows error.
Result<Attachment> GetAttachmentContent(int64_t attachmentID);
// The row with its content and the e-mail of the message that owns it;
// nullopt (no error) when there is no such row.
Result<std::optional<Attachment>> GetAttachmentContentWithOwner(int64_t attachmentID);

// Whether `delegate` holds the "read" permission of `delegator`: the stored
// permissions are a JSON array of texts containing "read". No delegation, or
// text that is not such an array, is false without an error. The delegation
// module's check (delegation::HasDelegationRead).
Result<bool> HasDelegationRead(const std::string& delegatorEmail, const std::string& delegateEmail);

// The message has at least one link (any part).
Result<bool> HasInlineAttachments(int64_t messageID);
// The message has an own row, or else a link, that is not an inline image.
Result<bool> HasFileAttachments(int64_t messageID);
Status SetHasAttachments(int64_t messageID, bool value);
// Distinct parts among the message's own rows and links, inline images
// included.
Result<int64_t> GetAttachmentCount(int64_t messageID);

}  // namespace mq::mail
