/*
** QR code encoder for the receive screen: byte mode, level L, versions 1
** to 4. Everything is sized for version 4 and lives on the stack: a work
** grid of two planes (the modules, and a mark on every function module so
** data placement and masking skip them), the codewords, and the
** Reed-Solomon generator. The result is fully determined by the text,
** including the mask, so it matches any conforming encoder that scores
** masks the same way and breaks ties towards the lower mask number.
*/
#include "gui/qr.h"

#include <cstdlib>
#include <cstring>

/* The work grid; both planes are row-major with size as the stride. */
struct qr_grid {
  int size;
  uint8_t mod[QR_MAX_MODULES]; /* 0 light, 1 dark */
  uint8_t fn[QR_MAX_MODULES];  /* 1 where a function pattern sits */
};

/* One version at level L with a single error-correction block. */
struct qr_version {
  int max_text;   /* bytes of text that fit, terminator included exactly */
  int side;       /* modules on a side */
  int data_cw;    /* data codewords */
  int ecc_cw;     /* error-correction codewords */
  int total_bits; /* bits placed; the free modules left over stay light */
};

enum { QR_VERSIONS = 4, QR_MAX_CW = 100, QR_MAX_ECC = 20 };

static const qr_version QR_VERSION[QR_VERSIONS + 1] = {
    {0, 0, 0, 0, 0},          {17, 21, 19, 7, 208}, {32, 25, 34, 10, 352},
    {53, 29, 55, 15, 560},    {78, 33, 80, 20, 800},
};
/* Centre row and column of the one alignment pattern; 0 for none. */
static const int QR_ALIGN_POS[QR_VERSIONS + 1] = {0, 0, 18, 22, 26};

static const unsigned QR_GF_POLY = 0x11D;    /* x^8 + x^4 + x^3 + x^2 + 1 */
static const unsigned QR_FORMAT_POLY = 0x537; /* BCH(15,5) generator */
static const unsigned QR_FORMAT_XOR = 0x5412; /* keeps the format never all light */
static const unsigned QR_LEVEL_L = 1;         /* level L's two format bits, 01 */
/* Finder-like 11-module windows, first module in the high bit: four light
** then 1:1:3:1:1, and the same pattern followed by four light. */
static const unsigned QR_FINDER_AFTER = 0x05D;
static const unsigned QR_FINDER_BEFORE = 0x5D0;

/* --- Reed-Solomon over GF(256) --- */

static uint8_t qr_gf_mul(uint8_t a, uint8_t b) {
  unsigned x = a, r = 0;
  for (; b; b >>= 1) {
    if (b & 1) r ^= x;
    x <<= 1;
    if (x & 0x100) x ^= QR_GF_POLY;
  }
  return (uint8_t)r;
}

/* The generator of degree e, product of (x - 2^i) for i < e, highest
** coefficient first (gen[0] is always 1). gen holds e + 1 bytes. */
static void qr_rs_generator(uint8_t *gen, int e) {
  memset(gen, 0, (size_t)e + 1);
  gen[0] = 1;
  uint8_t root = 1;
  for (int i = 0; i < e; i++) {
    /* Multiply by (x + root): in GF(2^8) minus and plus are the same. */
    for (int k = i + 1; k >= 1; k--) gen[k] ^= qr_gf_mul(root, gen[k - 1]);
    root = qr_gf_mul(root, 2);
  }
}

/* Appends the e remainder codewords of data divided by the generator. */
static void qr_rs_append(uint8_t *cw, int data_cw, int e) {
  uint8_t gen[QR_MAX_ECC + 1];
  qr_rs_generator(gen, e);
  uint8_t *rem = cw + data_cw;
  memset(rem, 0, (size_t)e);
  for (int i = 0; i < data_cw; i++) {
    uint8_t factor = cw[i] ^ rem[0];
    memmove(rem, rem + 1, (size_t)e - 1);
    rem[e - 1] = 0;
    for (int j = 0; j < e; j++) rem[j] ^= qr_gf_mul(gen[j + 1], factor);
  }
}

/* --- Codewords --- */

static void qr_put_bits(uint8_t *cw, int *pos, unsigned value, int count) {
  for (int i = count - 1; i >= 0; i--, (*pos)++)
    if ((value >> i) & 1) cw[*pos >> 3] |= (uint8_t)(0x80 >> (*pos & 7));
}

/* Byte-mode segment, terminator, pad codewords, then error correction.
** The version's text limit leaves exactly room for the terminator. */
static void qr_codewords(const qr_version *v, const uint8_t *text, int len, uint8_t *cw) {
  memset(cw, 0, QR_MAX_CW);
  int pos = 0;
  qr_put_bits(cw, &pos, 0x4, 4); /* byte mode */
  qr_put_bits(cw, &pos, (unsigned)len, 8);
  for (int i = 0; i < len; i++) qr_put_bits(cw, &pos, text[i], 8);
  pos += 4; /* terminator: four zero bits, already clear */
  for (int i = pos >> 3, k = 0; i < v->data_cw; i++, k++) cw[i] = (k & 1) ? 0x11 : 0xEC;
  qr_rs_append(cw, v->data_cw, v->ecc_cw);
}

/* --- Function patterns --- */

static void qr_set_fn(qr_grid *g, int row, int col, int dark) {
  if (row < 0 || col < 0 || row >= g->size || col >= g->size) return;
  g->mod[row * g->size + col] = (uint8_t)(dark != 0);
  g->fn[row * g->size + col] = 1;
}

/* A 7x7 finder with its top-left at (row, col) and its one-module light
** separator; parts of the separator outside the symbol are dropped. */
static void qr_draw_finder(qr_grid *g, int row, int col) {
  for (int dr = -1; dr <= 7; dr++)
    for (int dc = -1; dc <= 7; dc++) {
      int ring = abs(dr - 3) > abs(dc - 3) ? abs(dr - 3) : abs(dc - 3);
      qr_set_fn(g, row + dr, col + dc, ring != 2 && ring != 4);
    }
}

static void qr_draw_alignment(qr_grid *g, int centre) {
  for (int dr = -2; dr <= 2; dr++)
    for (int dc = -2; dc <= 2; dc++) {
      int ring = abs(dr) > abs(dc) ? abs(dr) : abs(dc);
      qr_set_fn(g, centre + dr, centre + dc, ring != 1);
    }
}

/* The 15 format bits for level L and mask, both copies, marked as function
** modules. Bit 0 is the least significant. */
static void qr_draw_format(qr_grid *g, int mask) {
  unsigned data = (QR_LEVEL_L << 3) | (unsigned)mask;
  unsigned rem = data << 10;
  for (int b = 14; b >= 10; b--)
    if ((rem >> b) & 1) rem ^= QR_FORMAT_POLY << (b - 10);
  unsigned bits = ((data << 10) | rem) ^ QR_FORMAT_XOR;
  int n = g->size;
  for (int i = 0; i < 15; i++) {
    int bit = (bits >> i) & 1;
    /* Around the top-left finder: up column 8, skipping the timing row,
    ** then left along row 8, skipping the timing column. */
    if (i < 6) qr_set_fn(g, i, 8, bit);
    else if (i < 8) qr_set_fn(g, i + 1, 8, bit);
    else if (i == 8) qr_set_fn(g, 8, 7, bit);
    else qr_set_fn(g, 8, 14 - i, bit);
    /* Split copy: row 8 under the top-right finder, then column 8 beside
    ** the bottom-left one. */
    if (i < 8) qr_set_fn(g, 8, n - 1 - i, bit);
    else qr_set_fn(g, n - 15 + i, 8, bit);
  }
}

static void qr_draw_function_patterns(qr_grid *g, int version) {
  int n = g->size;
  for (int i = 0; i < n; i++) {
    qr_set_fn(g, 6, i, i % 2 == 0);
    qr_set_fn(g, i, 6, i % 2 == 0);
  }
  qr_draw_finder(g, 0, 0);
  qr_draw_finder(g, 0, n - 7);
  qr_draw_finder(g, n - 7, 0);
  if (QR_ALIGN_POS[version]) qr_draw_alignment(g, QR_ALIGN_POS[version]);
  qr_draw_format(g, 0); /* reserves the places; the real bits come later */
  qr_set_fn(g, n - 8, 8, 1);
}

/* --- Data placement and masking --- */

/* The zigzag: column pairs from the right edge leftwards, skipping the
** timing column, alternately upwards and downwards, right module first. */
static void qr_place_data(qr_grid *g, const uint8_t *cw, int total_bits) {
  int n = g->size, bit = 0, upwards = 1;
  for (int right = n - 1; right > 0; right -= 2) {
    if (right == 6) right = 5;
    for (int step = 0; step < n; step++) {
      int row = upwards ? n - 1 - step : step;
      for (int k = 0; k < 2; k++) {
        int at = row * n + right - k;
        if (g->fn[at] || bit >= total_bits) continue;
        g->mod[at] = (uint8_t)((cw[bit >> 3] >> (7 - (bit & 7))) & 1);
        bit++;
      }
    }
    upwards = !upwards;
  }
}

static int qr_mask_holds(int mask, int r, int c) {
  switch (mask) {
    case 0: return (r + c) % 2 == 0;
    case 1: return r % 2 == 0;
    case 2: return c % 3 == 0;
    case 3: return (r + c) % 3 == 0;
    case 4: return (r / 2 + c / 3) % 2 == 0;
    case 5: return (r * c) % 2 + (r * c) % 3 == 0;
    case 6: return ((r * c) % 2 + (r * c) % 3) % 2 == 0;
    default: return ((r + c) % 2 + (r * c) % 3) % 2 == 0;
  }
}

/* Flips every data module where the mask holds: applying it twice
** restores the grid, which the mask search relies on. */
static void qr_apply_mask(qr_grid *g, int mask) {
  int n = g->size;
  for (int r = 0; r < n; r++)
    for (int c = 0; c < n; c++)
      if (!g->fn[r * n + c] && qr_mask_holds(mask, r, c)) g->mod[r * n + c] ^= 1;
}

/* --- Mask score --- */

/* Runs of five or more and finder-like windows along one row (across = 1)
** or one column (across = 0). Windows reaching outside count for nothing. */
static long qr_score_line(const qr_grid *g, int line, int across) {
  int n = g->size, run = 0, prev = -1;
  unsigned window = 0;
  long score = 0;
  for (int i = 0; i < n; i++) {
    int m = across ? g->mod[line * n + i] : g->mod[i * n + line];
    if (m == prev) {
      run++;
    } else {
      if (run >= 5) score += run - 2;
      run = 1;
      prev = m;
    }
    window = ((window << 1) | (unsigned)m) & 0x7FF;
    if (i >= 10 && (window == QR_FINDER_AFTER || window == QR_FINDER_BEFORE)) score += 40;
  }
  if (run >= 5) score += run - 2;
  return score;
}

static long qr_score(const qr_grid *g) {
  int n = g->size;
  long score = 0, dark = 0, total = (long)n * n;
  for (int i = 0; i < n; i++) score += qr_score_line(g, i, 1) + qr_score_line(g, i, 0);
  for (int r = 0; r < n; r++)
    for (int c = 0; c < n; c++) {
      const uint8_t *p = g->mod + r * n + c;
      dark += *p;
      if (r + 1 < n && c + 1 < n && p[0] == p[1] && p[0] == p[n] && p[0] == p[n + 1]) score += 3;
    }
  /* Every five percent further from half dark costs 10. The side is odd,
  ** so the distance is never zero and k never negative. */
  long k = (labs(20 * dark - 10 * total) + total - 1) / total - 1;
  return score + 10 * k;
}

/* --- The encoder --- */

static int qr_choose_mask(qr_grid *g) {
  int best = 0;
  long best_score = 0;
  for (int mask = 0; mask < 8; mask++) {
    qr_apply_mask(g, mask);
    qr_draw_format(g, mask);
    long s = qr_score(g);
    qr_apply_mask(g, mask);
    if (mask == 0 || s < best_score) {
      best = mask;
      best_score = s;
    }
  }
  return best;
}

int qr_encode(const char *text, uint8_t *modules, int *size) {
  if (!text || !modules || !size) return 0;
  size_t len = strnlen(text, QR_MAX_TEXT + 1);
  if (len == 0 || len > QR_MAX_TEXT) return 0;
  int version = 1;
  while (QR_VERSION[version].max_text < (int)len) version++;
  const qr_version *v = &QR_VERSION[version];

  uint8_t cw[QR_MAX_CW];
  qr_codewords(v, (const uint8_t *)text, (int)len, cw);

  qr_grid g;
  memset(&g, 0, sizeof g);
  g.size = v->side;
  qr_draw_function_patterns(&g, version);
  qr_place_data(&g, cw, v->total_bits);
  int mask = qr_choose_mask(&g);
  qr_apply_mask(&g, mask);
  qr_draw_format(&g, mask);

  memcpy(modules, g.mod, (size_t)g.size * (size_t)g.size);
  *size = g.size;
  return 1;
}
