/*
 * Builds a multipart/form-data body around one boundary. WriteField and WriteFile append a head
 * and the bytes to body_, and Close appends the tail. PartHead and Tail also work alone, for
 * callers that send the bytes themselves.
 */
#include "suite/multipart_writer.h"

#include "core/crypto.h"

namespace mq::suite {

MultipartWriter::MultipartWriter() : boundary_(crypto::random_hex(30)) {}
MultipartWriter::MultipartWriter(std::string boundary) : boundary_(std::move(boundary)) {}

std::string MultipartWriter::ContentType() const { return "multipart/form-data; boundary=" + boundary_; }

std::string MultipartWriter::PartHead(std::string_view disposition, std::string_view content_type) {
  // The line break before a later boundary ends the previous part without counting as its bytes.
  // With boundary "b" the first head starts "--b", the next "\r\n--b". Each call changes first_,
  // so heads must be sent in the order they were made.
  std::string out = first_ ? "--" : "\r\n--";
  first_ = false;
  out += boundary_;
  out += "\r\nContent-Disposition: ";
  out += disposition;
  if (!content_type.empty()) {
    out += "\r\nContent-Type: ";
    out += content_type;
  }
  out += "\r\n\r\n";
  return out;
}

std::string MultipartWriter::Tail() const { return (first_ ? "--" : "\r\n--") + boundary_ + "--\r\n"; }

void MultipartWriter::WriteField(std::string_view quoted_name, std::string_view value) {
  body_ += PartHead("form-data; name=\"" + std::string(quoted_name) + "\"", "");
  body_ += value;
}

void MultipartWriter::WriteFile(std::string_view quoted_name, std::string_view quoted_filename,
                                std::string_view content_type, std::string_view bytes) {
  body_ += PartHead("form-data; name=\"" + std::string(quoted_name) + "\"; filename=\"" + std::string(quoted_filename) +
                        "\"",
                    content_type);
  body_ += bytes;
}

void MultipartWriter::Close() { body_ += Tail(); }

}  // namespace mq::suite
