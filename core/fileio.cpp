/*
** Whole-file reads and the shared raw-or-hex reader.
*/
#include "core/fileio.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/bytes.h"

// Loads a whole regular file into one buffer, then judges from its content whether the bytes are
// hex text. A first pass counts digits and rejects anything foreign, so the second can decode and
// skip white space without checking again. The buffer comes from malloc, so its owner must release
// it with free.
enum { READ_FILE_MAX = 0x10000000 };

uint8_t *read_file(const char *path, size_t *len) {
  std::unique_ptr<FILE, int (*)(FILE *)> f(fopen(path, "rb"), fclose);
  if (!f) return nullptr;
  struct stat st;
  if (fstat(fileno(f.get()), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      st.st_size > READ_FILE_MAX)
    return nullptr;
  size_t size = (size_t)st.st_size;
  // The extra byte holds the NUL and keeps the request above zero for an empty file.
  auto *buf = (uint8_t *)malloc(size + 1);
  if (!buf) return nullptr;
  if (fread(buf, 1, size, f.get()) != size) {
    free(buf);
    return nullptr;
  }
  buf[size] = 0;
  *len = size;
  return buf;
}

static int hex_digit(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

static bool blank(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

/* The number of hex digits when the text is hex, else 0. */
static size_t hex_digits(const uint8_t *p, size_t len) {
  size_t digits = 0;
  for (size_t i = 0; i < len; i++) {
    if (hex_digit(p[i]) >= 0) digits++;
    else if (!blank(p[i])) return 0;
  }
  // An odd count gives 0, just like no digits, so "abc" stays three raw bytes.
  return digits % 2 == 0 ? digits : 0;
}

int idx_read_bytes_file(const char *path, std::vector<uint8_t> *out) {
  size_t len = 0;
  std::unique_ptr<uint8_t, void (*)(void *)> buf(read_file(path, &len), free);
  if (!buf) return 0;
  const uint8_t *p = buf.get();
  size_t digits = hex_digits(p, len);
  if (!digits) {
    out->assign(p, p + len);
    return 1;
  }
  out->clear();
  out->reserve(digits / 2);
  int hi = -1;
  for (size_t i = 0; i < len; i++) {
    int v = hex_digit(p[i]);
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      // For "4f", hi is 4 and v is 15, giving 0x4f; hi survives white space between the two.
      out->push_back((uint8_t)(hi << 4 | v));
      hi = -1;
    }
  }
  return 1;
}
