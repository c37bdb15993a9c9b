/* The web front door's request head: the head splitter, the PAC/CONNECT/
** redirect parser (a redirect's Location must stay one clean header line and
** a tunnel only ever goes to a .luma host), and the error page built with the
** bytes as the requested name. */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tls/ca.h"
#include "tls/proxy.h"
#include "tls/webproxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *p = (const char *)data;
  long hl = pac_head_len(p, size);
  size_t len = hl > 0 ? (size_t)hl : size;
  pac_request r;
  pac_parse(p, len, &r);
  if (r.kind == PAC_REDIRECT) {
    for (const char *c = r.location; *c; c++)
      if ((unsigned char)*c < 0x21 || (unsigned char)*c >= 0x7f) abort();
  }
  if (r.kind == PAC_CONNECT) {
    char lower[260];
    if (!ca_host_valid(r.host, "luma", lower, sizeof lower)) abort();
  }
  std::string name(p, size > 300 ? 300 : size);
  proxy_page pg = {};
  pg.status = 502;
  pg.title = "TLS error talking to the origin";
  pg.name = name.c_str();
  pg.verdict = name.c_str();
  static char out[40000];
  size_t n = proxy_error_page(&pg, out, sizeof out);
  std::string page(out, n);
  size_t body = page.find("\r\n\r\n");
  if (n == 0 || body == std::string::npos) abort();
  if (page.find('<', page.find("<span class=nm>") + 15) != page.find("</span>", page.find("<span class=nm>"))) abort();
  return 0;
}
