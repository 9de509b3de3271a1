/*
 * Checks that the pull reader gives the same tokens whether it holds a whole document or is fed
 * small pieces through a callback. Random documents are glued from well-formed and broken
 * fragments, each reading is flattened into a list of strings ending in Eof or the error text, and
 * the two lists are compared. So a difference in the error message fails the test just as a
 * difference in a token does. A second test checks that a failure of the callback itself can be
 * read back from the reader.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "sheets/xml.h"

namespace mq::sheets {
namespace {

// Every token of a document as text, and how the reading ended.
std::vector<std::string> tokens_of(xml::Reader& r) {
  std::vector<std::string> out;
  // The cap ends a reading that reaches neither Eof nor Error with a LOOP entry instead of hanging
  // the test.
  for (int guard = 0; guard < 100000; ++guard) {
    xml::Token t = r.next();
    switch (t) {
      case xml::Token::Start:
        out.push_back("S:" + std::string(r.name()) + "|" + r.attr("r") + "|" + r.attr("t"));
        break;
      case xml::Token::End:
        out.push_back("E:" + std::string(r.name()));
        break;
      case xml::Token::Text:
        out.push_back("T:" + std::string(r.text()));
        break;
      case xml::Token::Eof:
        out.push_back("EOF");
        return out;
      case xml::Token::Error:
        out.push_back("ERR:" + r.error());
        return out;
    }
  }
  out.push_back("LOOP");
  return out;
}

std::string random_doc(std::mt19937& rng) {
  static const std::vector<std::string> pieces = {
      "<row r=\"1\">", "</row>", "<c r=\"B2\" t='s'>", "</c>", "<v>", "</v>", "12.5", "a &amp; b",
      "&lt;&#65;&#x42;", "<x:is>", "</x:is>", "<t xml:space=\"preserve\"> t </t>", "<!-- note > -->",
      "<![CDATA[<raw>]]>", "<?pi x?>", "<e/>", "<e a=\"x>y\"/>", "\n  ", "&bogus;", "<", ">", "\"", "</c",
      "<row", " r=\"3\"", "/>", "<!DOCTYPE d [<!ENTITY e \"x\">]>",
  };
  std::string doc = "<sheetData>";
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> len(0, 30);
  int n = len(rng);
  for (int i = 0; i < n; ++i) doc += pieces[pick(rng)];
  if (rng() % 2) doc += "</sheetData>";
  return doc;
}

TEST(XmlReader, StreamedInPiecesReadsLikeTheWholeDocument) {
  // The fixed seed brings a failing document up again on the next run with the same standard
  // library.
  std::mt19937 rng(20261217);
  for (int round = 0; round < 800; ++round) {
    std::string doc = random_doc(rng);
    xml::Reader whole(doc);
    auto want = tokens_of(whole);
    for (size_t piece : {size_t{1}, size_t{5}}) {
      size_t at = 0;
      xml::Reader streamed([&](char* buf, size_t n) -> Result<size_t> {
        // Once the document is used up the third term is 0, so the callback returns 0 to signal
        // the end. With piece 1, the entity in "a &amp; b" arrives over five calls.
        size_t k = std::min({n, piece, doc.size() - at});
        doc.copy(buf, k, at);
        at += k;
        return k;
      });
      EXPECT_EQ(tokens_of(streamed), want) << "piece " << piece << " of " << doc;
    }
  }
}

TEST(XmlReader, StreamErrorsComeBackAsTheirOwn) {
  int calls = 0;
  xml::Reader r([&](char* buf, size_t n) -> Result<size_t> {
    // The first call ends inside open text, so the reader has to ask for more and meets the
    // failure.
    if (++calls > 1) return fail("entry too large");
    std::string s = "<a><b>text";
    size_t k = std::min(n, s.size());
    s.copy(buf, k);
    return k;
  });
  EXPECT_EQ(r.next(), xml::Token::Start);
  xml::Token t;
  while ((t = r.next()) != xml::Token::Error) ASSERT_NE(t, xml::Token::Eof);
  ASSERT_NE(r.source_error(), nullptr);
  EXPECT_EQ(r.source_error()->message(), "entry too large");
}

}  // namespace
}  // namespace mq::sheets
