/*
** The broadcast: a finished transaction handed to one watched peer.
**
** The wallet dials the peer it was given, then the index's best-scored
** peers (those the serve plane holds last, since the transaction must
** leave), announces the transaction and watches the answer: an echo of the
** transaction proves the peer pooled it, a "reject" naming it before its
** bytes left is final (one naming it later, or naming anything else, is
** not), silence means it was sent and not confirmed. Nothing here is
** retried: the queue decides what to send again.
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

/* The handshake; *start_height is the chain height the peer's version gave
** (0 when it gave none). */
int handshake(int s, const uint8_t magic[4], int64_t *start_height) {
  *start_height = 0;
  bytevec v;
  version_payload(&v);
  if (!net_send(s, magic, "version", v.data(), v.size())) return 0;
  int got_version = 0, got_verack = 0;
  for (int i = 0; i < 10 && !(got_version && got_verack); i++) {
    net_header h;
    uint8_t *p = nullptr;
    uint32_t n = 0;
    int r = net_recv(s, magic, &h, &p, &n, HANDSHAKE_MS);
    if (r == NET_BAD_CHECKSUM) continue;
    if (r != 1) return 0;
    if (strcmp(h.command, "version") == 0) {
      got_version = 1;
      net_version_info vi;
      net_version_parse(p, n, &vi);
      if (vi.ok && vi.start_height > 0) *start_height = vi.start_height;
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

/* A "reject" as the peer wrote it: the message it refuses ("tx"), the
** code, the reason, and for a transaction the hash it names. Every field
** is read within what the message really holds. */
struct reject_msg {
  char message[16];
  uint8_t code;
  char reason[128]; /* printable, never empty */
  int has_hash;
  uint8_t hash[32];
};

/* A var-string within the payload: its bytes and length, 0 when it runs
** past the end (then *len is what is there). */
int var_string(const uint8_t *p, uint32_t n, size_t *pos, const uint8_t **s, size_t *len) {
  uint64_t l = rd_varint(p, n, pos);
  size_t have = *pos <= n ? n - *pos : 0;
  *s = p + std::min<size_t>(*pos, n);
  if (l == UINT64_MAX || l > have) {
    *len = l == UINT64_MAX ? 0 : have;
    *pos = n;
    return 0;
  }
  *len = (size_t)l;
  *pos += (size_t)l;
  return 1;
}

void printable(const uint8_t *s, size_t n, char *out, size_t cap) {
  size_t k = 0;
  for (size_t i = 0; i < n && k + 1 < cap; i++) out[k++] = s[i] >= 0x20 && s[i] < 0x7f ? (char)s[i] : '?';
  out[k] = 0;
}

void read_reject(const uint8_t *p, uint32_t n, reject_msg *r) {
  memset(r, 0, sizeof *r);
  size_t pos = 0, len = 0;
  const uint8_t *s = nullptr;
  int whole = var_string(p, n, &pos, &s, &len);
  printable(s, len, r->message, sizeof r->message);
  if (whole && pos < n) r->code = p[pos++];
  else whole = 0;
  if (whole) {
    whole = var_string(p, n, &pos, &s, &len);
    printable(s, std::min<size_t>(len, 256), r->reason, sizeof r->reason);
  }
  /* the hash follows a reason that ends inside the message */
  if (whole && n - pos >= 32) {
    memcpy(r->hash, p + pos, 32);
    r->has_hash = 1;
  }
  fprintf(stderr, "peer REJECTED tx: code 0x%02x reason \"%s\"%s\n", r->code, r->reason,
          r->has_hash ? "" : " (names no transaction)");
  if (!r->reason[0]) snprintf(r->reason, sizeof r->reason, "no reason given");
}

/* One announced transaction on one connected socket: 1 echoed, -1 sent
** without echo, 0 not sent. Only a reject that names this transaction
** counts: a peer may refuse some other transaction of ours, or another
** peer's, on the same connection. Once the bytes have left, the peer may
** still relay them and a block may still take them, so a later refusal
** keeps the send as sent, its reason in why and *after_send set: a wallet
** that forgot it would pay a second time. */
int announce(int s, const uint8_t magic[4], const uint8_t *raw, size_t len, const uint8_t txid[32], char *why,
             size_t cap, int *after_send) {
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
    int result = 2;
    if (strcmp(h.command, "ping") == 0) {
      net_send(s, magic, "pong", p, n);
    } else if (strcmp(h.command, "getdata") == 0 && first_entry_is(p, n, txid)) {
      net_send(s, magic, "tx", raw, len);
      sent = 1;
      net_send(s, magic, "getdata", inv.data(), inv.size());
      probed = 1;
    } else if (strcmp(h.command, "tx") == 0 && n == len && memcmp(p, raw, len) == 0) {
      result = 1;
    } else if (strcmp(h.command, "reject") == 0) {
      reject_msg rj;
      read_reject(p, n, &rj);
      if (strcmp(rj.message, "tx") == 0 && rj.has_hash && memcmp(rj.hash, txid, 32) == 0) {
        snprintf(why, cap, "%s", rj.reason);
        *after_send = sent;
        result = sent ? -1 : 0;
      }
    } else if (strcmp(h.command, "notfound") == 0 && sent && probed) {
      fputs("  peer answered notfound to the echo probe (relay pool miss \xe2\x80\x94 not proof of rejection)\n",
            stderr);
      result = -1;
    }
    free(p);
    if (result != 2) return result;
  }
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

int swl_broadcast_why(const wallet_coin_params *coin, const char *peer, const char *db_path, const uint8_t *raw,
                      size_t len, const uint8_t txid[32], char *why, size_t cap, swl_send_note *note) {
  why[0] = 0;
  note->after_send = 0;
  note->stale = 0;
  note->peer_height = 0;
  std::vector<std::string> cands = peer_candidates(peer, db_path);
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
      int64_t height = 0;
      if (!handshake(s.s, coin->magic, &height)) {
        fprintf(stderr, "  %s handshake failed\n", cand.c_str());
        continue;
      }
      /* The last look before a name action leaves: built on an index this
      ** far behind the peer's chain, its anchor, rent and deadlines are
      ** the old chain's, and the fold would drop it with its coins. */
      if (note->index_tip >= 0 && height > note->index_tip + SWL_CATCHUP_LAG) {
        fprintf(stderr, "  %s is at height %lld, the index at %lld \xe2\x80\x94 not sent to it\n", cand.c_str(),
                (long long)height, (long long)note->index_tip);
        /* one peer's word is no proof: another that agrees with the index takes it */
        note->peer_height = std::max(note->peer_height, height);
        continue;
      }
      return announce(s.s, coin->magic, raw, len, txid, why, cap, &note->after_send);
    }
  }
  if (note->peer_height > 0) {
    note->stale = 1; /* every peer that answered is past the index */
    return 0;
  }
  fprintf(stderr, "no peer reachable for broadcast (%d candidates)\n", (int)cands.size());
  return 0;
}

int broadcast_tx(const wallet_coin_params *coin, const char *peer, const char *db_path, const uint8_t *raw,
                 size_t len, const uint8_t txid[32]) {
  char why[128];
  swl_send_note note = {};
  note.index_tip = -1;
  return swl_broadcast_why(coin, peer, db_path, raw, len, txid, why, sizeof why, &note);
}

// An unknown coin or empty transaction returns 0 before any dialing, the same value as a failed
// broadcast.
int swl_rebroadcast(const char *coin, const char *peer, const char *db_path, const uint8_t *raw, size_t len,
                    const uint8_t txid[32]) {
  const wallet_coin_params *c = swl_coin_of(coin);
  if (!c || !raw || len == 0) return 0;
  return broadcast_tx(c, peer, db_path, raw, len, txid);
}
