#include "http/multipart.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "support/services.h"

namespace mq::http {
namespace {

const std::string kType = "multipart/form-data; boundary=XyZ";

std::string body_of(std::initializer_list<std::string> parts) {
  std::string b;
  for (const auto& p : parts) b += "--XyZ\r\n" + p + "\r\n";
  return b + "--XyZ--\r\n";
}

const std::string kSample = body_of({
    "Content-Disposition: form-data; name=\"subject\"\r\n\r\nHello\r\nworld",
    "Content-Disposition: form-data; name=\"to\"\r\n\r\na@example.com",
    "Content-Disposition: form-data; name=\"to\"\r\n\r\nb@example.com",
    "Content-Disposition: form-data; name=\"file\"; filename=\"C:\\\\Users\\\\x\\\\report.pdf\"\r\n"
    "Content-Type: application/pdf\r\n\r\n%PDF-1\r\n--XyZnot-a-boundary\r\n",
    "Content-Disposition: form-data; name=\"empty\"; filename=\"\"\r\n\r\n",
});

void expect_sample(const MultipartForm& f) {
  EXPECT_EQ(f.value("subject"), "Hello\r\nworld");
  EXPECT_EQ(f.values("to"), (std::vector<std::string>{"a@example.com", "b@example.com"}));
  const FormFile* file = f.file("file");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->filename, "report.pdf");
  EXPECT_EQ(file->content_type, "application/pdf");
  EXPECT_EQ(file->read().value(), "%PDF-1\r\n--XyZnot-a-boundary\r\n");
  EXPECT_EQ(file->size, file->read().value().size());
  // A part with an empty file name is a plain field, as browsers send for
  // an empty file input.
  EXPECT_TRUE(f.has_value("empty"));
  EXPECT_EQ(f.file("empty"), nullptr);
}

TEST(MultipartTest, ParsesFieldsAndFiles) {
  auto f = parse_multipart(kType, kSample);
  ASSERT_TRUE(f) << f.error().message();
  expect_sample(*f);
}

TEST(MultipartTest, SameResultWhateverTheReadBoundaries) {
  // Every split point, and byte-by-byte, so each delimiter is cut somewhere.
  for (size_t cut = 0; cut <= kSample.size(); ++cut) {
    MultipartParser p("XyZ");
    ASSERT_TRUE(p.feed(std::string_view(kSample).substr(0, cut)));
    ASSERT_TRUE(p.feed(std::string_view(kSample).substr(cut)));
    auto f = p.finish();
    ASSERT_TRUE(f) << "cut at " << cut << ": " << f.error().message();
    expect_sample(*f);
  }
  MultipartParser p("XyZ");
  for (char c : kSample) ASSERT_TRUE(p.feed(std::string_view(&c, 1)));
  auto f = p.finish();
  ASSERT_TRUE(f);
  expect_sample(*f);
}

TEST(MultipartTest, HeaderBlockAtTheLimitPassesWhereverItIsCut) {
  // A header block of exactly the limit, its blank line cut anywhere.
  const std::string header = "Content-Disposition: form-data; name=\"a\"";
  MultipartLimits limits;
  limits.max_part_header = header.size();
  const std::string body = body_of({header + "\r\n\r\nv"});
  for (size_t cut = 0; cut <= body.size(); ++cut) {
    MultipartParser p("XyZ", limits);
    ASSERT_TRUE(p.feed(std::string_view(body).substr(0, cut))) << "cut at " << cut;
    ASSERT_TRUE(p.feed(std::string_view(body).substr(cut))) << "cut at " << cut;
    auto f = p.finish();
    ASSERT_TRUE(f) << "cut at " << cut << ": " << f.error().message();
    EXPECT_EQ(f->value("a"), "v");
  }
}

TEST(MultipartTest, MissingFinalBoundaryIsAnError) {
  std::string cut = kSample.substr(0, kSample.size() - std::string("--XyZ--\r\n").size());
  auto f = parse_multipart(kType, cut);
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().message().find("missing final boundary"), std::string::npos);
  // A body cut inside a part, too.
  EXPECT_FALSE(parse_multipart(kType, kSample.substr(0, 60)));
  EXPECT_FALSE(parse_multipart(kType, ""));
}

TEST(MultipartTest, PreambleEpilogueAndLfOnlyBoundaryLines) {
  std::string b =
      "this is a preamble\r\n--XyZ\n"
      "Content-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--XyZ  \r\n"
      "Content-Disposition: form-data; name=b\r\n\r\n2\r\n--XyZ--\r\nepilogue";
  auto f = parse_multipart(kType, b);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->value("a"), "1");
  EXPECT_EQ(f->value("b"), "2");
}

TEST(MultipartTest, LargeFilesSpillToTemporaryFilesThatAreRemoved) {
  test::TempDir dir;
  MultipartLimits limits;
  limits.memory_limit = 1000;
  limits.temp_dir = dir.path();
  std::string big(5000, 'x');
  big[10] = '\r';
  std::string body = body_of({
      "Content-Disposition: form-data; name=\"small\"; filename=\"s.txt\"\r\n\r\nsmall",
      "Content-Disposition: form-data; name=\"big\"; filename=\"b.bin\"\r\n\r\n" + big,
  });
  std::filesystem::path spilled;
  {
    MultipartParser p("XyZ", limits);
    for (size_t i = 0; i < body.size(); i += 7) ASSERT_TRUE(p.feed(std::string_view(body).substr(i, 7)));
    auto f = p.finish();
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_TRUE(f->file("small")->in_memory());
    const FormFile* b = f->file("big");
    ASSERT_FALSE(b->in_memory());
    spilled = b->path;
    EXPECT_EQ(spilled.parent_path(), dir.path());
    EXPECT_EQ(std::filesystem::status(spilled).permissions() & std::filesystem::perms::others_read,
              std::filesystem::perms::none);
    EXPECT_EQ(b->read().value(), big);
    EXPECT_EQ(b->size, big.size());
  }
  EXPECT_FALSE(std::filesystem::exists(spilled));
  // A parse that fails half-way leaves no file behind either.
  {
    MultipartParser p("XyZ", limits);
    ASSERT_TRUE(p.feed(body.substr(0, body.size() - 20)));
    EXPECT_FALSE(p.finish());
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(MultipartTest, LimitsAreEnforced) {
  MultipartLimits few;
  few.max_parts = 2;
  auto f = parse_multipart(kType, kSample, few);
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().message().find("too many parts"), std::string::npos);

  MultipartLimits small_header;
  small_header.max_part_header = 20;
  EXPECT_FALSE(parse_multipart(kType, kSample, small_header));

  MultipartLimits small_value;
  small_value.max_value = 4;
  EXPECT_FALSE(parse_multipart(kType, kSample, small_value));

  // Plain fields never spill: they count against the memory limit.
  MultipartLimits tiny_memory;
  tiny_memory.memory_limit = 8;
  EXPECT_FALSE(parse_multipart(kType, kSample, tiny_memory));

  // An endless header block without a blank line stops at the limit.
  MultipartLimits header_100;
  header_100.max_part_header = 100;
  MultipartParser p("XyZ", header_100);
  ASSERT_TRUE(p.feed("--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n"));
  EXPECT_FALSE(p.feed(std::string(200, 'h')));
  EXPECT_FALSE(p.feed("more"));  // stays failed
}

// Random flips, cuts, repeats and stray boundaries, `edits` of them.
void mangle(std::string& b, int edits, std::mt19937& rng) {
  for (int e = 0; e < edits && !b.empty(); ++e) {
    size_t at = rng() % b.size();
    switch (rng() % 4) {
      case 0: b[at] = static_cast<char>(rng()); break;
      case 1: b.erase(at, rng() % 12); break;
      case 2: b.insert(at, b.substr(at, rng() % 30)); break;
      case 3: b.insert(at, "\r\n--XyZ"); break;
    }
  }
}

TEST(MultipartTest, MangledBodiesNeverCrash) {
  // Random flips, cuts and repeats of a valid body, fed in random pieces,
  // with tiny limits so every limit path is reached too.
  std::mt19937 rng(12345);
  MultipartLimits limits;
  limits.memory_limit = 40;
  limits.max_part_header = 200;
  limits.max_parts = 4;
  test::TempDir dir;
  limits.temp_dir = dir.path();
  for (int round = 0; round < 3000; ++round) {
    std::string b = kSample;
    mangle(b, 1 + static_cast<int>(rng() % 6), rng);
    MultipartParser p("XyZ", limits);
    bool failed = false;
    for (size_t i = 0; i < b.size() && !failed;) {
      size_t n = 1 + rng() % 17;
      failed = !p.feed(std::string_view(b).substr(i, n));
      i += n;
    }
    auto f = p.finish();
    if (!f) continue;
    for (const auto& file : f->all_files) {
      auto data = file.read();
      ASSERT_TRUE(data);
      EXPECT_EQ(data->size(), file.size);
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// The server parses a body while it arrives, within its own maxima, and the
// handler's limits are checked afterwards against what the parse saw: the
// outcome must be the one a parse of the whole body under those limits
// gives, whatever the pieces the body came in.
TEST(MultipartTest, CheckAfterAStreamedParseMatchesAWholeBodyParse) {
  auto limits = [](size_t parts, size_t header, size_t value, size_t memory) {
    MultipartLimits l;
    l.max_parts = parts;
    l.max_part_header = header;
    l.max_value = value;
    l.memory_limit = memory;
    return l;
  };
  const MultipartLimits asked[] = {
      MultipartLimits{},
      limits(2, 16u << 10, 10u << 20, 32u << 20),
      limits(1000, 30, 10u << 20, 32u << 20),
      limits(1000, 16u << 10, 4, 32u << 20),
      limits(1000, 16u << 10, 10u << 20, 8),
      limits(1000, 16u << 10, 10u << 20, 40),
      limits(4, 200, 12, 40),
      limits(1000, 16u << 10, 10u << 20, 15),
  };
  // Files before fields: a file kept in memory counts against the fields
  // that follow.
  const std::string file_first = body_of({
      "Content-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n\r\n0123456789",
      "Content-Disposition: form-data; name=\"v\"\r\n\r\nabcdefghij",
      "Content-Disposition: form-data; name=\"g\"; filename=\"b.txt\"\r\n\r\n0123456789abcdef",
      "Content-Disposition: form-data; name=\"w\"\r\n\r\nxyz",
  });
  test::TempDir dir;
  MultipartLimits server;  // the defaults, spilling every file at once
  server.spill_threshold = 0;
  server.temp_dir = dir.path();
  std::mt19937 rng(777);
  for (int round = 0; round < 600; ++round) {
    std::string b = round % 2 ? file_first : kSample;
    mangle(b, static_cast<int>(rng() % 5), rng);
    for (const auto& l : asked) {
      SCOPED_TRACE(testing::Message() << "round " << round << " parts " << l.max_parts << " header "
                                      << l.max_part_header << " value " << l.max_value << " memory "
                                      << l.memory_limit);
      auto whole = parse_multipart(kType, b, l);
      MultipartParser p("XyZ", server);
      for (size_t i = 0; i < b.size();) {
        size_t n = 1 + rng() % 23;
        (void)p.feed(std::string_view(b).substr(i, n));
        i += n;
      }
      Result<MultipartForm> streamed = std::unexpected(Error("unset"));
      if (auto st = p.check(l); !st) {
        streamed = std::unexpected(st.error());
      } else {
        streamed = p.finish();
      }
      ASSERT_EQ(whole.has_value(), streamed.has_value())
          << (whole ? streamed.error().message() : whole.error().message()) << "\n" << b;
      if (!whole) {
        EXPECT_EQ(whole.error().message(), streamed.error().message()) << b;
        continue;
      }
      EXPECT_EQ(whole->fields, streamed->fields);
      ASSERT_EQ(whole->all_files.size(), streamed->all_files.size());
      for (size_t i = 0; i < whole->all_files.size(); ++i) {
        EXPECT_EQ(whole->all_files[i].read().value(), streamed->all_files[i].read().value());
        EXPECT_EQ(whole->all_files[i].filename, streamed->all_files[i].filename);
      }
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(MultipartTest, LimitsAboveTheParsersOwnCountAsItsOwn) {
  MultipartLimits server;
  server.max_parts = 2;
  MultipartParser p("XyZ", server);
  ASSERT_FALSE(p.feed(kSample));
  MultipartLimits generous;
  generous.max_parts = 100;
  // What went past the parser's own limit was never kept: its error stands.
  auto st = p.check(generous);
  auto f = st ? p.finish() : Result<MultipartForm>(std::unexpected(st.error()));
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().message().find("too many parts"), std::string::npos);
}

TEST(MultipartTest, BoundaryFromContentType) {
  struct Case {
    const char* type;
    const char* want;  // "" = none
  } cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data; charset=utf-8; BOUNDARY=\"a b:c\"", "a b:c"},
      {"multipart/form-data", ""},
      {"multipart/mixed; boundary=abc", ""},
      {"application/x-www-form-urlencoded", ""},
      {"multipart/form-data; boundary=", ""},
      {"multipart/form-data; boundary=\"ends with space \"", ""},
  };
  for (const auto& c : cases) {
    auto b = multipart_boundary(c.type);
    if (std::string_view(c.want).empty()) {
      EXPECT_FALSE(b) << c.type;
    } else {
      EXPECT_EQ(b.value_or("<none>"), c.want) << c.type;
    }
  }
}

TEST(MultipartTest, HeaderParams) {
  auto p = parse_header_params(
      "form-data; name=\"a\\\"b\"; filename=\"plain.txt\"; filename*=UTF-8''%E2%82%AC%20rates.txt");
  EXPECT_EQ(p.value, "form-data");
  EXPECT_EQ(p.get("name"), "a\"b");
  EXPECT_EQ(p.get("filename"), "\xE2\x82\xAC rates.txt");
}

TEST(MultipartTest, RequestFormValueSeesMultipartFields) {
  Request req;
  req.set_method("POST");
  req.set_target("/x?subject=fromquery&only=q");
  req.set_header("Content-Type", kType);
  req.set_body(kSample);
  auto f = req.multipart();
  ASSERT_TRUE(f);
  EXPECT_EQ(req.form_value("subject"), "Hello\r\nworld");
  EXPECT_EQ(req.form_value("only"), "q");
  // The second call returns the same form.
  EXPECT_EQ(req.multipart().value(), *f);

  Request plain;
  plain.set_method("POST");
  plain.set_target("/x");
  plain.set_header("Content-Type", "text/plain");
  EXPECT_FALSE(plain.multipart());
}

}  // namespace
}  // namespace mq::http
