/*
** Site icons into pixels: the bytes a site serves as "/favicon.ico" or
** "/favicon.png" become a small RGBA image for the Discover screen's cards.
** PNG, JPEG, GIF and BMP files go through stb_image; the ICO container and
** the headerless 32-bit bitmaps ICO files carry are read here.
**
** Everything in the input is hostile: the decoder reads every image's
** dimensions before it allocates, refuses anything over 512 x 512 pixels or
** an input over 256 KiB (what the fetcher ever reads of a body), and checks
** every offset and size in 64-bit arithmetic. An ICO inside an ICO is
** refused. Pure functions: no state, any thread.
*/
#ifndef LUMANET_GUI_FAVICON_DECODE_H
#define LUMANET_GUI_FAVICON_DECODE_H

#include <cstddef>
#include <cstdint>

enum {
  FAVICON_MAX_SIDE = 512,        /* widest and tallest image accepted, in pixels */
  FAVICON_MAX_BYTES = 0x40000,   /* longest input accepted: the fetcher's body cap */
};

/* A decoded image: 4 bytes a pixel (red, green, blue, alpha), top row
** first, width x height pixels, each side 1 to FAVICON_MAX_SIDE. */
struct favicon_image {
  uint8_t *pixels; /* malloc'd; release with favicon_free */
  int width, height;
};

/* Decodes an icon file of len bytes. 1 and *out filled; 0 with *out
** zeroed and the reason in err (cut to errsize; err may be null). Of an
** ICO's entries, those whose bytes lie wholly inside the file count, and
** the first of the widest wins. */
int favicon_decode(const uint8_t *data, size_t len, favicon_image *out, char *err, size_t errsize);

/* Frees the pixels and zeroes the record; a zeroed record is fine. */
void favicon_free(favicon_image *img);

#endif
