/*
** The serve loop's frame dispatch: splitting what a peer sent into frames
** and answering each (handshake, addresses, headers and blocks from the
** header store, inventories, transactions through the mempool, the mesh's
** "dn" messages through the hooks).
*/
#include "indexer/serve_loop.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "core/bytes.h"
#include "indexer/coins.h"
#include "indexer/db.h"
#include "indexer/mempool.h"
#include "indexer/net.h"
#include "indexer/node.h"
#include "indexer/pow.h"
#include "indexer/serve_store.h"
#include "core/sha256.h"
#include "core/win_compat.h"

namespace srv {

/* ---- Sending ----------------------------------------------------------------- */

bool flush(serve_conn *c, int64_t now) {
  // Writes until the queue is empty or the socket would block. A full socket is no failure: the
  // rest stays queued for a later POLLOUT, and only a closed or broken connection gives false.
  while (c->out_off < c->out.size()) {
    long n = dnet_write(c->fd, c->out.data() + c->out_off, c->out.size() - c->out_off);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) return false;
    c->out_off += (size_t)n;
    // Any progress restarts the stall clock that liveness() compares with SEND_STALL, so a slow
    // peer that still reads is kept.
    c->out_moved = now;
  }
  if (c->out_off == c->out.size()) {
    c->out.clear();
    c->out_off = 0;
  } else if (c->out_off > (1 << 16) && c->out_off > c->out.size() / 2) {
    // The written prefix is cut off only when it passes 64 KiB and half the queue, so a cut moves
    // fewer bytes than were already sent. With 200,000 bytes queued and 120,000 written, 80,000
    // move to the front.
    c->out.erase(c->out.begin(), c->out.begin() + (long)c->out_off);
    c->out_off = 0;
  }
  return true;
}

// Queues one frame and never closes the slot itself: a failure only sets doomed, and drop_doomed()
// closes it between phases. Callers may therefore go on using the slot, or walk all slots, after a
// failed send.
bool send_raw(serve_conn *c, const char *cmd, const uint8_t *p, size_t len) {
  if (c->fd < 0 || c->doomed) return false;
  size_t queued = c->queued();
  if (queued + NET_HEADER_SIZE + len > SEND_CAP) {
    fprintf(stderr, "serve: %s too slow (%zu bytes unread) \xe2\x80\x94 dropping\n", c->addr, queued);
    c->doomed = true;
    return false;
  }
  int64_t now = now_s();
  // The stamp of an idle queue is old. Without a restart here, liveness() would count the idle
  // time as a stall.
  if (!queued) c->out_moved = now;
  net_frame_append(&c->out, c->coin->magic, cmd, p, len);
  // With older bytes still queued the socket was already full, so the frame waits for
  // write_ready() to send it in order.
  if (!queued && !flush(c, now)) c->doomed = true;
  return !c->doomed;
}

bool send(serve_conn *c, const char *cmd, const std::vector<uint8_t> &p) {
  return send_raw(c, cmd, p.empty() ? nullptr : p.data(), p.size());
}

void put_inv(std::vector<uint8_t> *o, uint32_t type, const uint8_t hash[32]) {
  vec_le32(o, type);
  vec_bytes(o, hash, 32);
}

void send_version(loop *L, serve_conn *c) {
  // A dialled peer gets our version from dial_ready(), and on_version() calls here again for both
  // directions. The flag keeps it to one version per connection.
  if (c->version_sent) return;
  std::vector<uint8_t> v;
  int64_t h = L->start_height;
  if (c->inbound) {
    uint8_t tip[32];
    idx_db_load_sync(L->db, &h, tip);
  }
  net_version_payload(&v, L->services, h);
  send(c, "version", v);
  c->version_sent = true;
}

/* ---- Dispatch ------------------------------------------------------------------- */

void learn_own(loop *L, const net_version_info &vi) {
  // The first peer to report an IPv4 address for us settles it; later reports change nothing while
  // own is set. The port is the loop's own.
  if (L->own[0] || !vi.receiver_ipv4[0]) return;
  snprintf(L->own, sizeof L->own, "%s:%u", vi.receiver_ipv4, (unsigned)L->port);
  net_external_set(vi.receiver_ipv4);
}

/* The addresses a peer sent go to the peer book. */
void learn_addrs(loop *L, serve_conn *c, const uint8_t *p, size_t len, int mesh) {
  std::vector<net_addr> got = net_addrs_of(p, len);
  book_note(idx_db_peers_learn(L->db, got.data(), got.size(), mesh, wall_s()), "addresses", c->addr);
}

/* The hashes of a getheaders/getblocks locator, 32 bytes each; false when
** it is malformed or names more than 2000. */
bool read_locator(const uint8_t *p, size_t len, std::vector<uint8_t> *hashes) {
  cur k = cur_make(p, len);
  cur_u32(&k);
  uint64_t n = cur_varint(&k);
  // The count is checked against the bytes present before anything is allocated, and dividing
  // avoids overflow in n * 32. With 100 bytes left, at most 3 hashes are accepted. Bytes after the
  // hashes, such as a stop hash, are ignored.
  if (k.err || n > 2000 || n > cur_left(&k) / 32) return false;
  hashes->resize(n * 32);
  cur_copy(&k, hashes->data(), hashes->size());
  return !k.err;
}

void on_getheaders(loop *L, serve_conn *c, const uint8_t *p, size_t len) {
  std::vector<uint8_t> loc;
  if (!L->store || !read_locator(p, len, &loc)) return;
  int64_t from = serve_store_locate(L->store, loc.data(), loc.size() / 32);
  // When no locator hash is known, the answer starts from the store's floor instead of being
  // refused.
  if (from < 0) from = serve_store_win_floor(L->store) - 1;
  std::vector<uint8_t> out(FRAME_MAX);
  std::vector<size_t> lens(2000);
  int count = 0;
  size_t used = serve_store_headers_aux_from(L->store, from, out.data(), out.size(), 2000, lens.data(), &count);
  if (count == 0) return;
  std::vector<uint8_t> msg;
  vec_cs(&msg, (uint64_t)count);
  // The records are packed back to back with differing lengths, so lens is needed to find each
  // one: lengths 80 and 300 put the third record at offset 380.
  size_t off = 0;
  for (int i = 0; i < count; i++) { /* each header (with its proof) and a zero tx count */
    msg.insert(msg.end(), out.begin() + (long)off, out.begin() + (long)(off + lens[i]));
    msg.push_back(0);
    off += lens[i];
  }
  (void)used;
  send(c, "headers", msg);
}

void on_getblocks(loop *L, serve_conn *c, const uint8_t *p, size_t len) {
  std::vector<uint8_t> loc;
  if (!L->store || !read_locator(p, len, &loc)) return;
  int64_t from = serve_store_locate(L->store, loc.data(), loc.size() / 32);
  int64_t floor = serve_store_win_floor(L->store);
  // Unlike getheaders there is no fallback here. With a floor of 1000, a match at 999 is served
  // and one at 998 is not.
  if (from < 0 || floor < 0 || from < floor - 1) return;
  uint8_t hashes[500][32];
  int n = serve_store_hashes_from(L->store, from, hashes, 500);
  std::vector<uint8_t> msg;
  vec_cs(&msg, (uint64_t)n);
  for (int i = 0; i < n; i++) put_inv(&msg, NET_INV_BLOCK, hashes[i]);
  send(c, "inv", msg);
}

/* Entries are queued and answered as the peer takes what it was sent, so
** a request for many blocks never fills memory or holds up the loop. */
void on_getdata(loop *L, serve_conn *c, const uint8_t *p, size_t len) {
  cur k = cur_make(p, len);
  uint64_t n = cur_varint(&k);
  for (uint64_t i = 0; i < n && i < 50000 && !k.err; i++) {
    const uint8_t *e = cur_bytes(&k, 36);
    // The limit covers entries still waiting from earlier requests too: at most 50,000, or
    // 1,800,000 bytes. Entries beyond it are ignored without a reply.
    if (k.err || c->want.size() - c->want_off >= 50000 * 36) break;
    c->want.insert(c->want.end(), e, e + 36);
  }
  serve_wants(L, c);
}

void serve_wants(loop *L, serve_conn *c) {
  // Stops once SEND_PAUSE bytes are queued; write_ready() calls again when the queue has drained
  // below that. Until the list is used up, dispatch_buffered() handles no further frames from this
  // peer.
  while (c->want_off < c->want.size() && c->queued() < SEND_PAUSE && c->fd >= 0 && !c->doomed) {
    const uint8_t *e = c->want.data() + c->want_off;
    // Moving on before the lookup means that an entry we don't hold is skipped, with no notfound
    // sent.
    c->want_off += 36;
    uint32_t type = get_le32(e);
    const uint8_t *h = e + 4;
    uint8_t *data = nullptr;
    size_t dlen = 0;
    if (type == NET_INV_BLOCK && serve_store_block(L->store, h, &data, &dlen)) {
      send_raw(c, "block", data, dlen);
    } else if (type == NET_INV_TX && (data = mempool_get_copy(h, &dlen))) {
      send_raw(c, "tx", data, dlen);
    }
    // The block or transaction copy belongs to this loop. It is still null when neither lookup
    // matched, which free() accepts.
    free(data);
  }
  if (c->want_off == c->want.size()) {
    c->want.clear();
    c->want_off = 0;
  }
}

void on_inv(loop *L, serve_conn *c, const uint8_t *p, size_t len) {
  cur k = cur_make(p, len);
  uint64_t n = cur_varint(&k);
  std::vector<uint8_t> txs, blocks;
  int n_tx = 0, n_blk = 0;
  for (uint64_t i = 0; i < n && i < 50000 && !k.err; i++) {
    uint32_t type = cur_u32(&k);
    const uint8_t *h = cur_bytes(&k, 32);
    if (k.err) break;
    // One inv leads to at most 128 transaction and 16 block requests. Anything beyond that is not
    // remembered.
    if (type == NET_INV_TX && n_tx < 128 && !mempool_seen(h)) {
      put_inv(&txs, NET_INV_TX, h);
      n_tx++;
    } else if (type == NET_INV_BLOCK && L->store && c->handshaken && n_blk < 16 && !serve_store_have(L->store, h)) {
      put_inv(&blocks, NET_INV_BLOCK, h);
      n_blk++;
    }
  }
  if (!n_tx && !n_blk) return;
  std::vector<uint8_t> msg;
  // The count comes first on the wire, so the accepted entries are gathered in two lists before
  // the message is built.
  vec_cs(&msg, (uint64_t)(n_tx + n_blk));
  msg.insert(msg.end(), txs.begin(), txs.end());
  msg.insert(msg.end(), blocks.begin(), blocks.end());
  send(c, "getdata", msg);
}

/* A block from a peer is staged only when it could extend what we know and,
** on a coin that checks proof of work, carries its work: otherwise any
** peer could evict real staged blocks and trigger a sync pass per message. */
void on_block(loop *L, const uint8_t *p, size_t len) {
  if (!L->store || len < 80) return;
  // p + 4 is the previous block's hash, after the 4-byte version. The parent must be in the header
  // store, in the database, the sync tip or the coin's checkpoint; otherwise the block is ignored.
  if (!serve_store_have(L->store, p + 4) && idx_db_block_height_by_hash(L->db, p + 4) < 0) {
    int64_t h;
    uint8_t tip[32];
    if (!(idx_db_load_sync(L->db, &h, tip) && memcmp(tip, p + 4, 32) == 0) &&
        memcmp(L->coin->checkpoint_hash, p + 4, 32) != 0)
      return;
  }
  if (L->coin->pow_limit_bits) {
    size_t used = 0;
    char why[160];
    if (!idx_pow_check2(p, len, idx_pow_params_of(L->coin), &used, why, sizeof why)) return;
  }
  uint8_t hash[32];
  idx_sha256d(p, 80, hash);
  if (serve_store_stage_put(L->store, hash, p + 4, p, len, wall_s())) idx_serve_stage_seq++;
}

void on_tx(loop *L, serve_conn *from, const uint8_t *p, size_t len) {
  uint8_t txid[32];
  char why[128];
  if (!mempool_accept(p, len, txid, why, sizeof why)) return;
  // The leading 1 is the entry count. The inv goes to every handshaken peer but the sender, and
  // only after the mempool has accepted the transaction.
  std::vector<uint8_t> msg = {1};
  put_inv(&msg, NET_INV_TX, txid);
  for (serve_conn &c : L->slots)
    if (&c != from && c.fd >= 0 && c.handshaken) send(&c, "inv", msg);
}

void on_getaddr(loop *L, serve_conn *c, bool mesh) {
  std::vector<uint8_t> body;
  size_t pos = 0;
  body.resize(1000 * NET_ADDR_ENTRY);
  int n = 0;
  uint32_t now = (uint32_t)wall_s();
  // Our own address goes first, to mesh peers only while we listen. Here and below, n grows only
  // when addr_entry() succeeds, so the count sent matches the bytes written up to pos.
  if (L->own[0] && (!mesh || L->listener >= 0) && addr_entry(body.data(), &pos, body.size(), L->own,
                                                             mesh ? NET_SERVICE_LIMITED : 0, now))
    n++;
  if (mesh) {
    char addrs[256][IDX_DB_ADDR];
    int k = idx_db_peers_dnet(L->db, addrs, 256, 0);
    for (int i = 0; i < k && n < 256; i++)
      if (strcmp(addrs[i], L->own) != 0 && addr_entry(body.data(), &pos, body.size(), addrs[i], 0, now)) n++;
  } else {
    std::vector<char[IDX_DB_ADDR]> addrs(1000);
    std::vector<int64_t[2]> vals(1000);
    int k = idx_db_peers_rows(L->db, addrs.data(), vals.data(), 1000);
    for (int i = 0; i < k && n < 1000; i++)
      if (addr_entry(body.data(), &pos, body.size(), addrs[i], (uint64_t)vals[i][0], (uint32_t)vals[i][1])) n++;
  }
  std::vector<uint8_t> msg;
  vec_cs(&msg, (uint64_t)n);
  msg.insert(msg.end(), body.begin(), body.begin() + (long)pos);
  send(c, mesh ? "dnaddr" : "addr", msg);
}

void on_version(loop *L, serve_conn *c, const uint8_t *p, size_t len) {
  net_version_info vi;
  net_version_parse(p, len, &vi);
  // The nonce is this process's own, so meeting it again means we dialled ourselves. The slot is
  // given up at once and must not be used afterwards.
  if (vi.has_nonce && vi.nonce == net_nonce()) {
    fprintf(stderr, "serve: %s is ourselves (self-connect) \xe2\x80\x94 dropping self-seed\n", c->addr);
    if (!c->chain_seat) idx_self_seed = 1;
    if (c->seat) release(L, c);
    else drop(L, c);
    return;
  }
  learn_own(L, vi);
  snprintf(c->agent, sizeof c->agent, "%.100s", vi.agent);
  c->start_height = vi.start_height;
  c->got_version = true;
  send_version(L, c);
  send(c, "verack");
  // A dialled seat is complete only with both version and verack. They may come in either order,
  // and whichever is second calls dialed(). An inbound peer counts as handshaken from its version
  // alone.
  if (c->dialing == 2) {
    if (c->got_verack) {
      c->handshaken = true;
      dialed(L, c);
    }
    return;
  }
  c->handshaken = true;
  link_up(L, c);
  announce_self(L, c);
}

void dispatch(loop *L, serve_conn *c, const char *cmd, const uint8_t *p, size_t len) {
  if (!strcmp(cmd, "version")) return on_version(L, c, p, len);
  if (!strcmp(cmd, "verack")) {
    c->got_verack = true;
    if (c->dialing == 2 && c->got_version) {
      c->handshaken = true;
      dialed(L, c);
    } else if (!c->dialing) {
      c->handshaken = true;
    }
    return;
  }
  if (!strcmp(cmd, "ping")) {
    send(c, "pong", std::vector<uint8_t>(p, p + len));
    return;
  }
  // Before the handshake only version, verack and ping are handled; other commands are ignored
  // without dropping the peer.
  if (!c->handshaken) return;
  if (!strcmp(cmd, "dngetaddr")) return on_getaddr(L, c, true);
  if (!strcmp(cmd, "dnaddr")) return learn_addrs(L, c, p, len, 1);
  // The two address commands above also begin with "dn", so they must be tested first or they
  // would go to the hook. The hook gets the command without that prefix.
  if (!strncmp(cmd, "dn", 2)) {
    if (c->link && L->hooks && L->hooks->msg && !L->hooks->msg(L->hooks->ctx, c->link, cmd + 2, p, len)) {
      fprintf(stderr, "serve: %s sends zone operations whose signatures fail \xe2\x80\x94 dropping\n", c->addr);
      c->doomed = true;
    }
    return;
  }
  if (!strcmp(cmd, "getaddr")) return on_getaddr(L, c, false);
  if (!strcmp(cmd, "addr")) return learn_addrs(L, c, p, len, 0);
  if (!strcmp(cmd, "getheaders")) return on_getheaders(L, c, p, len);
  if (!strcmp(cmd, "getblocks")) return on_getblocks(L, c, p, len);
  if (!strcmp(cmd, "getdata")) return on_getdata(L, c, p, len);
  if (!strcmp(cmd, "inv")) return on_inv(L, c, p, len);
  if (!strcmp(cmd, "block")) return on_block(L, p, len);
  if (!strcmp(cmd, "tx")) return on_tx(L, c, p, len);
  if (!strcmp(cmd, "mempool")) {
    uint8_t ids[1000][32];
    int n = mempool_txids(ids, 1000);
    std::vector<uint8_t> msg;
    vec_cs(&msg, (uint64_t)n);
    for (int i = 0; i < n; i++) put_inv(&msg, NET_INV_TX, ids[i]);
    send(c, "inv", msg);
  }
}

/* Payload bounds by command. Inventories and getdata carry up to 50,000
** entries of 36 bytes; locators up to 2,000 hashes; `addr` up to 1,000
** entries of 30 bytes; a zone inventory up to 4,096 entries of 65 bytes. */
const struct {
  const char *command;
  // Payload bytes, header not counted. The 9 is the longest count field; for locators, 13 adds the
  // 4-byte version, and the 2001st hash is the stop hash.
  size_t cap;
} FRAME_CAPS[] = {
    {"block", FRAME_MAX},      {"tx", 0x100000},         {"headers", FRAME_MAX},   {"inv", 50000 * 36 + 9},
    {"getdata", 50000 * 36 + 9}, {"notfound", 50000 * 36 + 9}, {"getheaders", 2001 * 32 + 13},
    {"getblocks", 2001 * 32 + 13}, {"addr", 1000 * 30 + 9},   {"version", 4096},
};
// The largest zone inventory, 4,096 * 65 = 266,240 bytes, fits within the mesh cap.
const size_t FRAME_CAP_MESH = 300000, FRAME_CAP_OTHER = 32768;

size_t frame_cap(const uint8_t command12[12]) {
  // A 12-character command fills its field with no terminator, so it is copied and ended here
  // before strcmp.
  char cmd[13];
  memcpy(cmd, command12, 12);
  cmd[12] = 0;
  for (const auto &e : FRAME_CAPS)
    if (!strcmp(cmd, e.command)) return e.cap;
  return strncmp(cmd, "dn", 2) == 0 ? FRAME_CAP_MESH : FRAME_CAP_OTHER;
}

size_t frame_missing(const serve_conn *c) {
  size_t n = c->buf.size();
  if (n == 0) return 0;
  if (n < NET_HEADER_SIZE) return NET_HEADER_SIZE - n;
  // The payload length follows the 4-byte magic and 12-byte command. A 100-byte payload with 40
  // bytes received gives 60. A complete frame gives 0, so one held back by a pause is not taken
  // for a stall.
  size_t want = NET_HEADER_SIZE + get_le32(c->buf.data() + 16);
  return want > n ? want - n : 0;
}

bool dispatch_buffered(loop *L, serve_conn *c) {
  size_t off = 0;
  net_frame f;
  long k = 0;
  // Checked again before each frame, since handling one may close the slot, doom it, fill its
  // queue or leave blocks to send. Frames left over stay in the buffer for write_ready().
  while (c->fd >= 0 && !c->doomed && c->queued() < SEND_PAUSE && c->want_off == c->want.size()) {
    const uint8_t *at = c->buf.data() + off;
    size_t left = c->buf.size() - off, cap = FRAME_MAX;
    if (left >= NET_HEADER_SIZE && memcmp(at, c->coin->magic, 4) == 0) {
      cap = frame_cap(at + 4);
      // An oversized length is refused as soon as the header is in, before the payload is
      // buffered.
      if (get_le32(at + 16) > cap) {
        fprintf(stderr, "serve: %s sent a %.12s frame of %u bytes (at most %zu) \xe2\x80\x94 dropping\n", c->addr,
                (const char *)at + 4, (unsigned)get_le32(at + 16), cap);
        return false;
      }
    }
    if ((k = net_frame_split(at, left, c->coin->magic, cap, &f)) <= 0) break;
    off += (size_t)k;
    // A frame with a bad checksum is skipped; off has already passed it, so the next frame is
    // still found.
    if (!f.sum_ok) continue;
    /* A copy: the dispatch may drop the slot, and its buffer with it. */
    std::vector<uint8_t> payload(f.payload, f.payload + f.len);
    dispatch(L, c, f.command, payload.data(), payload.size());
  }
  if (k < 0) return false;
  // Handled frames are cut off in one go. If a dispatch closed the slot its buffer is gone, and
  // off no longer applies.
  if (c->fd >= 0) {
    c->buf.erase(c->buf.begin(), c->buf.begin() + (long)off);
    trim_buffer(L, c);
  }
  return true;
}

void trim_buffer(loop *L, serve_conn *c) {
  size_t cap = c->buf.capacity();
  // Shrinks only when at most a quarter is in use, and leaves twice the content as room, so the
  // next read seldom has to grow it again.
  if (cap <= BUF_START || c->buf.size() > cap / 4) return;
  std::vector<uint8_t> keep;
  if (!c->buf.empty()) {
    keep.reserve(std::max(BUF_START, c->buf.size() * 2));
    keep.assign(c->buf.begin(), c->buf.end());
  }
  c->buf.swap(keep);
  L->rx_held -= std::min(L->rx_held, cap - c->buf.capacity());
}

/* Room for a buffer to grow to `cap` within the budget of all buffers: the
** peer holding most gives its room when it holds more than this one would
** (its partial frame goes, the peer with it); else this one may not grow. */
bool rx_room(loop *L, serve_conn *c, size_t cap) {
  // Each pass either returns or dooms one more peer, and doomed peers are not picked again, so the
  // loop ends.
  for (;;) {
    size_t mine = c->buf.capacity(), others = L->rx_held > mine ? L->rx_held - mine : 0;
    if (others + cap <= RX_BUDGET) return true;
    serve_conn *big = nullptr;
    for (serve_conn &o : L->slots)
      if (&o != c && o.fd >= 0 && !o.doomed && (!big || o.buf.capacity() > big->buf.capacity())) big = &o;
    if (!big || big->buf.capacity() <= cap) {
      fprintf(stderr, "serve: %s would pass the receive budget (%zu bytes held) \xe2\x80\x94 dropping\n", c->addr,
              L->rx_held);
      return false;
    }
    fprintf(stderr, "serve: %s holds %zu bytes of the receive budget \xe2\x80\x94 dropping\n", big->addr,
            big->buf.capacity());
    L->rx_held -= std::min(L->rx_held, big->buf.capacity());
    // Swapping with an empty vector frees the memory, which clear() would keep. The slot is only
    // marked doomed because poll_slots() may be walking the slots.
    std::vector<uint8_t>().swap(big->buf);
    big->doomed = true;
  }
}

bool read_buffer(loop *L, serve_conn *c, int64_t now) {
  if (c->doomed) return true;
  uint8_t tmp[8192];
  // One read of at most 8 KiB per call lets other peers have their turn; poll reports the socket
  // again while data remains.
  long n = dnet_read(c->fd, tmp, sizeof tmp);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
  if (n <= 0) return false;
  size_t need = c->buf.size() + (size_t)n;
  if (need > BUF_MAX) return false;
  size_t cap = c->buf.capacity();
  if (need > cap) {
    // Doubling keeps copies rare: a 64 KiB buffer needing 70 KiB grows to 128 KiB, if BUF_START
    // and BUF_MAX allow. The budget is asked before memory is reserved.
    size_t grown = std::min(BUF_MAX, std::max({BUF_START, cap * 2, need}));
    if (!rx_room(L, c, grown)) return false;
    c->buf.reserve(grown);
    L->rx_held += c->buf.capacity() - cap;
  }
  c->buf.insert(c->buf.end(), tmp, tmp + n);
  c->last_recv = now;
  return true;
}

bool read_input(loop *L, serve_conn *c, int64_t now) { return read_buffer(L, c, now) && dispatch_buffered(L, c); }


}  // namespace srv
