/* The desktop program's network input: site icons (PNG, JPEG, GIF, BMP,
** ICO containers and their headerless bitmaps, written here and read back;
** hostile files that lie about sizes and offsets), the icon fetcher against
** a stand-in web door on 127.0.0.1, and the update check's release tags,
** version order, settings, its one request and its thread, against a
** redirecting page on 127.0.0.1, plain and over TLS. */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stb_image_write.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "gui/favicon.h"
#include "gui/favicon_decode.h"
#include "gui/update_check.h"
#include "gui/update_tag.h"
#include "gui/update_worker.h"
#include "tests/support/loopback_http.h"
#include "tests/support/process.h"
#include "platform/platform.h"

namespace {

typedef std::vector<uint8_t> bytes;

/* ---- Writers -------------------------------------------------------------- */

void put16(bytes *b, uint32_t v) {
  b->push_back((uint8_t)v);
  b->push_back((uint8_t)(v >> 8));
}
void put32(bytes *b, uint32_t v) {
  put16(b, v & 0xffff);
  put16(b, v >> 16);
}
void set32(bytes *b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) (*b)[at + i] = (uint8_t)(v >> (8 * i));
}

/* The test pattern: every pixel's channels from its place, alpha varied. */
void pattern_px(int x, int y, uint8_t *p) {
  p[0] = (uint8_t)(x * 7 + 1);
  p[1] = (uint8_t)(y * 5 + 2);
  p[2] = (uint8_t)(x ^ y);
  p[3] = (uint8_t)(255 - x - y);
}
std::vector<uint8_t> pattern(int w, int h) {
  std::vector<uint8_t> px((size_t)w * h * 4);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) pattern_px(x, y, &px[((size_t)y * w + x) * 4]);
  return px;
}
std::vector<uint8_t> solid(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  std::vector<uint8_t> px((size_t)w * h * 4);
  for (size_t i = 0; i < px.size(); i += 4) px[i] = r, px[i + 1] = g, px[i + 2] = b, px[i + 3] = 255;
  return px;
}

void sink(void *ctx, void *data, int size) {
  bytes *b = (bytes *)ctx;
  b->insert(b->end(), (uint8_t *)data, (uint8_t *)data + size);
}
bytes png_of(int w, int h, const std::vector<uint8_t> &px) {
  bytes b;
  EXPECT_TRUE(stbi_write_png_to_func(sink, &b, w, h, 4, px.data(), w * 4));
  return b;
}
bytes bmp_of(int w, int h, const std::vector<uint8_t> &px) {
  bytes b;
  EXPECT_TRUE(stbi_write_bmp_to_func(sink, &b, w, h, 4, px.data()));
  return b;
}
bytes jpg_of(int w, int h, const std::vector<uint8_t> &px) {
  bytes b;
  EXPECT_TRUE(stbi_write_jpg_to_func(sink, &b, w, h, 4, px.data(), 95));
  return b;
}

/* A 1 x 1 GIF89a: two-colour table (red, blue), one LZW-coded pixel of
** index 0 between a clear code and the end code. */
const bytes GIF_RED = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 0xff, 0, 0, 0, 0, 0xff,
                       0x2c, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x44, 0x01, 0, 0x3b};

/* The bitmap an ICO entry holds: BITMAPINFOHEADER with the height field
** doubled, 32-bit pixels bottom-up in blue, green, red, alpha, then an
** all-clear AND mask. */
bytes dib_of(int w, int h, const std::vector<uint8_t> &px) {
  bytes b;
  put32(&b, 40);
  put32(&b, (uint32_t)w);
  put32(&b, (uint32_t)h * 2);
  put16(&b, 1);  /* planes */
  put16(&b, 32); /* bits per pixel */
  put32(&b, 0);  /* compression */
  for (int i = 0; i < 5; i++) put32(&b, 0);
  for (int y = h - 1; y >= 0; y--)
    for (int x = 0; x < w; x++) {
      const uint8_t *p = &px[((size_t)y * w + x) * 4];
      b.insert(b.end(), {p[2], p[1], p[0], p[3]});
    }
  b.insert(b.end(), (size_t)((w + 31) / 32 * 4) * h, 0);
  return b;
}

/* An ICO entry: the width byte as stored (0 for 256) and the image bytes. */
struct ico_entry {
  uint8_t width;
  bytes image;
};
bytes ico_of(const std::vector<ico_entry> &entries) {
  bytes b;
  put16(&b, 0);
  put16(&b, 1);
  put16(&b, (uint32_t)entries.size());
  uint32_t off = 6 + 16 * (uint32_t)entries.size();
  for (const ico_entry &e : entries) {
    b.insert(b.end(), {e.width, e.width, 0, 0});
    put16(&b, 1);
    put16(&b, 32);
    put32(&b, (uint32_t)e.image.size());
    put32(&b, off);
    off += (uint32_t)e.image.size();
  }
  for (const ico_entry &e : entries) b.insert(b.end(), e.image.begin(), e.image.end());
  return b;
}
/* Where entry i's size and offset fields sit in an ICO. */
size_t ico_size_at(int i) { return 6 + 16 * (size_t)i + 8; }
size_t ico_off_at(int i) { return 6 + 16 * (size_t)i + 12; }

struct decoded {
  int ok;
  favicon_image img;
  std::string err;
};
decoded decode(const bytes &b) {
  decoded d{};
  char err[128];
  memset(err, 'X', sizeof err);
  d.ok = favicon_decode(b.data(), b.size(), &d.img, err, sizeof err);
  d.err = err;
  return d;
}

/* Largest channel difference between the decoded image and the expected
** pixels; 999 when the sizes differ. */
int max_diff(const favicon_image &img, int w, int h, const std::vector<uint8_t> &want, int with_alpha) {
  if (img.width != w || img.height != h) return 999;
  int worst = 0;
  for (size_t i = 0; i < want.size(); i++) {
    if (i % 4 == 3 && !with_alpha) continue;
    worst = std::max(worst, abs((int)img.pixels[i] - (int)want[i]));
  }
  return worst;
}

/* ---- Decoding ------------------------------------------------------------- */

TEST(FaviconDecode, EachFormatReadsBackItsPixels) {
  struct row {
    const char *what;
    bytes file;
    int w, h;
    std::vector<uint8_t> want;
    int with_alpha, tolerance;
  };
  const std::vector<uint8_t> pat = pattern(17, 9), red = solid(16, 16, 200, 40, 30);
  const std::vector<uint8_t> gif_want = {255, 0, 0, 255};
  const row rows[] = {
      {"png", png_of(17, 9, pat), 17, 9, pat, 1, 0},
      {"bmp", bmp_of(17, 9, pat), 17, 9, pat, 0, 0},
      {"jpeg", jpg_of(16, 16, red), 16, 16, red, 1, 6},
      {"gif", GIF_RED, 1, 1, gif_want, 1, 0},
      {"bare 32-bit bitmap", dib_of(17, 9, pat), 17, 9, pat, 1, 0},
      {"ico of a png", ico_of({{17, png_of(17, 9, pat)}}), 17, 9, pat, 1, 0},
  };
  for (const row &r : rows) {
    decoded d = decode(r.file);
    EXPECT_EQ(d.ok, 1) << r.what << ": " << d.err;
    if (d.ok) {
      EXPECT_LE(max_diff(d.img, r.w, r.h, r.want, r.with_alpha), r.tolerance) << r.what;
    }
    favicon_free(&d.img);
  }
}

TEST(FaviconDecode, IcoPicksTheFirstWidestEntryInsideTheFile) {
  struct row {
    const char *what;
    std::vector<ico_entry> entries;
    int want_w;
    uint8_t want_red;
  };
  const row rows[] = {
      {"16, 32, 48", {{16, png_of(16, 16, solid(16, 16, 16, 0, 0))},
                      {32, png_of(32, 32, solid(32, 32, 32, 0, 0))},
                      {48, png_of(48, 48, solid(48, 48, 48, 0, 0))}}, 48, 48},
      {"48 before 32", {{48, png_of(48, 48, solid(48, 48, 48, 0, 0))},
                        {32, png_of(32, 32, solid(32, 32, 32, 0, 0))}}, 48, 48},
      {"two of 256", {{0, png_of(256, 4, solid(256, 4, 1, 0, 0))},
                      {0, png_of(256, 4, solid(256, 4, 2, 0, 0))}}, 256, 1},
      {"a 32-bit bitmap beside a png", {{16, png_of(16, 16, solid(16, 16, 16, 0, 0))},
                                        {24, dib_of(24, 24, solid(24, 24, 24, 0, 0))}}, 24, 24},
  };
  for (const row &r : rows) {
    decoded d = decode(ico_of(r.entries));
    ASSERT_EQ(d.ok, 1) << r.what << ": " << d.err;
    EXPECT_EQ(d.img.width, r.want_w) << r.what;
    EXPECT_EQ(d.img.pixels[0], r.want_red) << r.what;
    favicon_free(&d.img);
  }

  /* A widest entry whose bytes pass the end does not count. */
  bytes ico = ico_of({{16, png_of(16, 16, solid(16, 16, 16, 0, 0))}, {48, png_of(48, 48, solid(48, 48, 48, 0, 0))}});
  set32(&ico, ico_size_at(1), 0x7fffffff);
  decoded d = decode(ico);
  ASSERT_EQ(d.ok, 1) << d.err;
  EXPECT_EQ(d.img.width, 16);
  favicon_free(&d.img);
}

TEST(FaviconDecode, IcoBitmapEntryIsFlippedAndSwapped) {
  /* Width 32, height field 64: a 32 x 32 image whose stored bottom row is
  ** the output's top row and whose stored blue is the output's red. */
  const std::vector<uint8_t> pat = pattern(32, 32);
  bytes dib = dib_of(32, 32, pat);
  ASSERT_EQ(dib[8], 64);
  decoded d = decode(ico_of({{32, dib}}));
  ASSERT_EQ(d.ok, 1) << d.err;
  EXPECT_EQ(max_diff(d.img, 32, 32, pat, 1), 0);
  EXPECT_EQ(d.img.pixels[0], dib[40 + 31 * 32 * 4 + 2]); /* top-left red: last stored row's first red */
  favicon_free(&d.img);
}

TEST(FaviconDecode, SideLimitIs512) {
  struct row {
    int w, h, ok;
  };
  const row rows[] = {{512, 1, 1}, {1, 512, 1}, {513, 1, 0}, {1, 513, 0}, {600, 600, 0}};
  for (const row &r : rows) {
    decoded png = decode(png_of(r.w, r.h, solid(r.w, r.h, 1, 2, 3)));
    decoded dib = decode(dib_of(r.w, r.h, solid(r.w, r.h, 1, 2, 3)));
    EXPECT_EQ(png.ok, r.ok) << r.w << "x" << r.h << " png: " << png.err;
    EXPECT_EQ(dib.ok, r.ok) << r.w << "x" << r.h << " bitmap: " << dib.err;
    if (!r.ok) {
      EXPECT_NE(png.err.find("512"), std::string::npos) << png.err;
    }
    favicon_free(&png.img);
    favicon_free(&dib.img);
  }
}

/* Files that lie. Each must fail with the reason that shows where it was
** caught: a size lie before any pixel buffer exists, an offset lie before
** any byte outside the file is read. */
TEST(FaviconDecode, HostileFilesFailWithTheirReason) {
  const bytes png = png_of(8, 8, solid(8, 8, 9, 9, 9));
  const bytes dib = dib_of(8, 8, solid(8, 8, 9, 9, 9));
  auto patched = [](bytes b, size_t at, uint32_t v, int big_endian) {
    for (int i = 0; i < 4; i++) b[at + i] = (uint8_t)(v >> (big_endian ? 24 - 8 * i : 8 * i));
    return b;
  };
  auto cut = [](bytes b, size_t n) {
    b.resize(n);
    return b;
  };
  bytes gif_huge = GIF_RED;
  gif_huge[6] = gif_huge[7] = gif_huge[8] = gif_huge[9] = 0xff;
  bytes garbage(300);
  uint32_t seed = 12345;
  for (uint8_t &c : garbage) c = (uint8_t)((seed = seed * 1103515245 + 12345) >> 16);
  const bytes ico = ico_of({{8, png}});
  bytes dir_65535 = ico; /* 65535 entries claimed, one written */
  dir_65535[4] = dir_65535[5] = 0xff;
  bytes dir_two = cut(ico, 30); /* two claimed, the second cut after 8 bytes */
  dir_two[4] = 2;
  bytes no_entries = ico;
  no_entries[4] = 0;

  struct row {
    const char *what;
    bytes file;
    const char *reason;
  };
  const row rows[] = {
      {"empty", {}, "empty"},
      {"three bytes", {0x89, 'P', 'N'}, "not an image"},
      {"garbage", garbage, ""},
      {"over the byte cap", bytes(FAVICON_MAX_BYTES + 1, 0), "256 KiB"},
      /* stb_image itself refuses headers over 1 GiB of pixels ... */
      {"png claiming 100000 x 100000", patched(patched(png, 16, 100000, 1), 20, 100000, 1), "image header"},
      /* ... but would allocate 256 MB for this one before finding no data. */
      {"png claiming 8000 x 8000", patched(patched(png, 16, 8000, 1), 20, 8000, 1), "512"},
      {"png cut inside its data", cut(png, png.size() - 20), "does not decode"},
      {"gif claiming 65535 x 65535", gif_huge, "512"},
      {"bitmap width 0", patched(dib, 4, 0, 0), "512"},
      {"bitmap width 513", patched(dib, 4, 513, 0), "512"},
      {"bitmap width negative", patched(dib, 4, 0xfffffff8u, 0), "512"},
      {"bitmap height field 1", patched(dib, 8, 1, 0), "512"},
      {"bitmap height field 1026", patched(dib, 8, 1026, 0), "512"},
      {"bitmap 24-bit", patched(dib, 12, 24u << 16 | 1, 0), "32-bit"},
      {"bitmap compressed", patched(dib, 16, 3, 0), "32-bit"},
      {"bitmap header 39", patched(dib, 0, 39, 0), "not an image"},
      {"bitmap header near 4 GiB", patched(dib, 0, 0xfffffff0u, 0), "cut short"},
      {"bitmap pixels cut short", cut(dib, 40 + 8 * 8 * 4 - 1), "cut short"},
      {"ico shorter than one entry", cut(ico, 21), "shorter"},
      {"ico without entries", no_entries, "without entries"},
      {"ico directory of 65535 entries", dir_65535, "directory cut short"},
      {"ico directory cut inside an entry", dir_two, "directory cut short"},
      {"ico entry size near 4 GiB", patched(ico, ico_size_at(0), 0xfffffff0u, 0), "no entry inside"},
      {"ico entry size = file length", patched(ico, ico_size_at(0), (uint32_t)ico.size(), 0), "no entry inside"},
      {"ico entry offset wraps 32 bits", patched(ico, ico_off_at(0), 0xffffffffu - 3, 0), "no entry inside"},
      {"ico entry offset past the end", patched(ico, ico_off_at(0), (uint32_t)ico.size(), 0), "no entry inside"},
      {"ico entry inside its directory", patched(ico, ico_off_at(0), 0, 0), "no entry inside"},
      {"ico entry of size 0", patched(ico, ico_size_at(0), 0, 0), "no entry inside"},
      {"ico inside an ico", ico_of({{16, ico}}), "itself an ICO"},
      {"ico entry png claiming 8000 x 8000", ico_of({{0, patched(patched(png, 16, 8000, 1), 20, 8000, 1)}}), "512"},
      {"ico entry bitmap claiming 512 x 512 in 300 bytes",
       ico_of({{0, cut(patched(patched(dib, 4, 512, 0), 8, 1024, 0), 300)}}), "cut short"},
  };
  for (const row &r : rows) {
    decoded d = decode(r.file);
    EXPECT_EQ(d.ok, 0) << r.what;
    EXPECT_EQ(d.img.pixels, nullptr) << r.what;
    EXPECT_EQ(d.img.width, 0) << r.what;
    EXPECT_FALSE(d.err.empty()) << r.what;
    EXPECT_NE(d.err.find(r.reason), std::string::npos) << r.what << ": " << d.err;
    favicon_free(&d.img);
  }
}

TEST(FaviconDecode, ReasonIsCutToItsBuffer) {
  favicon_image img;
  char err[6];
  memset(err, 'X', sizeof err);
  EXPECT_EQ(favicon_decode(nullptr, 0, &img, err, sizeof err), 0);
  EXPECT_STREQ(err, "empty");
  EXPECT_EQ(favicon_decode((const uint8_t *)"\0\0\1\0", 4, &img, err, 3), 0);
  EXPECT_EQ(strlen(err), 2u);
  EXPECT_EQ(favicon_decode((const uint8_t *)"x", 1, &img, nullptr, 0), 0);
  EXPECT_EQ(favicon_decode((const uint8_t *)"x", 1, nullptr, err, sizeof err), 0);
}

/* ---- The icon fetcher ------------------------------------------------------ */

/* Reads a request head (through its blank line) from c; false on end,
** error, a stop or 5 seconds of silence. */
bool read_head(int c, std::string *head, const std::atomic<int> &stop) {
  head->clear();
  char ch;
  while (head->size() < 4 || head->compare(head->size() - 4, 4, "\r\n\r\n") != 0) {
    pollfd q{c, POLLIN, 0};
    int waited = 0;
    while (poll(&q, 1, 50) == 0) {
      if (stop || (waited += 50) > 5000) return false;
    }
    if (recv(c, &ch, 1, 0) != 1) return false; /* one byte at a time: nothing past the head is taken */
    head->push_back(ch);
  }
  return true;
}

/* The web door on 127.0.0.1 as the fetcher meets it: an HTTP proxy that
** answers CONNECT, then the site behind the tunnel (plain HTTP here: the
** fetcher's test switch leaves TLS out, the tunnel and request are as in
** use). Each site is the name's answer function from path to response.
** Records every CONNECT target and inner request line. One thread, joined
** by the destructor. */
struct door {
  typedef std::function<std::string(const std::string &name, const std::string &path)> site_fn;
  std::atomic<int> stalled{0};
  std::mutex mu;
  std::vector<std::string> connects, gets;
  site_fn site;
  explicit door(site_fn fn) : site(std::move(fn)) {}
  size_t connect_count() {
    std::lock_guard<std::mutex> hold(mu);
    return connects.size();
  }
  std::vector<std::string> get_lines() {
    std::lock_guard<std::mutex> hold(mu);
    return gets;
  }
  static std::string word(const std::string &head, int n) {
    size_t at = 0;
    for (int i = 0; i < n; i++) at = head.find(' ', at) + 1;
    return head.substr(at, head.find_first_of(" \r", at) - at);
  }
  /* Holds a connection open without answering more until the client
  ** leaves or the door stops. */
  void stall(int c) {
    stalled = 1;
    char buf[256];
    while (!srv.stop) {
      pollfd q{c, POLLIN, 0};
      if (poll(&q, 1, 20) > 0 && recv(c, buf, sizeof buf, 0) <= 0) return;
    }
  }
  void serve(int c) {
    std::string head;
    if (!read_head(c, &head, srv.stop) || head.rfind("CONNECT ", 0) != 0) return;
    std::string target = word(head, 1);
    {
      std::lock_guard<std::mutex> hold(mu);
      connects.push_back(target);
    }
    const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
    send(c, ok, sizeof ok - 1, MSG_NOSIGNAL);
    if (!read_head(c, &head, srv.stop)) return;
    std::string name = target.substr(0, target.find(".luma:"));
    {
      std::lock_guard<std::mutex> hold(mu);
      gets.push_back(name + " " + word(head, 1));
    }
    std::string out = site(name, word(head, 1));
    if (out == "stall") return stall(c);
    loopback_send_all(c, out);
  }
  /* Last, so its thread starts once everything it serves with exists. */
  loopback_listener srv{[this](int c) { serve(c); }};
};

std::string http_ok(const bytes &body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         std::string(body.begin(), body.end());
}
/* A body that ends where the connection does, its length unknown ahead. */
std::string unsized(const bytes &body) {
  return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(body.begin(), body.end());
}
const std::string HTTP_404 = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

/* The fetcher's clock in these tests, moved by hand. */
std::atomic<int64_t> g_test_now{1000};
int64_t test_now(void) { return g_test_now.load(); }

class FaviconFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    favicon_set_plain_for_tests(1);
    favicon_set_clock(test_now);
    g_test_now = 1000;
  }
  void TearDown() override { favicon_stop(); }
  /* The name's state once it has left the queue, within 10 seconds. */
  static int settled(const char *name) {
    int state = 0;
    wait_until([&] { return (state = favicon_query(name, nullptr, nullptr, nullptr)) != FAVICON_QUEUED; }, 10000);
    return state;
  }
};

TEST_F(FaviconFetch, QueryYieldsDecodedPixelsOrFails) {
  const std::vector<uint8_t> pat = pattern(16, 16);
  const bytes ico = ico_of({{16, dib_of(16, 16, pat)}});
  const bytes png = png_of(8, 4, pattern(8, 4));
  const bytes widest = png_of(512, 512, solid(512, 512, 1, 2, 3));
  const bytes too_wide = png_of(600, 600, solid(600, 600, 1, 2, 3));
  door d([&](const std::string &name, const std::string &path) -> std::string {
    if (name == "icon" && path == "/favicon.ico") return http_ok(ico);
    if (name == "png-only" && path == "/favicon.png") return http_ok(png);
    if (name == "widest" && path == "/favicon.ico") return http_ok(widest);
    if (name == "too-wide" && path == "/favicon.ico") return http_ok(too_wide);
    if (name == "garbage" && path == "/favicon.ico") return http_ok(bytes(100, 0x5a));
    if (name == "over-cap" && path == "/favicon.ico") return http_ok(bytes(FAVICON_MAX_BYTES + 1, 0));
    if (name == "unsized-at-cap" && path == "/favicon.ico") return unsized(bytes(FAVICON_MAX_BYTES, 0));
    if (name == "unsized-over-cap" && path == "/favicon.ico") return unsized(bytes(FAVICON_MAX_BYTES + 1, 0));
    if (name == "moved") return "HTTP/1.1 301 Moved\r\nLocation: http://x.luma/a.ico\r\nContent-Length: 0\r\n\r\n";
    return HTTP_404;
  });
  ASSERT_EQ(favicon_boot(d.srv.port, "/nonexistent/root.pem"), 1);
  struct row {
    const char *name;
    int state, w, h;
    std::vector<std::string> gets; /* the requests the door saw for it */
  };
  const row rows[] = {
      {"icon", FAVICON_READY, 16, 16, {"icon /favicon.ico"}},
      {"png-only", FAVICON_READY, 8, 4, {"png-only /favicon.ico", "png-only /favicon.png"}},
      {"widest", FAVICON_READY, 512, 512, {"widest /favicon.ico"}},
      {"too-wide", FAVICON_FAILED, 0, 0, {"too-wide /favicon.ico"}},
      {"garbage", FAVICON_FAILED, 0, 0, {"garbage /favicon.ico"}}, /* a body that does not decode: no PNG asked */
      {"over-cap", FAVICON_FAILED, 0, 0, {"over-cap /favicon.ico", "over-cap /favicon.png"}},
      /* Without a length the cap is found while reading: a body of exactly
      ** the cap arrives (and does not decode), one byte more is no body. */
      {"unsized-at-cap", FAVICON_FAILED, 0, 0, {"unsized-at-cap /favicon.ico"}},
      {"unsized-over-cap", FAVICON_FAILED, 0, 0, {"unsized-over-cap /favicon.ico", "unsized-over-cap /favicon.png"}},
      {"moved", FAVICON_FAILED, 0, 0, {"moved /favicon.ico", "moved /favicon.png"}},
      {"nothing", FAVICON_FAILED, 0, 0, {"nothing /favicon.ico", "nothing /favicon.png"}},
  };
  for (const row &r : rows) {
    size_t before = d.get_lines().size();
    EXPECT_EQ(favicon_query(r.name, nullptr, nullptr, nullptr), FAVICON_QUEUED) << r.name;
    EXPECT_EQ(settled(r.name), r.state) << r.name;
    const uint8_t *px = nullptr;
    int w = 0, h = 0;
    EXPECT_EQ(favicon_query(r.name, &px, &w, &h), r.state) << r.name;
    EXPECT_EQ(w, r.w) << r.name;
    EXPECT_EQ(h, r.h) << r.name;
    EXPECT_EQ(px != nullptr, r.state == FAVICON_READY) << r.name;
    std::vector<std::string> lines = d.get_lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + (long)before, lines.end()), r.gets) << r.name;
  }
  /* The bitmap inside the ICO comes out top row first, red first. */
  const uint8_t *px = nullptr;
  ASSERT_EQ(favicon_query("icon", &px, nullptr, nullptr), FAVICON_READY);
  EXPECT_EQ(memcmp(px, pat.data(), pat.size()), 0);
  /* Every request went to the door as a tunnel to the name's host. */
  std::lock_guard<std::mutex> hold(d.mu);
  for (const std::string &c : d.connects) EXPECT_NE(c.find(".luma:80"), std::string::npos) << c;
}

TEST_F(FaviconFetch, FailedNameIsAskedAgainAfterFifteenMinutes) {
  door d([](const std::string &, const std::string &) { return HTTP_404; });
  ASSERT_EQ(favicon_boot(d.srv.port, "/nonexistent/root.pem"), 1);
  favicon_query("gone", nullptr, nullptr, nullptr);
  ASSERT_EQ(settled("gone"), FAVICON_FAILED);
  ASSERT_EQ(d.connect_count(), 2u);
  g_test_now += FAVICON_RETRY_SECONDS - 1;
  EXPECT_EQ(favicon_query("gone", nullptr, nullptr, nullptr), FAVICON_FAILED);
  g_test_now += 1;
  EXPECT_EQ(favicon_query("gone", nullptr, nullptr, nullptr), FAVICON_QUEUED);
  EXPECT_EQ(settled("gone"), FAVICON_FAILED);
  EXPECT_EQ(d.connect_count(), 4u);
}

TEST_F(FaviconFetch, InvalidNamesAreRefusedWithoutARequest) {
  door d([](const std::string &, const std::string &) { return HTTP_404; });
  const std::string n32(32, 'a'), n33(33, 'a');
  struct row {
    const char *name;
    int ok;
  };
  const row rows[] = {
      {"a", 1},        {n32.c_str(), 1}, {"my-site-2", 1}, {"-", 1},
      {nullptr, 0},    {"", 0},          {n33.c_str(), 0}, {"Upper", 0},
      {"a.b", 0},      {"a b", 0},       {"a/b", 0},       {"a_b", 0},
      {"a:80", 0},     {"..", 0},        {"a\r\nb", 0},    {"\xc3\xbc", 0},
      {"x.luma", 0},   {"a@b", 0},
  };
  EXPECT_EQ(favicon_query("a", nullptr, nullptr, nullptr), 0) << "not running";
  ASSERT_EQ(favicon_boot(d.srv.port, "/nonexistent/root.pem"), 1);
  for (const row &r : rows) {
    EXPECT_EQ(favicon_name_ok(r.name), r.ok) << (r.name ? r.name : "(null)");
    if (!r.ok) {
      EXPECT_EQ(favicon_query(r.name, nullptr, nullptr, nullptr), 0) << (r.name ? r.name : "(null)");
    }
  }
  EXPECT_EQ(favicon_count(), 0);
  /* A valid name afterwards is the first and only one asked for. */
  favicon_query("valid", nullptr, nullptr, nullptr);
  EXPECT_EQ(settled("valid"), FAVICON_FAILED);
  std::lock_guard<std::mutex> hold(d.mu);
  EXPECT_EQ(d.connects, std::vector<std::string>({"valid.luma:80", "valid.luma:80"}));
}

TEST_F(FaviconFetch, BootRefusesAnUnusablePortOrRoot) {
  struct row {
    int port;
    const char *ca;
    int plain;
  };
  const std::string long_path(5000, 'x');
  const row rows[] = {
      {0, "/r.pem", 1}, {-1, "/r.pem", 1}, {65536, "/r.pem", 1}, {8444, nullptr, 1},
      {8444, "", 1},    {8444, long_path.c_str(), 1},           {8444, "/nonexistent/root.pem", 0},
  };
  for (const row &r : rows) {
    favicon_set_plain_for_tests(r.plain);
    EXPECT_EQ(favicon_boot(r.port, r.ca), 0) << r.port;
    EXPECT_EQ(favicon_query("a", nullptr, nullptr, nullptr), 0) << r.port;
  }
}

TEST_F(FaviconFetch, CacheHoldsAtMost128Names) {
  door d([](const std::string &, const std::string &) { return HTTP_404; });
  ASSERT_EQ(favicon_boot(d.srv.port, "/nonexistent/root.pem"), 1);
  auto name = [](int i) { return "n" + std::to_string(i); };
  for (int i = 0; i < 130; i++)
    EXPECT_EQ(favicon_query(name(i).c_str(), nullptr, nullptr, nullptr), i < FAVICON_ENTRIES ? FAVICON_QUEUED : 0)
        << "all recently asked: no room for " << name(i);
  EXPECT_EQ(favicon_count(), FAVICON_ENTRIES);
  ASSERT_EQ(settled(name(127).c_str()), FAVICON_FAILED);

  /* A minute on, half are asked again; the two new names replace the
  ** least recently asked (n64, n65), and the count stays at 128. */
  g_test_now += FAVICON_IDLE_EVICT;
  for (int i = 0; i < 64; i++) EXPECT_EQ(favicon_query(name(i).c_str(), nullptr, nullptr, nullptr), FAVICON_FAILED);
  EXPECT_EQ(favicon_query("n128", nullptr, nullptr, nullptr), FAVICON_QUEUED);
  EXPECT_EQ(favicon_query("n129", nullptr, nullptr, nullptr), FAVICON_QUEUED);
  EXPECT_EQ(favicon_count(), FAVICON_ENTRIES);
  EXPECT_EQ(favicon_query("n0", nullptr, nullptr, nullptr), FAVICON_FAILED) << "kept";
  EXPECT_EQ(favicon_query("n66", nullptr, nullptr, nullptr), FAVICON_FAILED) << "kept";
  EXPECT_EQ(favicon_query("n64", nullptr, nullptr, nullptr), FAVICON_QUEUED) << "was replaced: new again";
  EXPECT_EQ(favicon_count(), FAVICON_ENTRIES);
}

TEST_F(FaviconFetch, StopEndsASlowTransferAtOnce) {
  door d([](const std::string &, const std::string &) { return std::string("stall"); });
  ASSERT_EQ(favicon_boot(d.srv.port, "/nonexistent/root.pem"), 1);
  favicon_query("slow", nullptr, nullptr, nullptr);
  ASSERT_TRUE(wait_until([&] { return d.stalled.load() != 0; }, 10000));
  auto t0 = std::chrono::steady_clock::now();
  favicon_stop();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  /* Without the stop reaching the transfer, it would end only at curl's
  ** 10 s low-speed limit; half of that leaves room for a busy machine. */
  EXPECT_LT(ms, 5000) << "curl's progress callback sees the stop at least once a second";
  EXPECT_EQ(favicon_count(), 0);
  EXPECT_EQ(favicon_query("slow", nullptr, nullptr, nullptr), 0);
  /* A later boot starts afresh. */
  ASSERT_EQ(favicon_boot(d.srv.port, "/nonexistent/root.pem"), 1);
  EXPECT_EQ(favicon_query("slow", nullptr, nullptr, nullptr), FAVICON_QUEUED);
}

/* ---- Release tags --------------------------------------------------------- */

TEST(UpdateTag, ParseIsStrict) {
  struct row {
    const char *text;
    int ok, major, minor, patch;
  };
  const row rows[] = {
      {"0.2.2", 1, 0, 2, 2},
      {"10.0.0", 1, 10, 0, 0},
      {"1.2.2147483647", 1, 1, 2, 2147483647},
      {"007.08.9", 1, 7, 8, 9},
      {"1.2.2147483648", 0, 0, 0, 0},
      {"1.2.99999999999", 0, 0, 0, 0},
      {"99999999999999999999.1.1", 0, 0, 0, 0},
      {"v1.2.3", 0, 0, 0, 0},
      {"v1.2", 0, 0, 0, 0},
      {"1.2", 0, 0, 0, 0},
      {"1.2.3x", 0, 0, 0, 0},
      {"1.2.3.4", 0, 0, 0, 0},
      {"1.2.3-rc1", 0, 0, 0, 0},
      {"1.2.3 ", 0, 0, 0, 0},
      {"+1.2.3", 0, 0, 0, 0},
      {"-1.2.3", 0, 0, 0, 0},
      {"1.-2.3", 0, 0, 0, 0},
      {"1.2.+3", 0, 0, 0, 0},
      {" 1.2.3", 0, 0, 0, 0},
      {"1. 2.3", 0, 0, 0, 0},
      {"1..3", 0, 0, 0, 0},
      {".1.2.3", 0, 0, 0, 0},
      {"1.2.", 0, 0, 0, 0},
      {"", 0, 0, 0, 0},
      {"0x1.2.3", 0, 0, 0, 0},
  };
  for (const row &r : rows) {
    update_version v{-7, -7, -7};
    EXPECT_EQ(update_parse_version(r.text, &v), r.ok) << "'" << r.text << "'";
    if (r.ok) {
      EXPECT_EQ(v.major, r.major) << r.text;
      EXPECT_EQ(v.minor, r.minor) << r.text;
      EXPECT_EQ(v.patch, r.patch) << r.text;
    } else {
      EXPECT_EQ(v.major, -7) << "untouched on failure: " << r.text;
    }
  }
  EXPECT_EQ(update_parse_version(nullptr, nullptr), 0);
}

TEST(UpdateTag, CompareIsByNumberPartByPart) {
  struct row {
    update_version a, b;
    int want;
  };
  const row rows[] = {
      {{0, 2, 3}, {0, 2, 2}, 1},  {{0, 2, 2}, {0, 2, 2}, 0},     {{0, 1, 9}, {0, 2, 2}, -1},
      {{10, 0, 0}, {9, 9, 9}, 1}, {{0, 10, 0}, {0, 9, 99}, 1},   {{1, 0, 0}, {0, 99, 99}, 1},
      {{0, 2, 10}, {0, 2, 9}, 1}, {{0, 0, 0}, {0, 0, 2147483647}, -1},
  };
  for (const row &r : rows) {
    EXPECT_EQ(update_compare(&r.a, &r.b), r.want);
    EXPECT_EQ(update_compare(&r.b, &r.a), -r.want);
  }
}

TEST(UpdateTag, FinalAddressAgainstTheRunningVersion) {
  struct row {
    const char *url;
    int newer;
    const char *latest; /* when newer; else a word of the reason */
  };
  const row rows[] = {
      {"https://example.org/releases/tag/v0.2.3", 1, "0.2.3"},
      {"https://example.org/releases/tag/0.3.0", 1, "0.3.0"},
      {"https://example.org/releases/tag/v10.0.0", 1, "10.0.0"},
      {"v0.2.10", 1, "0.2.10"},
      {"https://example.org/releases/tag/v0.2.2", 0, "same"},
      {"https://example.org/releases/tag/v0.1.9", 0, "older"},
      {"https://example.org/releases/tag/v0.2.2-rc1", 0, "malformed"},
      {"https://example.org/releases/tag/v0.3", 0, "malformed"},
      {"https://example.org/releases/tag/vv0.3.0", 0, "malformed"},
      {"https://example.org/releases/tag/V0.3.0", 0, "malformed"},
      {"https://example.org/releases/tag/v0.3.0/", 0, "malformed"},
      {"https://example.org/releases/tag/v0.3.0?x=1", 0, "malformed"},
      {"https://example.org/releases/latest", 0, "malformed"},
      {"", 0, "malformed"},
  };
  for (const row &r : rows) {
    char latest[UPDATE_TEXT_MAX], err[128];
    int got = update_newer_release(r.url, update_build_version(), latest, sizeof latest, err, sizeof err);
    EXPECT_EQ(got, r.newer) << r.url << ": " << err;
    if (r.newer) {
      EXPECT_STREQ(latest, r.latest) << r.url;
    } else {
      EXPECT_STREQ(latest, "") << r.url;
      EXPECT_NE(strstr(err, r.latest), nullptr) << r.url << ": " << err;
    }
  }
  char small[5], err[64];
  EXPECT_EQ(update_newer_release("v0.2.10", "0.2.2", small, sizeof small, err, sizeof err), 0);
  EXPECT_STREQ(small, "");
  EXPECT_EQ(update_newer_release(nullptr, "0.2.2", small, sizeof small, err, sizeof err), 0);
  EXPECT_STREQ(update_build_version(), "0.2.2");
}

/* ---- Settings ------------------------------------------------------------- */

/* Each test runs in a process of its own (gtest_discover_tests), so the
** settings live in a private config folder for this process. */
class UpdateSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lumanet-test-net-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    unsetenv("LUMANET_UPDATE_CHECK");
  }
  void TearDown() override {
    update_set_page(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string dir_;
};

std::string page() {
  char buf[UPDATE_PAGE_MAX];
  EXPECT_EQ(update_page(buf, sizeof buf), 1);
  return buf;
}

TEST_F(UpdateSettings, PageDefaultSettingAndOverride) {
  EXPECT_EQ(page(), UPDATE_PAGE_DEFAULT);
  EXPECT_EQ(strncmp(UPDATE_PAGE_DEFAULT, "https://", 8), 0);
  ASSERT_EQ(platform_config_set("update_page", "https://127.0.0.1:1/latest"), 1);
  EXPECT_EQ(page(), "https://127.0.0.1:1/latest");
  ASSERT_EQ(platform_config_set("update_page", "file:///etc/passwd"), 1);
  EXPECT_EQ(page(), UPDATE_PAGE_DEFAULT) << "a setting that is no web address is ignored";

  struct row {
    const char *url;
    int ok;
  };
  const std::string long_url = "https://x/" + std::string(UPDATE_PAGE_MAX, 'a');
  const row rows[] = {
      {"https://127.0.0.1:8/releases/latest", 1}, {"http://127.0.0.1:8/latest", 1},
      {"ftp://127.0.0.1/latest", 0},              {"https://127.0.0.1/a b", 0},
      {"https://127.0.0.1/a\nb", 0},              {"127.0.0.1/latest", 0},
      {long_url.c_str(), 0},
  };
  for (const row &r : rows) {
    ASSERT_EQ(update_set_page("https://127.0.0.1:9/before"), 1);
    EXPECT_EQ(update_set_page(r.url), r.ok) << r.url;
    EXPECT_EQ(page(), r.ok ? r.url : "https://127.0.0.1:9/before") << r.url;
  }
  EXPECT_EQ(update_set_page(""), 1);
  EXPECT_EQ(page(), UPDATE_PAGE_DEFAULT);
  char tiny[8];
  EXPECT_EQ(update_page(tiny, sizeof tiny), 0);
  EXPECT_STREQ(tiny, "");
}

TEST_F(UpdateSettings, CheckSwitch) {
  struct row {
    const char *env, *conf;
    int enabled;
  };
  const row rows[] = {
      {nullptr, nullptr, 1}, {"1", nullptr, 1}, {"", nullptr, 1}, {"0", nullptr, 0},
      {nullptr, "0", 0},     {nullptr, "1", 1}, {"1", "0", 0},    {"0", "1", 0},
  };
  ASSERT_EQ(update_set_page("https://127.0.0.1:9/latest"), 1);
  for (const row &r : rows) {
    if (r.env) setenv("LUMANET_UPDATE_CHECK", r.env, 1);
    else unsetenv("LUMANET_UPDATE_CHECK");
    ASSERT_EQ(platform_config_set("update_check", r.conf), 1);
    EXPECT_EQ(update_check_enabled(), r.enabled) << (r.env ? r.env : "-") << " " << (r.conf ? r.conf : "-");
  }
  /* No page named: nobody to ask, whatever the switches say. */
  unsetenv("LUMANET_UPDATE_CHECK");
  ASSERT_EQ(platform_config_set("update_check", nullptr), 1);
  ASSERT_EQ(update_set_page(""), 1);
  EXPECT_EQ(update_check_enabled(), 0);
}

/* ---- One check against a loopback release page --------------------------- */

/* A release page on 127.0.0.1: "/latest/TAG" redirects to
** "/releases/tag/TAG", which answers 200; anything else 404. Counts the
** requests it reads. Over TLS when given a certificate and key (PEM). Its
** one thread is joined by the destructor. */
struct release_page {
  std::atomic<int> requests{0};
  SSL_CTX *ctx = nullptr;
  release_page() = default;
  release_page(const std::string &crt, const std::string &key) {
    ctx = SSL_CTX_new(TLS_server_method());
    if (ctx && (SSL_CTX_use_certificate_file(ctx, crt.c_str(), SSL_FILETYPE_PEM) != 1 ||
                SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1)) {
      SSL_CTX_free(ctx);
      ctx = nullptr;
    }
  }
  ~release_page() {
    srv.stop = 1; /* the thread ends before the context goes */
    if (srv.th.joinable()) srv.th.join();
    if (ctx) SSL_CTX_free(ctx);
  }
  std::string url(const std::string &path) const {
    return std::string(ctx ? "https" : "http") + "://127.0.0.1:" + std::to_string(srv.port) + path;
  }
  static std::string answer(const std::string &path) {
    if (path.rfind("/latest/", 0) == 0)
      return "HTTP/1.1 302 Found\r\nLocation: /releases/tag/" + path.substr(8) +
             "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    if (path.rfind("/releases/tag/", 0) == 0)
      return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  }
  static std::string path_of(const std::string &req) {
    size_t sp = req.find(' '), sp2 = req.find(' ', sp + 1);
    return sp2 == std::string::npos ? "" : req.substr(sp + 1, sp2 - sp - 1);
  }
  void serve(int c) {
    if (ctx) return serve_tls(c);
    std::string req = loopback_read_head(c);
    if (req.empty()) return;
    requests++;
    loopback_send_all(c, answer(path_of(req)));
  }
  void serve_tls(int c) {
    timeval tv = {5, 0}; /* a client that gives up mid-handshake does not hold the page */
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL *s = SSL_new(ctx);
    SSL_set_fd(s, c);
    if (SSL_accept(s) == 1) {
      std::string req;
      char buf[2048];
      while (req.find("\r\n\r\n") == std::string::npos && req.size() < 16384) {
        int n = SSL_read(s, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, (size_t)n);
      }
      if (req.find("\r\n\r\n") != std::string::npos) {
        requests++;
        std::string out = answer(path_of(req));
        SSL_write(s, out.data(), (int)out.size());
        SSL_shutdown(s);
      }
    }
    SSL_free(s);
  }
  loopback_listener srv{[this](int c) { serve(c); }, 8};
};

class UpdateCheck : public UpdateSettings {
 protected:
  void SetUp() override {
    UpdateSettings::SetUp();
    for (const char *v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      unsetenv(v);
    setenv("no_proxy", "127.0.0.1", 1);
  }
};

TEST_F(UpdateCheck, NewerEqualOlderMalformed) {
  release_page site;
  struct row {
    const char *tag;
    int newer;
    const char *latest; /* when newer; else a word of the reason */
  };
  const row rows[] = {
      {"v0.2.3", 1, "0.2.3"}, {"0.3.0", 1, "0.3.0"},          {"v0.2.2", 0, "same"},
      {"v0.1.9", 0, "older"}, {"v0.2.2-rc1", 0, "malformed"}, {"v0.3", 0, "malformed"},
  };
  for (const row &r : rows) {
    ASSERT_EQ(update_set_page(site.url(std::string("/latest/") + r.tag).c_str()), 1);
    char latest[UPDATE_TEXT_MAX], err[128];
    int newer = -1;
    EXPECT_EQ(update_check_once(update_build_version(), latest, sizeof latest, &newer, err, sizeof err), 1)
        << r.tag << ": " << err;
    EXPECT_EQ(newer, r.newer) << r.tag;
    if (r.newer) {
      EXPECT_STREQ(latest, r.latest) << r.tag;
    } else {
      EXPECT_NE(strstr(err, r.latest), nullptr) << r.tag << ": " << err;
    }
  }
  EXPECT_EQ(site.requests.load(), 2 * (int)(sizeof rows / sizeof rows[0])) << "one redirect and one page each";

  /* A page that does not answer is a failed request, to be tried again. */
  ASSERT_EQ(update_set_page(site.url("/missing").c_str()), 1);
  char latest[UPDATE_TEXT_MAX], err[128];
  int newer = -1;
  EXPECT_EQ(update_check_once(update_build_version(), latest, sizeof latest, &newer, err, sizeof err), 0);
  EXPECT_EQ(newer, 0);
  EXPECT_NE(strstr(err, "did not answer"), nullptr) << err;
}

/* The same check over TLS, as the real release page is served: the
** redirect is followed on the secure origin and its certificate is
** verified, so the page answers only once its issuer is trusted (here
** through SSL_CERT_FILE, as a machine with its own bundle names it). */
TEST_F(UpdateCheck, OverHttpsWithItsRedirect) {
  std::string crt = dir_ + "/page.crt", key = dir_ + "/page.key";
  {
    child made({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key,
                "-out", crt},
               dir_ + "/openssl.out", dir_ + "/openssl.err");
    ASSERT_EQ(made.wait(60), 0);
  }
  release_page site(crt, key);
  ASSERT_NE(site.ctx, nullptr);
  ASSERT_EQ(site.url("/").rfind("https://", 0), 0u);
  char latest[UPDATE_TEXT_MAX], err[128];
  int newer = -1;

  unsetenv("SSL_CERT_FILE");
  ASSERT_EQ(update_set_page(site.url("/latest/v0.3.0").c_str()), 1);
  EXPECT_EQ(update_check_once(update_build_version(), latest, sizeof latest, &newer, err, sizeof err), 0)
      << "an untrusted certificate is no answer";
  EXPECT_EQ(newer, 0);
  EXPECT_EQ(site.requests.load(), 0);

  setenv("SSL_CERT_FILE", crt.c_str(), 1);
  struct row {
    const char *tag;
    int newer;
    const char *latest; /* when newer; else a word of the reason */
  };
  const row rows[] = {
      {"v0.3.0", 1, "0.3.0"}, {"v0.2.2", 0, "same"}, {"v0.1.9", 0, "older"}, {"v0.2.x", 0, "malformed"}};
  for (const row &r : rows) {
    ASSERT_EQ(update_set_page(site.url(std::string("/latest/") + r.tag).c_str()), 1);
    newer = -1;
    EXPECT_EQ(update_check_once(update_build_version(), latest, sizeof latest, &newer, err, sizeof err), 1)
        << r.tag << ": " << err;
    EXPECT_EQ(newer, r.newer) << r.tag;
    if (r.newer) EXPECT_STREQ(latest, r.latest) << r.tag;
    else EXPECT_NE(strstr(err, r.latest), nullptr) << r.tag << ": " << err;
  }
  EXPECT_EQ(site.requests.load(), 2 * (int)(sizeof rows / sizeof rows[0])) << "one redirect and one page each";
  unsetenv("SSL_CERT_FILE");
}

TEST_F(UpdateCheck, SwitchedOffMakesNoRequest) {
  release_page site;
  ASSERT_EQ(update_set_page(site.url("/latest/v0.3.0").c_str()), 1);
  struct row {
    const char *env, *conf;
  };
  const row rows[] = {{"0", nullptr}, {nullptr, "0"}, {"1", "0"}};
  for (const row &r : rows) {
    if (r.env) setenv("LUMANET_UPDATE_CHECK", r.env, 1);
    else unsetenv("LUMANET_UPDATE_CHECK");
    ASSERT_EQ(platform_config_set("update_check", r.conf), 1);
    char latest[UPDATE_TEXT_MAX], err[128];
    int newer = -1;
    EXPECT_EQ(update_check_once(update_build_version(), latest, sizeof latest, &newer, err, sizeof err), 0);
    EXPECT_EQ(newer, 0);
    EXPECT_STREQ(latest, "");
    EXPECT_NE(strstr(err, "off"), nullptr) << err;
  }
  EXPECT_EQ(site.requests.load(), 0);
}

/* ---- The checker's thread ------------------------------------------------- */

/* How long update_stop takes. The worker would otherwise wait a day, so a
** bound of seconds tells "at once" apart on the busiest machine. */
long stop_ms(void) {
  auto t0 = std::chrono::steady_clock::now();
  update_stop();
  return (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

TEST_F(UpdateCheck, WorkerSwitchedOffMakesNoRequest) {
  release_page site;
  ASSERT_EQ(update_set_page(site.url("/latest/v0.3.0").c_str()), 1);
  setenv("LUMANET_UPDATE_CHECK", "0", 1);
  ASSERT_EQ(update_start(), 1);
  ASSERT_TRUE(wait_until([] { return update_passes() >= 1; }, 10000));
  EXPECT_LT(stop_ms(), 10000) << "the daily wait ends at the stop";
  EXPECT_EQ(site.requests.load(), 0);
  EXPECT_EQ(update_available(nullptr, 0), 0);
}

TEST_F(UpdateCheck, WorkerStopsAtOnceBetweenChecks) {
  release_page site;
  struct row {
    const char *page; /* the same version, then a page that fails */
  };
  const row rows[] = {{"/latest/v0.2.2"}, {"/missing"}};
  for (const row &r : rows) {
    ASSERT_EQ(update_set_page(site.url(r.page).c_str()), 1);
    int before = update_passes(), asked = site.requests.load();
    ASSERT_EQ(update_start(), 1);
    ASSERT_EQ(update_start(), 1) << "a second start while running adds no thread";
    ASSERT_TRUE(wait_until([&] { return update_passes() == before + 1; }, 10000)) << r.page;
    EXPECT_LT(stop_ms(), 10000) << r.page;
    EXPECT_EQ(update_passes(), before + 1) << r.page;
    EXPECT_GT(site.requests.load(), asked) << r.page;
    EXPECT_EQ(update_available(nullptr, 0), 0) << r.page;
  }
}

/* Last of the thread's tests: once a newer release is known, the run asks
** no more. */
TEST_F(UpdateCheck, WorkerLearnsANewerReleaseOnce) {
  release_page site;
  ASSERT_EQ(update_set_page(site.url("/latest/v0.3.0").c_str()), 1);
  EXPECT_EQ(update_available(nullptr, 0), 0);
  int before = update_passes();
  ASSERT_EQ(update_start(), 1);
  ASSERT_TRUE(wait_until([] { return update_available(nullptr, 0) == 1; }, 10000));
  char buf[UPDATE_TEXT_MAX], tiny[3];
  EXPECT_EQ(update_available(buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "0.3.0");
  EXPECT_EQ(update_available(tiny, sizeof tiny), 1);
  EXPECT_STREQ(tiny, "0.");
  EXPECT_LT(stop_ms(), 10000);
  EXPECT_EQ(site.requests.load(), 2) << "one redirect and one page";
  /* Known for the rest of the run: a new start asks nothing. */
  ASSERT_EQ(update_start(), 1);
  update_stop();
  EXPECT_EQ(site.requests.load(), 2);
  EXPECT_EQ(update_passes(), before + 1);
}

}  // namespace
