/* libFuzzer target: what the system tools print back (certutil listings,
** gsettings values, resolvectl tables) and program paths written into the
** autostart entry. */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/sysinstall.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text((const char *)data, size);
  std::string c(text.c_str()); /* the tools' output reaches the parsers as C text */

  char nick[256], trust[32];
  if (sysinstall_parse_nss_line(c.c_str(), nick, sizeof nick, trust, sizeof trust)) {
    int commas = 0;
    for (const char *p = trust; *p; p++) commas += *p == ',';
    if (!*nick || commas != 2) abort();
  }

  char val[512];
  if (sysinstall_parse_gvariant_string(c.c_str(), val, sizeof val)) {
    /* what was read quotes back to the same text */
    std::string q = "'";
    for (const char *p = val; *p; p++) {
      if (*p == '\n') q += "\\n";
      else if (*p == '\t') q += "\\t";
      else if (*p == '\r') q += "\\r";
      else if (*p == '\\' || *p == '\'') q += '\\', q += *p;
      else q += *p;
    }
    q += "'";
    char again[1024];
    if (!sysinstall_parse_gvariant_string(q.c_str(), again, sizeof again) || strcmp(val, again) != 0) abort();
  }

  size_t cut = c.find('\x01');
  std::string doms = cut == std::string::npos ? c : c.substr(0, cut);
  std::string dns = cut == std::string::npos ? c : c.substr(cut + 1);
  sysinstall_parse_resolved(doms.c_str(), dns.c_str(), "luma");

  char exec[2048];
  if (sysinstall_desktop_exec(c.c_str(), exec, sizeof exec)) {
    size_t n = strlen(exec);
    if (n < 2 || exec[0] != '"' || exec[n - 1] != '"') abort();
  }
  return 0;
}
