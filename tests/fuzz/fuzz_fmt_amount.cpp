/* libFuzzer target: amounts typed or pasted into the desktop program's
** fields. Whatever parses is a non-negative koinu count whose shown text,
** less its group commas, parses back to the same count. */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "gui/fmt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text((const char *)data, size);
  int64_t v = -1;
  if (!fmt_parse_amount(text.c_str(), &v)) return 0;
  if (v < 0) abort();
  char shown[64];
  std::string typed;
  for (const char *p = fmt_amount(shown, sizeof shown, v); *p; p++)
    if (*p != ',') typed += *p;
  int64_t again = -1;
  if (!fmt_parse_amount(typed.c_str(), &again) || again != v) abort();
  return 0;
}
