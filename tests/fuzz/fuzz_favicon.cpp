/* libFuzzer target: site icon files as a site may serve them. Whatever
** decodes is 1 to 512 pixels a side and every one of its pixel bytes can
** be read (ASan catches a buffer shorter than the size says). */
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "gui/favicon_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  favicon_image img;
  char err[96];
  if (!favicon_decode(data, size, &img, err, sizeof err)) {
    if (img.pixels || img.width || img.height || !err[0]) abort();
    return 0;
  }
  if (img.width < 1 || img.width > FAVICON_MAX_SIDE || img.height < 1 || img.height > FAVICON_MAX_SIDE) abort();
  volatile unsigned sum = 0; /* volatile: the reads are kept */
  for (size_t i = 0; i < (size_t)img.width * img.height * 4; i++) sum = sum + img.pixels[i];
  favicon_free(&img);
  return 0;
}
