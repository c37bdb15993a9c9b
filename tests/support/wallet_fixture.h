/*
** A wallet's key and an index database of its own for the wallet's
** transaction tests: one synced block at height 500 (time 1700000000),
** the coins, name rows and fee history each test writes into it, and the
** request every test starts from (a dry run at the relay floor's fee).
*/
#ifndef LUMANET_TESTS_WALLET_FIXTURE_H
#define LUMANET_TESTS_WALLET_FIXTURE_H

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <string>

#include "core/bytes.h"
#include "core/chain.h"
#include "indexer/db.h"
#include "indexer/mempool.h"
#include "support/fixtures.h"
#include "wallet/wallet.h"

const int64_t COIN = 100000000;

struct wallet_fixture {
  temp_dir dir;
  std::string db;
  swl_req req;
  swl_ctx ctx;
  uint8_t other[20];

  wallet_fixture() {
    db = dir / "regtest.db";
    memset(&req, 0, sizeof req);
    req.key.privkey[31] = 7;
    snprintf(req.key.coin, sizeof req.key.coin, "regtest");
    snprintf(req.key.key_path, sizeof req.key.key_path, "%s", (dir / "regtest.key").c_str());
    snprintf(req.db_path, sizeof req.db_path, "%s", db.c_str());
    req.fee = 100000;
    req.change_buffer = 1;
    req.dry_run = 1;
    req.amount = COIN;
    EXPECT_EQ(swl_ctx_init(&ctx, &req.key), 1);
    memset(other, 0x42, 20);
    idx_db *d = idx_db_open(db.c_str());
    uint8_t h[32] = {1};
    EXPECT_EQ(idx_db_save_sync(d, 500, h), 1);
    idx_db_close(d);
    exec("INSERT INTO blocks(height,hash,time) VALUES(500,x'00',1700000000)");
  }
  void exec(const std::string &sql) {
    sqlite3 *d = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &d), SQLITE_OK);
    char *err = nullptr;
    int rc = sqlite3_exec(d, sql.c_str(), nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "") << " in " << sql;
    sqlite3_free(err);
    sqlite3_close(d);
  }
  void utxo(int64_t value, uint8_t tag, int coinbase = 0, int64_t height = 100) {
    idx_db *d = idx_db_open(db.c_str());
    uint8_t txid[32] = {};
    txid[0] = tag;
    EXPECT_EQ(idx_db_utxo_put(d, txid, tag, ctx.h160, value, height, coinbase), 1);
    idx_db_close(d);
  }
  /* A thousand fee-paying blocks below the tip at the tip's time: the
  ** next block's rent rate is then 200 times per_byte koinu a quantum. */
  void priced(int64_t per_byte) {
    exec("WITH RECURSIVE k(h) AS (SELECT -1000 UNION ALL SELECT h + 1 FROM k WHERE h < -1) "
         "INSERT INTO blocks(height,hash,time,coinbase,bytes) SELECT h, x'00', 1700000000, " +
         std::to_string(1000000000000 + 1000 * per_byte) + ", 1000 FROM k");
  }
  std::string hex(const uint8_t *h) { return to_hex(h, 20); }
  /* A names row; owner/seller/buyer are "me", "other" or "". */
  void row(const char *name, const char *owner, int st, int64_t lease, int64_t price = 0, int64_t offer_exp = 0,
           const char *buyer = "", int64_t burn = 0, int64_t pay = 0, int64_t res_exp = 0) {
    auto who = [&](const char *w) -> std::string {
      if (!strcmp(w, "me")) return "x'" + hex(ctx.h160) + "'";
      if (!strcmp(w, "other")) return "x'" + hex(other) + "'";
      return "NULL";
    };
    exec("INSERT OR REPLACE INTO names VALUES('" + std::string(name) + "'," + who(owner) + ",0," +
         std::to_string(lease) + "," + std::to_string(st) + "," + who(owner) + ",0," + std::to_string(price) + "," +
         std::to_string(offer_exp) + "," + who(buyer) + "," + std::to_string(burn) + "," + std::to_string(pay) +
         "," + std::to_string(res_exp) + ")");
  }
};

/* An output paying a key hash. */
inline swl_txout p2pkh_out(const uint8_t *h, int64_t v) {
  swl_txout o = {};
  const uint8_t head[3] = {0x76, 0xa9, 0x14}, tail[2] = {0x88, 0xac};
  memcpy(o.script, head, 3);
  memcpy(o.script + 3, h, 20);
  memcpy(o.script + 23, tail, 2);
  o.script_len = 25;
  o.value = v;
  return o;
}

inline int64_t sum_outputs(const swl_out &o) {
  idx_tx tx;
  EXPECT_EQ(idx_tx_parse(o.raw, o.raw_len, &tx), 1);
  int64_t s = 0;
  for (int i = 0; i < tx.n_outputs; i++) s += tx.outputs[i].value;
  return s;
}

#endif
