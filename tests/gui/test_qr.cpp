/* The receive screen's QR encoder: every version boundary it handles, a
** wallet address and UTF-8 text, each drawn to a PNG in the build folder
** and read back by zbarimg to exactly the same text; the refusals that
** leave the caller's buffer untouched; and both format copies against the
** published level-L format words. */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "gui/qr.h"
#include "stb_image_write.h"

namespace {

enum { QR_QUIET = 4, QR_PX = 4 }; /* quiet zone in modules, pixels per module */

/* Renders the matrix with a light quiet zone of QR_QUIET modules, px
** pixels per module, as an 8-bit grey PNG. 1 on success. */
int qr_write_png(const std::string &path, const uint8_t *modules, int size, int px) {
  int side = (size + 2 * QR_QUIET) * px;
  std::vector<uint8_t> img((size_t)side * side, 255);
  for (int y = 0; y < side; y++)
    for (int x = 0; x < side; x++) {
      int r = y / px - QR_QUIET, c = x / px - QR_QUIET;
      if (r >= 0 && c >= 0 && r < size && c < size && modules[r * size + c]) img[(size_t)y * side + x] = 0;
    }
  return stbi_write_png(path.c_str(), side, side, 1, img.data(), side) != 0;
}

/* zbarimg's reading of the PNG at path (a file we wrote under the build
** folder), its one trailing newline removed. Fails the test when zbarimg
** is missing or reads no code. */
std::string zbar_read(const std::string &path) {
  if (path.find('\'') != std::string::npos) {
    ADD_FAILURE() << "unexpected quote in " << path;
    return "";
  }
  std::string cmd = "zbarimg --raw -q '" + path + "' 2>/dev/null";
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "popen failed for zbarimg";
    return "";
  }
  std::string out;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
    ADD_FAILURE() << "zbarimg not found: install zbar-tools (scripts/install-deps.sh installs it)";
  else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    ADD_FAILURE() << "zbarimg read no code from " << path << " (exit "
                  << (WIFEXITED(status) ? WEXITSTATUS(status) : -1) << ")";
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

/* n bytes of printable text that varies along its length. */
std::string text_of(size_t n) {
  static const char ALPHABET[] = "lumanet.LUMA/0123456789:receive-PAY?amount=&";
  std::string s;
  for (size_t i = 0; i < n; i++) s += ALPHABET[(i * 7 + i / 5) % (sizeof ALPHABET - 1)];
  return s;
}

struct qr_case {
  const char *name;
  std::string text;
  int side;
};

TEST(Qr, EveryVersionBoundaryDecodesBack) {
  const qr_case CASES[] = {
      {"one_byte", "a", 21},
      {"v1_longest", text_of(17), 21},
      {"v2_shortest", text_of(18), 25},
      {"v2_longest", text_of(32), 25},
      {"v3_shortest", text_of(33), 29},
      {"v3_longest", text_of(53), 29},
      {"v4_shortest", text_of(54), 33},
      {"v4_longest", text_of(78), 33},
      {"address", "PuCysJ8kR2mT4vN9wQxL7bZaH3dF6gY1hFL", 29},
      {"utf8", "Grüße → ñame.luma ✓ 名前", 29},
  };
  std::string dir = std::string(LUMANET_BIN_DIR) + "/tests/gui/qr";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  ASSERT_FALSE(ec) << dir << ": " << ec.message();
  for (const qr_case &c : CASES) {
    SCOPED_TRACE(c.name);
    /* A guard past the largest matrix catches any write beyond the side. */
    uint8_t modules[QR_MAX_MODULES + 16];
    memset(modules, 0xAA, sizeof modules);
    int size = 0;
    ASSERT_EQ(qr_encode(c.text.c_str(), modules, &size), 1);
    ASSERT_EQ(size, c.side);
    for (int i = 0; i < size * size; i++) ASSERT_LE(modules[i], 1) << "module " << i;
    for (size_t i = (size_t)size * size; i < sizeof modules; i++) ASSERT_EQ(modules[i], 0xAA) << "byte " << i;
    std::string path = dir + "/" + c.name + ".png";
    ASSERT_TRUE(qr_write_png(path, modules, size, QR_PX)) << path;
    EXPECT_EQ(zbar_read(path), c.text) << path;
  }
}

TEST(Qr, RefusesWithoutWriting) {
  const std::string TOO_LONG[] = {"", text_of(79), text_of(500)};
  for (const std::string &text : TOO_LONG) {
    SCOPED_TRACE(text.size());
    uint8_t modules[QR_MAX_MODULES];
    memset(modules, 0xAA, sizeof modules);
    int size = -7;
    EXPECT_EQ(qr_encode(text.c_str(), modules, &size), 0);
    EXPECT_EQ(size, -7);
    for (size_t i = 0; i < sizeof modules; i++) ASSERT_EQ(modules[i], 0xAA) << "byte " << i;
  }
  int size = 0;
  EXPECT_EQ(qr_encode(nullptr, nullptr, &size), 0);
}

/* The 15-bit format words for level L, masks 0 to 7, as the QR standard
** tabulates them. */
const unsigned FORMAT_L[8] = {0x77C4, 0x72F3, 0x7DAA, 0x789D, 0x662F, 0x6318, 0x6C41, 0x6976};

/* Reads 15 modules in the order given, first one the most significant. */
unsigned read_word(const uint8_t *m, int size, const int (*at)[2]) {
  unsigned w = 0;
  for (int i = 0; i < 15; i++) w = (w << 1) | m[at[i][0] * size + at[i][1]];
  return w;
}

TEST(Qr, BothFormatCopiesCarryAStandardLevelLWord) {
  const int LENGTHS[] = {1, 17, 18, 33, 54, 78};
  for (int len : LENGTHS) {
    SCOPED_TRACE(len);
    uint8_t m[QR_MAX_MODULES];
    int n = 0;
    ASSERT_EQ(qr_encode(text_of((size_t)len).c_str(), m, &n), 1);
    /* Around the top-left finder, most significant bit first. */
    const int NEAR[15][2] = {{8, 0}, {8, 1}, {8, 2}, {8, 3}, {8, 4}, {8, 5}, {8, 7}, {8, 8},
                             {7, 8}, {5, 8}, {4, 8}, {3, 8}, {2, 8}, {1, 8}, {0, 8}};
    /* Up column 8 by the bottom-left finder, then along row 8 to the right edge. */
    int split[15][2];
    for (int i = 0; i < 7; i++) split[i][0] = n - 1 - i, split[i][1] = 8;
    for (int i = 0; i < 8; i++) split[7 + i][0] = 8, split[7 + i][1] = n - 8 + i;
    unsigned a = read_word(m, n, NEAR), b = read_word(m, n, split);
    EXPECT_EQ(a, b);
    int found = 0;
    for (unsigned w : FORMAT_L) found |= w == a;
    EXPECT_TRUE(found) << std::hex << a;
    EXPECT_EQ(m[(n - 8) * n + 8], 1) << "dark module";
  }
}

}  // namespace
