/*
** lumanet-inspect: prints what the node reads from a block or transaction
** file, or how it judges a header's proof of work, one "key value" pair per
** line. The file holds raw bytes or hex text (white space ignored).
**
**   lumanet-inspect block FILE
**   lumanet-inspect tx FILE
**   lumanet-inspect header FILE [--coin doge|lum]
*/
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "indexer/bytes.h"
#include "indexer/chain.h"
#include "indexer/pow.h"
#include "indexer/sha256.h"
#include "indexer/coins.h"
#include "indexer/fileio.h"

static const char USAGE[] = "usage: lumanet-inspect block|tx FILE | header FILE [--coin doge|lum]\n";

static int load_bytes(const char *path, std::vector<uint8_t> *out) {
  if (idx_read_bytes_file(path, out)) return 1;
  fprintf(stderr, "inspect: cannot read %s\n", path);
  return 0;
}

static void print_hash(const char *key, const uint8_t h[32]) {
  char hex[65];
  idx_hash_to_hex(h, hex);
  printf("%s %s\n", key, hex);
}

/* Outputs of one transaction: value, payee and any data-carrier payload. */
static void print_outputs(const idx_tx *tx, long tx_index) {
  for (int i = 0; i < tx->n_outputs; i++) {
    const idx_txout *o = &tx->outputs[i];
    uint8_t h[20];
    int type;
    char hex[41];
    std::string prefix = tx_index >= 0 ? std::to_string(tx_index) + " " : std::string();
    if (idx_script_payee(o->script, o->script_len, h, &type)) {
      idx_bytes_to_hex(h, 20, hex);
      printf("output %s%d %" PRId64 " %s %s\n", prefix.c_str(), i, o->value, type ? "p2sh" : "p2pkh", hex);
    } else {
      printf("output %s%d %" PRId64 " other\n", prefix.c_str(), i, o->value);
    }
    const uint8_t *payload;
    uint64_t plen;
    if (idx_op_return_payload(o->script, o->script_len, &payload, &plen)) {
      std::string text(plen * 2 + 1, '\0');
      idx_bytes_to_hex(payload, plen, text.data());
      printf("carrier %s%d %s\n", prefix.c_str(), i, plen ? text.c_str() : "-");
    }
  }
}

static void on_block_tx(void *, const idx_tx *tx, uint32_t index) {
  print_hash(("txid " + std::to_string(index)).c_str(), tx->txid);
  print_outputs(tx, index);
}

static int inspect_block(const std::vector<uint8_t> &raw) {
  idx_block_info info;
  /* Header lines first: parse once quietly, then again printing each tx. */
  if (!idx_parse_block(raw.data(), raw.size(), &info, nullptr, nullptr)) {
    fprintf(stderr, "inspect: block malformed\n");
    return 1;
  }
  print_hash("hash", info.hash);
  printf("version 0x%08x\n", (uint32_t)info.version);
  printf("auxpow %d\n", (info.version & IDX_VERSION_AUXPOW) ? 1 : 0);
  print_hash("prev_hash", info.prev_hash);
  print_hash("merkle_root", info.merkle_root);
  printf("time %u\n", info.time);
  printf("bits %08x\n", info.bits);
  printf("nonce %u\n", info.nonce);
  printf("tx_count %u\n", info.n_tx);
  printf("tx_bytes %" PRId64 "\n", info.tx_bytes);
  printf("merkle_ok %d\n", info.merkle_ok);
  printf("coinbase_value %" PRId64 "\n", info.coinbase_value);
  idx_parse_block(raw.data(), raw.size(), &info, on_block_tx, nullptr);
  return 0;
}

static int inspect_tx(const std::vector<uint8_t> &raw) {
  idx_tx tx;
  if (!idx_tx_parse(raw.data(), raw.size(), &tx)) {
    fprintf(stderr, "inspect: transaction malformed\n");
    return 1;
  }
  print_hash("txid", tx.txid);
  printf("size %" PRIu64 "\n", tx.raw_len);
  printf("inputs %d\n", tx.n_inputs);
  for (int i = 0; i < tx.n_inputs; i++) {
    char hex[65];
    idx_hash_to_hex(tx.inputs[i].prev_txid, hex);
    printf("input %d %s %d\n", i, hex, tx.inputs[i].prev_index);
  }
  printf("outputs %d\n", tx.n_outputs);
  print_outputs(&tx, -1);
  return 0;
}

/* A header with whatever follows it (its AuxPoW proof, or a whole block):
** the proof of work as the coin's rules judge it. A merge-mined header does
** not meet its own target; its parent header carries the work. */
static int inspect_header(const std::vector<uint8_t> &raw, const idx_coin *coin) {
  if (raw.size() < 80) {
    fprintf(stderr, "inspect: header shorter than 80 bytes\n");
    return 1;
  }
  uint8_t hash[32], pow[32], target[32];
  idx_sha256d(raw.data(), 80, hash);
  idx_pow_hash(raw.data(), pow);
  print_hash("hash", hash);
  print_hash("pow_hash", pow);
  char why[160];
  size_t used = 0;
  if (idx_pow_check2(raw.data(), raw.size(), idx_pow_params_of(coin), &used, why, sizeof why))
    printf("auxpow_check pass\n");
  else
    printf("auxpow_check fail %s\n", why);
  int meets = idx_bits_to_target(get_le32(raw.data() + 72), target) && idx_hash_meets(pow, target);
  printf("meets_target %d\n", meets);
  return 0;
}

int main(int argc, char **argv) {
  int header = argc >= 2 && strcmp(argv[1], "header") == 0;
  const idx_coin *coin = idx_coin_find("doge");
  if (header && argc == 5 && strcmp(argv[3], "--coin") == 0 &&
      (strcmp(argv[4], "doge") == 0 || strcmp(argv[4], "lum") == 0))
    coin = idx_coin_find(argv[4]);
  else if (argc != 3 || (!header && strcmp(argv[1], "block") != 0 && strcmp(argv[1], "tx") != 0)) {
    fputs(USAGE, stderr);
    return 2;
  }
  std::vector<uint8_t> raw;
  if (!load_bytes(argv[2], &raw)) return 1;
  if (header) return inspect_header(raw, coin);
  return strcmp(argv[1], "block") == 0 ? inspect_block(raw) : inspect_tx(raw);
}
