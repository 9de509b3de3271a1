#include "suite/chat_drop.h"

#include <fstream>
#include <system_error>

#include "core/log.h"
#include "core/tasks.h"
#include "core/text.h"
#include "suite/multipart_writer.h"
#include "suite/proxy.h"

namespace mq::suite {

namespace chat_drop_detail {

// The last element of a path, trailing separators ignored.
std::string base_name(const std::filesystem::path& p) {
  std::filesystem::path n = p.lexically_normal();
  if (n.filename().empty()) n = n.parent_path();
  std::string b = n.filename().string();
  return b.empty() ? p.string() : b;
}

// The drops' background tasks, one per drop.
TaskRunner& drop_tasks() {
  static TaskRunner runner;
  return runner;
}

// The multipart body of one file: head, the file's bytes, tail, handed out
// piece by piece as libcurl asks.
struct StreamedPart {
  std::string head;
  std::string tail;
  std::ifstream file;
  uint64_t file_left = 0;
  size_t head_pos = 0;
  size_t tail_pos = 0;

  Result<size_t> fill(std::span<char> buf) {
    size_t n = 0;
    auto from = [&](const std::string& s, size_t& pos) {
      size_t k = std::min(buf.size() - n, s.size() - pos);
      std::copy_n(s.data() + pos, k, buf.data() + n);
      pos += k;
      n += k;
    };
    from(head, head_pos);
    if (n < buf.size() && head_pos == head.size() && file_left > 0) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(file_left, buf.size() - n));
      file.read(buf.data() + n, static_cast<std::streamsize>(want));
      auto got = static_cast<size_t>(file.gcount());
      if (got == 0) return fail("read: the file ended early");
      file_left -= got;
      n += got;
      if (got < want) return n;  // the next call reads on
    }
    if (n < buf.size() && head_pos == head.size() && file_left == 0) from(tail, tail_pos);
    return n;
  }
};

}  // namespace chat_drop_detail

chatDropUploader::chatDropUploader(std::string upstream, std::shared_ptr<DesktopSession> session)
    : upstream_(std::move(upstream)), session_(std::move(session)) {
  if (!upstream_.empty() && upstream_.back() == '/') upstream_.pop_back();
}

Result<uploadedFile> chatDropUploader::uploadOne(const std::filesystem::path& path, std::stop_token stop) const {
  namespace d = chat_drop_detail;
  auto part = std::make_shared<d::StreamedPart>();
  part->file.open(path, std::ios::binary);
  if (!part->file) {
    std::error_code ec(errno, std::generic_category());
    return fail("open " + path.string() + ": " + ec.message());
  }
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  if (ec) return fail("stat " + path.string() + ": " + ec.message());
  if (std::filesystem::is_directory(st)) return fail("directory (dropped a folder?)");
  const uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) return fail("stat " + path.string() + ": " + ec.message());

  MultipartWriter mp;
  part->head = mp.PartHead("form-data; name=\"file\"; filename=" + text::quote(d::base_name(path)),
                           "application/octet-stream");
  part->tail = mp.Tail();
  part->file_left = size;

  proxy::CallRequest req;
  req.method = "POST";
  req.url = upstream_ + "/api/chat/upload";
  req.headers.push_back({"Content-Type", mp.ContentType()});
  if (session_) {
    if (std::string token = session_->Token(); !token.empty()) req.headers.push_back({"Cookie", "authToken=" + token});
  }
  req.body_reader = [part](std::span<char> buf) { return part->fill(buf); };
  req.body_size = static_cast<int64_t>(part->head.size() + size + part->tail.size());
  req.stop = stop;

  auto ex = proxy::Call(req);
  if (!ex) return fail(ex.error());
  auto body = ex->ReadUpTo(kChatDropAnswerLimit);
  if (!body) return fail(body.error());

  if (ex->status() != 200) {
    std::string_view trimmed = text::trim(*body);
    if (trimmed.size() > 200) trimmed = trimmed.substr(0, 200);
    return fail("upload failed (" + ex->status_text() + ") " + std::string(trimmed));
  }
  auto v = json::parse_first(*body);
  if (!v) return fail("bad response: " + v.error().message());
  if (!v->is_object()) return fail("bad response: not a JSON object");
  if (auto e = json::get_string(*v, "error"); e && !e->empty()) return fail(*e);
  uploadedFile f;
  f.id = json::get_int(*v, "id").value_or(0);
  f.filename = json::get_string(*v, "filename").value_or("");
  if (f.id == 0) return fail("no attachment id in response");
  return f;
}

json::Value chatDropUploader::upload(const std::vector<std::string>& paths, const std::string& target,
                                     std::stop_token stop) const {
  json::Value errors = json::Value::array();
  json::Value files = json::Value::array();
  for (const auto& p : paths) {
    auto r = uploadOne(std::filesystem::path(p), stop);
    if (!r) {
      log::printf("[desktop] chat drop {}: {}", p, r.error().message());
      errors.push_back(chat_drop_detail::base_name(p) + ": " + r.error().message());
      continue;
    }
    json::Value f = json::Value::object();
    f["id"] = r->id;
    f["filename"] = r->filename;
    files.push_back(std::move(f));
  }
  json::Value out = json::Value::object();
  out["errors"] = errors.empty() ? json::Value(nullptr) : std::move(errors);
  out["files"] = std::move(files);
  out["target"] = target;
  return out;
}

void startChatFileDrop(webview::App& app, const std::shared_ptr<webview::Window>& window, std::string upstream,
                       std::shared_ptr<DesktopSession> session) {
  auto uploader = std::make_shared<chatDropUploader>(std::move(upstream), std::move(session));
  webview::App* a = &app;
  window->On(webview::Event::FilesDropped, [a, uploader](const webview::WindowEvent& ev) {
    if (ev.paths.empty()) return;
    chat_drop_detail::drop_tasks().spawn(
        "chat drop", [a, uploader, paths = ev.paths, target = ev.target](std::stop_token stop) {
          json::Value result = uploader->upload(paths, target, stop);
          a->Emit(kChatUploadedEvent, json::Value::array({json::dump(result)}));
        });
  });
}

}  // namespace mq::suite
