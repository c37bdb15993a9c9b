/* libFuzzer target: outside text on its way to the screen. A record's data
** of any type and bytes becomes text that fits its buffer; cleaning leaves
** valid UTF-8 with nothing that moves or hides other text; a paste keeps
** its bound; only a valid name becomes a site address, always of one form. */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gui/rules_site.h"
#include "gui/textguard.h"

namespace {

void check_clean(const char *s) {
  int n = (int)strlen(s);
  for (int i = 0; i < n;) {
    int len;
    uint32_t cp = text_utf8_next(s + i, n - i, &len);
    if (cp == 0xFFFD && memcmp(s + i, "\xef\xbf\xbd", 3) != 0) abort();
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069))
      abort();
    i += len;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  zone_rec rec = {};
  rec.type = (uint16_t)(data[0] << 8 | data[1]);
  size_t small = data[2] % 64 + 1;
  data += 3, size -= 3;
  rec.rdata_len = (uint16_t)(size < sizeof rec.rdata ? size : sizeof rec.rdata);
  memcpy(rec.rdata, data, rec.rdata_len);
  char out[1400], tiny[64];
  site_rdata_str(rec, out, sizeof out);
  if (strlen(out) >= sizeof out) abort();
  memset(tiny, 'x', sizeof tiny);
  site_rdata_str(rec, tiny, small);
  if (strlen(tiny) >= small) abort();

  std::string text((const char *)data, size);
  text = text.c_str();
  char clean[512];
  text_clean(clean, small + 8, text.c_str());
  check_clean(clean);
  text_clean(clean, sizeof clean, out);
  check_clean(clean);
  char paste[80];
  size_t n = text_clean_paste(paste, sizeof paste, text.c_str(), 79);
  if (n > 79 || strlen(paste) != n || strpbrk(paste, " \t\r\n")) abort();
  check_clean(paste);
  char url[128];
  if (text_site_url(text.c_str(), url, sizeof url)) {
    std::string want = "https://" + text + ".luma/";
    if (want != url || text.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") != std::string::npos) abort();
  }
  return 0;
}
