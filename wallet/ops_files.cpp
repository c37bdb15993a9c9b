/*
** The queue's two files read back: the pending file (parked claims and
** settles) and the in-flight file (what was sent and has not confirmed).
**
** Both are read at every start and may come from an older version or a
** process killed mid-write: a line that is not whole, or whose transaction
** does not parse, is skipped rather than trusted.
*/
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/chain.h"
#include "names/attrib.h"
#include "names/state.h"
#include "core/fileio.h"
#include "wallet/ops.h"
#include "wallet/ops_parts.h"
#include "wallet/wallet.h"

namespace {

/* One line of the in-flight file; 1 when it is whole and its transaction parses. */
int inflight_line(const std::string &l, ops_inflight_rec *r, std::vector<uint8_t> *raw) {
  char txid[65], label_nm[SWL_NAME_CAP], key[41];
  int has_change, name_set, off = 0, pre = 0, sent = 1, old = 0;
  unsigned vout;
  long long value, delta, first;
  memset(r, 0, sizeof *r);
  long long tip = 0;
  int at = 0;
  if (sscanf(l.c_str(), "r %lld %n", &tip, &at) == 1 && at > 0 && tip >= 0) {
    /* a retired line holds one in-flight line, no deeper */
    if (l.compare((size_t)at, 2, "f ") != 0) return 0;
    int ok = inflight_line(l.substr((size_t)at), r, raw);
    r->retired = ok;
    r->confirmed_tip = tip;
    return ok;
  }
  if (sscanf(l.c_str(), "f %40s %d %n", key, &sent, &pre) == 2 && pre > 0 && (sent == 0 || sent == 1)) {
    if (strcmp(key, "-") != 0) {
      size_t kn = 0;
      if (strlen(key) != 40 || !idx_hex_to_bytes(key, r->key, 20, &kn) || kn != 20) return 0;
      r->has_key = 1;
    }
  } else if (l.compare(0, 2, "t ") == 0) {
    old = 1; /* written before lines named their key */
    pre = 2;
  } else {
    return 0;
  }
  if (sscanf(l.c_str() + pre, "%64s %d %u %lld %lld %d %lld %63s %n", txid, &has_change, &vout, &value, &delta,
             &name_set, &first, label_nm, &off) != 8 || off <= 0)
    return 0;
  const char *rest = l.c_str() + pre + off;
  const char *sp = strchr(rest, ' ');
  std::string hex = sp ? std::string(rest, (size_t)(sp - rest)) : std::string(rest);
  raw->resize(hex.size() / 2);
  size_t n = 0;
  if (hex.empty() || !idx_hex_to_bytes(hex.c_str(), raw->data(), raw->size(), &n) || n != raw->size()) return 0;
  idx_tx tx;
  if (!idx_tx_parse(raw->data(), raw->size(), &tx)) return 0;
  if (old) {
    /* the key whose signature input 0 carries is the key it belongs to */
    idx_attrib a;
    if (idx_attribute(raw->data(), raw->size(), 0, &a) == IDX_ATTRIB_OK && a.owner_type == 0) {
      memcpy(r->key, a.hash160, 20);
      r->has_key = 1;
    }
  }
  r->sent = sent;
  r->has_change = has_change;
  r->change_vout = vout;
  r->change_value = value;
  r->delta = delta;
  r->name_set = name_set;
  r->first_seen = first;
  snprintf(r->name_label, sizeof r->name_label, "%s", strcmp(label_nm, "-") == 0 ? "" : label_nm);
  snprintf(r->label, sizeof r->label, "%s", sp ? sp + 1 : "tx");
  r->raw = raw->data();
  r->raw_len = raw->size();
  return 1;
}

}  // namespace

int ops_pending_parse(const char *text, size_t len, ops_park_cb cb, void *ctx) {
  int n = 0;
  size_t at = 0;
  while (at < len) {
    size_t end = at;
    while (end < len && text[end] != '\n') end++;
    char line[128];
    size_t ll = std::min<size_t>(end - at, sizeof line - 1);
    memcpy(line, text + at, ll);
    line[ll] = 0;
    at = end + 1;
    char name[33];
    long long rent;
    if (sscanf(line, "c %lld %32s", &rent, name) == 2) {
      /* rent 0: a claim parked with a commit read back from its record,
      ** its rent unknown (it pays a lease quantum when it is sent) */
      if (sm_name_valid(name, strlen(name)) && rent >= 0) {
        cb(ctx, 0, name, rent);
        n++;
      }
    } else if (sscanf(line, "s %32s", name) == 1) {
      if (sm_name_valid(name, strlen(name))) {
        cb(ctx, 1, name, 0);
        n++;
      }
    }
  }
  return n;
}

namespace {

/* "n TXID NAME..." lines: the names each batch touches, by txid (display hex). */
std::map<std::string, std::string> batch_names(const char *text, size_t len) {
  std::map<std::string, std::string> m;
  for (size_t at = 0; at < len;) {
    size_t end = at;
    while (end < len && text[end] != '\n') end++;
    std::string l(text + at, end - at);
    at = end + 1;
    if (l.size() < 67 || l.compare(0, 2, "n ") != 0 || l[66] != ' ' || l.size() > SWL_MAX_NAMES * 33 + 67) continue;
    std::string names;
    size_t k = 67;
    int ok = 1;
    while (k < l.size() && ok) {
      size_t sp = l.find(' ', k);
      std::string name = l.substr(k, sp == std::string::npos ? std::string::npos : sp - k);
      ok = sm_name_valid(name.c_str(), name.size());
      names += (names.empty() ? "" : " ") + name;
      k = sp == std::string::npos ? l.size() : sp + 1;
    }
    if (ok) m[l.substr(2, 64)] = names;
  }
  return m;
}

}  // namespace

int ops_inflight_parse(const char *text, size_t len, ops_inflight_cb cb, void *ctx) {
  int n = 0;
  std::vector<uint8_t> raw;
  std::map<std::string, std::string> names = batch_names(text, len);
  for (size_t at = 0; at < len;) {
    size_t end = at;
    while (end < len && text[end] != '\n') end++;
    /* A line longer than any transaction the queue writes is not ours. */
    if (end - at <= 40000) {
      ops_inflight_rec r;
      if (inflight_line(std::string(text + at, end - at), &r, &raw)) {
        idx_tx tx;
        char hex[65];
        idx_tx_parse(r.raw, r.raw_len, &tx);
        idx_hash_to_hex(tx.txid, hex);
        auto it = names.find(hex);
        r.names = it == names.end() ? "" : it->second.c_str();
        cb(ctx, &r);
        n++;
      }
    }
    at = end + 1;
  }
  return n;
}


/* The whole text to a temporary file of this process, synced, then renamed
** over the file and the folder synced: a reader (another process among
** them) sees the old file or the new one, never a part, also after a
** power loss. */
int ops_write_whole(const std::string &path, const std::string &text) {
  std::string tmp = path + ".tmp" + std::to_string((long)getpid());
  FILE *f = fopen(tmp.c_str(), "wb");
  if (!f) return 0;
  int ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  ok = fflush(f) == 0 && ok;
  ok = fsync(fileno(f)) == 0 && ok;
  ok = fclose(f) == 0 && ok;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return 0;
  }
  size_t slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  int fd = open(dir.empty() ? "/" : dir.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
  return 1;
}

namespace {

/* One line read back: the transaction joins this key's chain (or the
** retired list), or another key's, kept but never spent or announced. */
void inflight_cb(void *ctx, const ops_inflight_rec *r) {
  ops_queue *q = (ops_queue *)ctx;
  int own = r->has_key && memcmp(r->key, q->h160, 20) == 0;
  /* bounded as the queue keeps them (a chain a reorganisation refilled may stand past its cap) */
  if (r->retired && (!own || q->retired.size() >= OPS_RING)) return;
  if (!r->retired && (int)(own ? q->chain.size() : q->foreign.size()) >= 2 * OPS_CHAIN_CAP) return;
  idx_tx tx;
  if (!idx_tx_parse(r->raw, r->raw_len, &tx)) return;
  auto fl = std::make_unique<ops_flight>();
  *fl = ops_flight{};
  fl->raw.assign(r->raw, r->raw + r->raw_len);
  memcpy(fl->txid, tx.txid, 32);
  for (int i = 0; i < tx.n_inputs && i < SWL_MAX_INPUTS; i++) {
    memcpy(fl->ins[i].txid, tx.inputs[i].prev_txid, 32);
    fl->ins[i].vout = (uint32_t)tx.inputs[i].prev_index;
    fl->n_ins = i + 1;
  }
  fl->has_change = r->has_change;
  fl->change_vout = r->change_vout;
  fl->change_value = r->change_value;
  fl->delta = r->delta;
  fl->name_set = r->name_set;
  fl->first_seen = r->first_seen;
  snprintf(fl->name_label, sizeof fl->name_label, "%s", r->name_label);
  snprintf(fl->label, sizeof fl->label, "%s", r->label);
  for (const char *p = r->names; p && *p;) {
    const char *sp = strchr(p, ' ');
    fl->names.emplace_back(p, sp ? (size_t)(sp - p) : strlen(p));
    p = sp ? sp + 1 : "";
  }
  fl->has_key = r->has_key;
  memcpy(fl->key, r->key, 20);
  fl->sent = r->sent;
  fl->confirmed_tip = r->retired ? r->confirmed_tip : -1;
  if (r->retired) {
    if (own) q->retired.push_back(std::move(fl));
  } else if (own) {
    q->chain.push_back(std::move(fl));
  } else {
    q->foreign.push_back(std::move(fl));
  }
}

}  // namespace

/* ---- the in-flight file into the queue's record ------------------------------------ */

void ops_load_chain_file(ops_queue *q) {
  size_t len = 0;
  uint8_t *text = read_file(ops_file_beside(q->db, "ops-inflight-%s.txt", q->coin).c_str(), &len);
  if (!text) return;
  ops_inflight_parse((const char *)text, len, inflight_cb, q);
  free(text);
}

