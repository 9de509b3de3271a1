/*
 * Opens a ZIP held in memory through libzip and hands out its entries by name, whole or in pieces.
 * Each lookup first turns the name into an index with Impl::locate. ZipArchive::read and
 * open_stream refuse an entry whose declared size passes the cap, and the bytes that really come
 * out are counted as well, since the declaration may be too low. ZipStream closes its entry at the
 * end or in its destructor, and Impl discards the archive, so a stream has to go first.
 */
#include "sheets/zip_archive.h"

#include <zip.h>

#include <algorithm>
#include <cctype>

namespace mq::sheets {

namespace zip_detail {

std::string lower_message(const char* m) {
  std::string s = m ? m : "unknown error";
  // The cast keeps a byte above 127 from reaching tolower as a negative value, which is undefined.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace zip_detail

struct ZipArchive::Impl {
  zip_t* za = nullptr;
  ~Impl() {
    // Closes without writing anything and frees the source that the archive took over when it was
    // opened.
    if (za) zip_discard(za);
  }
  zip_int64_t locate(std::string_view name) const {
    // libzip wants a NUL-terminated name, which a string_view does not promise. A missing name
    // gives -1.
    std::string n(name);
    return zip_name_locate(za, n.c_str(), 0);
  }
};

ZipArchive::ZipArchive(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here because destroying or replacing impl_ needs the complete Impl.
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

Result<ZipArchive> ZipArchive::open(std::string_view bytes) {
  zip_error_t err;
  zip_error_init(&err);
  // libzip refuses a zero-length buffer source with a null pointer.
  static const char kEmpty[1] = {0};
  const char* data = bytes.empty() ? kEmpty : bytes.data();
  // The 0 leaves the bytes with the caller: libzip neither copies nor frees them.
  zip_source_t* src = zip_source_buffer_create(data, bytes.size(), 0, &err);
  if (!src) {
    std::string m = zip_detail::lower_message(zip_error_strerror(&err));
    zip_error_fini(&err);
    return fail(m);
  }
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (!za) {
    // The archive owns the source only after a successful open, so a failed one leaves it to be
    // freed here.
    zip_source_free(src);
    std::string m = zip_detail::lower_message(zip_error_strerror(&err));
    zip_error_fini(&err);
    return fail(m);
  }
  zip_error_fini(&err);
  auto impl = std::make_unique<Impl>();
  impl->za = za;
  return ZipArchive(std::move(impl));
}

bool ZipArchive::has(std::string_view name) const { return impl_->locate(name) >= 0; }

int64_t ZipArchive::declared_size(std::string_view name) const {
  zip_int64_t idx = impl_->locate(name);
  if (idx < 0) return -1;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(impl_->za, static_cast<zip_uint64_t>(idx), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
    return 0;
  }
  // Clamped so that a huge declared size cannot turn negative and look like a missing entry.
  return static_cast<int64_t>(std::min<zip_uint64_t>(st.size, INT64_MAX));
}

Result<std::string> ZipArchive::read(std::string_view name, uint64_t cap) const {
  zip_int64_t idx = impl_->locate(name);
  if (idx < 0) return fail("missing " + std::string(name), ErrorKind::NotFound);
  zip_stat_t st;
  zip_stat_init(&st);
  uint64_t declared = 0;
  if (zip_stat_index(impl_->za, static_cast<zip_uint64_t>(idx), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) {
    declared = st.size;
    if (declared > cap) return fail(kEntryTooLarge, ErrorKind::Invalid);
  }
  zip_file_t* f = zip_fopen_index(impl_->za, static_cast<zip_uint64_t>(idx), 0);
  if (!f) {
    return fail("read " + std::string(name) + ": " + zip_detail::lower_message(zip_strerror(impl_->za)));
  }
  // The reservation stops at 64 MiB, so a false declared size cannot claim more than that up
  // front.
  std::string out;
  // The declared size is only a hint: the data may inflate to more.
  out.reserve(static_cast<size_t>(std::min<uint64_t>(declared, uint64_t{64} << 20)));
  char buf[64 * 1024];
  for (;;) {
    zip_int64_t got = zip_fread(f, buf, sizeof buf);
    if (got < 0) {
      std::string m = zip_detail::lower_message(zip_error_strerror(zip_file_get_error(f)));
      zip_fclose(f);
      return fail("read " + std::string(name) + ": " + m);
    }
    if (got == 0) break;
    // Checked before appending, so out never holds more than cap bytes; exactly cap bytes still
    // pass.
    if (out.size() + static_cast<uint64_t>(got) > cap) {
      zip_fclose(f);
      return fail(kEntryTooLarge, ErrorKind::Invalid);
    }
    out.append(buf, static_cast<size_t>(got));
  }
  // Closing can report an error of its own, so the data is returned only after it succeeds. The
  // handle is gone by then, and the message comes from the code alone.
  if (int rc = zip_fclose(f); rc != 0) {
    zip_error_t e;
    zip_error_init_with_code(&e, rc);
    std::string m = zip_detail::lower_message(zip_error_strerror(&e));
    zip_error_fini(&e);
    return fail("read " + std::string(name) + ": " + m);
  }
  return out;
}

ZipStream::~ZipStream() {
  if (file_) zip_fclose(static_cast<zip_file_t*>(file_));
}

Result<size_t> ZipStream::read(char* buf, size_t n) {
  auto* f = static_cast<zip_file_t*>(file_);
  // The end was already reached and the entry closed, so further calls keep giving 0.
  if (!f) return size_t{0};
  zip_int64_t got = zip_fread(f, buf, n);
  if (got < 0) {
    std::string m = zip_detail::lower_message(zip_error_strerror(zip_file_get_error(f)));
    return fail("read " + name_ + ": " + m);
  }
  // The count runs across calls: with a cap of 100 and pieces of 64 bytes, the second piece brings
  // it to 128 and fails. That piece is already in buf, so the caller must drop it.
  total_ += static_cast<uint64_t>(got);
  if (total_ > cap_) return fail(kEntryTooLarge, ErrorKind::Invalid);
  if (got == 0) {
    // Cleared before closing, so the destructor cannot close the entry a second time even when
    // zip_fclose reports an error.
    file_ = nullptr;
    if (int rc = zip_fclose(f); rc != 0) {
      zip_error_t e;
      zip_error_init_with_code(&e, rc);
      std::string m = zip_detail::lower_message(zip_error_strerror(&e));
      zip_error_fini(&e);
      return fail("read " + name_ + ": " + m);
    }
  }
  return static_cast<size_t>(got);
}

Result<std::unique_ptr<ZipStream>> ZipArchive::open_stream(std::string_view name, uint64_t cap) const {
  zip_int64_t idx = impl_->locate(name);
  if (idx < 0) return fail("missing " + std::string(name), ErrorKind::NotFound);
  zip_stat_t st;
  zip_stat_init(&st);
  // Only a known size can refuse the entry here; an unknown one passes and is left to the count in
  // ZipStream::read.
  if (zip_stat_index(impl_->za, static_cast<zip_uint64_t>(idx), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) &&
      st.size > cap) {
    return fail(kEntryTooLarge, ErrorKind::Invalid);
  }
  zip_file_t* f = zip_fopen_index(impl_->za, static_cast<zip_uint64_t>(idx), 0);
  if (!f) return fail("read " + std::string(name) + ": " + zip_detail::lower_message(zip_strerror(impl_->za)));
  // The constructor is private to ZipStream and its friend, so make_unique cannot call it.
  std::unique_ptr<ZipStream> s(new ZipStream());
  s->file_ = f;
  s->name_ = std::string(name);
  s->cap_ = cap;
  return s;
}

}  // namespace mq::sheets
