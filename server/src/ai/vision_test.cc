/*
 * Tests the drawn number and the answer check of the vision probe. Pictures from render_number_png
 * are decoded with libpng, compared dot by dot with kDigitGlyphs, and then written to a temporary
 * folder for the pngcheck program. The answer check runs over a table of replies that all look for
 * 478.
 */
#include "ai/vision.h"

#include <png.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "test_support.h"

namespace quor {
namespace {

// Each entry of `rows` is one picture row with one byte per pixel, 0 for black and 255 for white.
struct Decoded {
  uint32_t width = 0, height = 0;
  int bit_depth = 0, color_type = 0;
  std::vector<std::vector<uint8_t>> rows;
};

// Decodes a PNG with libpng; fails the test on any libpng error.
Decoded decode_png(const std::string& bytes) {
  Decoded out;
  png_image image;
  std::memset(&image, 0, sizeof image);
  // libpng's simplified reader wants a zeroed image with the version set before reading begins.
  image.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
      << image.message;
  // The requested output is one byte per pixel, which is why rows can be sliced by width below. It
  // says nothing about the format stored in the file.
  image.format = PNG_FORMAT_GRAY;
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
  EXPECT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) << image.message;
  out.width = image.width;
  out.height = image.height;
  for (uint32_t y = 0; y < image.height; ++y)
    out.rows.emplace_back(pixels.begin() + y * image.width, pixels.begin() + (y + 1) * image.width);
  // The header itself, read with the low-level reader: 8-bit greyscale, not interlaced.
  out.bit_depth = static_cast<uint8_t>(bytes[24]);
  // The IHDR data starts at byte 16, after the signature (8), length (4) and type (4). Width and
  // height take 8 more, so depth is at 24 and colour type at 25.
  out.color_type = static_cast<uint8_t>(bytes[25]);
  return out;
}

// Needs pngcheck on the PATH; without it the shell command returns non-zero and the test fails.
TEST(VisionPng, DecodesToTheDigitsAndPassesPngcheck) {
  quor_test::TempDir dir;
  for (std::string number : {"100", "478", "999"}) {
    std::string png = render_number_png(number);
    Decoded image = decode_png(png);
    ASSERT_EQ(image.width, 250u);
    ASSERT_EQ(image.height, 130u);
    EXPECT_EQ(image.bit_depth, 8);
    EXPECT_EQ(image.color_type, 0);
    // Every dot of every glyph is black, everything else white.
    for (size_t k = 0; k < 3; ++k)
      for (size_t r = 0; r < 7; ++r)
        for (size_t c = 0; c < 5; ++c) {
          // The expected colour comes from the same table the renderer uses, so this checks
          // placement and bit order, not the digit shapes. The pixel sampled is at offset 5 in
          // each 10-pixel dot.
          bool dot = kDigitGlyphs[number[k] - '0'][r] & (1u << (4 - c));
          EXPECT_EQ(image.rows[30 + 10 * r + 5][30 + 70 * k + 10 * c + 5], dot ? 0 : 255);
        }
    EXPECT_EQ(image.rows[0][0], 255);
    EXPECT_EQ(image.rows[129][249], 255);
    // pngcheck reads the chunks and their CRCs.
    std::filesystem::path file = dir.path / (number + ".png");
    quor_test::write_text(file, png);
    std::string command = "pngcheck -v '" + file.string() + "' > '" + file.string() + ".out' 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << quor_test::read_text(file.string() + ".out");
    std::string report = quor_test::read_text(file.string() + ".out");
    EXPECT_EQ(quor_test::count_occurrences(report, "chunk IDAT"), 1u) << report;
    EXPECT_NE(report.find("250 x 130 image, 8-bit grayscale, non-interlaced"), std::string::npos)
        << report;
  }
  // The third byte is chosen so that the encoding contains "/", which tells standard Base64 from
  // the URL variant.
  EXPECT_EQ(png_data_url("ab?").rfind("data:image/png;base64,YWI/", 0), 0u);
}

// "0478" and "4789" contain the number but are longer runs. The last case has non-ASCII digits,
// which do not count.
TEST(VisionAnswer, DigitRunsAfterTheLastThinkBlock) {
  struct Case {
    std::string reply;
    bool passes;
  } cases[] = {
      {"478", true},
      {"The number is 478.", true},
      {"4 7 8", false},
      {"0478", false},
      {"4789", false},
      {"<think>478</think>It is 123", false},
      {"<think>123</think>478", true},
      {"٤٧٨", false},
  };
  for (const Case& c : cases) EXPECT_EQ(answer_has_number(c.reply, "478"), c.passes) << c.reply;
}

}  // namespace
}  // namespace quor
