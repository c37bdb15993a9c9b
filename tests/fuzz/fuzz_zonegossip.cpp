/* libFuzzer target: zone mesh messages as a peer sends them, through the
** parsers and through a mesh over a real (temporary) zone store: nothing a
** peer sends may crash it or grow what it holds past its bounds. */
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "dns/dns_state.h"
#include "dns/mesh.h"

namespace {

int owner(void *, const char *, uint8_t out[20]) {
  memset(out, 7, 20);
  return 1;
}
int header(void *, int64_t h, uint8_t out[32]) {
  if (h > 100) return 0;
  memset(out, (int)h, 32);
  return 1;
}
int64_t tip(void *) { return 100; }
int sink(serve_conn *, const char *, const uint8_t *, size_t) { return 1; }

struct world {
  sp_state *st;
  dnm_mesh *m;
  uint64_t link;
  world() {
    char dir[] = "/tmp/fuzz-gossip-XXXXXX";
    std::string path = std::string(mkdtemp(dir)) + "/z.db";
    st = dns_state_open(path.c_str());
    sp_oracle o{nullptr, owner, header, tip, nullptr};
    m = dnm_new(st, &o, nullptr);
    link = dnm_up(m, (serve_conn *)1, sink);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static world w;
  if (size < 1) return 0;
  const char *cmds[] = {"zinv", "zget", "zdat"};
  const uint8_t *p = data + 1;
  size_t n = size - 1;
  int e;
  char name[33];
  if (data[0] % 3 == 0 && dnm_parse_inv(p, n, &e) && (e < 0 || e > DNM_INV_MAX)) abort();
  if (data[0] % 3 == 2 && dnm_parse_dat(p, n, name, &e) && (strlen(name) > 32 || e > DNM_DAT_OPS_MAX)) abort();
  dnm_msg(w.m, w.link, cmds[data[0] % 3], p, n);
  dnm_tick(w.m);
  if (dnm_held(w.m) > DNM_HOLD_PER_PEER) abort();
  return 0;
}
