/* libFuzzer target: record text and RDATA. The first byte picks a type, the
** rest is RDATA text. What builds meets its type's rule and prints back to
** text that builds the same bytes; the same bytes taken as peers' RDATA pass
** the rule or print, never crash. The zone file loader reads the input too. */
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dns/zone.h"

static const uint16_t TYPES_FUZZ[] = {1, 2, 5, 12, 15, 16, 28, 33, 44, 52, 61, 99, 41, 0, 200};

static int printable_plain(const uint8_t *d, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (d[i] < 0x20 || d[i] >= 0x7F || d[i] == '"' || d[i] == '\\') return 0;
  return 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  uint16_t type = TYPES_FUZZ[data[0] % (sizeof TYPES_FUZZ / sizeof TYPES_FUZZ[0])];
  std::string text((const char *)data + 1, size - 1);
  static zone_rec r, back;
  static char out[4096];
  memset(&r, 0, sizeof r);
  r.type = type;
  if (build_rdata(&r, text.c_str()) == 0) {
    if (!zone_rdata_check(type, r.rdata, r.rdata_len, nullptr)) abort();
    if (!zone_rdata_text(type, r.rdata, r.rdata_len, out, sizeof out)) abort();
    int plain = type != 16 || printable_plain(r.rdata + 1, r.rdata_len - 1u);
    memset(&back, 0, sizeof back);
    back.type = type;
    if (plain && (build_rdata(&back, out) != 0 || back.rdata_len != r.rdata_len ||
                  memcmp(back.rdata, r.rdata, r.rdata_len) != 0))
      abort();
  }
  if (size - 1 <= 512 && zone_rdata_check(type, data + 1, size - 1, nullptr) &&
      !zone_rdata_text(type, data + 1, size - 1, out, sizeof out))
    abort();
  /* The loader on the same bytes as a file. */
  static char path[64];
  if (!path[0]) {
    snprintf(path, sizeof path, "/tmp/lumanet-fuzz-zone-%d.txt", (int)getpid());
    atexit([] { unlink(path); });
  }
  FILE *f = fopen(path, "wb");
  if (f) {
    fwrite(data + 1, 1, size - 1, f);
    fclose(f);
    static zone_set z;
    int err = dup(2), null = open("/dev/null", 1);
    dup2(null, 2);
    zone_load(&z, path, "fuzz");
    dup2(err, 2);
    close(err);
    close(null);
  }
  return 0;
}
