/*
** Wallet keys: boot, restore, addresses and the signing copy of the key.
**
** The secret store is the only place the entropy lives. A store that
** refuses, or an entry that is not a 16-byte key, stops the boot: creating
** a wallet then would overwrite a key the user may still need. Entropy,
** phrases, seeds and keys are wiped with OPENSSL_cleanse after use, and no
** secret is ever written to a diagnostic.
*/
#include "wallet/signer.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/platform.h"
#include "core/base58.h"
#include "core/ripemd160.h"
#include "core/secp_shim.h"
#include "indexer/sync.h"
#include "core/win_compat.h"
#include "wallet/bip39.h"
#include "wallet/hdwallet.h"

// Turns 16 bytes of entropy from the platform's secret store into the one process-wide key record,
// and gives out copies of that key. Opening and restoring share a path: derive into a temporary
// record, settle the store, then publish with adopt, so a failed step never leaves a half-filled
// key. wallet_open must come first, because it sets the coin, version and entry name that
// wallet_restore relies on. One mutex covers wiping, adopting, rebuilding the phrase and taking a
// signing copy. The address functions need no key, only the current coin.
const wallet_coin_params WCOINS[4] = {
    {"doge", {0xc0, 0xc0, 0xc0, 0xc0}, 22556, 30},
    {"lum", {0xc0, 0xa0, 0xf0, 0xe0}, 33874, 56},
    {"testnet", {0xfc, 0xc1, 0xb7, 0xdc}, 44556, 113},
    {"regtest", {0xfa, 0xbf, 0xb5, 0xda}, 18444, 111},
};

// Zero-initialised, so before wallet_open no key is ready and coin is empty, which is the state
// wallet_restore refuses.
WLT_t WLT;

namespace {

/* Guards the key against a signing copy taken while a restore replaces it. */
std::mutex g_key_lock;
// Backs the pointer wallet_mnemonic returns; the next call wipes and refills it, so callers must
// not hold on to the text.
char g_phrase[BIP39_TEXT_CAP];
// Cleared at the start of every open and restore, so a name left by an earlier restore is not
// reported again.
char g_kept[96];

// A read of 4096 bytes also brings in entries that are not 16-byte keys, which keep_previous can
// then copy whole.
enum { ENTRY_READ_CAP = 4096, MAX_DRAWS = 4 };

/* Records a reason and prints it: one line on standard error. */
void say(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(WLT.reason, sizeof WLT.reason, fmt, ap);
  va_end(ap);
  fputs(WLT.reason, stderr);
  size_t n = strlen(WLT.reason);
  // The newline is for standard error only; the stored reason is a bare sentence. A message cut to
  // fit the buffer has already lost its newline, hence the test.
  if (n && WLT.reason[n - 1] == '\n') WLT.reason[n - 1] = 0;
}

const wallet_coin_params *coin_params(const char *code) {
  for (const wallet_coin_params &c : WCOINS)
    if (strcmp(c.code, code) == 0) return &c;
  return nullptr;
}

// Coin, version and item stay as they are. Clearing ready under the same lock as the key bytes
// means signer_acquire sees a whole key or none.
void wipe_key_fields() {
  std::lock_guard<std::mutex> hold(g_key_lock);
  OPENSSL_cleanse(WLT.entropy, sizeof WLT.entropy);
  OPENSSL_cleanse(WLT.privkey, sizeof WLT.privkey);
  memset(WLT.pubkey, 0, sizeof WLT.pubkey);
  memset(WLT.h160, 0, sizeof WLT.h160);
  WLT.addr[0] = 0;
  WLT.ready = 0;
}

/* The derived key of an entropy into the record. */
struct derived {
  uint8_t entropy[16], privkey[32], pubkey[33], h160[20];
  char addr[WALLET_ADDR_CAP];
  // Wipes the secrets on every way out of the functions that hold one, early returns included.
  ~derived() { OPENSSL_cleanse(this, sizeof *this); }
};

bool derive_into(const uint8_t entropy[16], uint8_t version, derived *d) {
  // The entropy travels with the keys made from it, so what is stored and adopted cannot differ
  // from what was derived, even after the caller reuses its buffer.
  memcpy(d->entropy, entropy, 16);
  return wallet_derive(entropy, version, d->privkey, d->pubkey, d->h160, d->addr, sizeof d->addr);
}

void adopt(const derived &d) {
  std::lock_guard<std::mutex> hold(g_key_lock);
  memcpy(WLT.entropy, d.entropy, 16);
  memcpy(WLT.privkey, d.privkey, 32);
  memcpy(WLT.pubkey, d.pubkey, 33);
  memcpy(WLT.h160, d.h160, 20);
  snprintf(WLT.addr, sizeof WLT.addr, "%s", d.addr);
  WLT.ready = 1;
}

/* Why a typed phrase is not a wallet phrase, without repeating any word. */
void phrase_reason(const char *text) {
  int words = 0, unknown = 0;
  const char *p = text;
  while (*p) {
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') p++;
    if (!*p) break;
    char w[16];
    size_t n = 0;
    for (; *p && !(*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n'); p++, n++)
      if (n < sizeof w) w[n] = (char)(*p >= 'A' && *p <= 'Z' ? *p - 'A' + 'a' : *p);
    words++;
    // English BIP39 words have at most 8 letters, so a longer one is unknown without a lookup.
    // Testing n first also keeps the lookup inside w, since n counts letters that were not stored.
    // Only the first unknown word is remembered, counting from 1.
    if (!unknown && (n > 8 || bip39_word_index(w, n) < 0)) unknown = words;
    OPENSSL_cleanse(w, sizeof w);
  }
  // The checksum is blamed by elimination, once length, count and words have passed. A null phrase
  // arrives here as empty text and is reported as 0 words.
  if (strlen(text) > BIP39_MAX_INPUT) say("wallet: the phrase is too long\n");
  else if (words != 12) say("wallet: the phrase has %d words, not 12\n", words);
  else if (unknown) say("wallet: word %d of the phrase is not in the word list\n", unknown);
  else say("wallet: the phrase's checksum does not match (a word is mistyped)\n");
}

/*
** Keeps whatever the wallet entry holds under the first free backup name
** (or one that already holds the same bytes). 1 with the name in g_kept.
*/
bool keep_previous(const uint8_t *old, size_t len) {
  uint8_t other[ENTRY_READ_CAP];
  for (int k = 1; k <= 9; k++) {
    char name[96];
    // For the item wallet-lum the names tried are wallet-lum-prev, wallet-lum-prev-2 and so on to
    // wallet-lum-prev-9.
    if (k == 1) snprintf(name, sizeof name, "%s-prev", WLT.item);
    else snprintf(name, sizeof name, "%s-prev-%d", WLT.item, k);
    size_t stored = 0;
    int n = platform_secret_get_sized(name, other, sizeof other, &stored);
    bool same = n > 0 && (size_t)n == len && memcmp(other, old, len) == 0;
    OPENSSL_cleanse(other, sizeof other);
    if (n < 0) {
      say("wallet: keychain refused reading '%s' \xe2\x80\x94 restore cancelled\n", name);
      return false;
    }
    // Reusing a matching backup keeps repeated switching between the same two keys from filling
    // the nine names.
    if (same) {
      snprintf(g_kept, sizeof g_kept, "%s", name);
      return true;
    }
    if (stored) continue; /* holds another key: never overwritten */
    if (!platform_secret_set(name, old, len)) {
      say("wallet: could not keep the previous key under '%s' \xe2\x80\x94 restore cancelled\n", name);
      return false;
    }
    snprintf(g_kept, sizeof g_kept, "%s", name);
    return true;
  }
  say("wallet: '%s-prev' to '%s-prev-9' all hold keys \xe2\x80\x94 restore cancelled\n", WLT.item, WLT.item);
  return false;
}

}  // namespace

int wallet_identity(const uint8_t privkey[32], uint8_t version, uint8_t pubkey[33], uint8_t h160[20], char *addr,
                    size_t cap) {
  // The hash is taken over the 33-byte public key, so the key must be valid before anything else
  // is computed.
  if (!secp_pubkey(privkey, pubkey)) return 0;
  idx_hash160(pubkey, 33, h160);
  return idx_b58check_encode(version, h160, 20, addr, cap);
}

int wallet_derive(const uint8_t entropy[16], uint8_t version, uint8_t privkey[32], uint8_t pubkey[33],
                  uint8_t h160[20], char *addr, size_t cap) {
  char phrase[BIP39_TEXT_CAP];
  uint8_t seed[BIP39_SEED];
  // The chain stops at the first step that fails, and both intermediate secrets are wiped below
  // whichever step that was.
  int ok = bip39_mnemonic_from_entropy(entropy, phrase, sizeof phrase) && bip39_seed(phrase, "", seed) &&
           hd_privkey_from_seed(seed, 0, privkey) && wallet_identity(privkey, version, pubkey, h160, addr, cap);
  OPENSSL_cleanse(phrase, sizeof phrase);
  OPENSSL_cleanse(seed, sizeof seed);
  if (!ok) OPENSSL_cleanse(privkey, 32);
  return ok;
}

int wallet_open(const char *coin, const char *db_path, int create) {
  // The old key goes before anything is checked, so a failed open leaves no key ready rather than
  // that of the previous coin.
  wipe_key_fields();
  WLT.fresh = 0;
  WLT.keystore_refused = 0;
  WLT.reason[0] = 0;
  WLT.coin[0] = 0;
  g_kept[0] = 0;
  const char *code = coin && *coin ? coin : "lum";
  const wallet_coin_params *p = coin_params(code);
  if (!p) {
    say("wallet: unknown coin %s\n", code);
    return 0;
  }
  snprintf(WLT.coin, sizeof WLT.coin, "%s", p->code);
  WLT.version = p->version;
  // The 32 bytes held back leave room for the file name: the longest, /wallet-testnet.key, takes
  // 19 characters and a terminator.
  char dir[WALLET_PATH_CAP - 32];
  snprintf(dir, sizeof dir, "%s", db_path ? db_path : "");
  snprintf(WLT.key_path, sizeof WLT.key_path, "%s/wallet-%s.key", dnet_dirname(dir), WLT.coin);
  snprintf(WLT.item, sizeof WLT.item, "wallet-%s", WLT.coin);

  /* Read into a buffer larger than a key: an oversized entry must not look absent. */
  uint8_t buf[ENTRY_READ_CAP];
  size_t stored = 0;
  int n = platform_secret_get_sized(WLT.item, buf, sizeof buf, &stored);
  derived d;
  int ok = 0;
  // Creation is the last branch, tried after a refusal, a wrong size and an existing key have been
  // ruled out.
  if (n < 0) {
    WLT.keystore_refused = 1;
    say("wallet: keychain refused the key read \xe2\x80\x94 allow '%s' access to the '%s' keychain item, then relaunch\n",
        "Lumanet", WLT.item);
  } else if (stored != 0 && stored != 16) {
    WLT.keystore_refused = 1;
    say("wallet: keychain item '%s' holds %zu bytes, not a 16-byte wallet key \xe2\x80\x94 left untouched, no wallet created\n",
        WLT.item, stored);
  } else if (n == 16) {
    if (derive_into(buf, WLT.version, &d)) {
      adopt(d);
      ok = 1;
    } else {
      say("wallet: the key in '%s' cannot be derived \xe2\x80\x94 left untouched\n", WLT.item);
    }
  } else if (!create) {
    say("wallet: no wallet key '%s' in the keychain\n", WLT.item);
  } else {
    bool have = false;
    // Another draw is made only when the entropy yields no valid key; a getentropy failure ends
    // the loop at once.
    for (int draw = 0; draw < MAX_DRAWS && !have; draw++) {
      if (getentropy(buf, 16) != 0) {
        say("wallet: getentropy: %s\n", strerror(errno));
        break;
      }
      have = derive_into(buf, WLT.version, &d);
    }
    /* Another program may have stored a key since the read: look again
    ** right before writing, so that key is never replaced. */
    if (have) {
      size_t now = 0;
      int again = platform_secret_get_sized(WLT.item, buf, sizeof buf, &now);
      // Any answer but a plain absence stops the creation, a failed read included, though only the
      // failed read counts as a refusal.
      if (again != 0 || now != 0) {
        WLT.keystore_refused = again < 0;
        say("wallet: keychain item '%s' appeared while the wallet was being created \xe2\x80\x94 left untouched, relaunch\n",
            WLT.item);
        have = false;
      }
    }
    if (have) {
      // The store is written before the key is adopted, so no address is shown for a key that
      // would vanish at exit. The bytes come from d because the second read reused buf.
      if (platform_secret_set(WLT.item, d.entropy, 16)) {
        adopt(d);
        WLT.fresh = 1;
        fprintf(stderr, "wallet: created HD wallet '%s' (%s)\n", WLT.item, WLT.addr);
        ok = 1;
      } else {
        say("wallet: keychain store failed \xe2\x80\x94 key not persisted\n");
      }
    }
  }
  OPENSSL_cleanse(buf, sizeof buf);
  return ok;
}

int wallet_boot(const char *coin, const char *db_path) { return wallet_open(coin, db_path, 1); }

int wallet_has_phrase(void) { return WLT.ready; }

int wallet_phrase(char *out, size_t cap) {
  if (!out || !cap) return 0;
  // Emptied before the ready test, so a caller that ignores the result reads an empty string.
  out[0] = 0;
  std::lock_guard<std::mutex> hold(g_key_lock);
  return WLT.ready && bip39_mnemonic_from_entropy(WLT.entropy, out, cap);
}

const char *wallet_mnemonic(void) {
  OPENSSL_cleanse(g_phrase, sizeof g_phrase);
  g_phrase[0] = 0;
  wallet_phrase(g_phrase, sizeof g_phrase);
  return g_phrase;
}

int wallet_restore(const char *phrase) {
  g_kept[0] = 0;
  // A coin is set even when the open failed on a bad entry, so a restore can still replace a
  // 20-byte entry after backing it up.
  if (!WLT.coin[0]) {
    say("wallet: no coin booted \xe2\x80\x94 restore refused\n");
    return 0;
  }
  uint8_t entropy[16];
  derived d;
  if (!phrase || !bip39_entropy_from_mnemonic(phrase, entropy)) {
    phrase_reason(phrase ? phrase : "");
    return 0;
  }
  // Derivation comes before any store access, so a phrase without a valid key cannot displace the
  // current one.
  bool ok = derive_into(entropy, WLT.version, &d);
  OPENSSL_cleanse(entropy, sizeof entropy);
  if (!ok) {
    say("wallet: the phrase gives no valid key \xe2\x80\x94 restore refused\n");
    return 0;
  }
  /* What the store holds now is kept before it is replaced. */
  uint8_t cur[ENTRY_READ_CAP];
  size_t stored = 0;
  int n = platform_secret_get_sized(WLT.item, cur, sizeof cur, &stored);
  if (n < 0) {
    say("wallet: keychain refused the key read \xe2\x80\x94 allow '%s' access to the '%s' keychain item, then relaunch\n",
        "Lumanet", WLT.item);
    ok = false;
  } else if (stored > sizeof cur) {
    say("wallet: keychain item '%s' holds %zu bytes that cannot be kept \xe2\x80\x94 restore cancelled\n", WLT.item,
        stored);
    // Only an entry that differs from the new key needs a backup; an absent one, with n at 0, goes
    // straight to the write.
    ok = false;
  } else if (n > 0 && !(n == 16 && memcmp(cur, d.entropy, 16) == 0)) {
    ok = keep_previous(cur, (size_t)n);
  }
  // Worked out before cur is wiped. Restoring the phrase already stored skips both backup and
  // write, yet still adopts the key and succeeds.
  bool same = n == 16 && memcmp(cur, d.entropy, 16) == 0;
  OPENSSL_cleanse(cur, sizeof cur);
  if (ok && !same && !platform_secret_set(WLT.item, d.entropy, 16)) {
    say("wallet: keychain store failed \xe2\x80\x94 key not persisted\n");
    ok = false;
  }
  if (!ok) return 0; /* the record still holds the previous key */
  adopt(d);
  WLT.fresh = 0;
  WLT.keystore_refused = 0;
  WLT.reason[0] = 0;
  fprintf(stderr, "wallet: restored from phrase (%s) \xe2\x80\x94 restart to reload balances\n", WLT.addr);
  if (g_kept[0]) fprintf(stderr, "wallet: previous key kept as '%s'\n", g_kept);
  return 1;
}

const char *wallet_restore_kept(void) { return g_kept; }

const char *wallet_coin(void) { return WLT.coin[0] ? WLT.coin : "lum"; }

// Looks the version up by coin instead of reading WLT.version, so addresses can be checked before
// any wallet is opened: the coin is then lum and the version 56.
static uint8_t current_version() {
  const wallet_coin_params *p = coin_params(wallet_coin());
  return p ? p->version : 56;
}

int wallet_addr_decode(const char *text, uint8_t h160[20]) {
  uint8_t version = 0, payload[64];
  size_t n = 0;
  if (!text || !idx_b58check_decode(text, &version, payload, sizeof payload, &n)) return 0;
  // An address of another coin fails here despite a good checksum: with lum current, a doge
  // address carries version 30, not 56.
  if (n != 20 || version != current_version()) return 0;
  // The null case serves wallet_addr_valid, which needs only the verdict; h160 is written on
  // success alone.
  if (h160) memcpy(h160, payload, 20);
  return 1;
}

int wallet_addr_valid(const char *text) { return wallet_addr_decode(text, nullptr); }

int wallet_h160_addr(const uint8_t h160[20], char *out, size_t cap) {
  if (!h160 || !out || !cap) return 0;
  return idx_b58check_encode(current_version(), h160, 20, out, cap);
}

int signer_ready(void) { return WLT.ready; }

int signer_acquire(signer_req *req) {
  if (!req) return 0;
  // The copy is taken under the lock, so a restore that follows cannot change the key under a
  // running signature. On 0 the request is left unwritten.
  std::lock_guard<std::mutex> hold(g_key_lock);
  if (!WLT.ready) return 0;
  memcpy(req->privkey, WLT.privkey, 32);
  snprintf(req->coin, sizeof req->coin, "%s", WLT.coin);
  snprintf(req->key_path, sizeof req->key_path, "%s", WLT.key_path);
  return 1;
}

void signer_release(signer_req *req) {
  // Only the key is wiped; the coin and path in the request remain readable.
  if (req) OPENSSL_cleanse(req->privkey, sizeof req->privkey);
}
