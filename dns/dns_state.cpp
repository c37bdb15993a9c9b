/*
** Records <-> rows, publishing as signed operations admitted locally,
** reading a zone, the zone digest and the sweep of lapsed names.
*/
#include "dns/dns_state.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dns/sp/op.h"
#include "dns/sp/wire.h"
#include "core/reason.h"
#include "core/sha256.h"

/* ---- Keys, values, the on-chain form ------------------------------------- */

int dns_key_pack(const char *label, uint16_t type, uint8_t *buf, size_t buf_len) {
  // A NULL label counts as the empty one, whose key is just the two type bytes. Refusing 64 or
  // more keeps a key within DNS_KEY_MAX.
  size_t n = label ? strlen(label) : 0;
  if (n >= 64 || !buf || buf_len < n + 2) return -1;
  for (size_t i = 0; i < n; i++) {
    char c = label[i];
    // Folds ASCII letters only, whatever the locale, so "WWW" and "www" reach the same row.
    buf[i] = (uint8_t)(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  // The type comes last with a fixed width, so no separator is needed: "www" with type 16 becomes
  // 77 77 77 00 10 and returns 5.
  buf[n] = (uint8_t)(type >> 8);
  buf[n + 1] = (uint8_t)type;
  return (int)(n + 2);
}

int dns_key_unpack(const uint8_t *key, size_t key_len, char label_out[64], uint16_t *type) {
  // The upper bound leaves at most 63 label bytes, which fit label_out with their terminator. The
  // bytes are not judged here; dns_record_ok does that.
  if (!key || key_len < 2 || key_len > DNS_KEY_MAX) return 0;
  size_t n = key_len - 2;
  if (label_out) {
    memcpy(label_out, key, n);
    label_out[n] = 0;
  }
  if (type) *type = (uint16_t)(key[n] << 8 | key[n + 1]);
  return 1;
}

int dns_payload_pack(uint32_t ttl, const uint8_t *rdata, int rdata_len, uint8_t *buf, size_t buf_len) {
  // Empty RDATA has no stored form: dns_state_put turns it into a delete before it gets here.
  if (rdata_len <= 0 || !rdata || !buf) return -1;
  uint8_t v[9];
  int k = sp_wvar(v, ttl);
  if ((size_t)k + (size_t)rdata_len > buf_len) return -1;
  memcpy(buf, v, (size_t)k);
  memcpy(buf + k, rdata, (size_t)rdata_len);
  return k + rdata_len;
}

int dns_payload_unpack(const uint8_t *value, size_t len, uint32_t *ttl, const uint8_t **rdata, size_t *rdata_len) {
  long pos = 0;
  uint64_t t;
  if (!value || !sp_rvar(value, (long)len, &pos, &t) || t > 0xFFFFFFFFull) return 0;
  // The RDATA carries no length of its own; it is whatever follows the TTL. The pointer handed
  // back points into value, so it is good only as long as the caller's buffer.
  size_t n = len - (size_t)pos;
  if (n < 1 || n > ZONE_RDATA_MAX) return 0;
  if (ttl) *ttl = (uint32_t)t;
  if (rdata) *rdata = value + pos;
  if (rdata_len) *rdata_len = n;
  return 1;
}

static const uint8_t REC_MAGIC[4] = {0xFF, 0x4C, 0x4D, 0xD8};

int dns_rec_encode(const zone_rec *r, uint8_t *buf, size_t buf_len) {
  size_t ln = strnlen(r->label, ZONE_LABEL_MAX + 1);
  if (ln > ZONE_LABEL_MAX || r->rdata_len > ZONE_RDATA_MAX) return -1;
  // Room for the worst case of each part in order: magic, label length, label, type, TTL, RDATA.
  // The two length checks above must come first, since the copies below do not test again.
  uint8_t tmp[4 + 9 + 63 + 9 + 9 + ZONE_RDATA_MAX];
  size_t n = 0;
  memcpy(tmp, REC_MAGIC, 4);
  n = 4;
  n += (size_t)sp_wvar(tmp + n, ln);
  memcpy(tmp + n, r->label, ln);
  n += ln;
  n += (size_t)sp_wvar(tmp + n, r->type);
  n += (size_t)sp_wvar(tmp + n, r->ttl);
  memcpy(tmp + n, r->rdata, r->rdata_len);
  n += r->rdata_len;
  // Without a buffer the call just measures, which is how dns_rec_escape_hatchable gets its size.
  if (buf) {
    if (n > buf_len) return -1;
    memcpy(buf, tmp, n);
  }
  return (int)n;
}

int dns_rec_decode(const uint8_t *d, size_t len, zone_rec *out) {
  // Zeroing first terminates the label, which is copied without a zero byte. After a failure out
  // may be partly filled.
  memset(out, 0, sizeof *out);
  if (!d || len < 4 || memcmp(d, REC_MAGIC, 4) != 0) return 0;
  long pos = 4, L = (long)len;
  uint64_t v;
  // The label length is tested against its maximum before the cast and then against the bytes
  // left, so a huge varint cannot pass as a small or negative number.
  if (!sp_rvar(d, L, &pos, &v) || v > ZONE_LABEL_MAX || L - pos < (long)v) return 0;
  memcpy(out->label, d + pos, (size_t)v);
  pos += (long)v;
  if (!sp_rvar(d, L, &pos, &v) || v > 0xFFFF) return 0;
  out->type = (uint16_t)v;
  if (!sp_rvar(d, L, &pos, &v) || v > 0xFFFFFFFFull) return 0;
  out->ttl = (uint32_t)v;
  // The rest of the input is the RDATA, so trailing bytes become part of the record. An empty rest
  // is accepted.
  if (L - pos > ZONE_RDATA_MAX) return 0;
  out->rdata_len = (uint16_t)(L - pos);
  memcpy(out->rdata, d + pos, out->rdata_len);
  return 1;
}

int dns_rec_escape_hatchable(const zone_rec *r) {
  int n = dns_rec_encode(r, nullptr, 0);
  return n > 0 && n <= DNS_CARRIER_MAX;
}

/* ---- The record rule ------------------------------------------------------------ */

/* What a record row must hold for this node to publish or serve it. The
** store admits any well-formed operation of the owner whatever its key and
** value say (so every node holds the same rows and digests agree); rows
** that fail this rule are kept and gossiped, but never published here nor
** answered. */
int dns_record_ok(int kind, const uint8_t *key, size_t key_len, const uint8_t *value, size_t value_len,
                  char *err, size_t err_size) {
  char label[64];
  uint16_t type;
  const char *why = nullptr;
  // The first test that fails names the reason. A key of just two bytes is the empty label and
  // skips the label check.
  if (!dns_key_unpack(key, key_len, label, &type)) why = "key is not a label and a type";
  else if (key_len > 2 && !zone_label_valid(label, key_len - 2, 1)) why = "bad label";
  else if (!zone_type_publishable(type)) why = "type cannot be published";
  else if (kind == SP_OP_PUT) {
    // Only a put has a value to judge; for a delete the key alone decides.
    const uint8_t *rd;
    size_t rn;
    const char *rule = nullptr;
    if (!dns_payload_unpack(value, value_len, nullptr, &rd, &rn)) why = "value is not a TTL and 1-512 bytes";
    else if (!zone_rdata_check(type, rd, rn, &rule)) why = rule;
  }
  if (!why) return 1;
  if (err && err_size) snprintf(err, err_size, "bad record: %s", why);
  return 0;
}

sp_state *dns_state_open(const char *path) { return sp_state_open(path); }

/* ---- Publishing -------------------------------------------------------------- */

/* Anchors 6 blocks below the tip (the tip itself on a short chain), builds,
** signs and admits one operation. */
static int op_emit(sp_state *st, const sp_oracle *o, int kind, const char *name, const uint8_t *key,
                   size_t key_len, const uint8_t *value, size_t value_len, const uint8_t seckey[32],
                   const uint8_t pubkey[33], int cert_kind, const uint8_t *cert, size_t cert_len, char *err,
                   size_t err_size) {
  int64_t tip = o && o->tip ? o->tip(o->ctx) : 0;
  int64_t anchor = tip > SP_ANCHOR_LAG ? tip - SP_ANCHOR_LAG : tip;
  uint8_t hash[32];
  // The anchor goes into the operation as 32 bits, hence the range test. Any header answer but 1
  // stops here with -3, before the store is touched.
  if (!o || !o->header || anchor < 0 || anchor > 0xFFFFFFFFll || o->header(o->ctx, anchor, hash) != 1)
    return why_fail(err, err_size, "%s", "no usable anchor (chain not synced?)"), -3;
  uint8_t buf[SP_OP_MAX];
  long n = sp_state_op_build(kind, name, key, key_len, value, value_len, (uint32_t)anchor, hash, seckey, pubkey,
                             cert_kind, cert, cert_len, buf, sizeof buf);
  if (n < 0) return why_fail(err, err_size, "%s", "op build failed"), -3;
  // The store's own result passes through unchanged, so callers can tell its refusals from the
  // local -3.
  return sp_state_admit(st, o, SP_BUDGET, SP_SCOPE_DNS, buf, (size_t)n, err, err_size);
}

int dns_state_del(sp_state *st, const sp_oracle *o, const char *name, const char *label, uint16_t type,
                  const uint8_t seckey[32], const uint8_t pubkey[33], int cert_kind, const uint8_t *cert,
                  size_t cert_len, char *err, size_t err_size) {
  uint8_t key[DNS_KEY_MAX];
  int kn = dns_key_pack(label, type, key, sizeof key);
  if (kn < 0) return why_fail(err, err_size, "%s", "label too long"), -3;
  // A broken record rule returns 0, like a refusal by the store, while -3 is kept for local
  // failures.
  if (!dns_record_ok(SP_OP_DEL, key, (size_t)kn, nullptr, 0, err, err_size)) return 0;
  return op_emit(st, o, SP_OP_DEL, name, key, (size_t)kn, nullptr, 0, seckey, pubkey, cert_kind, cert, cert_len,
                 err, err_size);
}

int dns_state_put(sp_state *st, const sp_oracle *o, const char *name, const zone_rec *rec,
                  const uint8_t seckey[32], const uint8_t pubkey[33], int cert_kind, const uint8_t *cert,
                  size_t cert_len, char *err, size_t err_size) {
  if (!rec) return why_fail(err, err_size, "%s", "op build failed"), -3;
  // The scan is bounded by the array, so a label without a terminator is refused instead of read
  // past its end.
  if (strnlen(rec->label, sizeof rec->label) >= 64) return why_fail(err, err_size, "%s", "label too long"), -3;
  /* A length beyond the record's array would read past it. */
  if (rec->rdata_len > ZONE_RDATA_MAX) return why_fail(err, err_size, "%s", "rdata too long"), -3;
  // Publishing a record with no RDATA means removing that label and type.
  if (rec->rdata_len == 0)
    return dns_state_del(st, o, name, rec->label, rec->type, seckey, pubkey, cert_kind, cert, cert_len, err,
                         err_size);
  uint8_t key[DNS_KEY_MAX], value[DNS_VALUE_MAX + 16];
  int kn = dns_key_pack(rec->label, rec->type, key, sizeof key);
  if (kn < 0) return why_fail(err, err_size, "%s", "label too long"), -3;
  int vn = dns_payload_pack(rec->ttl, rec->rdata, rec->rdata_len, value, sizeof value);
  // The buffer is 16 bytes larger than the limit, so a value slightly too long can still be packed
  // and is refused here.
  if (vn < 0 || vn > DNS_VALUE_MAX) return why_fail(err, err_size, "%s", "rdata too long"), -3;
  if (!dns_record_ok(SP_OP_PUT, key, (size_t)kn, value, (size_t)vn, err, err_size)) return 0;
  return op_emit(st, o, SP_OP_PUT, name, key, (size_t)kn, value, (size_t)vn, seckey, pubkey, cert_kind, cert,
                 cert_len, err, err_size);
}

int dns_state_clear(sp_state *st, const sp_oracle *o, const char *name, const uint8_t seckey[32],
                    const uint8_t pubkey[33], int cert_kind, const uint8_t *cert, size_t cert_len, char *err,
                    size_t err_size) {
  // A clear covers the whole name and has no key or value, so there is no record rule to apply.
  return op_emit(st, o, SP_OP_CLEAR, name, nullptr, 0, nullptr, 0, seckey, pubkey, cert_kind, cert, cert_len, err,
                 err_size);
}

/* ---- Reading ---------------------------------------------------------------- */

int dns_state_serving(sp_state *st, const sp_oracle *o, const char *name) {
  uint8_t now[20], held[20];
  if (!o || !o->owner || o->owner(o->ctx, name, now) != 1) return 0;
  // After a change of owner the old rows stop answering at once, even before dns_state_sweep wipes
  // them. A name without a stored owner is not served either.
  return sp_state_owner(st, name, held) && memcmp(now, held, 20) == 0;
}

/* A stored put row as a record; 0 when it does not decode or meet its rule. */
static int row_record(const uint8_t *key, size_t key_len, const uint8_t *blob, size_t blob_len, zone_rec *r) {
  sp_op op;
  if (!sp_state_op_parse(blob, blob_len, &op) || op.kind != SP_OP_PUT) return 0;
  // The key inside the signed operation must be the key of the row, or a record could be answered
  // under a label or type its owner never signed.
  if (op.key_len != key_len || memcmp(op.key, key, key_len) != 0) return 0;
  uint16_t type;
  const uint8_t *rd;
  size_t rn;
  uint32_t ttl;
  memset(r, 0, sizeof *r);
  if (!dns_record_ok(SP_OP_PUT, key, key_len, op.value, op.value_len, nullptr, 0)) return 0;
  if (!dns_key_unpack(key, key_len, r->label, &type)) return 0;
  if (!dns_payload_unpack(op.value, op.value_len, &ttl, &rd, &rn)) return 0;
  r->type = type;
  r->ttl = ttl;
  r->rdata_len = (uint16_t)rn;
  // rd points into the caller's blob, so the bytes are copied; dns_state_lookup frees that blob
  // right after.
  memcpy(r->rdata, rd, rn);
  return 1;
}

struct zone_walk {
  zone_set *z;
  // Counts the put rows visited, not the records kept.
  int puts;
};

static int zone_row(void *user, const uint8_t *key, size_t key_len, int op, int64_t, const uint8_t *blob,
                    size_t blob_len) {
  zone_walk *w = (zone_walk *)user;
  if (op != SP_OP_PUT) return 1;
  // Since count never passes puts, this also keeps the index into recs in range. Rows that fail
  // the rule use up the limit too: 512 puts with 10 bad ones give 502 records.
  if (w->puts++ >= ZONE_RECS_MAX) return 0;
  // A row that fails may leave its slot half written; count stays put, so the next good row
  // overwrites it.
  if (row_record(key, key_len, blob, blob_len, &w->z->recs[w->z->count])) w->z->count++;
  return 1;
}

int dns_state_zone(sp_state *st, const sp_oracle *o, const char *name, zone_set *out) {
  if (!out) return 0;
  /* The header only: the record array is hundreds of kilobytes, and the
  ** walk fills each record it keeps (this runs once per DNS query). */
  memset(out->name, 0, sizeof out->name);
  // Cleared before any check, so each early return below leaves an empty zone.
  out->count = 0;
  out->serial = 0;
  if (!name) return 0;
  snprintf(out->name, sizeof out->name, "%s", name);
  if (!sp_name_valid(name, strlen(name))) return 0;
  if (o && !dns_state_serving(st, o, name)) return 0;
  zone_walk w{out, 0};
  sp_state_iter(st, name, zone_row, &w);
  return out->count;
}

int dns_state_lookup(sp_state *st, const sp_oracle *o, const char *name, const char *label, uint16_t type,
                     zone_rec *out) {
  uint8_t key[DNS_KEY_MAX];
  // The key is built as for publishing, so the lookup ignores the label's case and reads one row
  // instead of walking the zone.
  int kn = dns_key_pack(label, type, key, sizeof key);
  if (kn < 0 || !name || !sp_name_valid(name, strlen(name))) return 0;
  if (o && !dns_state_serving(st, o, name)) return 0;
  uint8_t *blob = nullptr;
  size_t n = 0;
  if (!sp_state_get(st, name, key, (size_t)kn, &blob, &n)) return 0;
  int ok = row_record(key, (size_t)kn, blob, n, out);
  free(blob);
  return ok;
}

/* ---- Digest and sweep ----------------------------------------------------------- */

struct digest_walk {
  sha256_ctx *h;
  int rows;
};

static int digest_row(void *user, const uint8_t *, size_t, int, int64_t, const uint8_t *blob, size_t blob_len) {
  digest_walk *w = (digest_walk *)user;
  // Tombstones and rows that do not parse count towards the limit as well, though the latter add
  // nothing to the hash.
  if (w->rows++ >= ZONE_RECS_MAX) return 0;
  sp_op op;
  if (sp_state_op_parse(blob, blob_len, &op)) sha256_update(w->h, op.id, 32);
  return 1;
}

void dns_state_digest(sp_state *st, const char *name, uint8_t out32[32]) {
  /* The floor, the wipe and the rows are three reads: taken apart, a batch
  ** admitted in between would give a digest of a zone no node ever held
  ** (the control socket reports it, peers compare it). */
  int snap = sp_state_read_begin(st);
  sha256_ctx h;
  sha256_init(&h);
  uint8_t floor[4], clear_id[32] = {0};
  // The floor and the clear id have fixed widths and go in before the rows, so one part cannot be
  // mistaken for another.
  sp_wle32(floor, (uint32_t)sp_state_floor(st, name));
  sha256_update(&h, floor, 4);
  uint8_t *blob = nullptr;
  size_t n = 0;
  sp_op op;
  if (sp_state_clear_get(st, name, &blob, &n) && sp_state_op_parse(blob, n, &op)) memcpy(clear_id, op.id, 32);
  free(blob);
  sha256_update(&h, clear_id, 32);
  digest_walk w{&h, 0};
  sp_state_iter(st, name, digest_row, &w);
  // The snapshot ends after the last read. There is no return between begin and end, and one added
  // there would leave it open.
  sp_state_read_end(st, snap);
  sha256_final(&h, out32);
}

enum { SWEEP_PAGE = 256 };

static int collect_name(void *user, const char *name) {
  ((std::vector<std::string> *)user)->push_back(name);
  return 1;
}

/* The sweep, telling cb of every name it dropped, wiped or moved. */
static int sweep(sp_state *st, const sp_oracle *o, sp_name_cb cb, void *user) {
  if (!st || !o || !o->owner) return 0;
  int done = 0;
  std::string after;
  for (;;) {
    std::vector<std::string> page;
    sp_state_names_page(st, page.empty() && after.empty() ? nullptr : after.c_str(), SWEEP_PAGE, collect_name,
                        &page);
    if (page.empty()) break;
    for (const std::string &name : page) {
      uint8_t now[20];
      int changed = 0;
      if (o->owner(o->ctx, name.c_str(), now) != 1) {
        sp_state_drop_name(st, name.c_str());
        changed = 1;
      } else {
        /* the floor goes where the chain puts it now, up or down */
        sp_state_reown(st, name.c_str(), now, sp_state_tenure_floor(o, name.c_str()), &changed);
      }
      if (changed) {
        done++;
        if (cb) cb(user, name.c_str());
      }
    }
    after = page.back();
    if ((int)page.size() < SWEEP_PAGE) break;
  }
  return done;
}

int dns_state_sweep(sp_state *st, const sp_oracle *o, sp_name_cb cb, void *user) { return sweep(st, o, cb, user); }

/* ---- Following the chain --------------------------------------------------------- */

/* The note kept in the store: (le64 height, hash) pairs, highest first. */
enum { SEEN_MAX = 64, SEEN_PAIR = 40 };

struct seen_mark {
  int64_t height;
  uint8_t hash[32];
};

static void seen_load(sp_state *st, std::vector<seen_mark> *out, int *found) {
  uint8_t buf[SEEN_MAX * SEEN_PAIR];
  size_t n = 0;
  *found = sp_state_seen_get(st, buf, sizeof buf, &n) && n % SEEN_PAIR == 0;
  if (!*found) return;
  for (size_t i = 0; i + SEEN_PAIR <= n; i += SEEN_PAIR) {
    seen_mark m;
    uint64_t h = 0;
    for (int b = 7; b >= 0; b--) h = h << 8 | buf[i + (size_t)b];
    m.height = (int64_t)h;
    memcpy(m.hash, buf + i + 8, 32);
    out->push_back(m);
  }
}

static void seen_save(sp_state *st, const std::vector<seen_mark> &marks) {
  uint8_t buf[SEEN_MAX * SEEN_PAIR];
  size_t n = 0;
  for (const seen_mark &m : marks) {
    if (n + SEEN_PAIR > sizeof buf) break;
    for (int b = 0; b < 8; b++) buf[n + (size_t)b] = (uint8_t)((uint64_t)m.height >> (8 * b));
    memcpy(buf + n + 8, m.hash, 32);
    n += SEEN_PAIR;
  }
  sp_state_seen_set(st, buf, n);
}

int dns_state_follow(sp_state *st, const sp_oracle *o, dns_follow *f, sp_name_cb cb, void *user) {
  if (!st || !o || !o->tip || !o->header || !f) return 0;
  int64_t tip = o->tip(o->ctx);
  uint8_t top[32];
  /* The tip's hash commits to every block below it: while it stands, no
   * block anchored on can have changed. */
  if (tip <= 0 || o->header(o->ctx, tip, top) != 1) return 0;
  if (f->primed && f->tip == tip && memcmp(f->hash, top, 32) == 0) return 0;
  std::vector<seen_mark> old, now;
  int found;
  seen_load(st, &old, &found);
  /* The lowest noted height whose block changed, and the highest noted one
  ** below it that stands: the fork lies between. No note yet (a new store,
  ** or one written offline): everything is looked at once. */
  int64_t changed_at = -1, from = found ? -1 : 0;
  std::vector<int> stands(old.size(), 0);
  for (size_t i = 0; i < old.size(); i++) {
    uint8_t h[32];
    if (old[i].height > tip || o->header(o->ctx, old[i].height, h) != 1) continue;
    if (memcmp(h, old[i].hash, 32) != 0) {
      if (changed_at < 0 || old[i].height < changed_at) changed_at = old[i].height;
    } else {
      stands[i] = 1;
    }
  }
  if (changed_at >= 0) {
    from = 0;
    for (size_t i = 0; i < old.size(); i++)
      if (stands[i] && old[i].height < changed_at && old[i].height + 1 > from) from = old[i].height + 1;
  }
  int moved = 0;
  if (from >= 0) {
    int n = sp_state_unanchor(st, o, from, cb, user);
    if (n < 0) return 0; /* tried again on the next call */
    moved = n + sweep(st, o, cb, user);
  }
  /* The new note: the tip, then steps that double, to the genesis; marks
  ** above a lower tip stay, to be compared when the chain grows back. */
  for (const seen_mark &m : old)
    if (m.height > tip && now.size() < SEEN_MAX / 2) now.push_back(m);
  for (int64_t h = tip, step = 1; now.size() < SEEN_MAX; step *= 2) {
    seen_mark m;
    m.height = h;
    if (o->header(o->ctx, h, m.hash) == 1) now.push_back(m);
    if (h == 0) break;
    h = h > step ? h - step : 0;
  }
  seen_save(st, now);
  f->primed = 1;
  f->tip = tip;
  memcpy(f->hash, top, 32);
  return moved;
}
