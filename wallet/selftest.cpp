/*
** The wallet's self-test (`lumanet-wallet selftest`): known vectors for
** addresses and keys, and a transaction of every action built, signed and
** read back through the fold's own decoder, so that a broken build is
** caught before it signs anything real.
*/
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/base58.h"
#include "names/attrib.h"
#include "wallet/wallet_parts.h"

namespace {

// Gathers the outcome of the whole run: a failed check is printed and counted, but the checks
// after it still run, so one run shows every failure.
struct selftest {
  int failed = 0;
  void check(int ok, const char *what) {
    printf(ok ? "  ok   %s\n" : "  FAIL %s\n", what);
    failed += !ok;
  }
};

/* Builds and signs a transaction of `outs` over n fake coins. */
int selftest_tx(const swl_ctx *w, const std::vector<swl_built> &outs, int n_in, bytevec *raw) {
  // Each coin gets its own outpoint: input 0 has a txid of 0x11 bytes and vout 0, input 1 has 0x22
  // bytes and vout 1. The owner is the wallet's own hash, so its key can sign them all. The coins
  // exist nowhere; nothing here looks them up.
  std::vector<swl_coin> ins(n_in);
  for (int i = 0; i < n_in; i++) {
    memset(ins[i].at.txid, 0x11 * (i + 1), 32);
    ins[i].at.vout = (uint32_t)i;
    ins[i].value = SWL_COIN;
    memcpy(ins[i].owner, w->h160, 20);
  }
  return swl_sign_inputs(w, ins, outs, raw);
}

swl_built carrier_out(const sm_action &a, uint64_t value) {
  swl_txout o;
  // Stays empty when the action cannot be encoded; check_carriers takes an empty script as a
  // failure.
  swl_built b = {0, {}};
  if (swl_action_output(&a, value, &o)) b = {o.value, bytevec(o.script, o.script + o.script_len)};
  return b;
}

void check_base58(selftest &t) {
  uint8_t payload[20], version = 0, back[32];
  memset(payload, 0, 20);
  char text[64];
  size_t n = 0;
  // A zero version and twenty zero bytes give a run of leading 1s, as base58 writes each leading
  // zero byte as one '1'.
  t.check(idx_b58check_encode(0, payload, 20, text, sizeof text) && strcmp(text, "1111111111111111111114oLvT2") == 0,
          "b58check encode matches known vector");
  memset(payload, 0xab, 20);
  // The decoded version, length and bytes are compared only after both calls succeed.
  int rt = idx_b58check_encode(56, payload, 20, text, sizeof text) &&
           idx_b58check_decode(text, &version, back, sizeof back, &n) && version == 56 && n == 20 &&
           memcmp(back, payload, 20) == 0;
  t.check(rt, "b58check lum-address roundtrip");
  t.check(rt && text[0] == 'P', "lum version 56 renders a P\xe2\x80\xa6 address");
}

/* Secret key 1: its public key is the generator. */
void check_key_one(selftest &t, swl_ctx *w) {
  signer_req key = {};
  // The key is big-endian, so a 1 in the last byte is the number 1.
  key.privkey[31] = 1;
  snprintf(key.coin, sizeof key.coin, "lum");
  // Fills the context that the later checks sign with, so this check has to come before them.
  int ok = swl_ctx_init(w, &key);
  static const uint8_t G_X[32] = {0x79, 0xbe, 0x66, 0x7e, 0xf9, 0xdc, 0xbb, 0xac, 0x55, 0xa0, 0x62,
                                  0x95, 0xce, 0x87, 0x0b, 0x07, 0x02, 0x9b, 0xfc, 0xdb, 0x2d, 0xce,
                                  0x28, 0xd9, 0x59, 0xf2, 0x81, 0x5b, 0x16, 0xf8, 0x17, 0x98};
  // The prefix 0x02 marks a compressed key with an even y; the x coordinate follows it.
  t.check(ok && w->pubkey[0] == 0x02 && memcmp(w->pubkey + 1, G_X, 32) == 0, "derive from secret key 1 gives G");
  char hex[41];
  idx_bytes_to_hex(w->h160, 20, hex);
  t.check(strcmp(hex, "751e76e8199196d454941c45d1b3a323f1433bd6") == 0, "hash160(compressed G) matches known vector");
}

void check_two_inputs(selftest &t, const swl_ctx *w) {
  sm_action a;
  swl_action_init(&a, SM_OP_COMMIT, nullptr);
  memset(a.commitment, 0x5a, 32);
  bytevec raw;
  int built = selftest_tx(w, {carrier_out(a, 0)}, 2, &raw);
  t.check(built, "build+sign 2-input COMMIT tx");
  t.check(built && verify_action(w, raw.data(), raw.size(), SM_OP_COMMIT),
          "indexer pipeline attributes + decodes our own COMMIT");
  idx_attrib at;
  // Both coins belong to the same key, so the second input must lead to the same hash as the
  // wallet's.
  t.check(built && idx_attribute(raw.data(), raw.size(), 1, &at) == IDX_ATTRIB_OK && memcmp(at.hash160, w->h160, 20) == 0,
          "\xc2\xa7" "4 attribution FOUND on vin[1] as well");
}

/* Every action's carrier, with its pay-leg where it has one. */
void check_carriers(selftest &t, const swl_ctx *w) {
  struct carrier_case {
    int op;
    const char *what;
    uint64_t value;
    int pay_leg;
  };
  // RESERVE carries 2500000 in the carrier itself and again in the pay-leg: the deposit on the
  // price of 5 coins set below, as check_arithmetic confirms.
  static const carrier_case CASES[] = {
      {SM_OP_COMMIT, "COMMIT carrier decodes + attributes", 0, 0},
      {SM_OP_CLAIM, "CLAIM carrier decodes + attributes", 1000000, 0},
      {SM_OP_TRANSFER, "TRANSFER carrier decodes + attributes", 0, 0},
      {SM_OP_SELL, "SELL carrier decodes + attributes", 0, 0},
      {SM_OP_RESERVE, "RESERVE carrier (burn-leg value + pay-leg output) decodes + attributes", 2500000, 1},
      {SM_OP_SETTLE, "SETTLE carrier decodes + attributes", 0, 1},
      {SM_OP_SELLTO, "SELL_TO carrier decodes + attributes", 0, 0},
      {SM_OP_PAY, "PAY carrier decodes + attributes", 0, 1},
      {SM_OP_RENEW, "RENEW bare-all carrier decodes + attributes", 1000000, 0},
      {SM_OP_RELEASE, "RELEASE anchor+bitmap carrier decodes + attributes", 0, 0},
  };
  uint8_t other[20];
  memset(other, 0x42, 20);
  sm_action a;
  bytevec raw;
  for (const carrier_case &c : CASES) {
    // The four actions listed here are built without a name; the others carry "selftest".
    swl_action_init(&a, c.op, c.op == SM_OP_COMMIT || c.op == SM_OP_TRANSFER || c.op == SM_OP_RENEW ||
                                      c.op == SM_OP_RELEASE
                                  ? nullptr
                                  : "selftest");
    memset(a.commitment, 0x5a, 32);
    memset(a.salt, 0x33, 32);
    memcpy(a.recipient, other, 20);
    a.price = 5 * SWL_COIN;
    if (c.op == SM_OP_RELEASE) {
      a.has_anchor = 1;
      a.anchor = 994;
      // 0x05 sets bits 0 and 2 of a one-byte bitmap.
      a.bitmap[0] = 0x05;
      a.bitmap_len = 1;
    }
    std::vector<swl_built> outs = {carrier_out(a, c.value)};
    if (c.pay_leg) {
      swl_built p = {2500000, {}};
      swl_p2pkh_script(other, &p.script);
      outs.push_back(p);
    }
    // `raw` is reused from case to case; the && chain reads it back only when this case's signing
    // succeeded, so an earlier transaction cannot pass for it.
    t.check(!outs[0].script.empty() && selftest_tx(w, outs, 1, &raw) && verify_action(w, raw.data(), raw.size(), c.op),
            c.what);
  }
}

void check_arithmetic(selftest &t) {
  // 500,000,000 * 50 / 10000 = 2,500,000.
  t.check(swl_deposit(5 * SWL_COIN) == 2500000, "deposit leg: 0.5% of 5 coins is 2,500,000 koinu");
  // The product with 50 needs more than 64 bits, though the quotient fits again.
  t.check(swl_deposit(UINT64_MAX - 1) == (uint64_t)((unsigned __int128)(UINT64_MAX - 1) * 50 / 10000),
          "deposit leg near 2^64 computed without wrapping");

  uint8_t body[80], script[90];
  memset(body, 0xee, sizeof body);
  const uint8_t *pl = nullptr;
  uint64_t pln = 0;
  size_t sl = swl_carrier_script(body, 75, script);
  // 75 is the longest direct push: the byte after OP_RETURN is the length itself. From 76 on that
  // byte would read as the PUSHDATA1 opcode, 0x4c, so the length moves one byte further.
  t.check(script[1] == 75 && idx_op_return_payload(script, sl, &pl, &pln) && pln == 75,
          "75-byte body \xe2\x86\x92 direct push, decoder accepts");
  sl = swl_carrier_script(body, 80, script);
  t.check(script[1] == 0x4c && idx_op_return_payload(script, sl, &pl, &pln) && pln == 80,
          "80-byte body \xe2\x86\x92 PUSHDATA1, decoder accepts");

  int64_t v = 0;
  t.check(parse_amt("1", &v) && v == 100000000, "parse_amt(\"1\") = 100000000");
  t.check(parse_amt("0.01", &v) && v == 1000000, "parse_amt(\"0.01\") = 1000000");
  t.check(parse_amt("1650.00000001", &v) && v == 165000000001, "parse_amt(\"1650.00000001\") = 165000000001");
  // Nine decimals are one too many, even with a zero last; 92233720368.54775808 is 2^63 koinu, one
  // more than int64_t holds.
  t.check(!parse_amt("1.234567890", &v) && !parse_amt("x", &v) && !parse_amt("92233720368.54775808", &v),
          "parse_amt rejects junk");
}

}  // namespace

int swl_selftest(void) {
  selftest t;
  check_base58(t);
  swl_ctx w;
  check_key_one(t, &w);
  check_two_inputs(t, &w);
  check_carriers(t, &w);
  check_arithmetic(t);
  // The context holds key material, so it is wiped after its last use and before the result is
  // reported.
  swl_ctx_wipe(&w);
  if (t.failed) printf("\nwallet selftest: %d FAILED\n", t.failed);
  else printf("\nwallet selftest: ALL PASSED\n");
  return t.failed ? 1 : 0;
}
