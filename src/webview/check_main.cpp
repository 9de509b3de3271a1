// mailquill-webview-check: a small program that shows the layer at work
// (not installed). It serves a folder of pages in the window "main" and
// offers the services WindowService and CheckService (Echo); files dropped
// on the window are emitted to the pages as "check:drop" {paths, target}.
//
//   mailquill-webview-check --pages DIR [--single-id ID] [--data DIR] [--downloads DIR]
//
// With MQ_WEBVIEW_CONTROL set, it answers the test control socket.
#include <cstdio>
#include <cstring>
#include <string>

#include "core/log.h"
#include "webview/app.h"
#include "webview/check_pages.h"
#include "webview/window_service.h"

int main(int argc, char** argv) {
  using namespace mq::webview;
  std::string pages, single_id, data, downloads;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      out = argv[++i];
    };
    if (a == "--pages") value(pages);
    else if (a == "--single-id") value(single_id);
    else if (a == "--data") value(data);
    else if (a == "--downloads") value(downloads);
    else {
      std::fprintf(stderr, "usage: mailquill-webview-check --pages DIR [--single-id ID] [--data DIR] [--downloads DIR]\n");
      return 2;
    }
  }
  if (pages.empty()) {
    std::fprintf(stderr, "mailquill-webview-check: --pages is required\n");
    return 2;
  }

  AppOptions o;
  o.name = "mailquill-webview-check";
  o.window_class = "MailQuillCheck";
  o.handler = CheckPages(pages);
  o.single_instance_id = single_id;
  o.data_dir = data;
  o.download_dir = downloads;
  Service check;
  check.name = "CheckService";
  check.methods["Echo"] = Method{{Arg::Any}, [](const CallContext&, const mq::json::Value& a) -> mq::Result<mq::json::Value> {
                                   return a[0];
                                 }};
  o.services.push_back(std::move(check));
  auto app = App::Create(std::move(o));
  if (!app) {
    std::fprintf(stderr, "mailquill-webview-check: %s\n", app.error().message().c_str());
    return 1;
  }
  WindowService windows(**app);
  (*app)->RegisterService(windows.AsService());

  WindowOptions w;
  w.name = "main";
  w.title = "Layer check";
  w.width = 1000;
  w.height = 700;
  w.file_drop = true;
  auto main_window = (*app)->NewWindow(w);
  App* raw = app->get();
  main_window->On(Event::FilesDropped, [raw](const WindowEvent& ev) {
    mq::json::Value payload = mq::json::Value::object();
    payload["paths"] = ev.paths;
    payload["target"] = ev.target;
    raw->Emit("check:drop", payload);
  });
  main_window->Show();
  auto st = (*app)->Run();
  if (!st) {
    std::fprintf(stderr, "mailquill-webview-check: %s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}
