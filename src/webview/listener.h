// The page transport: a loopback HTTP listener (127.0.0.1 only) that hands
// the windows' requests to the application's page handler.
//
// Nobody but this process's windows may use it:
// - Every request needs the per-process key cookie (HttpOnly,
//   SameSite=Strict, a fresh random value each start). A window gets it from
//   its entry address (EntryAddress), which carries the key once and
//   redirects to the page; any request without the cookie is answered 403.
// - The Host header must name the listener itself ("127.0.0.1:<port>"):
//   a page of another site whose name resolves to 127.0.0.1 (DNS
//   rebinding) is answered 421.
//
// The page handler sees the program's page host rather than the listener: Host
// "mailquill.localhost", Origin and Referer of the listener's origin given as
// "http://mailquill.localhost", the Cookie header without the key cookie,
// the raw path (percent escapes kept) and query, and the whole body exactly
// as sent (multipart bodies too). It runs on the worker pool; its answer is
// sent as it writes: answers up to kBufferLimit are sent whole (with their
// length), longer ones stream with at most a few pieces queued, so a
// handler that writes faster than the page reads waits instead of piling up
// memory.
//
// Port: kept across starts so that the page origin, and with it local
// storage, stays the same. The port is remembered in `port_file` and taken
// again when free; when it is taken the listener picks another one (and
// remembers that), and the pages start with an empty local storage.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "webview/app.h"

namespace mq::webview {

class WorkerPool;

inline constexpr const char* kKeyCookie = "zq_page_key";
inline constexpr const char* kEntryPath = "/_zq/enter";
// The origin that the page handler sees in Origin and Referer.
inline constexpr const char* kHandlerOrigin = "http://mailquill.localhost";

struct ListenerOptions {
  PageHandler handler;          // required
  WorkerPool* pool = nullptr;   // runs the page handler; required, outlives the listener
  std::filesystem::path port_file;  // empty: any free port each start
  size_t max_body = size_t{1} << 30;
  std::string key;              // empty: a fresh random key (tests set one)
};

class PageListener {
 public:
  // Answers up to this size go out whole, with Content-Length.
  static constexpr size_t kBufferLimit = 256 * 1024;

  // Binds 127.0.0.1 and starts serving. Errors: no port could be bound.
  static Result<std::unique_ptr<PageListener>> Start(ListenerOptions options);
  ~PageListener();  // Stop()
  PageListener(const PageListener&) = delete;
  PageListener& operator=(const PageListener&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:<port>"
  const std::string& origin() const;
  // True for addresses of this listener's origin.
  bool IsAppAddress(std::string_view address) const;
  // The address that a window loads to show `address` (an app path or an
  // address of this origin): it sets the key cookie and redirects there.
  std::string EntryAddress(std::string_view address) const;
  // `address` as callers may see it: an entry address (which holds the
  // key) becomes the address it leads to.
  std::string Shown(std::string_view address) const;
  // Ends every open answer and stops listening. Idempotent.
  void Stop();

  struct State;

 private:
  explicit PageListener(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace mq::webview
