#include "http/multipart.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace mq::http {

// ---- header parameters ----

namespace {

std::string decode_ext_value(std::string_view v) {
  // charset'language'percent-encoded; only UTF-8 and US-ASCII are read.
  auto q1 = v.find('\'');
  if (q1 == std::string_view::npos) return "";
  auto q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return "";
  auto charset = text::to_lower(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii") return "";
  auto decoded = text::url_decode(v.substr(q2 + 1), false);
  return decoded ? *decoded : "";
}

}  // namespace

HeaderParams parse_header_params(std::string_view h) {
  HeaderParams out;
  auto semi = h.find(';');
  out.value = text::to_lower(text::trim(h.substr(0, semi)));
  if (semi == std::string_view::npos) return out;
  size_t i = semi + 1;
  std::vector<std::pair<std::string, std::string>> ext;
  while (i < h.size()) {
    while (i < h.size() && (h[i] == ' ' || h[i] == '\t' || h[i] == ';')) ++i;
    size_t ns = i;
    while (i < h.size() && h[i] != '=' && h[i] != ';') ++i;
    std::string name = text::to_lower(text::trim(h.substr(ns, i - ns)));
    if (i >= h.size() || h[i] != '=') continue;  // parameter without value: skipped
    ++i;
    while (i < h.size() && (h[i] == ' ' || h[i] == '\t')) ++i;
    std::string value;
    if (i < h.size() && h[i] == '"') {
      ++i;
      while (i < h.size() && h[i] != '"') {
        if (h[i] == '\\' && i + 1 < h.size()) ++i;
        value.push_back(h[i]);
        ++i;
      }
      if (i < h.size()) ++i;  // closing quote
    } else {
      size_t vs = i;
      while (i < h.size() && h[i] != ';') ++i;
      value = std::string(text::trim(h.substr(vs, i - vs)));
    }
    if (name.empty()) continue;
    if (name.back() == '*') {
      ext.emplace_back(name.substr(0, name.size() - 1), decode_ext_value(value));
    } else {
      out.params.emplace_back(std::move(name), std::move(value));
    }
  }
  // An extended value (name*=utf-8''...) takes the place of the plain one.
  for (auto& [name, value] : ext) {
    if (value.empty()) continue;
    bool replaced = false;
    for (auto& p : out.params) {
      if (p.first == name) {
        p.second = value;
        replaced = true;
      }
    }
    if (!replaced) out.params.emplace_back(name, value);
  }
  return out;
}

std::string HeaderParams::get(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return "";
}

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  auto p = parse_header_params(content_type);
  if (p.value != "multipart/form-data") return std::nullopt;
  auto b = p.get("boundary");
  // RFC 2046: 1 to 70 characters, not ending in a space.
  if (b.empty() || b.size() > 70 || b.back() == ' ') return std::nullopt;
  for (char c : b) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) return std::nullopt;
  }
  return b;
}

// ---- form ----

Result<std::string> FormFile::read() const {
  if (in_memory()) return data;
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("multipart: open " + path.string() + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

MultipartForm::~MultipartForm() { remove_files(); }

bool SpillSpace::take(uint64_t n) {
  uint64_t cur = used_.load();
  do {
    if (cur + n > capacity_ || cur + n < cur) return false;
  } while (!used_.compare_exchange_weak(cur, cur + n));
  return true;
}

void SpillSpace::give(uint64_t n) { used_.fetch_sub(n); }

MultipartForm::MultipartForm(MultipartForm&& o) noexcept
    : fields(std::move(o.fields)),
      all_files(std::move(o.all_files)),
      space_(std::move(o.space_)),
      charged_(std::exchange(o.charged_, 0)) {
  o.all_files.clear();
}

MultipartForm& MultipartForm::operator=(MultipartForm&& o) noexcept {
  if (this != &o) {
    remove_files();
    fields = std::move(o.fields);
    all_files = std::move(o.all_files);
    o.all_files.clear();
    space_ = std::move(o.space_);
    charged_ = std::exchange(o.charged_, 0);
  }
  return *this;
}

void MultipartForm::remove_files() {
  for (auto& f : all_files) {
    if (!f.path.empty()) {
      std::error_code ec;
      std::filesystem::remove(f.path, ec);
      f.path.clear();
    }
  }
  if (space_ && charged_ > 0) space_->give(charged_);
  charged_ = 0;
}

std::string MultipartForm::value(std::string_view name) const {
  for (const auto& [k, v] : fields) {
    if (k == name) return v;
  }
  return "";
}

bool MultipartForm::has_value(std::string_view name) const {
  for (const auto& [k, v] : fields) {
    if (k == name) return true;
  }
  return false;
}

std::vector<std::string> MultipartForm::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields) {
    if (k == name) out.push_back(v);
  }
  return out;
}

const FormFile* MultipartForm::file(std::string_view field) const {
  for (const auto& f : all_files) {
    if (f.field == field) return &f;
  }
  return nullptr;
}

std::vector<const FormFile*> MultipartForm::files(std::string_view field) const {
  std::vector<const FormFile*> out;
  for (const auto& f : all_files) {
    if (f.field == field) out.push_back(&f);
  }
  return out;
}

// ---- parser ----

namespace {
enum class Phase { Preamble, AfterBoundary, Headers, Body, Done };
enum class PartKind { Skip, Value, File };

// What the parse saw of one part, for check().
struct PartSeen {
  size_t header = 0;    // size of its header block
  bool begun = false;   // its header was read and accepted
  PartKind kind = PartKind::Skip;
  size_t size = 0;      // content bytes accepted
};
}  // namespace

struct MultipartParser::State {
  std::string delim;  // "\r\n--" + boundary
  MultipartLimits limits;
  Phase phase = Phase::Preamble;
  std::string buf;
  std::optional<Error> error;
  MultipartForm form;
  size_t parts = 0;
  size_t memory = 0;  // bytes of parts held in memory
  PartKind kind = PartKind::Skip;
  std::string field;
  std::string value;
  FormFile file;
  int fd = -1;
  std::vector<PartSeen> seen;
  bool taken = false;
  bool no_space = false;  // the spill space of the process is full

  // The form's files (and the spill space they hold) go with the form.
  ~State() {
    if (fd >= 0) {
      ::close(fd);
      std::error_code ec;
      std::filesystem::remove(file.path, ec);
    }
  }

  Status fail_with(std::string msg) {
    error = Error("multipart: " + msg, ErrorKind::Invalid);
    return std::unexpected(*error);
  }

  Status spill() {
    std::filesystem::path dir = limits.temp_dir;
    if (dir.empty()) {
      std::error_code ec;
      dir = std::filesystem::temp_directory_path(ec);
      if (ec) dir = "/tmp";
    }
    std::string tmpl = (dir / "mq-upload-XXXXXX").string();
    fd = ::mkstemp(tmpl.data());
    if (fd < 0) {
      error = Error(std::string("multipart: temporary file: ") + std::strerror(errno));
      return std::unexpected(*error);
    }
    file.path = tmpl;
    auto st = write_fd(file.data);
    memory -= file.data.size();
    file.data.clear();
    file.data.shrink_to_fit();
    return st;
  }

  Status write_fd(std::string_view d) {
    if (limits.spill_space && !d.empty()) {
      if (!limits.spill_space->take(d.size())) {
        no_space = true;
        error = Error("multipart: upload space full", ErrorKind::Unavailable);
        return std::unexpected(*error);
      }
      form.space_ = limits.spill_space;
      form.charged_ += d.size();
    }
    while (!d.empty()) {
      ssize_t n = ::write(fd, d.data(), d.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        error = Error(std::string("multipart: write temporary file: ") + std::strerror(errno));
        return std::unexpected(*error);
      }
      d.remove_prefix(static_cast<size_t>(n));
    }
    return ok();
  }

  Status part_data(std::string_view d) {
    if (d.empty()) return ok();
    switch (kind) {
      case PartKind::Skip:
        return ok();
      case PartKind::Value:
        if (value.size() + d.size() > limits.max_value) return fail_with("field too large");
        if (memory + d.size() > limits.memory_limit) return fail_with("message too large");
        value.append(d);
        memory += d.size();
        seen.back().size += d.size();
        return ok();
      case PartKind::File:
        file.size += d.size();
        seen.back().size += d.size();
        if (fd >= 0) return write_fd(d);
        if (memory + d.size() > std::min(limits.memory_limit, limits.spill_threshold)) {
          file.data.append(d);
          memory += d.size();
          return spill();
        }
        file.data.append(d);
        memory += d.size();
        return ok();
    }
    return ok();
  }

  Status begin_part(std::string_view head) {
    if (++parts > limits.max_parts) return fail_with("too many parts");
    Headers headers;
    size_t i = 0;
    while (i < head.size()) {
      size_t e = head.find("\r\n", i);
      if (e == std::string_view::npos) e = head.size();
      auto line = head.substr(i, e - i);
      i = e + 2;
      if (line.empty()) continue;
      if ((line[0] == ' ' || line[0] == '\t') && !headers.fields().empty()) {
        // Folded header line: joins the previous field.
        auto last = headers.fields().back();
        headers.remove(last.first);
        headers.add(last.first, last.second + " " + std::string(text::trim(line)));
        continue;
      }
      auto colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) return fail_with("malformed part header");
      headers.add(text::trim(line.substr(0, colon)), text::trim(line.substr(colon + 1)));
    }
    auto cd = parse_header_params(headers.get("Content-Disposition"));
    kind = PartKind::Skip;
    if (cd.value != "form-data") return ok();
    std::string name = cd.get("name");
    if (name.empty()) return ok();
    bool has_filename = false;
    for (const auto& p : cd.params) has_filename = has_filename || p.first == "filename";
    std::string filename = cd.get("filename");
    if (!has_filename || filename.empty()) {
      kind = PartKind::Value;
      field = std::move(name);
      value.clear();
      return ok();
    }
    auto slash = filename.find_last_of("/\\");
    if (slash != std::string::npos) filename = filename.substr(slash + 1);
    kind = PartKind::File;
    file = FormFile{};
    file.field = std::move(name);
    file.filename = std::move(filename);
    file.content_type = headers.get("Content-Type");
    file.headers = std::move(headers);
    return ok();
  }

  Status end_part() {
    if (kind == PartKind::Value) {
      form.fields.emplace_back(std::move(field), std::move(value));
      value.clear();
    } else if (kind == PartKind::File) {
      if (fd >= 0) {
        ::close(fd);
        fd = -1;
      }
      form.all_files.push_back(std::move(file));
      file = FormFile{};
    }
    kind = PartKind::Skip;
    return ok();
  }

  // Looks for a delimiter line in buf: {pos, 1} found, {pos, -1} a candidate
  // at pos needs more bytes, {npos, 0} none. A delimiter followed by
  // anything but "--" or white space and a line end is part content.
  std::pair<size_t, int> find_delimiter() const {
    size_t from = 0;
    while (true) {
      size_t pos = buf.find(delim, from);
      if (pos == std::string::npos) return {pos, 0};
      size_t i = pos + delim.size();
      if (i >= buf.size()) return {pos, -1};
      if (buf[i] == '-') {
        if (i + 1 >= buf.size()) return {pos, -1};
        if (buf[i + 1] == '-') return {pos, 1};
      } else {
        while (i < buf.size() && i - pos < delim.size() + 256 && (buf[i] == ' ' || buf[i] == '\t')) ++i;
        if (i >= buf.size()) return {pos, -1};
        if (buf[i] == '\n') return {pos, 1};
        if (buf[i] == '\r') {
          if (i + 1 >= buf.size()) return {pos, -1};
          if (buf[i + 1] == '\n') return {pos, 1};
        }
      }
      from = pos + 1;
    }
  }

  Status run() {
    while (true) {
      switch (phase) {
        case Phase::Preamble: {
          auto [pos, m] = find_delimiter();
          if (m < 0) return ok();
          if (m == 0) {
            // Keep only what may start a delimiter.
            if (buf.size() >= delim.size()) buf.erase(0, buf.size() - (delim.size() - 1));
            return ok();
          }
          buf.erase(0, pos + delim.size());
          phase = Phase::AfterBoundary;
          break;
        }
        case Phase::AfterBoundary: {
          if (buf.size() < 2) return ok();
          if (buf.compare(0, 2, "--") == 0) {
            phase = Phase::Done;
            buf.clear();
            return ok();
          }
          size_t i = 0;
          while (i < buf.size() && (buf[i] == ' ' || buf[i] == '\t')) ++i;
          if (i == buf.size()) {
            if (buf.size() > 1024) return fail_with("bad boundary line");
            return ok();
          }
          if (buf[i] == '\n') {
            buf.erase(0, i + 1);
          } else if (buf[i] == '\r') {
            if (i + 1 == buf.size()) return ok();
            if (buf[i + 1] != '\n') return fail_with("bad boundary line");
            buf.erase(0, i + 2);
          } else {
            return fail_with("bad boundary line");
          }
          phase = Phase::Headers;
          break;
        }
        case Phase::Headers: {
          size_t end;
          size_t skip;
          if (buf.starts_with("\r\n")) {
            end = 0;
            skip = 2;
          } else {
            end = buf.find("\r\n\r\n");
            skip = 4;
            if (end == std::string::npos) {
              // The blank line may still end within the last three bytes
              // kept: only beyond them is the block too large for sure.
              if (buf.size() > limits.max_part_header + 3) {
                seen.push_back({.header = buf.size()});
                return fail_with("part header too large");
              }
              return ok();
            }
          }
          seen.push_back({.header = end});
          if (end > limits.max_part_header) return fail_with("part header too large");
          if (auto st = begin_part(std::string_view(buf).substr(0, end)); !st) return st;
          seen.back().begun = true;
          seen.back().kind = kind;
          buf.erase(0, end + skip);
          phase = Phase::Body;
          break;
        }
        case Phase::Body: {
          auto [pos, m] = find_delimiter();
          if (m < 0) {
            // A delimiter may start at pos: hand out what lies before it.
            if (auto st = part_data(std::string_view(buf).substr(0, pos)); !st) return st;
            buf.erase(0, pos);
            return ok();
          }
          if (m == 0) {
            if (buf.size() >= delim.size()) {
              size_t emit = buf.size() - (delim.size() - 1);
              if (auto st = part_data(std::string_view(buf).substr(0, emit)); !st) return st;
              buf.erase(0, emit);
            }
            return ok();
          }
          if (auto st = part_data(std::string_view(buf).substr(0, pos)); !st) return st;
          if (auto st = end_part(); !st) return st;
          buf.erase(0, pos + delim.size());
          phase = Phase::AfterBoundary;
          break;
        }
        case Phase::Done:
          buf.clear();  // the epilogue is ignored
          return ok();
      }
    }
  }
};

MultipartParser::MultipartParser(std::string boundary, MultipartLimits limits)
    : st_(std::make_unique<State>()) {
  st_->delim = "\r\n--" + boundary;
  st_->limits = std::move(limits);
  // The first boundary may open the body without a line break before it.
  st_->buf = "\r\n";
}

MultipartParser::~MultipartParser() = default;

Status MultipartParser::feed(std::string_view data) {
  if (st_->error) return std::unexpected(*st_->error);
  if (st_->phase == Phase::Done) return ok();
  st_->buf.append(data);
  return st_->run();
}

bool MultipartParser::out_of_space() const { return st_->no_space; }

Result<MultipartForm> MultipartParser::finish() {
  if (st_->error) return std::unexpected(*st_->error);
  if (st_->phase != Phase::Done) {
    return fail("multipart: missing final boundary", ErrorKind::Invalid);
  }
  if (st_->taken) return fail("multipart: form already taken");
  st_->taken = true;
  return std::move(st_->form);
}

Status MultipartParser::check(const MultipartLimits& asked) const {
  const MultipartLimits& own = st_->limits;
  const size_t max_parts = std::min(asked.max_parts, own.max_parts);
  const size_t max_header = std::min(asked.max_part_header, own.max_part_header);
  const size_t max_value = std::min(asked.max_value, own.max_value);
  const size_t memory_limit = std::min(asked.memory_limit, own.memory_limit);
  auto refuse = [](std::string_view what) { return fail("multipart: " + std::string(what), ErrorKind::Invalid); };
  size_t parts = 0, memory = 0;
  for (const auto& p : st_->seen) {
    if (p.header > max_header) return refuse("part header too large");
    if (++parts > max_parts) return refuse("too many parts");
    if (!p.begun) break;
    if (p.kind == PartKind::Value) {
      if (p.size > max_value) return refuse("field too large");
      if (memory + p.size > memory_limit) return refuse("message too large");
      memory += p.size;
    } else if (p.kind == PartKind::File && memory + p.size <= memory_limit) {
      memory += p.size;  // would have stayed in memory
    }
  }
  // A header block still waiting for its end when the body stopped.
  if (!st_->error && st_->phase == Phase::Headers && st_->buf.size() > max_header) {
    return refuse("part header too large");
  }
  return ok();
}

Result<MultipartForm> parse_multipart(std::string_view content_type, std::string_view body,
                                      const MultipartLimits& limits) {
  auto boundary = multipart_boundary(content_type);
  if (!boundary) return fail("multipart: not a multipart/form-data body with a boundary", ErrorKind::Invalid);
  MultipartParser p(*boundary, limits);
  if (auto st = p.feed(body); !st) return std::unexpected(st.error());
  return p.finish();
}

}  // namespace mq::http
