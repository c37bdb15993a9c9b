/*
** Byte-level fuzzing of the fold: random and mutated carrier payloads
** through the decoder into the fold (fz_run), and carrier round trips
** through the encoder (sm_roundtrip).
*/
#include "names/gen/gen_internal.h"

#include <cstring>

#include "names/digest.h"

using namespace smg;

/* ---- Byte-level fuzzing -------------------------------------------------- */

static uint64_t fz_value(sm_gen *g, int boundary) {
  // A boundary run takes half of its values from VAL_BND. The short circuit costs a normal run no
  // draw here, so the two modes part ways in the draw sequence even under one seed.
  if (boundary && (g->d() & 1)) return VAL_BND[g->d() % 30];
  switch (g->d() % 12) {
    case 0: return 0;
    case 1: return UINT64_MAX - g->d() % 1000;
    default: return 1 + g->d() % 1000;
  }
}

static uint64_t fz_price(sm_gen *g, int boundary) {
  if (boundary && (g->d() & 1)) return VAL_BND[g->d() % 30];
  return draw_price(g);
}

/* A random action of a random op, written by the encoder. */
static size_t fz_action(sm_gen *g, int boundary, uint8_t *out) {
  // One action is shared by all calls, so it is cleared first, and the function is not reentrant.
  static sm_action a;
  memset(&a, 0, sizeof a);
  a.op = (uint8_t)(g->d() % 15 + 1);
  fresh_name(g->d(), a.name, &a.name_len);
  sm_identity((int)(g->d() & 15), a.recipient);
  random_bytes(g, a.commitment, 32);
  random_bytes(g, a.salt, 32);
  a.anchor = g->d() & 0xfffff;
  // These are drawn for every op, used or not, so the number of draws up to the switch does not
  // depend on the op.
  uint64_t shape = g->d() % 6;
  uint64_t c = g->d(), val = g->d();
  switch (a.op) {
    case SM_OP_RENEW:
      // shape % 3 picks the form: 0 has no anchor, 1 an anchor alone, 2 an anchor with a bitmap.
      a.has_anchor = shape % 3 != 0;
      if (shape % 3 == 2) fill_bitmap(g, &a, bitmap_len(c, val, SM_BITMAP_MAX_RENEW));
      break;
    case SM_OP_TRANSFER:
      a.has_anchor = shape & 1;
      if (a.has_anchor) fill_bitmap(g, &a, bitmap_len(c, val, SM_BITMAP_MAX_TRANSFER));
      break;
    case SM_OP_RELEASE:
      a.has_anchor = 1;
      fill_bitmap(g, &a, bitmap_len(c, val, SM_BITMAP_MAX_RENEW));
      break;
    case SM_OP_SELL:
    case SM_OP_SELLTO:
      a.price = fz_price(g, boundary);
      // The cast keeps the low 32 bits, so 1ULL << 32 becomes a window of 0 and UINT64_MAX becomes
      // 0xffffffff.
      if (boundary && (g->d() & 1)) a.window = (uint32_t)VAL_BND[g->d() % 30];
      else a.window = (g->d() & 1) ? (uint32_t)(18000 + g->d() % 100000) : 0;
      break;
    // Runs up to 19, well past the one to four inputs that fz_run builds.
    case SM_OP_AS: a.as_index = (uint8_t)(g->d() % 20); break;
    case SM_OP_TRADE:
      a.trade_in_a = (uint8_t)(g->d() % 6);
      a.trade_in_b = (uint8_t)(g->d() % 6);
      fresh_name(g->d(), a.name2, &a.name2_len);
      break;
    default: break;
  }
  size_t n = sm_encode_action(&a, out);
  // When nothing was encoded, a single byte goes out instead. Returning here also keeps n from
  // being zero in the d() % n below.
  if (n == 0) {
    out[0] = 0xff;
    return 1;
  }
  // Cases 0 and 1 leave the encoding whole. The others cut it to 0..n bytes, overwrite one byte,
  // or append up to three bytes without passing SM_PAYLOAD_MAX, the size of the callers' buffers.
  switch (g->d() % 6) {
    case 2: n = g->d() % (n + 1); break;
    case 3: out[g->d() % n] = (uint8_t)g->d(); break;
    case 4:
      for (uint64_t k = g->d() & 3; k > 0 && n < SM_PAYLOAD_MAX; k--) out[n++] = (uint8_t)g->d();
      break;
    case 5: out[g->d() % n] = BAD_BYTES[g->d() & 3]; break;
    default: break;
  }
  return n;
}

/* Random bytes, sometimes wearing a carrier header. */
static size_t fz_raw(sm_gen *g, uint8_t *out) {
  // One payload in eight may be as long as SM_PAYLOAD_MAX; the rest stay within 80 bytes.
  size_t n = (g->d() & 7) == 0 ? g->d() % (SM_PAYLOAD_MAX + 1) : g->d() % 81;
  random_bytes(g, out, n);
  if (g->d() % 3 == 0 && n > 3) {
    out[0] = 0xff;
    out[1] = 'L';
    out[2] = 'M';
    out[3] = (uint8_t)(g->d() % 21);
  }
  return n;
}

uint64_t fz_run(uint64_t seed, uint64_t count, int boundary, uint8_t input_digest[32], uint8_t state_digest[32],
                long long decode_ctr[SM_N_OPS + 1]) {
  sm_gen g(seed);
  sha256_ctx in_h;
  sha256_init(&in_h);
  if (decode_ctr) memset(decode_ctr, 0, sizeof(long long) * (SM_N_OPS + 1));
  std::vector<uint8_t> payload(SM_PAYLOAD_MAX);
  sm_tx v;
  uint64_t done = 0;
  while (done < count) {
    uint64_t n = gen_block(&g, boundary);
    for (uint64_t j = 0; j < n && done < count; j++, done++) {
      sm_tx_reset(&v, (uint32_t)j);
      for (uint64_t i = 1 + (g.d() & 3); i > 0; i--) {
        int k = (int)(g.d() & 15);
        sm_input *in = sm_tx_input(&v);
        sm_identity(k, in->signer);
        in->owner_type = sm_identity_type(k);
        in->attributed = (g.d() & 7) != 0;
      }
      uint64_t n_car = 1 + (g.d() & 3);
      // The payee type is drawn apart from the identity, so it may disagree with sm_identity_type.
      for (uint64_t i = g.d() & 3; i > 0; i--) {
        uint8_t h[20];
        sm_identity((int)(g.d() & 15), h);
        uint8_t type = (g.d() & 3) == 3;
        add_payee(&v, h, type, fz_value(&g, boundary));
      }
      // Payloads are hashed as raw bytes and no draw here looks at the folded state, so the input
      // digest does not depend on what the decoder or the fold makes of them.
      h_u32(&in_h, v.tx_index);
      digest_inputs(&in_h, &v);
      h_u8(&in_h, (uint8_t)n_car);
      for (uint64_t i = 0; i < n_car; i++) {
        size_t len = g.d() % 10 < 4 ? fz_raw(&g, payload.data()) : fz_action(&g, boundary, payload.data());
        sm_carrier *c = sm_tx_carrier(&v);
        sm_decode_payload(payload.data(), len, c);
        c->value = fz_value(&g, boundary);
        c->vout = (uint32_t)i;
        // Slot 0 counts the payloads the decoder refused; the other slots count by op.
        if (decode_ctr) decode_ctr[c->invalid ? 0 : c->a.op]++;
        // The length goes in before the bytes, so payloads cannot run together in the digest.
        h_u32(&in_h, (uint32_t)len);
        sha256_update(&in_h, payload.data(), len);
        h_u64(&in_h, c->value);
        h_u32(&in_h, c->vout);
      }
      digest_outputs(&in_h, &v);
      sm_apply_tx(g.s, &v);
    }
  }
  if (input_digest) sha256_final(&in_h, input_digest);
  if (state_digest) sm_state_digest(g.s, state_digest);
  return done;
}


/* ---- Carrier round trips ------------------------------------------------- */

uint64_t sm_roundtrip(uint64_t seed, uint64_t count, uint64_t *valid, uint64_t *failures) {
  sm_gen g(seed);
  std::vector<uint8_t> p(SM_PAYLOAD_MAX), again(SM_PAYLOAD_MAX);
  static sm_carrier first, second;
  *valid = *failures = 0;
  for (uint64_t i = 0; i < count; i++) {
    /* Both the bytes fuzz_run feeds the decoder and clean encoder output. */
    size_t len = g.d() % 10 < 4 ? fz_raw(&g, p.data()) : fz_action(&g, (int)(g.d() & 1), p.data());
    sm_decode_payload(p.data(), len, &first);
    if (first.invalid) continue;
    (*valid)++;
    size_t n = sm_encode_action(&first.a, again.data());
    // Lengths are compared first, so memcmp reads only bytes that both buffers hold.
    if (n != len || memcmp(again.data(), p.data(), len) != 0) {
      (*failures)++; /* encode(decode(p)) != p */
      continue;
    }
    sm_decode_payload(again.data(), n, &second);
    // The whole struct is compared, padding and unused bitmap bytes included, so the decoder must
    // leave those equal for equal payloads.
    if (second.invalid || memcmp(&first.a, &second.a, sizeof first.a) != 0) (*failures)++;
  }
  return count;
}

