/* The secret store and the wallet's boot and restore against a real Secret
** Service (each test runs in a private session of its own: see
** tests/support/with-secret-service.sh), and the lumanet-wallet tool. */
#include <gtest/gtest.h>

#include <libsecret/secret.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "core/win_compat.h"
#include "tests/support/chain_peer.h"
#include "wallet/bip39.h"
#include "wallet/signer.h"

namespace {

const char ZERO_PHRASE[] = "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";

std::vector<uint8_t> bytes_of(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = (uint8_t)(seed + 7 * i);
  return v;
}

/* Locks the default collection through the Secret Service API. */
void lock_default_collection() {
  GError *err = nullptr;
  SecretService *svc = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &err);
  ASSERT_NE(svc, nullptr);
  SecretCollection *c = secret_collection_for_alias_sync(svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                                         nullptr, &err);
  ASSERT_NE(c, nullptr);
  GList *objs = g_list_append(nullptr, c);
  secret_service_lock_sync(svc, objs, nullptr, nullptr, &err);
  g_list_free(objs);
  EXPECT_EQ(err, nullptr);
  EXPECT_TRUE(secret_collection_get_locked(c));
  g_object_unref(c);
  g_object_unref(svc);
}

/* Items of a full target name, locked ones included (the store matches the
** attributes of a locked collection too). */
int items_named(const std::string &target) {
  GError *err = nullptr;
  SecretService *svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
  GHashTable *attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, (gpointer) "target", (gpointer)target.c_str());
  SecretSchema schema = {"org.lumanet.Secret", SECRET_SCHEMA_NONE, {{"target", SECRET_SCHEMA_ATTRIBUTE_STRING}}, 0,
                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  GList *l = secret_service_search_sync(svc, &schema, attrs, SECRET_SEARCH_ALL, nullptr, &err);
  int n = (int)g_list_length(l);
  g_list_free_full(l, g_object_unref);
  g_hash_table_unref(attrs);
  g_object_unref(svc);
  return n;
}

std::string target_of(const char *name) {
  char t[256];
  EXPECT_TRUE(platform_secret_target(name, t, sizeof t));
  return t;
}

}  // namespace

TEST(SecretStore, RoundTripAbsentAndDelete) {
  std::string svc = getenv("LUMANET_KEYCHAIN_SERVICE");
  setenv("LUMANET_KEYCHAIN_SERVICE", "test", 1);
  EXPECT_EQ(target_of("wallet-lum"), "test/wallet-lum");
  setenv("LUMANET_KEYCHAIN_SERVICE", "", 1);
  EXPECT_EQ(target_of("wallet-lum"), "lumanet/wallet-lum");
  setenv("LUMANET_KEYCHAIN_SERVICE", svc.c_str(), 1);

  std::vector<uint8_t> v = bytes_of(32, 3), buf(64);
  EXPECT_EQ(platform_secret_get("rt", buf.data(), buf.size()), 0);
  ASSERT_EQ(platform_secret_set("rt", v.data(), v.size()), 1);
  EXPECT_EQ(platform_secret_get("rt", buf.data(), 32), 32);
  EXPECT_EQ(memcmp(buf.data(), v.data(), 32), 0);
  size_t stored = 0;
  EXPECT_EQ(platform_secret_get_sized("rt", buf.data(), 16, &stored), 0); /* does not fit */
  EXPECT_EQ(stored, 32u);
  std::vector<uint8_t> w = bytes_of(5, 9); /* replace, not add */
  ASSERT_EQ(platform_secret_set("rt", w.data(), w.size()), 1);
  EXPECT_EQ(platform_secret_get("rt", buf.data(), buf.size()), 5);
  EXPECT_EQ(items_named(target_of("rt")), 1);
  EXPECT_EQ(platform_secret_del("rt"), 1);
  EXPECT_EQ(platform_secret_get("rt", buf.data(), buf.size()), 0);
  EXPECT_EQ(platform_secret_del("rt"), 1);
  /* Refusals that change nothing. */
  EXPECT_EQ(platform_secret_set("rt", v.data(), 0), 0);
  EXPECT_EQ(platform_secret_set("rt", nullptr, 4), 0);
  EXPECT_EQ(platform_secret_set(nullptr, v.data(), 4), 0);
  EXPECT_EQ(platform_secret_get("rt", nullptr, 4), 0);
  EXPECT_EQ(items_named(target_of("rt")), 0);
}

/* A locked collection answers nothing: reads are refused, never "absent",
** and the wallet neither boots nor creates a key over what it cannot see. */
TEST(SecretStore, LockedCollectionIsRefused) {
  std::vector<uint8_t> v = bytes_of(16, 1), buf(64);
  ASSERT_EQ(platform_secret_set("kept", v.data(), v.size()), 1);
  lock_default_collection();
  EXPECT_EQ(platform_secret_get("kept", buf.data(), buf.size()), -1);
  EXPECT_EQ(platform_secret_get("never-stored", buf.data(), buf.size()), -1);
  EXPECT_EQ(platform_secret_set("other", v.data(), v.size()), 0);

  EXPECT_EQ(wallet_boot("lum", "/tmp/x/lum.db"), 0);
  EXPECT_EQ(WLT.keystore_refused, 1);
  EXPECT_EQ(WLT.ready, 0);
  EXPECT_EQ(WLT.fresh, 0);
  EXPECT_NE(std::string(WLT.reason).find("keychain refused the key read"), std::string::npos) << WLT.reason;
  EXPECT_EQ(items_named(target_of("wallet-lum")), 0);
  EXPECT_EQ(items_named(target_of("kept")), 1);
  /* A restore cannot replace what it cannot read either. */
  EXPECT_EQ(wallet_restore(ZERO_PHRASE), 0);
  EXPECT_EQ(items_named(target_of("wallet-lum")), 0);
}

/* An entry under the wallet's name that is not a 16-byte key is left as it
** is, whatever its size, and no wallet is created over it. */
TEST(WalletBoot, EntryOfAnotherSizeIsRefusedAndKept) {
  for (size_t n : {8, 17, 32, 5000}) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> v = bytes_of(n, (uint8_t)n), buf(8192);
    ASSERT_EQ(platform_secret_set("wallet-lum", v.data(), v.size()), 1);
    EXPECT_EQ(wallet_boot("lum", "data/lum.db"), 0);
    EXPECT_EQ(WLT.keystore_refused, 1);
    EXPECT_EQ(WLT.ready, 0);
    EXPECT_NE(std::string(WLT.reason).find("holds " + std::to_string(n) + " bytes"), std::string::npos) << WLT.reason;
    ASSERT_EQ(platform_secret_get("wallet-lum", buf.data(), buf.size()), (int)n);
    EXPECT_EQ(memcmp(buf.data(), v.data(), n), 0);
  }
}

TEST(WalletBoot, CreatesOnceThenLoadsTheSameKey) {
  ASSERT_EQ(wallet_boot("lum", "/var/lib/lumanet/lum.db"), 1);
  EXPECT_EQ(WLT.fresh, 1);
  EXPECT_EQ(WLT.addr[0], 'P');
  EXPECT_STREQ(WLT.key_path, "/var/lib/lumanet/wallet-lum.key");
  std::string first = WLT.addr, phrase = wallet_mnemonic();
  ASSERT_EQ(wallet_boot("lum", "lum.db"), 1);
  EXPECT_EQ(WLT.fresh, 0);
  EXPECT_EQ(std::string(WLT.addr), first);
  EXPECT_STREQ(WLT.key_path, "./wallet-lum.key");
  EXPECT_EQ(std::string(wallet_mnemonic()), phrase);
  signer_req req;
  ASSERT_EQ(signer_acquire(&req), 1);
  EXPECT_EQ(memcmp(req.privkey, WLT.privkey, 32), 0);
  signer_release(&req);
  uint8_t zero[32] = {0};
  EXPECT_EQ(memcmp(req.privkey, zero, 32), 0);
  /* Removing the entry and booting creates a new wallet. */
  ASSERT_EQ(platform_secret_del("wallet-lum"), 1);
  ASSERT_EQ(wallet_boot("lum", "lum.db"), 1);
  EXPECT_EQ(WLT.fresh, 1);
  EXPECT_NE(std::string(WLT.addr), first);
  EXPECT_EQ(wallet_boot("nocoin", "lum.db"), 0);
  EXPECT_EQ(wallet_has_phrase(), 0);
  EXPECT_STREQ(wallet_mnemonic(), "");
}

/* A restore keeps the key it replaces; a failed one changes nothing. */
TEST(WalletRestore, KeepsThePreviousKey) {
  ASSERT_EQ(wallet_boot("lum", "lum.db"), 1);
  std::string old_addr = WLT.addr;
  uint8_t old[16];
  memcpy(old, WLT.entropy, 16);
  EXPECT_EQ(wallet_restore("abandon abandon about"), 0);
  EXPECT_NE(std::string(WLT.reason).find("3 words"), std::string::npos) << WLT.reason;
  EXPECT_EQ(std::string(WLT.addr), old_addr);

  ASSERT_EQ(wallet_restore(ZERO_PHRASE), 1);
  EXPECT_STREQ(wallet_restore_kept(), "wallet-lum-prev");
  EXPECT_STREQ(wallet_mnemonic(), ZERO_PHRASE);
  uint8_t buf[64];
  ASSERT_EQ(platform_secret_get("wallet-lum-prev", buf, sizeof buf), 16);
  EXPECT_EQ(memcmp(buf, old, 16), 0);
  std::string restored = WLT.addr;
  ASSERT_EQ(wallet_boot("lum", "lum.db"), 1);
  EXPECT_EQ(std::string(WLT.addr), restored);

  /* Restoring the old phrase again keeps the zero key too, in a second slot. */
  char phrase[BIP39_TEXT_CAP];
  ASSERT_TRUE(bip39_mnemonic_from_entropy(old, phrase, sizeof phrase));
  ASSERT_EQ(wallet_restore(phrase), 1);
  EXPECT_EQ(std::string(WLT.addr), old_addr);
  EXPECT_STREQ(wallet_restore_kept(), "wallet-lum-prev-2");
  ASSERT_EQ(platform_secret_get("wallet-lum-prev", buf, sizeof buf), 16);
  EXPECT_EQ(memcmp(buf, old, 16), 0);
}

/* ---- The lumanet-wallet tool ----------------------------------------------- */

namespace {

run_result wallet_cmd(const std::string &args, const std::string &input = "") {
  std::string cmd = bin_path("tools/lumanet-wallet") + " " + args;
  if (!input.empty()) cmd = "printf '" + input + "' | " + cmd; /* the phrase as printf's format: \\t is a tab */
  return run_cmd(cmd);
}

int lines(const std::string &s) { return (int)std::count(s.begin(), s.end(), '\n'); }

}  // namespace

TEST(WalletTool, InitAddressPhraseRestore) {
  temp_dir t;
  std::string db = " --db " + t / "lum.db";
  run_result r = wallet_cmd(db + " address");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lines(r.err), 1) << r.err;
  r = wallet_cmd(db + " init");
  ASSERT_EQ(r.status, 0) << r.err;
  std::string addr = value_of(r.out, "address");
  EXPECT_EQ(addr[0], 'P');
  EXPECT_EQ(value_of(r.out, "fresh"), "1");
  r = wallet_cmd(db + " address");
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(value_of(r.out, "address"), addr);
  r = wallet_cmd(db + " init");
  EXPECT_EQ(value_of(r.out, "fresh"), "0");
  EXPECT_EQ(value_of(r.out, "address"), addr);

  r = wallet_cmd(db + " phrase");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(lines(r.err), 1);
  r = wallet_cmd(db + " phrase --yes-show-secret");
  ASSERT_EQ(r.status, 0);
  std::string phrase = value_of(r.out, "phrase");
  EXPECT_EQ(std::count(phrase.begin(), phrase.end(), ' '), 11);

  /* Refused phrases: one line each, the wallet unchanged. */
  for (const std::string &bad : {std::string("abandon about"), phrase + " about", std::string(ZERO_PHRASE) + "x"}) {
    r = wallet_cmd(db + " restore", bad);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lines(r.err), 1) << r.err;
    EXPECT_EQ(r.out, "");
  }
  /* Its own phrase, shouted and spaced oddly, is the same wallet. */
  std::string loud;
  for (char ch : phrase) loud += ch == ' ' ? std::string("\\t  ") : std::string(1, (char)toupper(ch));
  r = wallet_cmd(db + " restore", loud);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(value_of(r.out, "address"), addr);
  EXPECT_EQ(value_of(r.out, "kept"), "");
  r = wallet_cmd(db + " restore", ZERO_PHRASE);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(value_of(r.out, "address"), addr);
  EXPECT_EQ(value_of(r.out, "kept"), "wallet-lum-prev");
  EXPECT_EQ(wallet_cmd("--db x --from -3 restore").status, 2);
  EXPECT_EQ(wallet_cmd("--db x frobnicate").status, 2);
}

/* A phrase restored on a node that already passed its coins finds them:
** the restore rewinds the index and the next sync fetches the blocks again. */
TEST(WalletTool, RestoredWalletFindsItsCoins) {
  temp_dir t;
  test_chain c = gen_chain(t / "chain", 11, 500, "--gaps");
  uint8_t zero[16] = {0}, key[32], pub[33], h[20];
  char addr[64];
  ASSERT_TRUE(wallet_derive(zero, 111, key, pub, h, addr, sizeof addr));
  long long first = append_payment(&c, h, 250000000);
  long long second = append_payment(&c, h, 70000000);
  chain_peer peer(c.dir, t / "peer");
  std::string dbpath = t / "reg.db", db = " --coin regtest --db " + dbpath;
  auto sync = [&] {
    run_result s = run_cmd(bin_path("indexer/lumanet-indexer") + " sync regtest " + dbpath + " " + peer.addr());
    EXPECT_EQ(s.status, 0) << s.err;
    return s;
  };
  ASSERT_EQ(wallet_cmd(db + " init").status, 0);
  sync();
  run_result r = wallet_cmd(db + " restore", ZERO_PHRASE);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(value_of(r.out, "address"), addr);
  EXPECT_EQ(value_of(r.out, "rewalk_from"), "1");
  EXPECT_EQ(value_of(r.out, "rewalk_to"), std::to_string(c.height));
  r = wallet_cmd(db + " status");
  EXPECT_EQ(value_of(r.out, "height"), "0");
  EXPECT_EQ(value_of(r.out, "rewalk_to"), std::to_string(c.height));
  sync();
  r = wallet_cmd(db + " balance");
  EXPECT_EQ(value_of(r.out, "balance"), "320000000");
  EXPECT_EQ(value_of(r.out, "utxos"), "2");
  r = wallet_cmd(db + " status");
  EXPECT_EQ(value_of(r.out, "height"), std::to_string(c.height));
  EXPECT_EQ(value_of(r.out, "rewalk_to"), "0");

  /* From a given height: only the blocks from there are fetched again. */
  r = wallet_cmd(db + " --from " + std::to_string(second) + " restore", ZERO_PHRASE);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(value_of(r.out, "rewalk_from"), std::to_string(second));
  r = wallet_cmd(db + " balance");
  EXPECT_EQ(value_of(r.out, "balance"), "250000000"); /* the later block is gone until fetched */
  run_result s = sync();
  EXPECT_NE(s.out.find("syncing from height " + std::to_string(second)), std::string::npos) << s.out;
  EXPECT_EQ(value_of(wallet_cmd(db + " balance").out, "balance"), "320000000");
  (void)first;
}

/* What could lose a key is refused and changes nothing: init and restore
** while a node holds the database's lock, a restore with every slot for
** the previous key taken, and init without a reachable keyring. */
TEST(WalletTool, KeysRefuseRatherThanLose) {
  temp_dir t;
  std::string dbpath = t / "lum.db", db = " --db " + dbpath;
  run_result r = wallet_cmd(db + " init");
  ASSERT_EQ(r.status, 0) << r.err;
  std::string addr = value_of(r.out, "address");
  {
    int fd = open((dbpath + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(dnet_flock(fd, DNET_LOCK_EX | DNET_LOCK_NB), 0);
    for (const char *verb : {" init", " restore"}) {
      r = wallet_cmd(db + verb, ZERO_PHRASE);
      EXPECT_EQ(r.status, 1) << verb;
      EXPECT_EQ(r.err, "wallet: " + dbpath + " is in use by a running node \xe2\x80\x94 stop it first\n") << verb;
    }
    close(fd);
  }
  EXPECT_EQ(value_of(wallet_cmd(db + " address").out, "address"), addr);

  /* every slot for the replaced key holds another key */
  for (int k = 1; k <= 9; k++) {
    std::string name = k == 1 ? "wallet-lum-prev" : "wallet-lum-prev-" + std::to_string(k);
    std::vector<uint8_t> other = bytes_of(16, (uint8_t)k);
    ASSERT_TRUE(platform_secret_set(name.c_str(), other.data(), other.size()));
  }
  r = wallet_cmd(db + " restore", ZERO_PHRASE);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "wallet: 'wallet-lum-prev' to 'wallet-lum-prev-9' all hold keys \xe2\x80\x94 restore cancelled\n");
  EXPECT_EQ(value_of(wallet_cmd(db + " address").out, "address"), addr);
  uint8_t buf[64];
  std::vector<uint8_t> first = bytes_of(16, 1);
  ASSERT_EQ(platform_secret_get("wallet-lum-prev", buf, sizeof buf), 16);
  EXPECT_EQ(memcmp(buf, first.data(), 16), 0);

  /* no session bus: nothing is created, not even the lock file */
  temp_dir u;
  r = run_cmd("DBUS_SESSION_BUS_ADDRESS=unix:path=" + u / "no-bus" + " " + bin_path("tools/lumanet-wallet") +
              " --db " + u / "lum.db" + " init");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1),
            "wallet: the keychain cannot be reached \xe2\x80\x94 nothing created\n");
  EXPECT_TRUE(std::filesystem::is_empty(u.path)) << r.err;
}
