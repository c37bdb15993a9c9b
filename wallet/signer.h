/*
** The wallet's keys: one key per coin, derived from a 12-word recovery
** phrase (BIP39, English, no passphrase) at m/44'/56'/0'/0/0, paid to as a
** pay-to-public-key-hash address with the coin's version byte. Only the 16
** bytes of entropy are kept, in the system's secret store as "wallet-<coin>";
** phrase, seed and key are derived again at every start.
**
** wallet_boot and wallet_restore run on one thread (the engine's or the
** interface's) before or between operations; the signing worker takes a
** copy of the key with signer_acquire and wipes it with signer_release.
*/
#ifndef LUMANET_WALLET_SIGNER_H
#define LUMANET_WALLET_SIGNER_H

#include <cstddef>
#include <cstdint>

enum { WALLET_COIN_CAP = 16, WALLET_ADDR_CAP = 64, WALLET_PATH_CAP = 600, WALLET_REASON_CAP = 192 };

/* Per-coin wallet parameters; magic and port are those of the chain's coin table. */
struct wallet_coin_params {
  const char *code;
  uint8_t magic[4];
  uint16_t port;
  uint8_t version; /* address version byte */
};
extern const wallet_coin_params WCOINS[4];

/* The wallet record (one per process). */
struct WLT_t {
  int ready;            /* a key is loaded or created */
  int fresh;            /* this start created the wallet */
  int keystore_refused; /* the secret store refused, or holds something that is not a wallet key */
  char coin[WALLET_COIN_CAP];
  uint8_t version;
  uint8_t entropy[16];
  uint8_t privkey[32];
  uint8_t pubkey[33];
  uint8_t h160[20];
  char addr[WALLET_ADDR_CAP];
  char key_path[WALLET_PATH_CAP]; /* legacy key file path, passed on, never opened */
  char item[64];                  /* "wallet-<coin>" */
  char reason[WALLET_REASON_CAP]; /* why the last boot or restore failed */
};
extern WLT_t WLT;

/* The signing copy of the key. */
struct signer_req {
  uint8_t privkey[32];
  char coin[WALLET_COIN_CAP];
  char key_path[WALLET_PATH_CAP];
};

/*
** Loads the wallet of a coin, creating one when the store has none. 1 when
** a key is ready. An entry that exists but is not a 16-byte key, or a store
** that refuses, stops the boot with a reason and writes nothing.
*/
int wallet_boot(const char *coin, const char *db_path);
/* As wallet_boot; with create 0 an absent wallet is not created (result 0,
** reason set, keystore_refused 0). */
int wallet_open(const char *coin, const char *db_path, int create);

int wallet_has_phrase(void);
/* The 12 words (a static buffer), or "" when not ready. */
const char *wallet_mnemonic(void);
/* Copies the phrase into out (wiped by the caller); 0 when not ready. */
int wallet_phrase(char *out, size_t cap);

/*
** Makes a typed phrase the wallet. The entry it replaces is first kept under
** "wallet-<coin>-prev" (or "-prev-2" .. "-prev-9" when that holds another
** key); `kept` receives the name used ("" when nothing was replaced). On any
** failure the previous key stays, in memory and in the store.
*/
int wallet_restore(const char *phrase);
const char *wallet_restore_kept(void);

const char *wallet_coin(void);
int wallet_addr_valid(const char *text);
int wallet_addr_decode(const char *text, uint8_t h160[20]);
int wallet_h160_addr(const uint8_t h160[20], char *out, size_t cap);
/* The identity of a private key for a version byte: public key, hash, address. */
int wallet_identity(const uint8_t privkey[32], uint8_t version, uint8_t pubkey[33], uint8_t h160[20], char *addr,
                    size_t cap);
/* Entropy -> phrase -> seed -> key -> identity, the whole derivation. */
int wallet_derive(const uint8_t entropy[16], uint8_t version, uint8_t privkey[32], uint8_t pubkey[33],
                  uint8_t h160[20], char *addr, size_t cap);

int signer_ready(void);
int signer_acquire(signer_req *req);
void signer_release(signer_req *req);

#endif
