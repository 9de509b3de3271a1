// Tiny image files (just enough header for a pixel size) and near-misses,
// shared by the size-detection tests and the upload tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mq::chat::testing {

struct ImageFixture {
  std::string name;      // the upload's file name
  std::string bytes;
  int64_t width = 0;     // expected; 0 when no size is expected
  int64_t height = 0;
};

inline std::string be16(unsigned v) { return {char(v >> 8), char(v & 0xFF)}; }
inline std::string le16(unsigned v) { return {char(v & 0xFF), char(v >> 8)}; }
inline std::string le24(unsigned v) { return {char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF)}; }
inline std::string be32(uint32_t v) { return be16(v >> 16) + be16(v & 0xFFFF); }

inline std::string png(uint32_t w, uint32_t h) {
  return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(w) + be32(h) + std::string("\x08\x06\0\0\0", 5) +
         be32(0);
}
inline std::string gif(unsigned w, unsigned h) { return "GIF89a" + le16(w) + le16(h) + std::string("\0\0\0", 3); }

// SOI, an APP0 segment, a Huffman table (a 0xC4 marker that is no frame),
// then the frame header `sof` with the size, then some scan bytes.
inline std::string jpeg(unsigned char sof, unsigned w, unsigned h) {
  std::string s("\xFF\xD8", 2);
  s += std::string("\xFF\xE0", 2) + be16(16) + "JFIF" + std::string(10, '\0');
  s += std::string("\xFF\xC4", 2) + be16(5) + std::string("\0\0\0", 3);
  s += std::string("\xFF", 1) + char(sof) + be16(17) + char(8) + be16(h) + be16(w) + std::string(12, '\1');
  s += std::string("\xFF\xDA", 2) + be16(8) + std::string(16, '\2');
  return s;
}

inline std::string riff(const std::string& chunk, const std::string& body) {
  return "RIFF" + std::string("\0\0\0\0", 4) + "WEBP" + chunk + std::string("\0\0\0\0", 4) + body;
}
inline std::string webp_extended(unsigned w, unsigned h) {
  return riff("VP8X", std::string(4, '\0') + le24(w - 1) + le24(h - 1) + std::string(4, '\0'));
}
inline std::string webp_lossy(unsigned w, unsigned h) {
  // Frame tag (3), start code (3), then 14-bit sizes with scale bits set.
  return riff("VP8 ", std::string("\0\0\0\x9d\x01\x2a", 6) + le16(w | 0xC000) + le16(h | 0x4000) + std::string(4, '\0'));
}

inline std::vector<ImageFixture> image_fixtures() {
  std::string cut = jpeg(0xC0, 10, 10).substr(0, 35);  // ends inside the frame header
  std::string zero("\xFF\xD8\xFF\xE1\0\0", 6);          // a zero segment length, a frame later
  zero += jpeg(0xC0, 33, 44).substr(2);
  return {
      {"a.png", png(640, 480), 640, 480},
      {"b.gif", gif(300, 200), 300, 200},
      {"c.jpg", jpeg(0xC0, 1024, 768), 1024, 768},
      {"d.jpeg", jpeg(0xC2, 12, 34), 12, 34},  // progressive
      {"e.webp", webp_extended(4000, 3000), 4000, 3000},
      {"f.webp", webp_lossy(320, 240), 320, 240},
      {"g.webp", riff("VP8L", std::string(10, '\x2f')), 0, 0},  // lossless: no size
      {"h.pdf", "%PDF-1.4\n" + png(5, 5), 0, 0},
      {"i.jpg", cut, 0, 0},
      {"j.jpg", zero, 0, 0},
  };
}

}  // namespace mq::chat::testing
