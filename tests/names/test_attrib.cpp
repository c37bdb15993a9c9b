/*
** Attribution and the transaction adapter: real mainnet inputs, and
** transactions signed here with real keys over a signature hash computed
** independently of the code under test (whole buffer, then double SHA-256).
*/
#include <gtest/gtest.h>
#include <secp256k1.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/chain.h"
#include "core/ripemd160.h"
#include "core/secp_shim.h"
#include "core/sha256.h"
#include "names/attrib.h"
#include "names/state.h"
#include "tests/support/fixtures.h"

namespace {

using bytes = std::vector<uint8_t>;

// The curve's group order, big-endian. If (r, s) verifies then so does (r, n - s), so subtracting
// from this gives the tests a second, mathematically good signature that attribution must still
// refuse.
const uint8_t SECP_N[32] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                            0xff, 0xff, 0xff, 0xff, 0xfe, 0xba, 0xae, 0xdc, 0xe6, 0xaf, 0x48,
                            0xa0, 0x3b, 0xbf, 0xd2, 0x5e, 0x8c, 0xd0, 0x36, 0x41, 0x41};

bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

/* a - b over 32-byte big-endian numbers (a >= b). */
void sub32(const uint8_t a[32], const uint8_t b[32], uint8_t out[32]) {
  // Works from the last byte up, carrying the borrow. 0x0100 - 0x0001 gives -1 in the low byte,
  // stored as 0xff with borrow 1, and then 1 - 0 - 1 = 0 in the next. A borrow left over at the
  // top is dropped, hence the a >= b rule.
  int borrow = 0;
  for (int i = 31; i >= 0; i--) {
    int d = a[i] - b[i] - borrow;
    borrow = d < 0;
    out[i] = (uint8_t)(d + (borrow ? 256 : 0));
  }
}

bytes h160(const bytes &data) {
  bytes out(20);
  idx_hash160(data.data(), data.size(), out.data());
  return out;
}

// One signer. Both public forms encode the same point but are different byte strings, so they hash
// to different owners.
struct key {
  uint8_t sec[32];
  bytes pub, pub65;
};

// The secret is the SHA-256 of the single seed byte, so a given seed yields the same key on each
// run. EXPECT is used rather than ASSERT because gtest's fatal assertions need a function that
// returns void.
key make_key(uint8_t seed) {
  key k;
  sha256(&seed, 1, k.sec);
  k.pub.resize(33);
  EXPECT_TRUE(secp_pubkey(k.sec, k.pub.data()));
  secp256k1_pubkey pk;
  // The 65-byte form is got by parsing the compressed key back into a point and serialising that.
  // No secret is involved here, so the static context is enough.
  EXPECT_TRUE(secp256k1_ec_pubkey_parse(secp256k1_context_static, &pk, k.pub.data(), 33));
  k.pub65.resize(65);
  size_t n = 65;
  secp256k1_ec_pubkey_serialize(secp256k1_context_static, k.pub65.data(), &n, &pk, SECP256K1_EC_UNCOMPRESSED);
  return k;
}

/* Minimal DER integer: leading zeros stripped, a zero added for a set top bit. */
bytes der_int(const uint8_t x[32]) {
  // Stopping at 31 leaves one byte even for the value zero, so out[0] below exists for any input.
  int i = 0;
  while (i < 31 && x[i] == 0) i++;
  bytes out(x + i, x + 32);
  if (out[0] & 0x80) out.insert(out.begin(), 0x00);
  return out;
}

// Takes r and s as raw integer bodies and does not normalise them, so callers can build padded,
// negative or oversized ones. The 4 counts two tags and two length bytes; the hash type follows
// the DER structure and is not in its length. With 32-byte r and s the length byte is 68 and the
// result is 71 bytes.
bytes der_raw(const bytes &r, const bytes &s, uint8_t hashtype = 0x01) {
  bytes out = {0x30, (uint8_t)(4 + r.size() + s.size()), 0x02, (uint8_t)r.size()};
  out.insert(out.end(), r.begin(), r.end());
  out.push_back(0x02);
  out.push_back((uint8_t)s.size());
  out.insert(out.end(), s.begin(), s.end());
  out.push_back(hashtype);
  return out;
}

bytes der(const uint8_t r[32], const uint8_t s[32]) { return der_raw(der_int(r), der_int(s)); }

/* r and s of a well-formed DER signature, right-aligned. */
void der_split(const bytes &sig, uint8_t r[32], uint8_t s[32]) {
  // Four header bytes, then r, then the 0x02 tag put the length of s at 5 + rl. Nothing is
  // bounds-checked, so the signature must be well formed.
  size_t rl = sig[3], sl = sig[5 + rl];
  memset(r, 0, 32);
  memset(s, 0, 32);
  // A 33-byte integer loses its leading sign byte and a short one is padded on the left. For rl =
  // 33, rk is 32 and the copy starts at sig[5], just after the zero.
  size_t rk = rl > 32 ? 32 : rl, sk = sl > 32 ? 32 : sl;
  memcpy(r + 32 - rk, &sig[4 + rl - rk], rk);
  memcpy(s + 32 - sk, &sig[6 + rl + sl - sk], sk);
}

// Uses the shortest length prefix for the size: 75 bytes get the single byte 0x4b, 76 bytes get 4c
// 4c, and 300 bytes get 4d 2c 01 (little-endian). Empty data becomes the lone byte 0x00, which is
// OP_0. Sizes above 65535 do not fit the last form.
bytes push(const bytes &d) {
  bytes out;
  if (d.size() < 0x4c) {
    out.push_back((uint8_t)d.size());
  } else if (d.size() <= 0xff) {
    out = {0x4c, (uint8_t)d.size()};
  } else {
    out = {0x4d, (uint8_t)d.size(), (uint8_t)(d.size() >> 8)};
  }
  out.insert(out.end(), d.begin(), d.end());
  return out;
}

// The 20-byte hash length is fixed in the template as 0x14, so `hash` must be exactly 20 bytes
// here and in the script-hash form below.
bytes p2pkh_script(const bytes &hash) { return cat({{0x76, 0xa9, 0x14}, hash, {0x88, 0xac}}); }
bytes p2sh_script(const bytes &hash) { return cat({{0xa9, 0x14}, hash, {0x87}}); }

// Counts are written as small-number opcodes, so 2 becomes 0x52. A negative n means the real key
// count; passing another n makes a script whose stated count disagrees with its keys. Nothing is
// validated, which lets the tests build shapes that must be refused.
bytes redeem_script(int m, const std::vector<bytes> &keys, int n = -1) {
  bytes out = {(uint8_t)(0x50 + m)};
  for (const bytes &k : keys) out = cat({out, push(k)});
  out.push_back((uint8_t)(0x50 + (n < 0 ? (int)keys.size() : n)));
  out.push_back(0xae);
  return out;
}

// prev is held in wire byte order, because ser() copies it out unchanged.
struct txin_b {
  uint8_t prev[32];
  uint32_t vout;
  bytes script_sig;
  uint32_t seq;
};
struct txout_b {
  int64_t value;
  bytes script;
};
// An editable transaction. Tests change its fields and call ser() again; changing a field that the
// signature covers makes existing signatures stale.
struct tx_b {
  uint32_t version = 1;
  std::vector<txin_b> in;
  std::vector<txout_b> out;
  uint32_t lock = 0;
};

/* signing >= 0: the signature-hash form, with `code` in that input only. */
bytes ser(const tx_b &t, int signing = -1, const bytes *code = nullptr) {
  bytes b;
  vec_le32(&b, t.version);
  vec_cs(&b, t.in.size());
  for (size_t i = 0; i < t.in.size(); i++) {
    b.insert(b.end(), t.in[i].prev, t.in[i].prev + 32);
    vec_le32(&b, t.in[i].vout);
    // Normal form writes each input's own scriptSig. Signing form writes `code` for the chosen
    // input and an empty script for the others. The conditional yields a temporary, which the
    // const reference keeps alive to the end of the loop body.
    const bytes &ss = signing < 0 ? t.in[i].script_sig : (int)i == signing ? *code : bytes{};
    vec_cs(&b, ss.size());
    b.insert(b.end(), ss.begin(), ss.end());
    vec_le32(&b, t.in[i].seq);
  }
  vec_cs(&b, t.out.size());
  for (const txout_b &o : t.out) {
    // Eight little-endian bytes. The cast to unsigned comes first so that the shifts work on plain
    // bits even for a negative value.
    for (int i = 0; i < 8; i++) b.push_back((uint8_t)((uint64_t)o.value >> (8 * i)));
    vec_cs(&b, o.script.size());
    b.insert(b.end(), o.script.begin(), o.script.end());
  }
  vec_le32(&b, t.lock);
  return b;
}

// Appends the hash type as a 32-bit 1 (SIGHASH_ALL), matching the single 0x01 byte that der_raw()
// puts after the signature by default. The two must agree or a real signature would not verify.
void digest(const tx_b &t, int i, const bytes &code, uint8_t out[32]) {
  bytes b = ser(t, i, &code);
  vec_le32(&b, 1);
  idx_sha256d(b.data(), b.size(), out);
}

// The digest leaves out existing scriptSigs, so inputs can be signed in any order and one
// signature can later be wrapped in different scriptSigs. Version, outpoints, sequences, outputs
// and lock time must be final before this is called.
bytes sign(const tx_b &t, int i, const bytes &code, const key &k) {
  uint8_t d[32], r[32], s[32];
  digest(t, i, code, d);
  EXPECT_TRUE(secp_ecdsa_sign(k.sec, d, r, s));
  return der(r, s);
}

void sign_p2pkh(tx_b &t, int i, const key &k, bool uncompressed = false) {
  // The same form of the key goes into the hash and into the push. Mixing the two would sign for
  // one owner and present another.
  const bytes &pub = uncompressed ? k.pub65 : k.pub;
  t.in[i].script_sig = cat({push(sign(t, i, p2pkh_script(h160(pub)), k)), push(pub)});
}

// The script code is the redeem script itself. Signatures go in the order of `signers`, not sorted
// into key order, and their number is not checked against the script, so callers can create wrong
// orders and counts. The leading 0x00 is the extra stack element CHECKMULTISIG consumes.
void sign_multisig(tx_b &t, int i, const bytes &redeem, const std::vector<const key *> &signers) {
  bytes ss = {0x00};
  for (const key *k : signers) ss = cat({ss, push(sign(t, i, redeem, *k))});
  t.in[i].script_sig = cat({ss, push(redeem)});
}

// Gives each input its own vout and sequence, so the inputs can be told apart. The fill byte of
// prev wraps after 208 inputs, but vout still keeps the outpoints distinct in the 257-input case.
// Outputs pay placeholder hashes, and the scriptSigs start empty.
tx_b base_tx(size_t n_in, size_t n_out = 2) {
  tx_b t;
  for (size_t i = 0; i < n_in; i++) {
    txin_b in{};
    memset(in.prev, (int)(0x30 + i), 32);
    in.vout = (uint32_t)i;
    in.seq = 0xffffffff - (uint32_t)i;
    t.in.push_back(in);
  }
  for (size_t i = 0; i < n_out; i++) t.out.push_back({(int64_t)(100000000 * (i + 1)), p2pkh_script(bytes(20, (uint8_t)i))});
  t.lock = 371337;
  return t;
}

// Goes through the public entry point with just the raw bytes and an input number. No previous
// output is supplied, so the owner has to be derived from what the scriptSig reveals.
int attrib(const bytes &raw, uint32_t input, idx_attrib *a = nullptr) {
  idx_attrib local;
  return idx_attribute(raw.data(), raw.size(), input, a ? a : &local);
}

/* A 33-byte key of the right shape whose x is no curve point. */
bytes off_curve_key() {
  bytes k(33, 0);
  k[0] = 0x02;
  // About half of all x values have no matching y, so counting up from 1 finds one after a few
  // tries. The prefix and length stay correct, which leaves the curve equation as the sole reason
  // to refuse the key.
  for (uint8_t x = 1;; x++) {
    k[32] = x;
    if (!secp_on_curve(k.data(), 33)) return k;
  }
}

// These live for the whole run, so signer lists can hold plain pointers to them. Seeds 1 to 4 do
// not overlap the 100 to 115 used for the large multisig scripts.
const key K0 = make_key(1), K1 = make_key(2), K2 = make_key(3), K3 = make_key(4);

/* ---- CompactSize reader -------------------------------------------------- */

TEST(AttribVarint, Table) {
  // UINT64_MAX is both the failure result and the value of nine 0xff bytes. Only pos tells them
  // apart: 9 after a successful read, and unmoved at 0 after a failed one.
  struct {
    const char *hex;
    uint64_t value;
    size_t pos;
  } cases[] = {
      {"00", 0, 1},
      {"fc", 252, 1},
      {"fdfd00", 253, 3},
      {"fd0100", 1, 3}, /* non-minimal, accepted */
      {"fe00000001", 0x01000000, 5},
      {"ffffffffffffffffff", UINT64_MAX, 9},
      {"", UINT64_MAX, 0},
      {"fd00", UINT64_MAX, 0},
      {"fe000000", UINT64_MAX, 0},
      {"ff00000000000000", UINT64_MAX, 0},
  };
  for (const auto &c : cases) {
    bytes b = hex_bytes(c.hex);
    size_t pos = 0;
    EXPECT_EQ(rd_varint(b.data(), b.size(), &pos), c.value) << c.hex;
    EXPECT_EQ(pos, c.pos) << c.hex;
  }
  bytes two = {0x05, 0x06};
  // Starting exactly at the end must fail like any short read and leave the position where it was.
  size_t pos = 2;
  EXPECT_EQ(rd_varint(two.data(), two.size(), &pos), UINT64_MAX);
  EXPECT_EQ(pos, 2u);
}

/* ---- Real mainnet inputs -------------------------------------------------- */

std::vector<bytes> block_txs(const char *file) {
  bytes raw = fixture_bytes(file);
  std::vector<bytes> txs;
  idx_block_info info;
  // The callback copies each transaction's bytes into the vector, because the block buffer is
  // local and is gone once this function returns.
  EXPECT_TRUE(idx_parse_block(
      raw.data(), raw.size(), &info,
      [](void *ctx, const idx_tx *tx, uint32_t) { ((std::vector<bytes> *)ctx)->emplace_back(tx->raw, tx->raw + tx->raw_len); },
      &txs));
  return txs;
}

/* Rebuilds the builder form of a parsed transaction. */
tx_b rebuild(const bytes &raw) {
  idx_tx p;
  EXPECT_TRUE(idx_tx_parse(raw.data(), raw.size(), &p));
  tx_b t;
  t.version = get_le32(raw.data());
  t.lock = get_le32(raw.data() + raw.size() - 4);
  for (int i = 0; i < p.n_inputs; i++) {
    txin_b in;
    memcpy(in.prev, p.inputs[i].prev_txid, 32);
    in.vout = (uint32_t)p.inputs[i].prev_index;
    in.script_sig.assign(p.inputs[i].script, p.inputs[i].script + p.inputs[i].script_len);
    // The script pointer refers into the raw buffer, so the four bytes right after the script are
    // the input's sequence number.
    in.seq = get_le32(p.inputs[i].script + p.inputs[i].script_len);
    t.in.push_back(in);
  }
  for (int i = 0; i < p.n_outputs; i++)
    t.out.push_back({p.outputs[i].value, bytes(p.outputs[i].script, p.outputs[i].script + p.outputs[i].script_len)});
  return t;
}

// Checks the builders and the attribution code against signatures made by real wallets, then edits
// those transactions one aspect at a time and expects the matching refusal.
TEST(AttribReal, Block371337Inputs) {
  std::vector<bytes> txs = block_txs("chain/block-371337-auxpow.hex");
  ASSERT_EQ(txs.size(), 6u);
  EXPECT_EQ(attrib(txs[0], 0), IDX_ATTRIB_FORM); /* coinbase */
  for (size_t t = 1; t < txs.size(); t++) {
    const bytes &raw = txs[t];
    tx_b tx = rebuild(raw);
    // The round trip must be exact before anything is altered; otherwise a later refusal could
    // come from the builder rather than from the edit.
    ASSERT_EQ(ser(tx), raw);
    ASSERT_EQ(tx.in.size(), 1u);
    const bytes &ss = tx.in[0].script_sig;
    // ss[0] is the signature push length, hash type included. If it is 0x47, the signature
    // occupies bytes 1 to 71, the key's length byte is 72 and the key starts at 73.
    bytes sig(ss.begin() + 1, ss.begin() + 1 + ss[0]);
    bytes pub(ss.begin() + 2 + ss[0], ss.end());
    ASSERT_EQ(ss[1 + ss[0]], pub.size());

    idx_attrib a;
    ASSERT_EQ(attrib(raw, 0, &a), IDX_ATTRIB_OK) << "tx " << t;
    EXPECT_EQ(bytes(a.hash160, a.hash160 + 20), h160(pub));
    EXPECT_EQ(a.owner_type, 0);

    /* The test's own signature hash agrees with the real signature. */
    uint8_t d[32], r[32], s[32];
    digest(tx, 0, p2pkh_script(h160(pub)), d);
    der_split(sig, r, s);
    EXPECT_TRUE(secp_ecdsa_verify(d, r, s, pub.data(), pub.size()));

    /* The other S of the same signature verifies, and is still refused. */
    uint8_t high[32];
    sub32(SECP_N, s, high);
    // Proves that the mirrored signature is mathematically good, so the refusal below comes from
    // the low-S rule and not from failed verification.
    ASSERT_TRUE(secp_ecdsa_verify(d, r, high, pub.data(), pub.size()));
    tx_b hs = tx;
    hs.in[0].script_sig = cat({push(der(r, high)), push(pub)});
    EXPECT_EQ(attrib(ser(hs), 0), IDX_ATTRIB_FORM);

    /* Anything signed changed: the signature no longer verifies. */
    tx_b moved = tx;
    // The shape stays correct in these three edits, so the expected code is BADSIG rather than
    // FORM. Each one starts again from the untouched transaction to keep the causes separate.
    moved.out[0].value += 1;
    EXPECT_EQ(attrib(ser(moved), 0), IDX_ATTRIB_BADSIG);
    moved = tx;
    moved.lock ^= 1;
    EXPECT_EQ(attrib(ser(moved), 0), IDX_ATTRIB_BADSIG);
    moved = tx;
    moved.in[0].seq ^= 1;
    EXPECT_EQ(attrib(ser(moved), 0), IDX_ATTRIB_BADSIG);

    /* Every prefix and one extra byte are refused without overreads. */
    for (size_t n = 0; n < raw.size(); n++) {
      // The copy holds exactly n bytes, so a read beyond the prefix leaves the vector instead of
      // landing on the rest of the transaction.
      bytes cut(raw.begin(), raw.begin() + n);
      ASSERT_EQ(attrib(cut, 0), IDX_ATTRIB_FORM) << n;
    }
    bytes longer = cat({raw, {0x00}});
    EXPECT_EQ(attrib(longer, 0), IDX_ATTRIB_FORM);
    EXPECT_EQ(attrib(raw, 1), IDX_ATTRIB_FORM);
  }
}

TEST(AttribReal, BlockFoldsNothing) {
  /* Ordinary payments carry no carrier: the adapter leaves the state alone. */
  bytes raw = fixture_bytes("chain/block-371337-auxpow.hex");
  sm_state *s = sm_new(0);
  sm_begin_block(s, 371337, 1410464577, 1);
  // The parser's callback takes one context pointer, so the state and the running count travel
  // together. The sum of adapter results must stay 0 for the whole block.
  struct ctx_t {
    sm_state *s;
    int folded;
  } ctx{s, 0};
  idx_block_info info;
  ASSERT_TRUE(idx_parse_block(
      raw.data(), raw.size(), &info,
      [](void *c, const idx_tx *tx, uint32_t i) { ((ctx_t *)c)->folded += idx_adapt_tx(((ctx_t *)c)->s, tx, i); },
      &ctx));
  EXPECT_EQ(ctx.folded, 0);
  EXPECT_TRUE(s->rows.empty());
  EXPECT_TRUE(s->commits.empty());
  sm_free(s);
}

/* ---- Pay-to-pubkey-hash ----------------------------------------------------- */

TEST(AttribP2pkh, SignatureForms) {
  /* Input 1 of a two-input transaction; input 0 is signed by another key. */
  tx_b t = base_tx(2);
  sign_p2pkh(t, 0, K1);
  bytes code = p2pkh_script(h160(K0.pub));
  uint8_t d[32], r[32], s[32];
  // One digest serves the whole table: scriptSigs are not part of it, so each case can swap the
  // signature or its framing without signing again.
  digest(t, 1, code, d);
  ASSERT_TRUE(secp_ecdsa_sign(K0.sec, d, r, s));
  uint8_t other_d[32], other_r[32], other_s[32];
  memset(other_d, 0x5a, 32);
  ASSERT_TRUE(secp_ecdsa_sign(K0.sec, other_d, other_r, other_s));
  uint8_t high[32];
  sub32(SECP_N, s, high);
  bytes halfp1 = der_int(SECP_N_HALF);
  halfp1.back()++; /* n/2 + 1: the last byte of n/2 is 0xa0, no carry */
  // Makes r read as a negative DER integer: drop the sign byte if there is one, then set the top
  // bit. If a zero was dropped the bit is already set, and the second step changes nothing.
  bytes r_neg = der_int(r);
  if (r_neg[0] == 0x00) r_neg.erase(r_neg.begin());
  r_neg[0] |= 0x80;

  // FORM means the encoding was refused, BADSIG that it was accepted but did not verify. S = n/2
  // and n/2 + 1 get different codes, which pins the low-S limit as inclusive. The 33-byte r ends
  // in the true r, so a reader that kept just the last 32 bytes would wrongly accept it.
  struct {
    const char *what;
    bytes sig;
    int code;
  } cases[] = {
      {"valid", der(r, s), IDX_ATTRIB_OK},
      {"sighash 0x81", der_raw(der_int(r), der_int(s), 0x81), IDX_ATTRIB_FORM},
      {"sighash 0x02", der_raw(der_int(r), der_int(s), 0x02), IDX_ATTRIB_FORM},
      {"high S", der(r, high), IDX_ATTRIB_FORM},
      {"S = n/2 (form accepted)", der_raw(der_int(r), der_int(SECP_N_HALF)), IDX_ATTRIB_BADSIG},
      {"S = n/2 + 1", der_raw(der_int(r), halfp1), IDX_ATTRIB_FORM},
      {"padded r", der_raw(cat({{0x00}, der_int(r)}), der_int(s)), IDX_ATTRIB_FORM},
      {"padded s", der_raw(der_int(r), cat({{0x00}, der_int(s)})), IDX_ATTRIB_FORM},
      {"negative r", der_raw(r_neg, der_int(s)), IDX_ATTRIB_FORM},
      {"33-byte r above 2^256", der_raw(cat({{0x01}, bytes(r, r + 32)}), der_int(s)), IDX_ATTRIB_FORM},
      {"signature over another digest", der(other_r, other_s), IDX_ATTRIB_BADSIG},
  };
  for (const auto &c : cases) {
    t.in[1].script_sig = cat({push(c.sig), push(K0.pub)});
    EXPECT_EQ(attrib(ser(t), 1), c.code) << c.what;
  }

  /* Framing mistakes around an otherwise valid signature. */
  bytes good = der(r, s);
  // Each edit is applied to a fresh copy of the good signature, so edits do not build up. The
  // script push is made after the edit, which keeps the outer length right and limits the mistake
  // to the DER framing.
  auto with = [&](std::function<void(bytes &)> f) {
    bytes sig = good;
    f(sig);
    t.in[1].script_sig = cat({push(sig), push(K0.pub)});
    return attrib(ser(t), 1);
  };
  EXPECT_EQ(with([](bytes &b) { b[1]++; }), IDX_ATTRIB_FORM);
  EXPECT_EQ(with([](bytes &b) { b[0] = 0x31; }), IDX_ATTRIB_FORM);
  // Adds a byte before the hash type while the DER length stays the same, leaving one byte that no
  // field accounts for.
  EXPECT_EQ(with([](bytes &b) { b.insert(b.end() - 1, 0x00); }), IDX_ATTRIB_FORM);
  EXPECT_EQ(with([](bytes &b) { b[3] = (uint8_t)(b.size()); }), IDX_ATTRIB_FORM); /* r runs over s */
  // The control case: with no edit the same path succeeds, so the refusals above come from the
  // edits.
  EXPECT_EQ(with([](bytes &) {}), IDX_ATTRIB_OK);
  /* The signature pushed with a non-minimal PUSHDATA1. */
  t.in[1].script_sig = cat({{0x4c, (uint8_t)good.size()}, good, push(K0.pub)});
  // The signature is shorter than 76 bytes, so a direct push would do. The bytes delivered are the
  // same, and the longer opcode alone causes the refusal.
  EXPECT_EQ(attrib(ser(t), 1), IDX_ATTRIB_FORM);
}

TEST(AttribP2pkh, KeyForms) {
  tx_b t = base_tx(1);
  sign_p2pkh(t, 0, K0);
  bytes sig(t.in[0].script_sig.begin() + 1, t.in[0].script_sig.begin() + 1 + t.in[0].script_sig[0]);
  // Field elements run from 0 to p - 1, so x = p is out of range. It is refused as bad form,
  // before the question of whether a curve point exists.
  bytes x_at_p = cat({{0x02}, bytes(SECP_P, SECP_P + 32)});
  bytes wrong_prefix = K0.pub;
  wrong_prefix[0] = 0x04;
  bytes long_prefix = K0.pub65;
  long_prefix[0] = 0x02;
  struct {
    const char *what;
    bytes key;
    int code;
  } cases[] = {
      {"the signer's key", K0.pub, IDX_ATTRIB_OK},
      {"another valid key", K1.pub, IDX_ATTRIB_BADSIG},
      {"x of no curve point", off_curve_key(), IDX_ATTRIB_CURVE},
      {"x = p", x_at_p, IDX_ATTRIB_FORM},
      {"33 bytes with prefix 04", wrong_prefix, IDX_ATTRIB_FORM},
      {"65 bytes with prefix 02", long_prefix, IDX_ATTRIB_FORM},
      {"34 bytes", cat({K0.pub, {0x00}}), IDX_ATTRIB_FORM},
  };
  // The same signature is offered with each key. A different valid key changes the hash in the
  // script code as well as the key used to verify, hence BADSIG; malformed keys are expected to
  // stop earlier.
  for (const auto &c : cases) {
    t.in[0].script_sig = cat({push(sig), push(c.key)});
    EXPECT_EQ(attrib(ser(t), 0), c.code) << c.what;
  }
}

TEST(AttribP2pkh, UncompressedKeyHasItsOwnHash) {
  tx_b t = base_tx(1);
  sign_p2pkh(t, 0, K0, true);
  idx_attrib a;
  ASSERT_EQ(attrib(ser(t), 0, &a), IDX_ATTRIB_OK);
  EXPECT_EQ(bytes(a.hash160, a.hash160 + 20), h160(K0.pub65));
  EXPECT_NE(bytes(a.hash160, a.hash160 + 20), h160(K0.pub));
}

TEST(AttribP2pkh, EveryInputOfOneSigner) {
  /* A wallet spends several of its own outputs: any input names the wallet. */
  tx_b t = base_tx(3);
  for (int i = 0; i < 3; i++) sign_p2pkh(t, i, K2);
  bytes raw = ser(t);
  for (uint32_t i = 0; i < 3; i++) {
    idx_attrib a;
    ASSERT_EQ(attrib(raw, i, &a), IDX_ATTRIB_OK) << i;
    EXPECT_EQ(bytes(a.hash160, a.hash160 + 20), h160(K2.pub));
  }
  /* A signature made for input 0 does not authorise input 1. */
  t.in[1].script_sig = t.in[0].script_sig;
  // Both inputs use the same key and script code, yet the code sits in a different input when
  // signing, so the two digests differ.
  EXPECT_EQ(attrib(ser(t), 1), IDX_ATTRIB_BADSIG);
}

/* ---- Multisig ------------------------------------------------------------------ */

TEST(AttribMultisig, TwoOfThree) {
  bytes redeem = redeem_script(2, {K0.pub, K1.pub, K2.pub});
  // The number of signatures is a matter of form and must equal m exactly. Which keys they match,
  // and in what order, is a matter of verification: signatures must follow the order of the keys
  // in the script.
  struct {
    const char *what;
    std::vector<const key *> signers;
    int code;
  } cases[] = {
      {"keys 0,2 in order", {&K0, &K2}, IDX_ATTRIB_OK},
      {"keys 1,2 in order", {&K1, &K2}, IDX_ATTRIB_OK},
      {"keys 2,0 swapped", {&K2, &K0}, IDX_ATTRIB_BADSIG},
      {"a stranger's signature", {&K0, &K3}, IDX_ATTRIB_BADSIG},
      {"one signature for m = 2", {&K0}, IDX_ATTRIB_FORM},
      {"three signatures for m = 2", {&K0, &K1, &K2}, IDX_ATTRIB_FORM},
  };
  for (const auto &c : cases) {
    tx_b t = base_tx(2);
    sign_p2pkh(t, 0, K3);
    sign_multisig(t, 1, redeem, c.signers);
    idx_attrib a;
    ASSERT_EQ(attrib(ser(t), 1, &a), c.code) << c.what;
    if (c.code == IDX_ATTRIB_OK) {
      // The owner is the hash of the whole redeem script, not of any signer, so keys 0,2 and keys
      // 1,2 both give the same owner.
      EXPECT_EQ(bytes(a.hash160, a.hash160 + 20), h160(redeem));
      EXPECT_EQ(a.owner_type, 1);
    }
  }
  /* The dummy element must be the empty push. */
  tx_b t = base_tx(1);
  sign_multisig(t, 0, redeem, {&K0, &K1});
  ASSERT_EQ(attrib(ser(t), 0), IDX_ATTRIB_OK);
  // OP_1 in place of OP_0: the dummy is still one element, but no longer empty.
  t.in[0].script_sig[0] = 0x51;
  EXPECT_EQ(attrib(ser(t), 0), IDX_ATTRIB_FORM);
  // 01 00 pushes a single zero byte, which is not the empty push, so it must be refused too.
  t.in[0].script_sig = cat({{0x01, 0x00}, bytes(t.in[0].script_sig.begin() + 1, t.in[0].script_sig.end())});
  EXPECT_EQ(attrib(ser(t), 0), IDX_ATTRIB_FORM);
}

TEST(AttribMultisig, RedeemScriptShapes) {
  /* Each is signed properly, so only the script's shape can refuse it. */
  std::vector<bytes> sixteen, fifteen;
  std::vector<key> many;
  // Filled before the table below takes addresses of its elements, since growing the vector could
  // move them.
  for (int i = 0; i < 16; i++) many.push_back(make_key((uint8_t)(100 + i)));
  for (int i = 0; i < 16; i++) sixteen.push_back(many[i].pub);
  fifteen.assign(sixteen.begin(), sixteen.begin() + 15);
  // Fifteen keys make a 513-byte script (15 * 34 + 3), so push() has to use its two-byte length
  // form. The "n < m" case supplies three signatures, so their number matches m and cannot be the
  // cause. In the off-curve case the signature belongs to the first key, and the bad second key
  // still decides the result.
  struct {
    const char *what;
    bytes redeem;
    std::vector<const key *> signers;
    int code;
  } cases[] = {
      {"1-of-1", redeem_script(1, {K0.pub}), {&K0}, IDX_ATTRIB_OK},
      {"1-of-15", redeem_script(1, fifteen), {&many[0]}, IDX_ATTRIB_OK},
      {"15-of-15", redeem_script(15, fifteen),
       {&many[0], &many[1], &many[2], &many[3], &many[4], &many[5], &many[6], &many[7], &many[8], &many[9],
        &many[10], &many[11], &many[12], &many[13], &many[14]},
       IDX_ATTRIB_OK},
      {"16 keys", redeem_script(1, sixteen), {&many[0]}, IDX_ATTRIB_FORM},
      {"uncompressed key", redeem_script(1, {K0.pub65, K1.pub}), {&K0}, IDX_ATTRIB_FORM},
      {"n < m", redeem_script(3, {K0.pub, K1.pub}), {&K0, &K1, &K1}, IDX_ATTRIB_FORM},
      {"n not the key count", redeem_script(1, {K0.pub, K1.pub}, 3), {&K0}, IDX_ATTRIB_FORM},
      {"byte after CHECKMULTISIG", cat({redeem_script(1, {K0.pub, K1.pub}), {0x00}}), {&K0}, IDX_ATTRIB_FORM},
      {"CHECKMULTISIGVERIFY", [] { bytes r = redeem_script(1, {K0.pub}); r.back() = 0xaf; return r; }(), {&K0},
       IDX_ATTRIB_FORM},
      {"no keys", bytes{0x51, 0x00, 0xae}, {&K0}, IDX_ATTRIB_FORM},
      {"key off the curve", redeem_script(1, {K0.pub, off_curve_key()}), {&K0}, IDX_ATTRIB_CURVE},
  };
  for (const auto &c : cases) {
    tx_b t = base_tx(1);
    sign_multisig(t, 0, c.redeem, c.signers);
    idx_attrib a;
    EXPECT_EQ(attrib(ser(t), 0, &a), c.code) << c.what;
    if (c.code == IDX_ATTRIB_OK) { EXPECT_EQ(bytes(a.hash160, a.hash160 + 20), h160(c.redeem)) << c.what; }
  }
}

/* ---- Transaction and scriptSig shapes ------------------------------------------ */

TEST(AttribShape, Transactions) {
  // Input 1 is deliberately left unsigned and serves as the empty scriptSig case below. It does
  // not stop input 0 from being attributed.
  tx_b t = base_tx(2);
  sign_p2pkh(t, 0, K0);
  bytes raw = ser(t);
  ASSERT_EQ(attrib(raw, 0), IDX_ATTRIB_OK);

  /* The same transaction in witness serialisation: marker, flag, empty witnesses. */
  bytes seg = cat({bytes(raw.begin(), raw.begin() + 4), {0x00, 0x01}, bytes(raw.begin() + 4, raw.end() - 4),
                   {0x00, 0x00}, bytes(raw.end() - 4, raw.end())});
  // Read as the legacy form, the marker byte 0x00 would be an input count of zero.
  EXPECT_EQ(attrib(seg, 0), IDX_ATTRIB_FORM);
  EXPECT_EQ(attrib(raw, 1), IDX_ATTRIB_FORM); /* empty scriptSig */
  EXPECT_EQ(attrib(raw, 2), IDX_ATTRIB_FORM); /* no such input */
  EXPECT_EQ(attrib(raw, UINT32_MAX), IDX_ATTRIB_FORM);

  /* Lengths that would wrap `pos + len`: an all-ones scriptSig length and
  ** an output script length just past the end. */
  bytes huge = cat({bytes(raw.begin(), raw.begin() + 41), hex_bytes("ffffffffffffffffff"), bytes(60, 0x00)});
  // The first 41 bytes are version (4), input count (1) and outpoint (36), so the nine 0xff bytes
  // land exactly where the scriptSig length is read.
  EXPECT_EQ(attrib(huge, 0), IDX_ATTRIB_FORM);
  /* A scriptSig length of 2^64 - 1 steps back onto its own last byte, from
  ** where the rest reads as a sequence, no outputs and a lock time; a
  ** parser fooled by the wrap would then walk a "scriptSig" of 2^64 - 1
  ** bytes that starts with a 75-byte push. */
  bytes wrap = cat({bytes(raw.begin(), raw.begin() + 4), {0x01}, bytes(36, 0x22), hex_bytes("ffffffffffffffffff"),
                    {0x4b, 0xff, 0xff}, {0x00}, {0x00, 0x00, 0x00, 0x00}});
  // The length field ends at offset 50, and 50 + (2^64 - 1) wraps to 49. From there ff 4b ff ff
  // would pass as a sequence, 00 as the output count and the last four bytes as the lock time,
  // using up all 58 bytes.
  EXPECT_EQ(attrib(wrap, 0), IDX_ATTRIB_FORM);
  bytes ff_count = cat({bytes(raw.begin(), raw.begin() + 4), hex_bytes("ffffffffffffffffff"), bytes(40, 0x00)});
  // Here the input count itself is 2^64 - 1, so it has to be limited before it is used to size or
  // loop over anything.
  EXPECT_EQ(attrib(ff_count, 0), IDX_ATTRIB_FORM);
  tx_b big_out = t;
  big_out.out.back().script = bytes(3, 0x51);
  bytes bo = ser(big_out);
  // Counting back from the end: four lock-time bytes, three script bytes, then the length byte.
  // The new prefix takes 51 51 51 and the first lock-time byte 89 as its value, giving a length of
  // 0x89515151, far more than remains.
  bo[bo.size() - 4 - 3 - 1] = 0xfe; /* the last script's length byte becomes a 32-bit length prefix */
  EXPECT_EQ(attrib(bo, 0), IDX_ATTRIB_FORM);

  idx_attrib a;
  EXPECT_EQ(idx_attribute(nullptr, 0, 0, &a), IDX_ATTRIB_FORM);
}

// Pins both limits from each side: 256 inputs and 512 outputs pass, one more of either is refused.
// These counts also need the three-byte CompactSize form, so 256 is written fd 00 01. No outputs
// at all is allowed.
TEST(AttribShape, CountLimits) {
  struct {
    size_t n_in, n_out;
    int code;
  } cases[] = {
      {256, 1, IDX_ATTRIB_OK},
      {257, 1, IDX_ATTRIB_FORM},
      {1, 512, IDX_ATTRIB_OK},
      {1, 513, IDX_ATTRIB_FORM},
      {1, 0, IDX_ATTRIB_OK},
  };
  for (const auto &c : cases) {
    tx_b t = base_tx(c.n_in, c.n_out);
    // Just the input being asked about is signed; the empty scriptSigs of the others have no
    // effect on its result.
    sign_p2pkh(t, 0, K0);
    EXPECT_EQ(attrib(ser(t), 0), c.code) << c.n_in << " inputs, " << c.n_out << " outputs";
  }
}

TEST(AttribShape, ScriptSigPushes) {
  tx_b t = base_tx(1);
  sign_p2pkh(t, 0, K0);
  const bytes good = t.in[0].script_sig;
  // Keeps the length byte with the data, so the pieces can be rearranged as complete pushes.
  bytes sig_push(good.begin(), good.begin() + 1 + good[0]);
  bytes key_push(good.begin() + 1 + good[0], good.end());
  bytes pad31; /* with OP_0 and the key: 33 pushes */
  for (int i = 0; i < 31; i++) pad31 = cat({pad31, sig_push});
  // Signatures stay valid throughout, as scriptSigs are outside the digest. In the overrun case
  // 0x21 promises 33 bytes and 32 follow. The 255-byte PUSHDATA2 is refused because PUSHDATA1
  // could hold that size.
  struct {
    const char *what;
    bytes ss;
    int code;
  } cases[] = {
      {"sig, key", good, IDX_ATTRIB_OK},
      {"key only", key_push, IDX_ATTRIB_FORM},
      {"OP_1 before the pushes", cat({{0x51}, good}), IDX_ATTRIB_FORM},
      {"OP_0 before the pushes", cat({{0x00}, good}), IDX_ATTRIB_FORM},
      {"push running past the end", cat({sig_push, {0x21}, bytes(key_push.begin() + 1, key_push.end() - 1)}),
       IDX_ATTRIB_FORM},
      {"PUSHDATA2 of 255 bytes", cat({good, {0x4d, 0xff, 0x00}, bytes(255, 0)}), IDX_ATTRIB_FORM},
      {"PUSHDATA4", cat({good, {0x4e, 0x01, 0x00, 0x00, 0x00, 0x00}}), IDX_ATTRIB_FORM},
      {"33 pushes", cat({{0x00}, pad31, key_push}), IDX_ATTRIB_FORM},
  };
  for (const auto &c : cases) {
    t.in[0].script_sig = c.ss;
    EXPECT_EQ(attrib(ser(t), 0), c.code) << c.what;
  }
}

/* ---- The adapter ----------------------------------------------------------------- */

bytes op_return(const bytes &payload) { return cat({{0x6a}, push(payload)}); }
// Carrier payloads start with ff 'L' 'M' and an operation byte. Here one byte follows: the number
// of the input that is to act.
bytes pl_as(uint8_t i) { return {0xff, 'L', 'M', SM_OP_AS, i}; }
bytes pl_commit(uint8_t fill) { return cat({{0xff, 'L', 'M', SM_OP_COMMIT}, bytes(32, fill)}); }
// Two input numbers come first, then text with a comma between its halves.
bytes pl_trade(uint8_t a, uint8_t b) { return {0xff, 'L', 'M', SM_OP_TRADE, a, b, 'a', 'b', ',', 'c', 'd'}; }
// Has the carrier marker but an operation byte that is not accepted, so it must be skipped just as
// plain data is.
const bytes PL_INVALID = {0xff, 'L', 'M', 0x00};

/* Every input signed by its own key: any attributed input is known. */
tx_b signed_tx(size_t n_in, const std::vector<txout_b> &outs) {
  // Four keys are available, so n_in must not exceed 4.
  static const key *const KEYS[] = {&K0, &K1, &K2, &K3};
  tx_b t = base_tx(n_in, 0);
  // Outputs have to be in place before the loop signs, because each signature covers them.
  t.out = outs;
  for (size_t i = 0; i < n_in; i++) sign_p2pkh(t, (int)i, *KEYS[i]);
  return t;
}

// The parsed view points into raw, so the two are kept together and raw is declared first to be
// filled before parsing. A copy of this struct would have a view that still points into the
// source's buffer.
struct parsed {
  bytes raw;
  idx_tx tx;
  explicit parsed(const tx_b &t) : raw(ser(t)) { EXPECT_TRUE(idx_tx_parse(raw.data(), raw.size(), &tx)); }
};

TEST(AdaptView, CarriersPayeesAndNamedInputs) {
  parsed p(signed_tx(4, {
                            {1000, p2pkh_script(bytes(20, 0xaa))},
                            {0, op_return(PL_INVALID)},
                            {5, op_return(pl_as(2))},
                            {2000, p2sh_script(bytes(20, 0xbb))},
                            {3000, redeem_script(1, {K0.pub})}, /* bare multisig: no payee */
                            {7, op_return(pl_commit(0x11))},
                            {0, op_return({0x01, 0x02})}, /* data, not a carrier */
                        }));
  sm_tx v;
  ASSERT_EQ(idx_adapt_view(&p.tx, 9, &v), 1);
  EXPECT_EQ(v.tx_index, 9u);

  // The invalid carrier and the plain data leave no entry, but vout keeps the position in the
  // transaction, so the two carriers report 2 and 5 rather than 0 and 1.
  ASSERT_EQ(v.carriers.size(), 2u);
  EXPECT_EQ(v.carriers[0].a.op, SM_OP_AS);
  EXPECT_EQ(v.carriers[0].vout, 2u);
  EXPECT_EQ(v.carriers[0].value, 5u);
  EXPECT_EQ(v.carriers[1].a.op, SM_OP_COMMIT);
  EXPECT_EQ(v.carriers[1].vout, 5u);
  EXPECT_EQ(v.carriers[1].value, 7u);

  // Bare multisig and data outputs are left out of the payees, again with the true output numbers
  // kept: 0 and 3.
  ASSERT_EQ(v.outputs.size(), 2u);
  EXPECT_EQ(bytes(v.outputs[0].hash160, v.outputs[0].hash160 + 20), bytes(20, 0xaa));
  EXPECT_EQ(v.outputs[0].owner_type, 0);
  EXPECT_EQ(v.outputs[0].vout, 0u);
  EXPECT_EQ(v.outputs[0].value, 1000u);
  EXPECT_EQ(bytes(v.outputs[1].hash160, v.outputs[1].hash160 + 20), bytes(20, 0xbb));
  EXPECT_EQ(v.outputs[1].owner_type, 1);
  EXPECT_EQ(v.outputs[1].vout, 3u);

  /* Input 0 and the input `as` names; input 1, validly signed, is never checked. */
  ASSERT_EQ(v.inputs.size(), 4u);
  const key *keys[] = {&K0, &K1, &K2, &K3};
  // Zero here means not looked at rather than badly signed: inputs 1 and 3 have good signatures,
  // but no carrier names them.
  const int attributed[] = {1, 0, 1, 0};
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(v.inputs[i].attributed, attributed[i]) << i;
    if (attributed[i]) { EXPECT_EQ(bytes(v.inputs[i].signer, v.inputs[i].signer + 20), h160(keys[i]->pub)) << i; }
  }
  sm_tx_free(&v);
}

TEST(AdaptView, TradeNamesBothInputs) {
  /* Input 0 carries no valid signature; index 9 is past the inputs. */
  tx_b t = signed_tx(3, {{0, op_return(pl_trade(2, 9))}});
  // Cleared after signing. The other inputs' digests do not include this script, so input 2 keeps
  // a valid signature.
  t.in[0].script_sig.clear();
  parsed p(t);
  sm_tx v;
  ASSERT_EQ(idx_adapt_view(&p.tx, 1, &v), 1);
  ASSERT_EQ(v.inputs.size(), 3u);
  EXPECT_EQ(v.inputs[0].attributed, 0);
  // Properly signed, but the trade names 2 and 9, so it stays unattributed. The out-of-range 9
  // adds nothing and does not make the view fail.
  EXPECT_EQ(v.inputs[1].attributed, 0);
  EXPECT_EQ(v.inputs[2].attributed, 1);
}

TEST(AdaptView, NoValidCarrier) {
  // One view is shared by all the cases. A return of 0 must leave its three lists empty, so
  // nothing carries over into the next case.
  sm_tx v;
  struct {
    const char *what;
    std::vector<txout_b> outs;
  } cases[] = {
      {"only an invalid carrier", {{0, op_return(PL_INVALID)}, {1000, p2pkh_script(bytes(20, 1))}}},
      {"plain payment", {{1000, p2pkh_script(bytes(20, 1))}}},
      {"bare OP_RETURN", {{0, {0x6a}}}},
      {"no outputs", {}},
  };
  for (const auto &c : cases) {
    parsed p(signed_tx(1, c.outs));
    EXPECT_EQ(idx_adapt_view(&p.tx, 3, &v), 0) << c.what;
    EXPECT_TRUE(v.inputs.empty() && v.carriers.empty() && v.outputs.empty()) << c.what;
  }
}

/* ---- Through the fold ------------------------------------------------------------ */

struct fold_fixture {
  sm_state *s = sm_new(0);
  fold_fixture() { sm_begin_block(s, 100, 1700000000, 1000); }
  ~fold_fixture() { sm_free(s); }
  // The parsed transaction, and the bytes it points into, last until the adapter has returned.
  int run(const tx_b &t, uint32_t index = 1) {
    parsed p(t);
    return idx_adapt_tx(s, &p.tx, index);
  }
};

// With three inputs the valid numbers are 0 to 2. `as` 3 therefore drops the commit and counts one
// drop, yet the transaction still reports 1 because it held valid carriers.
TEST(AdaptFold, WhoActs) {
  struct {
    const char *what;
    std::vector<bytes> payloads;
    int folded;
    size_t commits;
    uint64_t as_drops;
  } cases[] = {
      {"input 0 acts", {pl_commit(1)}, 1, 1, 0},
      {"as input 2", {pl_as(2), pl_commit(2)}, 1, 1, 0},
      {"as input 1", {pl_as(1), pl_commit(3)}, 1, 1, 0},
      {"as past the inputs", {pl_as(3), pl_commit(4)}, 1, 0, 1},
      {"invalid carrier only", {PL_INVALID}, 0, 0, 0},
  };
  for (const auto &c : cases) {
    // A new state for each case, so commit and counter totals start from zero.
    fold_fixture f;
    std::vector<txout_b> outs;
    for (const bytes &pl : c.payloads) outs.push_back({0, op_return(pl)});
    EXPECT_EQ(f.run(signed_tx(3, outs)), c.folded) << c.what;
    EXPECT_EQ(f.s->commits.size(), c.commits) << c.what;
    EXPECT_EQ(f.s->counters[SM_CTR_AS_DROP], c.as_drops) << c.what;
    if (c.commits) { EXPECT_EQ(f.s->commits[0].tx_index, 1u) << c.what; }
  }
}

TEST(AdaptFold, UnsignedInputZeroHasNoActor) {
  fold_fixture f;
  tx_b t = signed_tx(1, {{0, op_return(pl_commit(9))}});
  // Byte 0 is the push length, bytes 1 to 4 are the DER header up to r's length, and r starts at
  // 5. Flipping a low bit at 10 keeps the encoding well formed, so it is verification that fails.
  t.in[0].script_sig[10] ^= 1; /* inside the signature's r */
  // Still 1: the result says that there was a valid carrier to fold, not that it had an effect.
  // With no actor the commit is not stored.
  EXPECT_EQ(f.run(t), 1);
  EXPECT_TRUE(f.s->commits.empty());
  /* Segregated-witness serialisation is never attributed either. */
  tx_b ok = signed_tx(1, {{0, op_return(pl_commit(9))}});
  bytes raw = ser(ok);
  bytes seg = cat({bytes(raw.begin(), raw.begin() + 4), {0x00, 0x01}, bytes(raw.begin() + 4, raw.end() - 4), {0x00},
                   bytes(raw.end() - 4, raw.end())});
  idx_attrib a;
  EXPECT_EQ(idx_attribute(seg.data(), seg.size(), 0, &a), IDX_ATTRIB_FORM);
  /* The same transaction, legacy form, many times over: the per-thread view is reused. */
  for (int i = 0; i < 3; i++) EXPECT_EQ(f.run(ok, 2 + i), 1);
  // The payload is identical each time and only the transaction index differs (2, 3, 4), yet each
  // run stores its own commit. Data left in a reused view would upset this count.
  EXPECT_EQ(f.s->commits.size(), 3u);
}

}  // namespace
