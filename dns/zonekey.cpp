/*
** The zone key: a hot key kept on disk beside the chain database that signs
** zone operations, so publishing needs the wallet's owner key only once per
** name (to sign the delegation certificate) and again when it nears expiry.
** A certificate is reused only while it delegates to this zone key, was
** signed by the wallet's current owner key (a restored or replaced wallet
** must delegate afresh) and has at least a week of blocks left.
*/
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "dns/dnsnet.h"
#include "dns/sp/cert.h"
#include "dns/sp/crypto.h"
#include "core/win_compat.h"
#include "wallet/signer.h"

namespace {

// Loads or creates the zone's signing key at boot, then supplies certificates in which the
// wallet's owner key delegates to it. zonekey_boot fills g_zk and has to succeed before keys or
// certificates are given out. zonekey_cert tries a small memory cache, then a file per name, and
// only then signs a new certificate, which it tries to save and puts in the cache. The mutex
// guards the cache but not g_zk, so boot belongs before other threads use the key.
enum { CERT_MAX = 256, CACHE = 16, RENEW_MARGIN = 10080, CERT_LIFE = 129600 };

// A len of 0 marks a free slot. owner is the wallet key at the time of caching, so a changed
// wallet is noticed without parsing the certificate again.
struct cert_entry {
  char name[64];
  uint8_t cert[CERT_MAX];
  size_t len;
  uint32_t not_after;
  uint8_t owner[33];
};

struct zk_state {
  int loaded = 0, created = 0;
  uint8_t sec[32], pub[33];
  std::string folder, coin, path;
};

zk_state g_zk;
std::mutex g_cache_lock;
cert_entry g_cache[CACHE];
int g_cache_next = 0;

// Skips other lines, such as "coin=", until a valid "seckey=" line is found. The public key is
// derived from the secret rather than read from the file.
int load_key(const char *path) {
  FILE *f = fopen(path, "r");
  if (!f) return 0;
  char line[256];
  int ok = 0;
  while (!ok && fgets(line, sizeof line, f)) {
    if (strncmp(line, "seckey=", 7) != 0) continue;
    uint8_t k[32];
    int good = 1;
    for (int i = 0; i < 32 && good; i++) {
      unsigned v;
      // "%2x" also accepts a single digit, so the second character of each pair is tested
      // separately; this also stops at the end of a short line.
      if (sscanf(line + 7 + 2 * i, "%2x", &v) != 1 || !isxdigit((unsigned char)line[8 + 2 * i])) good = 0;
      k[i] = (uint8_t)v;
    }
    if (good && sp_pubkey(k, g_zk.pub)) {
      memcpy(g_zk.sec, k, 32);
      ok = 1;
    }
  }
  fclose(f);
  if (!ok) fprintf(stderr, "zonekey: %s unreadable/malformed\n", path);
  g_zk.loaded = ok;
  return ok;
}

std::string cert_path(const char *name) { return g_zk.folder + "/zonecert-" + g_zk.coin + "-" + name + ".bin"; }

/* 1 when the certificate bytes may sign for the name at tip. */
int usable(const uint8_t *c, size_t len, const char *name, int64_t tip, const uint8_t owner33[33]) {
  sp_cert pc;
  if (!sp_cert_parse(SP_CERT_OWNER_KEY, c, len, &pc)) return 0;
  if (pc.name_len != strlen(name) || memcmp(pc.name, name, pc.name_len) != 0) return 0;
  if (memcmp(pc.delegate, g_zk.pub, 33) != 0 || !(pc.scope & SP_SCOPE_DNS)) return 0;
  if (memcmp(pc.owner_pubkey, owner33, 33) != 0) return 0;
  // At tip 100000 the certificate must expire after block 110080 to be reused.
  return tip + RENEW_MARGIN < (int64_t)pc.not_after;
}

}  // namespace

int zonekey_boot(const char *coin, const char *chain_db_path) {
  char tmp[1024];
  snprintf(tmp, sizeof tmp, "%s", chain_db_path);
  const char *slash = strrchr(tmp, '/');
  // "/data/chain.db" gives "/data", a bare file name gives ".", and "/chain.db" gives an empty
  // string that becomes "/".
  g_zk.folder = slash ? std::string(tmp, (size_t)(slash - tmp)) : ".";
  if (g_zk.folder.empty()) g_zk.folder = "/";
  g_zk.coin = coin;
  g_zk.path = g_zk.folder + "/zonekey-" + coin + ".key";
  g_zk.loaded = 0;
  // A readable key file is never replaced: if it is malformed, boot fails instead of creating a
  // new key.
  if (access(g_zk.path.c_str(), R_OK) == 0) return load_key(g_zk.path.c_str());
  mkdir(g_zk.folder.c_str(), 0700);
  uint8_t k[32];
  int good = 0;
  // Not every 32-byte value is a valid secret key, so a rejected draw is repeated, up to four
  // times.
  for (int i = 0; i < 4 && !good; i++) {
    if (getentropy(k, 32) != 0) {
      fprintf(stderr, "zonekey: getentropy: %s\n", strerror(errno));
      return 0;
    }
    good = sp_pubkey(k, g_zk.pub);
  }
  if (!good) return 0;
  // O_EXCL keeps an existing key from being overwritten. If another process created the file since
  // the access check, its key is loaded and this one is dropped.
  int fd = open(g_zk.path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return load_key(g_zk.path.c_str());
    fprintf(stderr, "zonekey: cannot create %s: %s\n", g_zk.path.c_str(), strerror(errno));
    return 0;
  }
  char text[128];
  int n = snprintf(text, sizeof text, "coin=%s\nseckey=", coin);
  for (int i = 0; i < 32; i++) n += snprintf(text + n, sizeof text - (size_t)n, "%02x", k[i]);
  n += snprintf(text + n, sizeof text - (size_t)n, "\n");
  int ok = write(fd, text, (size_t)n) == n;
  // close comes first in the expression so that the descriptor is released even after a failed
  // write.
  ok = close(fd) == 0 && ok;
  if (!ok) {
    fprintf(stderr, "zonekey: cannot create %s: %s\n", g_zk.path.c_str(), strerror(errno));
    return 0;
  }
  // The secret is adopted only once it has been written out, so no certificate names a key that
  // was never saved.
  memcpy(g_zk.sec, k, 32);
  g_zk.loaded = g_zk.created = 1;
  fprintf(stderr, "zonekey: created %s\n", g_zk.path.c_str());
  return 1;
}

int zonekey_loaded(void) { return g_zk.loaded; }

const char *zonekey_path(void) { return g_zk.path.c_str(); }

int zonekey_pubkey(uint8_t out33[33]) {
  if (!g_zk.loaded) return 0;
  memcpy(out33, g_zk.pub, 33);
  return 1;
}

/* The zone key's secret, for the signer on the mesh thread. */
int zonekey_secret(uint8_t out32[32]) {
  if (!g_zk.loaded) return 0;
  memcpy(out32, g_zk.sec, 32);
  return 1;
}

// Clears memory only; certificate files stay and are checked again at the next zonekey_cert call.
void zonekey_forget(void) {
  std::lock_guard<std::mutex> hold(g_cache_lock);
  memset(g_cache, 0, sizeof g_cache);
  g_cache_next = 0;
}

int zonekey_cert(const char *name, int64_t tip, uint8_t *out, size_t out_size) {
  // Held through file access and signing, so two callers cannot both build a certificate for the
  // same name.
  std::lock_guard<std::mutex> hold(g_cache_lock);
  size_t nl = name ? strlen(name) : 0;
  if (!g_zk.loaded || !WLT.ready || nl < 1 || nl > 32) return 0;
  for (cert_entry &e : g_cache) {
    if (!e.len || strcmp(e.name, name) != 0) continue;
    if (memcmp(e.owner, WLT.pubkey, 33) == 0 && tip + RENEW_MARGIN < (int64_t)e.not_after && e.len <= out_size) {
      memcpy(out, e.cert, e.len);
      return (int)e.len;
    }
    e.len = 0; /* stale or from another owner key */
  }
  uint8_t c[CERT_MAX];
  long len = 0;
  std::string path = cert_path(name);
  FILE *f = fopen(path.c_str(), "rb");
  if (f) {
    len = (long)fread(c, 1, sizeof c, f);
    fclose(f);
    // An unusable file is treated like a missing one and leads to a new signature.
    if (!usable(c, (size_t)len, name, tip, WLT.pubkey)) len = 0;
  }
  if (!len) {
    // Signed at tip 500000, the certificate expires at 629600 and is reused up to tip 619519.
    len = sp_cert_build_p2pkh(name, nl, WLT.privkey, g_zk.pub, SP_SCOPE_DNS, (uint32_t)(tip + CERT_LIFE), c, sizeof c);
    if (len <= 0) return 0;
    // Writing beside the target and renaming keeps a partial file from taking its place. A failed
    // save is tolerated: the certificate is still returned and cached.
    std::string tmp = path + ".tmp";
    FILE *w = fopen(tmp.c_str(), "wb");
    if (w) {
      int ok = fwrite(c, 1, (size_t)len, w) == (size_t)len;
      ok = fclose(w) == 0 && ok;
      if (ok) rename(tmp.c_str(), path.c_str());
      else unlink(tmp.c_str());
    }
  }
  // Parsing supplies not_after for the cache entry, whether the bytes came from the file or were
  // just signed.
  sp_cert pc;
  if (!sp_cert_parse(SP_CERT_OWNER_KEY, c, (size_t)len, &pc) || (size_t)len > out_size) return 0;
  int slot = -1;
  for (int i = 0; i < CACHE && slot < 0; i++)
    if (!g_cache[i].len) slot = i;
  // With every slot taken, entries are replaced in turn, starting at slot 0 and wrapping after
  // slot 15.
  if (slot < 0) slot = g_cache_next++ % CACHE;
  cert_entry &e = g_cache[slot];
  snprintf(e.name, sizeof e.name, "%s", name);
  memcpy(e.cert, c, (size_t)len);
  e.len = (size_t)len;
  e.not_after = pc.not_after;
  memcpy(e.owner, WLT.pubkey, 33);
  memcpy(out, c, (size_t)len);
  return (int)len;
}
