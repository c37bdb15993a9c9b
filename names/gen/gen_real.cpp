/*
** Real signed transactions from generator views: legacy serialisation, the
** SIGHASH_ALL signature hash, DER signatures, pay-to-key-hash and 1-of-1
** multisig pay-to-script-hash inputs.
*/
#include "names/gen/gen_real.h"

#include <cstring>
#include <string>
#include <unordered_map>

#include "core/bytes.h"
#include "core/chain.h"
#include "core/ripemd160.h"
#include "core/secp_shim.h"
#include "core/sha256.h"
#include "names/gen/gen.h"
#include "names/gen/gen_real_map.h"

typedef std::vector<uint8_t> bytes;

void sm_real_ids_init(sm_real_ids *ids) {
  for (int k = 0; k < 16; k++) {
    char seed[32];
    int n = snprintf(seed, sizeof seed, "lumanet harness key %d", k);
    // The key is the hash of the label without its terminating zero, so every run gets the same
    // sixteen keys.
    sha256(seed, (size_t)n, ids->seckey[k]);
    secp_pubkey(ids->seckey[k], ids->pubkey[k]);
    uint8_t *r = ids->redeem[k];
    r[0] = 0x51; /* OP_1 <key> OP_1 OP_CHECKMULTISIG */
    r[1] = 0x21;
    memcpy(r + 2, ids->pubkey[k], 33);
    r[35] = 0x51;
    r[36] = 0xae;
    // The hash must match the script payee_script builds for the identity: over the 37-byte redeem
    // script for type 1, over the 33-byte public key for type 0.
    if (sm_identity_type(k)) idx_hash160(r, 37, ids->hash160[k]);
    else idx_hash160(ids->pubkey[k], 33, ids->hash160[k]);
  }
}

static bytes redeem_of(const sm_real_ids *ids, int k) { return bytes(ids->redeem[k], ids->redeem[k] + 37); }

// The pointer returned leads into ids and lives only as long as it does.
const uint8_t *sm_real_of(const sm_real_ids *ids, const uint8_t h[20]) {
  int k = sm_identity_of(h);
  return k < 0 ? nullptr : ids->hash160[k];
}

// Type 1 gives the 23-byte pay-to-script-hash script, type 0 the 25-byte pay-to-key-hash script.
static bytes payee_script(const uint8_t h[20], uint8_t type) {
  bytes s = type ? bytes{0xa9, 0x14} : bytes{0x76, 0xa9, 0x14};
  s.insert(s.end(), h, h + 20);
  if (type) s.push_back(0x87);
  else s.insert(s.end(), {0x88, 0xac});
  return s;
}

/* The action as the real chain sees it: identities and commitments mapped. */
static void map_action(const sm_real_ids *ids, const sm_commit_map *cm, sm_action *a) {
  const uint8_t *r = sm_real_of(ids, a->recipient);
  // The op is checked because identity 0 is twenty zero bytes: an unused, zeroed recipient would
  // otherwise be taken for it and overwritten.
  if (r && (a->op == SM_OP_TRANSFER || a->op == SM_OP_TRANSFERNAME || a->op == SM_OP_SELLTO))
    memcpy(a->recipient, r, 20);
  if (a->op == SM_OP_COMMIT && cm) {
    auto it = cm->real.find(std::string((const char *)a->commitment, 32));
    if (it != cm->real.end()) memcpy(a->commitment, it->second.data(), 32);
  }
}

struct out_rec {
  uint64_t value;
  bytes script;
};

// Serves both the signature preimage and the finished transaction, which differ only in the
// scripts passed. Each prevout is 36 bytes, hash then output index, and scripts runs parallel to
// prevouts.
static void serialise(const std::vector<bytes> &prevouts, const std::vector<bytes> &scripts,
                      const std::vector<out_rec> &outs, bytes *b) {
  vec_le32(b, 1);
  vec_cs(b, prevouts.size());
  for (size_t i = 0; i < prevouts.size(); i++) {
    b->insert(b->end(), prevouts[i].begin(), prevouts[i].end());
    vec_cs(b, scripts[i].size());
    b->insert(b->end(), scripts[i].begin(), scripts[i].end());
    vec_le32(b, 0xffffffff);
  }
  vec_cs(b, outs.size());
  for (const out_rec &o : outs) {
    vec_le64(b, o.value);
    vec_cs(b, o.script.size());
    b->insert(b->end(), o.script.begin(), o.script.end());
  }
  vec_le32(b, 0);
}

static bytes der_sig(const uint8_t r[32], const uint8_t s[32]) {
  auto der_int = [](const uint8_t x[32]) {
    // DER integers are minimal and signed: leading zeros go, though one byte stays, and a zero is
    // put back when the top bit is set, as the number would otherwise read as negative.
    size_t i = 0;
    while (i < 31 && x[i] == 0) i++;
    bytes v(x + i, x + 32);
    if (v[0] & 0x80) v.insert(v.begin(), 0);
    return v;
  };
  bytes rr = der_int(r), ss = der_int(s);
  // The 4 counts two tags and two length bytes. With r of 33 bytes and s of 32 the length is 69,
  // and the signature with its hash type byte is 72 bytes.
  bytes d = {0x30, (uint8_t)(4 + rr.size() + ss.size()), 0x02, (uint8_t)rr.size()};
  d.insert(d.end(), rr.begin(), rr.end());
  d.insert(d.end(), {0x02, (uint8_t)ss.size()});
  d.insert(d.end(), ss.begin(), ss.end());
  d.push_back(0x01); /* SIGHASH_ALL */
  return d;
}

void sm_real_tx(const sm_real_ids *ids, const sm_commit_map *cm, const sm_tx *view, uint64_t serial,
                std::vector<uint8_t> *raw) {
  static thread_local uint8_t payload[SM_PAYLOAD_MAX];
  std::vector<out_rec> outs;
  for (const sm_carrier &c : view->carriers) {
    // The view stays synthetic, since its caller folds it too; only this copy is mapped.
    sm_action a = c.a;
    map_action(ids, cm, &a);
    size_t n = sm_encode_action(&a, payload);
    bytes script = {0x6a};
    vec_push(&script, payload, n);
    outs.push_back({c.value, script});
  }
  // Payees follow the carriers directly. The view's vout numbers are not written: an output's
  // index is its place in this list.
  for (const sm_output &o : view->outputs) {
    const uint8_t *h = sm_real_of(ids, o.hash160);
    outs.push_back({o.value, payee_script(h ? h : o.hash160, o.owner_type)});
  }
  size_t n_in = view->inputs.size();
  std::vector<bytes> prevouts(n_in), scripts(n_in);
  // The spent output is made up from serial and input number, so callers must give each
  // transaction its own serial or two of them would spend the same output.
  for (size_t i = 0; i < n_in; i++) {
    uint8_t seed[16];
    put_le64(seed, serial);
    put_le64(seed + 8, i);
    prevouts[i].resize(36);
    sha256(seed, sizeof seed, prevouts[i].data());
    memset(prevouts[i].data() + 32, 0, 4);
  }
  // Each signature covers all prevouts and outputs, so signing starts only once both lists are
  // complete.
  for (size_t i = 0; i < n_in; i++) {
    const sm_input &in = view->inputs[i];
    int k = sm_identity_of(in.signer);
    if (k < 0) k = 0;
    bytes code = sm_identity_type(k) ? redeem_of(ids, k) : payee_script(ids->hash160[k], 0);
    // For the legacy signature hash the signed input holds its script code and the other input
    // scripts are empty; the hash type follows as four bytes.
    std::vector<bytes> sig_scripts(n_in);
    sig_scripts[i] = code;
    bytes pre;
    serialise(prevouts, sig_scripts, outs, &pre);
    vec_le32(&pre, 1);
    uint8_t digest[32], r[32], s[32];
    idx_sha256d(pre.data(), pre.size(), digest);
    if (!in.attributed) digest[0] ^= 0x01; /* a signature that will not verify */
    secp_ecdsa_sign(ids->seckey[k], digest, r, s);
    bytes sig = der_sig(r, s);
    bytes &ss = scripts[i];
    if (sm_identity_type(k)) {
      // OP_CHECKMULTISIG pops one element more than it uses, so an empty push comes first.
      ss.push_back(0x00);
      vec_push(&ss, sig.data(), sig.size());
      vec_push(&ss, code.data(), code.size());
    } else {
      vec_push(&ss, sig.data(), sig.size());
      vec_push(&ss, ids->pubkey[k], 33);
    }
  }
  raw->clear();
  serialise(prevouts, scripts, outs, raw);
}

void sm_real_coinbase(int64_t height, uint64_t value, const uint8_t payee[20], std::vector<uint8_t> *raw) {
  bytes script;
  uint8_t h[8];
  put_le64(h, (uint64_t)height);
  // The height makes coinbases of the same value and payee differ, and so their transaction ids
  // too.
  vec_push(&script, h, 8);
  std::vector<bytes> prevouts = {bytes(36, 0)};
  memset(prevouts[0].data() + 32, 0xff, 4);
  std::vector<out_rec> outs = {{value, payee_script(payee, 0)}};
  raw->clear();
  serialise(prevouts, {script}, outs, raw);
}

void sm_real_block(const uint8_t prev[32], uint32_t time, uint32_t bits, const std::vector<bytes> &txs,
                   std::vector<uint8_t> *raw, uint8_t hash[32]) {
  bytes ids(32 * txs.size());
  for (size_t i = 0; i < txs.size(); i++) idx_sha256d(txs[i].data(), txs[i].size(), &ids[32 * i]);
  uint8_t root[32];
  int mutated;
  idx_merkle_root(ids.data(), txs.size(), root, &mutated);
  raw->clear();
  vec_le32(raw, 1);
  raw->insert(raw->end(), prev, prev + 32);
  raw->insert(raw->end(), root, root + 32);
  vec_le32(raw, time);
  vec_le32(raw, bits);
  vec_le32(raw, 0);
  // The header is exactly 80 bytes at this point (4 + 32 + 32 + 4 + 4 + 4), so the hash is taken
  // before the transaction count is appended.
  idx_sha256d(raw->data(), 80, hash);
  vec_cs(raw, txs.size());
  for (const bytes &t : txs) raw->insert(raw->end(), t.begin(), t.end());
}
