// Pages of the layer check (mailquill-webview-check and the tests): a folder
// of files, an echo of the request and a generated download.
#pragma once

#include <filesystem>

#include "webview/app.h"

namespace mq::webview {

// Answers:
//   "/echo"                {"method","path","query","headers":{name:value},
//                           "body","size","sha256"} (body as text; size and
//                           sha256 of the exact bytes)
//   "/download/zeros?mib=N" N MiB of zero bytes as an attachment "zeros.bin",
//                           written in 64 KiB pieces
//   anything else          the file under `folder` ("/" is "index.html"),
//                           streamed; 404 when missing or outside the folder
PageHandler CheckPages(std::filesystem::path folder);

}  // namespace mq::webview
