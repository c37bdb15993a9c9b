/*
** Recovery phrases: BIP39 with the English word list. A phrase encodes its
** entropy plus a SHA-256 checksum of one bit per 32 bits of entropy, eleven
** bits a word; the seed is PBKDF2-HMAC-SHA512 of the phrase text.
**
** The wallet uses 16 bytes of entropy (12 words) and no passphrase; the
** general forms (16 to 32 bytes, any passphrase) exist for the published
** vectors and cost nothing extra.
*/
#ifndef LUMANET_WALLET_BIP39_H
#define LUMANET_WALLET_BIP39_H

#include <cstddef>
#include <cstdint>

enum {
  BIP39_WORD_COUNT = 2048,
  BIP39_ENTROPY = 16,     /* the wallet's entropy */
  BIP39_MAX_ENTROPY = 32,
  BIP39_MAX_INPUT = 511,  /* longest typed phrase accepted */
  BIP39_TEXT_CAP = 256,   /* room for 24 words of at most 8 letters and their blanks */
  BIP39_SEED = 64,
};

extern const char *const BIP39_WORDS[BIP39_WORD_COUNT];

/* Index of a lower-case word, or -1. */
int bip39_word_index(const char *word, size_t len);

/*
** Phrase of len bytes of entropy (16, 20, 24, 28 or 32) into out: words
** joined by single blanks. A buffer too small gets the words that fit.
** 1 when the whole phrase fits, else 0.
*/
int bip39_encode(const uint8_t *entropy, size_t len, char *out, size_t cap);
/*
** Entropy of a typed phrase: at most 511 characters, A-Z folded to lower
** case, words separated by runs of blank, tab, CR or LF; 12 to 24 words in
** steps of 3, each in the list, checksum matching. 1 with the entropy and
** its length, else 0 (nothing written).
*/
int bip39_decode(const char *text, uint8_t *out, size_t cap, size_t *len);

/* The wallet's forms: exactly 16 bytes of entropy, exactly 12 words. */
int bip39_mnemonic_from_entropy(const uint8_t entropy[16], char *out, size_t cap);
int bip39_entropy_from_mnemonic(const char *text, uint8_t out[16]);

/* PBKDF2-HMAC-SHA512 (phrase, "mnemonic" + passphrase, 2048 rounds, 64 bytes). */
int bip39_seed(const char *phrase, const char *passphrase, uint8_t out[64]);
/* The seed of a typed 12-word phrase, from its canonical spelling (the
** words regenerated from the entropy), empty passphrase. */
int bip39_seed_from_mnemonic(const char *text, uint8_t out[64]);

#endif
