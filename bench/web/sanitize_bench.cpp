// Sanitising a newsletter-style HTML mail of about 200 KB: nested layout
// tables, inline styles, remote images, tracking links, a style sheet.
// Target: under 5 ms per mail for the mail policy.
//
// And a chat message of about 4 KB (a table, a task list, links) rendered from
// Markdown and sanitised with the chat policy. Target: under 1 ms p50.
#include <benchmark/benchmark.h>
#include <gumbo.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "chat/render.h"
#include "web/funcs.h"
#include "web/links.h"
#include "web/sanitize.h"

namespace {

// Size is tested only before a whole story is added, so the result passes target by up to one
// story plus the footer. A target of 0 gives just the head and the footer.
std::string newsletter(size_t target) {
  std::string h =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Weekly digest</title>"
      "<style>body{margin:0;padding:0}.btn{background:#0a7;color:#fff}"
      "@media (max-width:600px){.col{width:100%!important}}</style></head>"
      "<body style=\"margin:0;background:#f4f4f4\"><center><table width=\"100%\" cellpadding=\"0\" "
      "cellspacing=\"0\" border=\"0\" bgcolor=\"#f4f4f4\"><tr><td align=\"center\">";
  // Goes into the link, image and headline of each story, so the stories differ from each other
  // instead of repeating the same bytes.
  int i = 0;
  while (h.size() < target) {
    ++i;
    const std::string n = std::to_string(i);
    h += "<table class=\"col\" width=\"600\" cellpadding=\"0\" cellspacing=\"0\" style=\"max-width:600px;"
         "background:#ffffff;border-collapse:collapse\"><tbody><tr>"
         "<td width=\"200\" valign=\"top\" style=\"padding:12px 8px 12px 16px\">"
         "<a href=\"https://click.news.example.com/ls/click?upn=aZ3k" + n +
         "-2FqV9xWm4sLp&amp;utm_source=newsletter&amp;utm_medium=email&amp;utm_campaign=weekly\" "
         "target=\"_blank\" style=\"text-decoration:none\">"
         "<img src=\"https://img.news.example.com/w/" + n + "/thumb.jpg?w=200&amp;h=120\" width=\"200\" "
         "height=\"120\" alt=\"Story " + n + "\" style=\"display:block;border:0;outline:none\"></a></td>"
         "<td valign=\"top\" style=\"padding:12px 16px 12px 8px;font-family:Helvetica,Arial,sans-serif\">"
         "<h2 style=\"margin:0 0 6px;font-size:18px;line-height:22px;color:#222\">Headline number " + n +
         " &ndash; what changed this week</h2>"
         "<p style=\"margin:0 0 10px;font-size:14px;line-height:20px;color:#555\">Lorem ipsum dolor sit "
         "amet, consectetur adipiscing elit, sed do eiusmod tempor incididunt ut labore et dolore magna "
         "aliqua &amp; more. Ut enim ad minim veniam, quis nostrud exercitation&nbsp;ullamco.</p>"
         "<table cellpadding=\"0\" cellspacing=\"0\" border=\"0\"><tr><td class=\"btn\" "
         "style=\"border-radius:4px;padding:8px 14px\"><a href=\"https://news.example.com/a/" + n +
         "?ref=mail\" style=\"color:#ffffff;font-weight:bold;text-decoration:none\">Read more "
         "&rarr;</a></td></tr></table></td></tr></tbody></table>\n"
         "<!-- spacer " + n + " --><table width=\"600\"><tr><td height=\"12\" style=\"font-size:0;"
         "line-height:0\">&nbsp;</td></tr></table>\n";
  }
  // Closes the cell, row, table and center element that the head left open. A change to the layout
  // at the top has to be matched here.
  h += "<p style=\"font-size:11px;color:#999\">You receive this because you subscribed. "
       "<a href=\"https://news.example.com/unsubscribe?u=abc\">Unsubscribe</a></p>"
       "<img src=\"https://t.news.example.com/open.gif?u=abc\" width=\"1\" height=\"1\" alt=\"\">"
       "</td></tr></table></center></body></html>";
  return h;
}

// Built on the first call and kept for the life of the process, so the benchmarks that call it
// work on identical bytes and their times can be compared.
const std::string& mail() {
  static const std::string m = newsletter(200 * 1024);
  return m;
}

void BM_MailPolicy(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(mq::web::mail_policy().sanitize(mail()));
  // Uses the real length, which is above 200 * 1024, so the reported rate matches the bytes handed
  // over in each pass.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * mail().size()));
}
BENCHMARK(BM_MailPolicy)->Unit(benchmark::kMillisecond);

// Takes the same mail as the case above but enters through the template function, so the
// difference between the two is the cost of that route.
void BM_MailPolicyNoImagesWithLinkTargets(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(mq::web::TemplateFuncs::safeHTMLNoImages(mail()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * mail().size()));
}
BENCHMARK(BM_MailPolicyNoImagesWithLinkTargets)->Unit(benchmark::kMillisecond);

std::string chat_message(size_t target) {
  std::string md =
      "Release notes for **this week**, see https://example.com/releases and ask @ann.\n"
      "Second line of the intro with `inline code` and ~~old~~ text.\n\n"
      "| Area | Owner | Status |\n|:-----|:-----:|------:|\n";
  // Shared by both loops: the list items continue the numbering where the table rows stopped.
  int i = 0;
  // Rows fill the first half. With a target of 4096 they stop once the text reaches 2048 bytes,
  // and list items take it to 4096 or slightly more.
  while (md.size() < target / 2) {
    ++i;
    md += "| part " + std::to_string(i) + " | [bob](mailto:bob@example.com) | done |\n";
  }
  // The blank line ends the table; without it the first list line would follow directly on the
  // last row.
  md += "\n";
  while (md.size() < target) {
    ++i;
    // Odd numbers give a ticked box and even ones an open box, so item 41 starts with "- [x]" and
    // item 42 with "- [ ]".
    md += "- [" + std::string(i % 2 ? "x" : " ") + "] item " + std::to_string(i) +
          " with a [link](https://example.com/items/" + std::to_string(i) + "?ref=chat) and _emphasis_\n";
  }
  return md;
}

// Reports the median of single calls as the counter p50_us besides the mean.
void BM_ChatRenderAndSanitize(benchmark::State& state) {
  static const std::string md = chat_message(4096);
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(mq::chat::RenderAndSanitize(md));
    // The rendered result is a temporary that is already destroyed here, so each sample includes
    // freeing it.
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  // Sorting comes after the timed loop, so it adds nothing to the mean.
  std::sort(us.begin(), us.end());
  // With 5 samples this picks index 2, the middle one; with 4 it also picks index 2, the upper of
  // the middle two. No samples gives 0 instead of reading past the end.
  state.counters["p50_us"] = us.empty() ? 0 : us[us.size() / 2];
  state.counters["bytes"] = static_cast<double>(md.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * md.size()));
}
BENCHMARK(BM_ChatRenderAndSanitize)->Unit(benchmark::kMicrosecond);

// The two halves of the case above on their own.
void BM_ChatMarkdownOnly(benchmark::State& state) {
  static const std::string md = chat_message(4096);
  for (auto _ : state) benchmark::DoNotOptimize(mq::chat::RenderMarkdown(md));
}
BENCHMARK(BM_ChatMarkdownOnly)->Unit(benchmark::kMicrosecond);

void BM_ChatPolicyOnly(benchmark::State& state) {
  // Rendered once, ahead of the loop, so only sanitising is timed. A failed render becomes an
  // empty string, which shows as a bytes counter of 0.
  static const std::string html = mq::chat::RenderMarkdown(chat_message(4096)).value_or("");
  for (auto _ : state) benchmark::DoNotOptimize(mq::web::chat_policy().sanitize(html));
  state.counters["bytes"] = static_cast<double>(html.size());
}
BENCHMARK(BM_ChatPolicyOnly)->Unit(benchmark::kMicrosecond);

// gumbo's parse alone, for comparison: the floor under the figures above.
void BM_GumboParseOnly(benchmark::State& state) {
  GumboOptions o = kGumboDefaultOptions;
  // Parses the input as the content of a body element, not as a whole document.
  o.fragment_context = GUMBO_TAG_BODY;
  // Keeps no parse errors, so the time doesn't include collecting them.
  o.max_errors = 0;
  for (auto _ : state) {
    GumboOutput* out = gumbo_parse_with_options(&o, mail().data(), mail().size());
    benchmark::DoNotOptimize(out);
    // Frees the tree with the same options that allocated it, since they carry the allocator. It
    // runs in every pass, so memory stays level and the figure covers parse plus release.
    gumbo_destroy_output(&o, out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * mail().size()));
}
BENCHMARK(BM_GumboParseOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
