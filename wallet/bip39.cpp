/*
** BIP39 phrases and seeds. Everything that holds entropy, words or seed
** bytes is wiped before it goes out of scope.
*/
#include "wallet/bip39.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

#include "core/sha256.h"

// Converts between entropy, English word phrases and wallet seeds. Encoding appends checksum bits
// from SHA-256 to the entropy and maps each 11-bit group to a word; decoding looks the words up by
// binary search, which needs BIP39_WORDS sorted, and accepts them only if the checksum matches.
// The 16-byte helpers wrap these two, and bip39_seed_from_mnemonic chains them with bip39_seed to
// stretch a checked phrase into 64 bytes.
int bip39_word_index(const char *word, size_t len) {
  int lo = 0, hi = BIP39_WORD_COUNT - 1;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    const char *w = BIP39_WORDS[mid];
    int c = strncmp(w, word, len);
    // Equal over len letters may still be a longer list word: looking up "act" against "action"
    // finds 'i' next, so the search moves lower. This also stops prefixes from matching.
    if (c == 0) c = w[len] ? 1 : 0;
    if (c == 0) return mid;
    if (c < 0) lo = mid + 1;
    else hi = mid - 1;
  }
  return -1;
}

// Allows 16, 20, 24, 28 or 32 bytes, which give 12, 15, 18, 21 or 24 words.
static bool entropy_len_ok(size_t len) { return len >= 16 && len <= 32 && len % 4 == 0; }

/* Bit i (most significant first) of entropy followed by its checksum byte. */
static int bit_at(const uint8_t *data, size_t len, const uint8_t check[32], size_t i) {
  // With 16 bytes of entropy, bit 127 is the last bit of data and bit 128 is the top bit of
  // check[0].
  uint8_t byte = i / 8 < len ? data[i / 8] : check[i / 8 - len];
  return (byte >> (7 - i % 8)) & 1;
}

int bip39_encode(const uint8_t *entropy, size_t len, char *out, size_t cap) {
  if (!out || !cap) return 0;
  out[0] = 0;
  if (!entropy || !entropy_len_ok(len)) return 0;
  uint8_t check[32];
  sha256(entropy, len, check);
  size_t words = len * 8 / 32 * 3, o = 0;
  int whole = 1;
  for (size_t w = 0; w < words; w++) {
    int idx = 0;
    for (size_t b = 0; b < 11; b++) idx = idx << 1 | bit_at(entropy, len, check, w * 11 + b);
    const char *word = BIP39_WORDS[idx];
    size_t wl = strlen(word), need = wl + (w ? 1 : 0);
    // The extra 1 keeps room for the closing zero. When a word does not fit, out holds the whole
    // words before it and the result is 0.
    if (o + need + 1 > cap) {
      whole = 0;
      break;
    }
    if (w) out[o++] = ' ';
    memcpy(out + o, word, wl);
    o += wl;
  }
  out[o] = 0;
  OPENSSL_cleanse(check, sizeof check);
  return whole;
}

int bip39_decode(const char *text, uint8_t *out, size_t cap, size_t *len) {
  if (!text || !out) return 0;
  size_t tl = strnlen(text, BIP39_MAX_INPUT + 1);
  if (tl > BIP39_MAX_INPUT) return 0;
  int idx[24];
  size_t n = 0;
  char word[16];
  int ok = 1;
  for (size_t i = 0; i < tl && ok;) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      i++;
      continue;
    }
    size_t wl = 0;
    for (; i < tl && !(text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n'); i++) {
      char ch = text[i];
      if (ch >= 'A' && ch <= 'Z') ch = (char)(ch - 'A' + 'a');
      // Letters past the buffer are counted but not stored, so an overlong word is still measured
      // and then refused below before it is looked up.
      if (wl < sizeof word) word[wl] = ch;
      wl++;
    }
    // Tested before idx[n] is written, as idx has room for 24 entries.
    if (n == 24 || wl > 8) {
      ok = 0;
      break;
    }
    idx[n] = bip39_word_index(word, wl);
    if (idx[n] < 0) ok = 0;
    n++;
  }
  // Of every 33 bits, 32 are entropy: 12 words are 132 bits, giving 128 bits or 16 bytes; 24 words
  // give 32 bytes and fill all 33 bytes of bits.
  size_t ent = n * 11 * 32 / 33 / 8; /* entropy bytes for n words */
  uint8_t bits[33] = {0};
  if (ok && (n < 12 || n % 3 != 0 || ent > cap)) ok = 0;
  if (ok) {
    for (size_t w = 0; w < n; w++)
      for (size_t b = 0; b < 11; b++)
        if (idx[w] >> (10 - b) & 1) bits[(w * 11 + b) / 8] |= (uint8_t)(0x80 >> ((w * 11 + b) % 8));
    uint8_t check[32];
    sha256(bits, ent, check);
    size_t cs = ent / 4; /* checksum bits */
    // Compares the checksum carried by the words, stored right after the entropy, with the
    // computed one. For 16 bytes that is bits 128 to 131.
    for (size_t b = 0; b < cs && ok; b++)
      if (bit_at(bits, ent, check, ent * 8 + b) != ((bits[(ent * 8 + b) / 8] >> (7 - (ent * 8 + b) % 8)) & 1))
        ok = 0;
    OPENSSL_cleanse(check, sizeof check);
    if (ok) {
      memcpy(out, bits, ent);
      *len = ent;
    }
  }
  OPENSSL_cleanse(bits, sizeof bits);
  OPENSSL_cleanse(idx, sizeof idx);
  OPENSSL_cleanse(word, sizeof word);
  return ok;
}

int bip39_mnemonic_from_entropy(const uint8_t entropy[16], char *out, size_t cap) {
  return bip39_encode(entropy, BIP39_ENTROPY, out, cap);
}

int bip39_entropy_from_mnemonic(const char *text, uint8_t out[16]) {
  uint8_t e[BIP39_MAX_ENTROPY];
  size_t n = 0;
  // A valid phrase of another length, such as 24 words, is refused here and out stays untouched.
  int ok = bip39_decode(text, e, sizeof e, &n) && n == BIP39_ENTROPY;
  if (ok) memcpy(out, e, BIP39_ENTROPY);
  OPENSSL_cleanse(e, sizeof e);
  return ok;
}

int bip39_seed(const char *phrase, const char *passphrase, uint8_t out[64]) {
  if (!phrase || !out) return 0;
  if (!passphrase) passphrase = "";
  static const char PREFIX[] = "mnemonic";
  size_t pl = strlen(passphrase);
  if (pl > 1024) return 0;
  char salt[sizeof PREFIX + 1024];
  memcpy(salt, PREFIX, sizeof PREFIX - 1);
  memcpy(salt + sizeof PREFIX - 1, passphrase, pl);
  // The salt is the prefix and the passphrase without a closing zero, so a 5-byte passphrase makes
  // 13 bytes. The phrase is hashed byte for byte, so its case and spacing change the seed.
  int ok = PKCS5_PBKDF2_HMAC(phrase, (int)strlen(phrase), (const unsigned char *)salt, (int)(sizeof PREFIX - 1 + pl),
                             2048, EVP_sha512(), BIP39_SEED, out) == 1;
  OPENSSL_cleanse(salt, sizeof salt);
  return ok;
}

int bip39_seed_from_mnemonic(const char *text, uint8_t out[64]) {
  uint8_t e[BIP39_ENTROPY];
  char canon[BIP39_TEXT_CAP];
  // Encoding the entropy again gives lower case and single spaces, so differently typed copies of
  // one phrase reach the same seed.
  int ok = bip39_entropy_from_mnemonic(text, e) && bip39_mnemonic_from_entropy(e, canon, sizeof canon) &&
           bip39_seed(canon, "", out);
  OPENSSL_cleanse(e, sizeof e);
  OPENSSL_cleanse(canon, sizeof canon);
  return ok;
}
