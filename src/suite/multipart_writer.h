// A small multipart/form-data writer for the desktop's own uploads.
//
// Parts are written as browsers write them: "--<boundary>" lines, a
// Content-Disposition header (and a Content-Type for files), a blank line,
// the bytes; the body ends with "--<boundary>--". Names and file names are
// written as given between double quotes: the caller escapes them (see
// escapeQuotes in upload_service.h), which is why libcurl's form API (it
// percent-encodes quotes) is not used.
#pragma once

#include <string>
#include <string_view>

namespace mq::suite {

class MultipartWriter {
 public:
  // A random boundary (60 hex digits).
  MultipartWriter();
  explicit MultipartWriter(std::string boundary);

  const std::string& boundary() const { return boundary_; }
  // "multipart/form-data; boundary=<boundary>".
  std::string ContentType() const;

  // The lines in front of a part's bytes; `disposition` is the whole
  // Content-Disposition value, `content_type` is left out when empty.
  std::string PartHead(std::string_view disposition, std::string_view content_type);
  // The closing line (after the last part's bytes).
  std::string Tail() const;

  // In-memory body: one text field, one file part, then Close.
  void WriteField(std::string_view quoted_name, std::string_view value);
  void WriteFile(std::string_view quoted_name, std::string_view quoted_filename, std::string_view content_type,
                 std::string_view bytes);
  void Close();
  const std::string& body() const { return body_; }
  std::string take_body() { return std::move(body_); }

 private:
  std::string boundary_;
  std::string body_;
  bool first_ = true;
};

}  // namespace mq::suite
