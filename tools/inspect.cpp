/*
** lumanet-inspect: prints what the node reads from a block or transaction
** file, or how it judges a header's proof of work, one "key value" pair per
** line. The file holds raw bytes or hex text (white space ignored).
**
**   lumanet-inspect block FILE
**   lumanet-inspect tx FILE
**   lumanet-inspect header FILE [--coin doge|lum]
**   lumanet-inspect zoneop FILE
**   lumanet-inspect zonecert FILE [--kind 1|2]
*/
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dns/dns_state.h"
#include "dns/sp/cert.h"
#include "dns/sp/crypto.h"
#include "dns/sp/op.h"
#include "dns/sp/wire.h"
#include "core/bytes.h"
#include "core/chain.h"
#include "indexer/pow.h"
#include "core/sha256.h"
#include "indexer/coins.h"
#include "core/fileio.h"

// Decodes one file and prints its fields and checks as lines on standard output. main sends zoneop
// and zonecert to inspect_zone_main and handles block, tx and header itself; either way load_bytes
// fills one buffer, which goes whole to a single inspect function. Exit status is 2 for bad
// arguments and 1 for input that cannot be read or parsed. The zone commands also exit 1 when
// their verdict is a failure, while block, tx and header report failed checks only in their output
// and still exit 0.
static const char USAGE[] =
    "usage: lumanet-inspect block|tx FILE | header FILE [--coin doge|lum] | zoneop FILE | zonecert FILE [--kind 1|2]\n";

// Returns 1 with the bytes in out, or 0 once the path has been reported on standard error, so a
// caller only has to pass on the exit status.
static int load_bytes(const char *path, std::vector<uint8_t> *out) {
  if (idx_read_bytes_file(path, out)) return 1;
  fprintf(stderr, "inspect: cannot read %s\n", path);
  return 0;
}

// For block and transaction hashes, which go through idx_hash_to_hex; keys, signatures and scripts
// go through idx_bytes_to_hex in print_hex. The buffer holds 64 digits and a terminator.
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
    // A negative tx_index means a lone transaction and leaves the prefix out. Output 0 of
    // transaction 3 in a block prints as "output 3 0 ...", but as "output 0 ..." from the tx
    // command.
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
      // Two digits a byte plus the terminator, as with hex above: 20 bytes need 41 characters.
      std::string text(plen * 2 + 1, '\0');
      idx_bytes_to_hex(payload, plen, text.data());
      // An empty payload prints "-", so the line still has a value in its last column.
      printf("carrier %s%d %s\n", prefix.c_str(), i, plen ? text.c_str() : "-");
    }
  }
}

// Called by idx_parse_block for each transaction in the second pass of inspect_block; the unused
// first argument is the context, passed there as null.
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
  // The same bytes parsed a moment ago, so the result is not tested again; this pass is run for
  // the lines on_block_tx prints.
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
  // -1 selects the output lines without a transaction index.
  print_outputs(&tx, -1);
  return 0;
}

/* A header with whatever follows it (its AuxPoW proof, or a whole block):
** the proof of work as the coin's rules judge it. A merge-mined header does
** not meet its own target; its parent header carries the work. */
static int inspect_header(const std::vector<uint8_t> &raw, const idx_coin *coin) {
  // Both hashes cover exactly the first 80 bytes and the target bits are read from within them, so
  // a shorter file has to stop here.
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
  // Gets the whole buffer, not just the header, because a merge-mined header's proof follows it. A
  // failure is printed with its reason and the remaining lines still come out.
  if (idx_pow_check2(raw.data(), raw.size(), idx_pow_params_of(coin), &used, why, sizeof why))
    printf("auxpow_check pass\n");
  else
    printf("auxpow_check fail %s\n", why);
  // The bits sit at offset 72, after version (4), previous hash (32), merkle root (32) and time
  // (4). If they give no target, the && stops before the unset target is compared and the result
  // is 0.
  int meets = idx_bits_to_target(get_le32(raw.data() + 72), target) && idx_hash_meets(pow, target);
  printf("meets_target %d\n", meets);
  return 0;
}

/* ---- Zone operations and delegation certificates ------------------------- */

static std::string hex_of(const uint8_t *p, size_t n) {
  // One character more than the digits, for the terminator, which resize then drops: 3 bytes
  // allocate 7 and keep 6. Empty input gives "-".
  std::string h(2 * n + 1, '\0');
  idx_bytes_to_hex(p, n, h.data());
  h.resize(2 * n);
  return n ? h : "-";
}

static void print_hex(const char *key, const uint8_t *p, size_t n) { printf("%s %s\n", key, hex_of(p, n).c_str()); }

/* The owner hash the chain must name for the certificate to hold. */
static void cert_owner(const sp_cert *c, uint8_t owner[20]) {
  // The hash is taken from the certificate's own key or script. It shows which owner the
  // certificate claims; nothing here looks up whom the chain names.
  if (c->kind == SP_CERT_OWNER_KEY) sp_hash160(c->owner_pubkey, 33, owner);
  else sp_hash160(c->script, c->script_len, owner);
}

static void print_cert(const sp_cert *c) {
  printf("cert_kind %d\n", c->kind);
  // The name is printed by its length, so it needs no terminator.
  printf("cert_name %.*s\n", (int)c->name_len, (const char *)c->name);
  if (c->kind == SP_CERT_OWNER_KEY) print_hex("cert_owner_pubkey", c->owner_pubkey, 33);
  else print_hex("cert_script", c->script, c->script_len);
  uint8_t owner[20];
  cert_owner(c, owner);
  print_hex("cert_owner", owner, 20);
  print_hex("cert_delegate", c->delegate, 33);
  printf("cert_scope 0x%" PRIx64 "\n", c->scope);
  printf("cert_scope_dns %d\n", (c->scope & SP_SCOPE_DNS) ? 1 : 0);
  printf("cert_not_after %u\n", (unsigned)c->not_after);
  print_hex("cert_digest", c->digest, 32);
  printf("cert_signatures %zu\n", c->sig_count);
  // Signatures are packed back to back, 64 bytes each: number 2 starts at byte 128.
  for (size_t i = 0; i < c->sig_count; i++) printf("cert_signature %zu %s\n", i, hex_of(c->sigs + i * 64, 64).c_str());
}

// Null means pass. A failure reason goes to both streams, and the return value becomes the exit
// status.
static int verdict(const char *why) {
  if (!why) {
    printf("verdict pass\n");
    return 0;
  }
  printf("verdict fail %s\n", why);
  fprintf(stderr, "inspect: %s\n", why);
  return 1;
}

// Prints every field and check result first and gives the verdict last, so an operation that fails
// a check is still shown in full. Only one that does not parse stops early.
static int inspect_zoneop(const std::vector<uint8_t> &raw) {
  sp_op op;
  const char *why;
  if (!sp_state_op_parse_why(raw.data(), raw.size(), &op, &why)) {
    fprintf(stderr, "inspect: zone operation does not parse: %s\n", why);
    return 1;
  }
  static const char *const KINDS[] = {"?", "put", "del", "clear"};
  // Indexed directly by op.kind, so a parsed operation must have a kind from 0 to 3; 2 prints
  // "del".
  printf("kind %s\n", KINDS[op.kind]);
  printf("name %.*s\n", (int)op.name_len, (const char *)op.name);
  int name_ok = sp_name_valid((const char *)op.name, op.name_len);
  printf("name_valid %d\n", name_ok);
  print_hex("key", op.key, op.key_len);
  char label[64];
  // Stays 0 when the key is empty or does not unpack; the rdata line below then works with type 0.
  uint16_t type = 0;
  if (op.key_len && dns_key_unpack(op.key, op.key_len, label, &type)) {
    char tb[16];
    // An empty label is the zone's own name, written "@" as in zone files.
    printf("key_label %s\n", label[0] ? label : "@");
    printf("key_type %s\n", zone_type_name(type, tb, sizeof tb));
  }
  printf("anchor_height %u\n", (unsigned)op.anchor_height);
  print_hash("anchor_hash", op.anchor_hash);
  print_hex("value", op.value, op.value_len);
  uint32_t ttl;
  const uint8_t *rd;
  size_t rn;
  char text[1200];
  // Only a put is unpacked as a record payload. The ttl is printed even when the rdata has no text
  // form.
  if (op.kind == SP_OP_PUT && dns_payload_unpack(op.value, op.value_len, &ttl, &rd, &rn)) {
    printf("ttl %u\n", (unsigned)ttl);
    if (zone_rdata_text(type, rd, rn, text, sizeof text)) printf("rdata %s\n", text);
  }
  printf("cert_kind %d\n", op.cert_kind);
  if (op.cert_kind) print_cert(&op.cert);
  print_hex("signer", op.signer, 33);
  print_hex("signature", op.sig, 64);
  print_hex("op_id", op.id, 32);
  printf("length %zu\n", op.len);
  uint8_t owner[20];
  // Without a certificate the signer acts as owner, so its own key is hashed.
  if (op.cert_kind) cert_owner(&op.cert, owner);
  else sp_hash160(op.signer, 33, owner);
  print_hex("owner", owner, 20);
  int low = sp_sig_low_s(op.sig);
  // The signature is over op.id. A high-S signature is not verified at all, so signature_ok is 0
  // whenever low_s is 0.
  int sig_ok = low && sp_ecdsa_verify(op.id, op.sig, op.signer, 33);
  printf("low_s %d\n", low);
  printf("signature_ok %d\n", sig_ok);
  const char *cert_why = nullptr;
  if (op.cert_kind) {
    // Judged as of the operation's anchor height, with the operation's signer as the expected
    // delegate.
    int ok = sp_cert_check(&op.cert, (const char *)op.name, op.name_len, op.signer, op.anchor_height, owner, &cert_why);
    printf("cert_ok %d\n", ok);
    // cert_why doubles as the failure flag for the verdict, so it must be null after a pass. When
    // the check fails and the DNS scope bit is missing, that reason replaces whatever the check
    // reported.
    if (ok) cert_why = nullptr;
    else if (!(op.cert.scope & SP_SCOPE_DNS)) cert_why = "cert lacks scope";
  }
  char rule[192] = "";
  // A clear has no record to judge; rule then stays empty and is not used.
  int rec_ok = op.kind == SP_OP_CLEAR ||
               dns_record_ok(op.kind, op.key, op.key_len, op.value, op.value_len, rule, sizeof rule);
  printf("record_ok %d\n", rec_ok);
  // The first failure in this order is the one reported. The high-S test must precede the
  // signature test, since high S also makes sig_ok 0 and would otherwise be reported as an invalid
  // signature.
  if (!name_ok) return verdict("invalid name");
  if (!low) return verdict("high-S signature");
  if (!sig_ok) return verdict("signature invalid");
  if (cert_why) return verdict(cert_why);
  if (!rec_ok) return verdict(rule);
  return verdict(nullptr);
}

static int inspect_zonecert(const std::vector<uint8_t> &raw, int kind) {
  sp_cert c;
  if (!sp_cert_parse(kind, raw.data(), raw.size(), &c)) {
    fprintf(stderr, "inspect: not a kind-%d delegation certificate\n", kind);
    return 1;
  }
  print_cert(&c);
  printf("length %zu\n", raw.size());
  // The parser can succeed before the end of the file, so the certificate's end is compared with
  // the file size.
  if (c.end != raw.size()) return verdict("trailing bytes after the certificate");
  uint8_t owner[20];
  cert_owner(&c, owner);
  const char *why;
  /* Checked as of block 0: the signatures and the script under the
  ** certificate's own owner, and a not-after above 0. */
  int ok = sp_cert_check(&c, (const char *)c.name, c.name_len, c.delegate, 0, owner, &why);
  printf("cert_ok %d\n", ok);
  if (!ok) return verdict(why);
  if (!sp_name_valid((const char *)c.name, c.name_len)) return verdict("invalid name");
  return verdict(nullptr);
}

static int inspect_zone_main(int argc, char **argv) {
  int cert = strcmp(argv[1], "zonecert") == 0, kind = 1;
  // The option is accepted only after FILE and only as exactly "1" or "2", which lets the digit be
  // converted by subtraction. Any other five-argument form falls through to the usage text;
  // without the option the kind is 1.
  if (cert && argc == 5 && strcmp(argv[3], "--kind") == 0 && (strcmp(argv[4], "1") == 0 || strcmp(argv[4], "2") == 0))
    kind = argv[4][0] - '0';
  else if (argc != 3) {
    fputs(USAGE, stderr);
    return 2;
  }
  std::vector<uint8_t> raw;
  if (!load_bytes(argv[2], &raw)) return 1;
  return cert ? inspect_zonecert(raw, kind) : inspect_zoneop(raw);
}

int main(int argc, char **argv) {
  if (argc >= 2 && (strcmp(argv[1], "zoneop") == 0 || strcmp(argv[1], "zonecert") == 0)) return inspect_zone_main(argc, argv);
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
