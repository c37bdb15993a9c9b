/*
** Site icons into pixels. A site's icon comes from whoever runs the site,
** so every length, offset and dimension in it is checked before it is
** used: dimensions are read (stbi_info_from_memory) and bounded before any
** pixel buffer exists, products are taken in 64 bits, and only the four
** formats a browser would show as an icon reach stb_image at all (its TGA,
** PSD, HDR and PIC readers stay out of reach: TGA has no signature, so any
** garbage would otherwise be tried as one).
*/
#include "gui/favicon_decode.h"

#include <stb_image.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

enum {
  ICO_HEAD = 6,        /* reserved, type, entry count */
  ICO_ENTRY = 16,      /* one directory entry */
  DIB_MIN_HEADER = 40, /* BITMAPINFOHEADER */
  DIB_MAX_HEIGHT_FIELD = 2 * FAVICON_MAX_SIDE + 1,
};

/* File signatures of the formats handed to stb_image. */
struct favicon_magic {
  const char *bytes;
  size_t len;
};
const favicon_magic FAVICON_MAGIC[] = {
    {"\x89PNG\r\n\x1a\n", 8}, /* PNG */
    {"\xff\xd8\xff", 3},       /* JPEG */
    {"GIF87a", 6},             /* GIF */
    {"GIF89a", 6},
    {"BM", 2},                 /* BMP with its file header */
};

uint16_t rd16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
uint32_t rd32(const uint8_t *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

int favicon_fail(char *err, size_t errsize, const char *why) {
  if (err && errsize) snprintf(err, errsize, "%s", why);
  return 0;
}

int favicon_side_ok(uint64_t w, uint64_t h) {
  return w >= 1 && w <= FAVICON_MAX_SIDE && h >= 1 && h <= FAVICON_MAX_SIDE;
}

int favicon_is_ico(const uint8_t *data, size_t len) {
  return len >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 1 && data[3] == 0;
}

int favicon_stb_format(const uint8_t *data, size_t len) {
  for (const favicon_magic &m : FAVICON_MAGIC)
    if (len >= m.len && memcmp(data, m.bytes, m.len) == 0) return 1;
  return 0;
}

/* PNG, JPEG, GIF (first frame) or BMP through stb_image, 4 channels. The
** header's dimensions are checked before stb allocates for them. */
int favicon_decode_stb(const uint8_t *data, size_t len, favicon_image *out, char *err, size_t errsize) {
  int w = 0, h = 0, comp = 0;
  if (!stbi_info_from_memory(data, (int)len, &w, &h, &comp))
    return favicon_fail(err, errsize, "unreadable image header");
  if (!favicon_side_ok((uint64_t)(int64_t)w, (uint64_t)(int64_t)h))
    return favicon_fail(err, errsize, "image is not 1 to 512 pixels a side");
  int lw = 0, lh = 0;
  uint8_t *px = stbi_load_from_memory(data, (int)len, &lw, &lh, &comp, 4);
  if (!px) return favicon_fail(err, errsize, "image data does not decode");
  /* The loader read the header again; a second answer is not trusted. */
  if (lw != w || lh != h) {
    stbi_image_free(px);
    return favicon_fail(err, errsize, "image size changed while decoding");
  }
  out->pixels = px;
  out->width = w;
  out->height = h;
  return 1;
}

/* The bitmap an ICO entry holds without a file header: a BITMAPINFOHEADER,
** then 32-bit pixels bottom-up as blue, green, red, alpha, then the AND
** mask (counted in the height field, ignored here). */
int favicon_decode_dib(const uint8_t *data, size_t len, favicon_image *out, char *err, size_t errsize) {
  if (len < DIB_MIN_HEADER) return favicon_fail(err, errsize, "not an image");
  uint64_t header = rd32(data);
  uint64_t w = rd32(data + 4), hfield = rd32(data + 8);
  if (header < DIB_MIN_HEADER) return favicon_fail(err, errsize, "not an image");
  if (rd32(data + 16) != 0 || rd16(data + 14) != 32) return favicon_fail(err, errsize, "bitmap is not plain 32-bit");
  if (w < 1 || w > FAVICON_MAX_SIDE || hfield < 2 || hfield > DIB_MAX_HEIGHT_FIELD)
    return favicon_fail(err, errsize, "bitmap is not 1 to 512 pixels a side");
  uint64_t h = hfield / 2, row = w * 4;
  if (header + row * h > len) return favicon_fail(err, errsize, "bitmap pixels cut short");
  uint8_t *px = (uint8_t *)malloc((size_t)(row * h));
  if (!px) return favicon_fail(err, errsize, "out of memory");
  for (uint64_t y = 0; y < h; y++) {
    const uint8_t *src = data + header + (h - 1 - y) * row;
    uint8_t *dst = px + y * row;
    for (uint64_t x = 0; x < w; x++, src += 4, dst += 4) {
      dst[0] = src[2];
      dst[1] = src[1];
      dst[2] = src[0];
      dst[3] = src[3];
    }
  }
  out->pixels = px;
  out->width = (int)w;
  out->height = (int)h;
  return 1;
}

/* One image that is not an ICO: a known signature goes to stb_image,
** anything else may still be a headerless bitmap. */
int favicon_decode_single(const uint8_t *data, size_t len, favicon_image *out, char *err, size_t errsize) {
  if (favicon_stb_format(data, len)) return favicon_decode_stb(data, len, out, err, errsize);
  return favicon_decode_dib(data, len, out, err, errsize);
}

/* The ICO directory: the whole directory must be inside the file, and an
** entry counts only when its bytes lie after the directory and inside the
** file. The first of the widest counted entries is decoded; an entry that
** is itself an ICO is refused rather than followed. */
int favicon_decode_ico(const uint8_t *data, size_t len, favicon_image *out, char *err, size_t errsize) {
  if (len < ICO_HEAD + ICO_ENTRY) return favicon_fail(err, errsize, "ICO shorter than one entry");
  uint64_t count = rd16(data + 4);
  if (!count) return favicon_fail(err, errsize, "ICO without entries");
  uint64_t dir_end = ICO_HEAD + count * ICO_ENTRY;
  if (dir_end > len) return favicon_fail(err, errsize, "ICO directory cut short");
  uint64_t best_off = 0, best_size = 0;
  int best_w = 0;
  for (uint64_t i = 0; i < count; i++) {
    const uint8_t *e = data + ICO_HEAD + i * ICO_ENTRY;
    uint64_t size = rd32(e + 8), off = rd32(e + 12);
    if (size == 0 || size >= len || off < dir_end || off + size > len) continue;
    int w = e[0] ? e[0] : 256;
    if (w > best_w) {
      best_w = w;
      best_off = off;
      best_size = size;
    }
  }
  if (!best_w) return favicon_fail(err, errsize, "ICO has no entry inside the file");
  const uint8_t *img = data + best_off;
  if (favicon_is_ico(img, (size_t)best_size)) return favicon_fail(err, errsize, "ICO entry is itself an ICO");
  return favicon_decode_single(img, (size_t)best_size, out, err, errsize);
}

}  // namespace

int favicon_decode(const uint8_t *data, size_t len, favicon_image *out, char *err, size_t errsize) {
  if (err && errsize) err[0] = 0;
  if (!out) return favicon_fail(err, errsize, "no output");
  *out = favicon_image{};
  if (!data || !len) return favicon_fail(err, errsize, "empty");
  if (len > FAVICON_MAX_BYTES) return favicon_fail(err, errsize, "icon file over 256 KiB");
  if (favicon_is_ico(data, len)) return favicon_decode_ico(data, len, out, err, errsize);
  return favicon_decode_single(data, len, out, err, errsize);
}

void favicon_free(favicon_image *img) {
  if (!img) return;
  /* stb_image allocates from the C heap (libstb keeps the default
  ** STBI_MALLOC), as the bitmap path does, so one release serves both. */
  stbi_image_free(img->pixels);
  *img = favicon_image{};
}
