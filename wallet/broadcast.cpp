/*
** The broadcast: a finished transaction handed to one watched peer.
**
** The wallet dials the peer it was given, then the index's best-scored
** peers (those the serve plane holds last, since the transaction must
** leave), announces the transaction and watches the answer: an echo of the
** transaction proves the peer pooled it, a "reject" is final, silence
** means it was sent and not confirmed. Nothing here is retried: the queue
** decides what to send again.
*/
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "core/chain.h"
#include "indexer/net.h"
#include "indexer/serve.h"
#include "core/win_compat.h"
#include "names/attrib.h"
#include "wallet/wallet_parts.h"

namespace {

// DEADLINE_MS bounds the whole exchange in announce. HANDSHAKE_MS is given afresh to each receive
// in handshake, and READ_MS is the longest single wait in announce, so silence is acted on after 4
// of the 20 seconds.
const int64_t DEADLINE_MS = 20000, HANDSHAKE_MS = 8000, READ_MS = 4000;
const uint64_t VERSION_NONCE = 0xe0c1a28364452607ull;

// Closes the socket on every way out of a dialing attempt. It must not be copied: both copies
// would close the same descriptor.
struct sock_handle {
  int s = -1;
  ~sock_handle() {
    if (s >= 0) dnet_close(s);
  }
};

// The field order and widths are fixed by the peer protocol: 4+8+8+26+26+8+1+4+1 = 86 bytes.
// Services, both addresses and the start height are sent as zero, and the single zero byte is an
// empty user agent.
void version_payload(bytevec *p) {
  vec_le32(p, NET_PROTOCOL_VERSION);
  vec_le64(p, 0);
  vec_le64(p, (uint64_t)time(nullptr));
  vec_zero(p, 26);
  vec_zero(p, 26);
  vec_le64(p, VERSION_NONCE);
  vec_u8(p, 0);
  vec_le32(p, 0);
  vec_u8(p, 1);
}

// A steady clock, so that setting the system time cannot stretch or cut a deadline.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Succeeds once both "version" and "verack" have come, in either order, within ten messages. Other
// messages are dropped, except that a ping is answered.
int handshake(int s, const uint8_t magic[4]) {
  bytevec v;
  version_payload(&v);
  if (!net_send(s, magic, "version", v.data(), v.size())) return 0;
  int got_version = 0, got_verack = 0;
  for (int i = 0; i < 10 && !(got_version && got_verack); i++) {
    net_header h;
    uint8_t *p = nullptr;
    uint32_t n = 0;
    int r = net_recv(s, magic, &h, &p, &n, HANDSHAKE_MS);
    // A damaged message uses up one of the ten rounds but does not end the handshake.
    if (r == NET_BAD_CHECKSUM) continue;
    if (r != 1) return 0;
    if (strcmp(h.command, "version") == 0) {
      got_version = 1;
      net_send(s, magic, "verack", nullptr, 0);
    } else if (strcmp(h.command, "verack") == 0) {
      got_verack = 1;
    } else if (strcmp(h.command, "ping") == 0) {
      net_send(s, magic, "pong", p, n);
    }
    free(p);
  }
  return got_version && got_verack;
}

/* The first inventory entry names our transaction. */
int first_entry_is(const uint8_t *p, uint32_t n, const uint8_t txid[32]) {
  size_t pos = 0;
  uint64_t count = rd_varint(p, n, &pos);
  // The failed varint is ruled out first; then a whole entry must fit in what is left. The
  // comparison below skips the 4-byte type, so only the hash decides.
  if (count == UINT64_MAX || count < 1 || NET_INV_ENTRY > n - pos) return 0;
  return memcmp(p + pos + 4, txid, 32) == 0;
}

/* Prints the peer's reason and keeps it, printable, in why (never empty). */
void print_reject(const uint8_t *p, uint32_t n, char *why, size_t cap) {
  size_t pos = 0;
  uint64_t ml = rd_varint(p, n, &pos);
  // Set before parsing, so a malformed reject still leaves text: send_built takes a non-empty why
  // as proof of a rejection.
  snprintf(why, cap, "no reason given");
  // At least the code byte must follow the message name. With n = 10 and pos = 1, a length of 8
  // leaves the code at p[9]; a length of 9 is turned away.
  if (ml == UINT64_MAX || ml >= n - pos) {
    fprintf(stderr, "peer REJECTED tx: code 0x%02x reason \"%.*s\"\n", 0, 0, "");
    return;
  }
  pos += (size_t)ml;
  uint8_t code = p[pos++];
  uint64_t rl = rd_varint(p, n, &pos);
  /* The reason is printed within what the message really holds. */
  size_t have = pos <= n ? n - pos : 0;
  if (rl == UINT64_MAX) rl = 0;
  // The claimed length is never trusted: a claim of 300 with 40 bytes left gives 40.
  int len = (int)std::min<uint64_t>(std::min<uint64_t>(rl, have), 256);
  fprintf(stderr, "peer REJECTED tx: code 0x%02x reason \"%.*s\"\n", code, len, (const char *)p + pos);
  size_t k = 0;
  for (int i = 0; i < len && k + 1 < cap; i++) {
    char ch = (char)p[pos + (size_t)i];
    why[k++] = ch >= 0x20 && ch < 0x7f ? ch : '?';
  }
  if (k) why[k] = 0;
}

/* One announced transaction on one connected socket: 1, -1 or 0. */
int announce(int s, const uint8_t magic[4], const uint8_t *raw, size_t len, const uint8_t txid[32], char *why,
             size_t cap) {
  // One entry of 1+4+32 = 37 bytes, used first to announce the transaction and later, unchanged,
  // as the "getdata" that asks for it back.
  bytevec inv;
  vec_cs(&inv, 1);
  vec_le32(&inv, NET_INV_TX);
  vec_bytes(&inv, txid, 32);
  if (!net_send(s, magic, "inv", inv.data(), inv.size())) return 0;
  int sent = 0, probed = 0;
  int64_t end = now_ms() + DEADLINE_MS;
  while (now_ms() < end) {
    int64_t left = end - now_ms();
    net_header h;
    uint8_t *p = nullptr;
    uint32_t n = 0;
    int r = net_recv(s, magic, &h, &p, &n, (int)std::min<int64_t>(READ_MS, left));
    if (r == NET_BAD_CHECKSUM) continue;
    if (r == NET_FOREIGN) break;
    // Silence moves the exchange on a step: the first pushes the transaction unasked, the next
    // asks for it back, later ones only wait.
    if (r == 0) {
      if (now_ms() >= end) break;
      if (!sent) {
        net_send(s, magic, "tx", raw, len);
        sent = 1;
        fputs("  (no getdata \xe2\x80\x94 pushed tx unsolicited)\n", stderr);
      } else if (!probed) {
        net_send(s, magic, "getdata", inv.data(), inv.size());
        probed = 1;
      } else {
        /* a closed connection reads as 0 at once; wait out the rest */
        struct timespec ts = {0, 50 * 1000 * 1000};
        nanosleep(&ts, nullptr);
      }
      continue;
    }
    // 2 means keep listening. Outcomes are held here rather than returned at once, so that the
    // payload is freed first.
    int result = 2;
    if (strcmp(h.command, "ping") == 0) {
      net_send(s, magic, "pong", p, n);
    } else if (strcmp(h.command, "getdata") == 0 && first_entry_is(p, n, txid)) {
      net_send(s, magic, "tx", raw, len);
      sent = 1;
      // Asking right after sending lets a peer that pooled the transaction prove it by the echo.
      net_send(s, magic, "getdata", inv.data(), inv.size());
      probed = 1;
    } else if (strcmp(h.command, "tx") == 0 && n == len && memcmp(p, raw, len) == 0) {
      result = 1;
    } else if (strcmp(h.command, "reject") == 0) {
      print_reject(p, n, why, cap);
      result = 0;
    } else if (strcmp(h.command, "notfound") == 0 && sent && probed) {
      fputs("  peer answered notfound to the echo probe (relay pool miss \xe2\x80\x94 not proof of rejection)\n",
            stderr);
      result = -1;
    }
    free(p);
    if (result != 2) return result;
  }
  // -1 is nonzero on purpose: send_built records it as sent, while 0 marks the broadcast as
  // failed.
  if (sent) return -1;
  fputs("peer never took the tx\n", stderr);
  return 0;
}

/* The peers to try, in order: the one named (unless "auto"), then the
** index's best, each once. */
std::vector<std::string> peer_candidates(const char *peer, const char *db_path) {
  std::vector<std::string> cands;
  if (peer && peer[0] && strcmp(peer, "auto") != 0) cands.push_back(std::string(peer).substr(0, 79));
  idx_db *d = swl_db(db_path);
  // Without an index only the named peer, if there is one, remains.
  if (d) {
    char best[8][IDX_DB_ADDR];
    int n = idx_db_peers_best(d, best, 8);
    for (int i = 0; i < n; i++) {
      std::string s(best[i]);
      if (std::find(cands.begin(), cands.end(), s) == cands.end()) cands.push_back(s.substr(0, 79));
    }
  }
  return cands;
}

/* "host", "host:port" or "[v6]:port"; the coin's port when none is named. */
void host_port(const std::string &cand, uint16_t coin_port, std::string *host, uint16_t *port) {
  *port = coin_port;
  size_t colon = cand.rfind(':');
  *host = cand;
  if (colon != std::string::npos && colon + 1 < cand.size() &&
      cand.find_first_not_of("0123456789", colon + 1) == std::string::npos) {
    // A number too large for strtoul comes back as its maximum and fails the range check.
    // "host:70000" therefore stays whole as the host, with the coin's port.
    unsigned long p = strtoul(cand.c_str() + colon + 1, nullptr, 10);
    if (p > 0 && p < 65536) {
      *port = (uint16_t)p;
      *host = cand.substr(0, colon);
    }
  }
  // Brackets come off after the port is split: "[v6]:9000" gives "v6" and 9000.
  if (host->size() > 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
}

}  // namespace

// Returns 1 when the peer echoed the transaction, -1 when it was sent but not confirmed, 0 when it
// was rejected or never taken. On 0, a non-empty why means a rejection.
int swl_broadcast_why(const wallet_coin_params *coin, const char *peer, const char *db_path, const uint8_t *raw,
                      size_t len, const uint8_t txid[32], char *why, size_t cap) {
  why[0] = 0;
  std::vector<std::string> cands = peer_candidates(peer, db_path);
  // The first pass dials only peers the serve plane does not hold; the second, reached when none
  // of those completed a handshake, dials the held ones.
  for (int pass = 0; pass < 2; pass++) {
    for (const std::string &cand : cands) {
      std::string host;
      uint16_t port;
      host_port(cand, coin->port, &host, &port);
      int held = idx_serve_peer_held(host.c_str());
      if (pass == 0 && held) continue;
      if (pass == 1 && !held) continue;
      if (pass == 1)
        fprintf(stderr, "  every candidate is held by the serve plane \xe2\x80\x94 dialing %s anyway (tx must leave)\n",
                cand.c_str());
      sock_handle s;
      s.s = net_connect(host.c_str(), port);
      if (s.s < 0) {
        fprintf(stderr, "  %s unreachable\n", cand.c_str());
        continue;
      }
      if (!handshake(s.s, coin->magic)) {
        fprintf(stderr, "  %s handshake failed\n", cand.c_str());
        continue;
      }
      // The first peer to finish the handshake settles the result; even a rejection does not move
      // on to the next candidate.
      return announce(s.s, coin->magic, raw, len, txid, why, cap);
    }
  }
  fprintf(stderr, "no peer reachable for broadcast (%d candidates)\n", (int)cands.size());
  return 0;
}

int broadcast_tx(const wallet_coin_params *coin, const char *peer, const char *db_path, const uint8_t *raw,
                 size_t len, const uint8_t txid[32]) {
  char why[128];
  return swl_broadcast_why(coin, peer, db_path, raw, len, txid, why, sizeof why);
}

// An unknown coin or empty transaction returns 0 before any dialing, the same value as a failed
// broadcast.
int swl_rebroadcast(const char *coin, const char *peer, const char *db_path, const uint8_t *raw, size_t len,
                    const uint8_t txid[32]) {
  const wallet_coin_params *c = swl_coin_of(coin);
  if (!c || !raw || len == 0) return 0;
  return broadcast_tx(c, peer, db_path, raw, len, txid);
}
