// The page transport: requests of the windows to the app origin, answered by
// the page handler on a worker through a socket pair whose reading end
// WebKit consumes. The socket's buffer is the only backlog, so a handler
// that writes faster than the page reads waits instead of piling up memory.
#include <gio/gunixinputstream.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "core/log.h"
#include "webview/app_impl.h"
#include "webview/runtime.h"

namespace mq::webview {

namespace scheme_detail {

// Turns the handler's writes on a worker into one WebKit response. Start creates the socket pair
// and passes the reading end to WebKit, Write fills the other end, and Finish closes it, which the
// reader sees as the end of the body. The destructor calls Finish too, so a request is not left
// unanswered when the handler wrote nothing.
class SchemeWriter final : public PageWriter {
 public:
  SchemeWriter(App::Impl* app, WebKitURISchemeRequest* request) : app_(app), request_(request) {}
  ~SchemeWriter() override { Finish(); }

  void Start(int status, std::vector<Header> headers) override {
    if (started_) return;
    started_ = true;
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      broken_ = true;
      Fail("socketpair failed");
      return;
    }
    // fd_ is the writing end and stays with this object. It is listed in writer_fds, under
    // writers_mu, for as long as it is open.
    fd_ = sv[1];
    {
      std::lock_guard lock(app_->writers_mu);
      app_->writer_fds.insert(fd_);
    }
    int read_fd = sv[0];
    // -1 tells WebKit that the length is unknown. A header value of "1200" gives 1200, while "12x"
    // or "-5" leaves -1.
    gint64 length = -1;
    std::string content_type;
    for (const auto& h : headers) {
      if (g_ascii_strcasecmp(h.name.c_str(), "Content-Length") == 0) {
        char* end = nullptr;
        long long n = std::strtoll(h.value.c_str(), &end, 10);
        if (end && *end == '\0' && n >= 0) length = n;
      } else if (g_ascii_strcasecmp(h.name.c_str(), "Content-Type") == 0) {
        content_type = h.value;
      }
    }
    // The posted job takes over the request reference. Clearing request_ keeps a later Fail from
    // answering the same request again.
    WebKitURISchemeRequest* request = request_;
    request_ = nullptr;
    // WebKit objects are not to be used from a worker thread, so the response is built inside the
    // posted job. The worker can start writing before that job runs, as the socket already holds
    // bytes.
    bool posted = app_->Post([request, read_fd, status, headers = std::move(headers), length, content_type] {
      // TRUE makes the stream own read_fd and close it when it goes away.
      GInputStream* in = g_unix_input_stream_new(read_fd, TRUE);
      WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(in, length);
      webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
      if (!content_type.empty()) webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
      SoupMessageHeaders* sh = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      for (const auto& h : headers) soup_message_headers_append(sh, h.name.c_str(), h.value.c_str());
      webkit_uri_scheme_response_set_http_headers(response, sh);
      webkit_uri_scheme_request_finish_with_response(request, response);
      g_object_unref(response);
      g_object_unref(in);
      g_object_unref(request);
    });
    // The job will not run, so no stream owns read_fd and it is closed here; broken_ makes later
    // writes return false.
    if (!posted) {
      ::close(read_fd);
      broken_ = true;
    }
  }

  // A handler that writes without calling Start gets status 200 and no headers. False means that
  // no more bytes can be delivered, so the handler may stop.
  bool Write(std::string_view bytes) override {
    if (!started_) Start(200, {});
    if (broken_ || fd_ < 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
      // send may take only part of the data: if 200000 of 300000 bytes go out, the next round
      // sends the remaining 100000. MSG_NOSIGNAL turns a closed reading end into an error return;
      // without it SIGPIPE could end the process.
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        broken_ = true;
        return false;
      }
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // May run twice, from the request job and again from the destructor: fd_ is -1 after the first
  // time.
  void Finish() {
    if (!started_) Start(200, {});
    if (fd_ >= 0) {
      {
        // Erased before the close, since the system may give the same number to another file right
        // afterwards and the set would then name a foreign descriptor.
        std::lock_guard lock(app_->writers_mu);
        app_->writer_fds.erase(fd_);
      }
      ::close(fd_);
      fd_ = -1;
    }
  }

  // Answers with an error page before anything was sent.
  void Fail(const std::string& why) {
    // Does nothing once Start has passed the request on, as request_ is null then.
    WebKitURISchemeRequest* request = request_;
    request_ = nullptr;
    if (!request) return;
    app_->Post([request, why] {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, why.c_str());
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      g_object_unref(request);
    });
  }

  bool started() const { return started_; }

 private:
  App::Impl* app_;
  WebKitURISchemeRequest* request_;  // owned reference until answered
  int fd_ = -1;
  bool started_ = false;
  bool broken_ = false;
};

void AddHeader(const char* name, const char* value, gpointer data) {
  static_cast<std::vector<Header>*>(data)->push_back(Header{name, value});
}

std::string ReadBody(GInputStream* in) {
  std::string body;
  char buf[65536];
  for (;;) {
    gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
    if (n <= 0) break;
    body.append(buf, static_cast<size_t>(n));
  }
  return body;
}

// Answers from memory with a known length. The stream and the response keep their own references,
// so ours are dropped at the end.
void FinishWithText(WebKitURISchemeRequest* request, const std::string& text, const char* type) {
  GBytes* bytes = g_bytes_new(text.data(), text.size());
  GInputStream* in = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(in, static_cast<gint64>(text.size()));
  webkit_uri_scheme_response_set_content_type(response, type);
  SoupMessageHeaders* sh = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(sh, "Cache-Control", "no-cache");
  soup_message_headers_append(sh, "Content-Type", type);
  webkit_uri_scheme_response_set_http_headers(response, sh);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(in);
  g_bytes_unref(bytes);
}

// Writes an answer to the download folder.
class FileWriter final : public PageWriter {
 public:
  FileWriter(std::filesystem::path dir, std::string fallback) : dir_(std::move(dir)), fallback_(std::move(fallback)) {}

  void Start(int status, std::vector<Header> headers) override {
    if (started_) return;
    started_ = true;
    // An error answer creates no file: part_ stays empty and Write returns false.
    if (status >= 400) {
      log::printf("[desktop] download failed: status {}", status);
      failed_ = true;
      return;
    }
    std::string name = fallback_;
    for (const auto& h : headers) {
      if (g_ascii_strcasecmp(h.name.c_str(), "Content-Disposition") != 0) continue;
      auto pos = h.value.find("filename=");
      if (pos == std::string::npos) continue;
      // Skips the nine characters of filename=. From filename="a b.pdf"; size=3 the quoted branch
      // takes a b.pdf, and from filename=x.pdf; size=3 the other one takes x.pdf. An empty name
      // keeps the fallback.
      std::string v = h.value.substr(pos + 9);
      if (!v.empty() && v.front() == '"') {
        auto end = v.find('"', 1);
        v = v.substr(1, end == std::string::npos ? std::string::npos : end - 1);
      } else {
        v = v.substr(0, v.find(';'));
      }
      if (!v.empty()) name = v;
    }
    final_ = UniqueDownloadPath(dir_, name);
    // Data goes to the .part name first and is renamed in Finish, so a failed download leaves
    // nothing under the final name.
    part_ = final_ + ".part";
    out_.open(part_, std::ios::binary | std::ios::trunc);
    if (!out_) {
      log::printf("[desktop] download failed: cannot write {}", part_);
      failed_ = true;
    }
  }

  bool Write(std::string_view bytes) override {
    if (!started_) Start(200, {});
    if (failed_) return false;
    out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The failure sticks, so later writes are refused and Finish removes the partial file.
    if (!out_) failed_ = true;
    return !failed_;
  }

  // handler_failed reports an exception from the handler, which the writer cannot see itself. A
  // handler that wrote nothing still yields an empty file, through the implied Start.
  void Finish(bool handler_failed) {
    if (!started_) Start(200, {});
    if (out_.is_open()) out_.close();
    std::error_code ec;
    if (failed_ || handler_failed) {
      if (!part_.empty()) std::filesystem::remove(part_, ec);
      return;
    }
    std::filesystem::rename(part_, final_, ec);
    if (ec) {
      log::printf("[desktop] download failed: {}", ec.message());
    } else {
      log::printf("[desktop] downloaded {}", final_);
    }
  }

 private:
  std::filesystem::path dir_;
  std::string fallback_;
  std::string final_, part_;
  std::ofstream out_;
  bool started_ = false;
  bool failed_ = false;
};

}  // namespace scheme_detail

// Asks the page handler directly, with a GET request built here, and saves its answer through
// FileWriter instead of showing it.
void App::Impl::Download(const std::string& address) {
  GUri* parsed = g_uri_parse(address.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (!parsed) return;
  PageRequest req;
  req.method = "GET";
  req.path = g_uri_get_path(parsed);
  if (req.path.empty()) req.path = "/";
  if (const char* q = g_uri_get_query(parsed)) req.query = q;
  g_uri_unref(parsed);
  req.headers.push_back(Header{"Host", kPageHost});
  // The last path segment names the file unless the answer does: /a/b.pdf gives b.pdf, and /files/
  // gives an empty segment, hence "download".
  std::string fallback = req.path.substr(req.path.find_last_of('/') + 1);
  if (fallback.empty()) fallback = "download";
  request_pool->Post([this, req = std::move(req), dir = DownloadFolder(), fallback] {
    scheme_detail::FileWriter writer(dir, fallback);
    bool failed = false;
    try {
      options.handler(req, writer);
    } catch (const std::exception& e) {
      log::printf("[desktop] download of {} failed: {}", req.path, e.what());
      failed = true;
    }
    writer.Finish(failed);
  });
}

// Checks the address, answers the runtime script itself, and copies everything else into a
// PageRequest, so that the handler on the worker needs no WebKit object.
void App::Impl::HandleSchemeRequest(WebKitURISchemeRequest* request) {
  using namespace scheme_detail;
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
  // The port is -1 when the address names none, so the page host with an explicit port such as
  // :8080 is refused as well.
  if (!parsed || !g_uri_get_host(parsed) || g_ascii_strcasecmp(g_uri_get_host(parsed), kPageHost) != 0 ||
      g_uri_get_port(parsed) != -1) {
    if (parsed) g_uri_unref(parsed);
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  PageRequest req;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  req.method = method && *method ? method : "GET";
  req.path = g_uri_get_path(parsed);
  if (req.path.empty()) req.path = "/";
  if (const char* q = g_uri_get_query(parsed)) req.query = q;
  g_uri_unref(parsed);

  if (req.path == kRuntimePath) {
    FinishWithText(request, runtime::Script(), "text/javascript; charset=utf-8");
    return;
  }

  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    soup_message_headers_foreach(h, AddHeader, &req.headers);
  }
  // Whatever Host the request carried is replaced, leaving exactly one, in first place.
  std::erase_if(req.headers, [](const Header& h) { return g_ascii_strcasecmp(h.name.c_str(), "Host") == 0; });
  req.headers.insert(req.headers.begin(), Header{"Host", kPageHost});
  if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
    req.body = ReadBody(body);
    g_object_unref(body);
  }

  // Keeps the request alive after this function returns. The writer takes this reference over, and
  // the job that answers the request releases it.
  g_object_ref(request);
  request_pool->Post([this, request, req = std::move(req)] {
    SchemeWriter writer(this, request);
    try {
      options.handler(req, writer);
    } catch (const std::exception& e) {
      log::printf("[desktop] page handler failed for {}: {}", req.path, e.what());
      // A 500 is possible only while no status has gone out; after that, a failure just ends the
      // body early.
      if (!writer.started()) writer.Start(500, {Header{"Content-Type", "text/plain; charset=utf-8"}});
    }
    writer.Finish();
  });
}

}  // namespace mq::webview
