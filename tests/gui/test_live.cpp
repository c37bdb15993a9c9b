/*
** The desktop program as its own node on the local network: a generated
** chain served by a mining archive peer, the wallet restored and a name
** claimed with lumanet-wallet, and the screens followed through the
** program's screen log (each state a screen shows, once) and screenshots
** of the last frame kept under the build folder.
*/
#include <gtest/gtest.h>

#include <signal.h>

#include <cctype>
#include <cstring>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "tests/support/chain_peer.h"
#include "tests/support/gui_window.h"
#include "wallet/bip39.h"
#include "wallet/signer.h"

namespace {

/* 1 when text holds w as a word of its own (no letter either side). */
bool has_word(const std::string &text, const std::string &w) {
  for (size_t at = text.find(w); at != std::string::npos; at = text.find(w, at + 1)) {
    bool before = at > 0 && isalpha((unsigned char)text[at - 1]);
    bool after = at + w.size() < text.size() && isalpha((unsigned char)text[at + w.size()]);
    if (!before && !after) return true;
  }
  return false;
}

const char ZERO_PHRASE[] =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
const int64_t COIN = 100000000;

/* What a hostile peer says about itself: an escape sequence, a
** right-to-left override, invalid UTF-8 and a C1 control. */
const char HOSTILE_AGENT[] = "/evil\x1b[31m\xe2\x80\xae" "gnp.exe\xff\xc2\x85/";

class Live : public gui_window_fixture {
 protected:
  void SetUp() override {
    gui_window_fixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    uint8_t zero[16] = {0}, key[32], pub[33], h[20];
    char a[64];
    ASSERT_TRUE(wallet_derive(zero, 111, key, pub, h, a, sizeof a));
    addr = a;
    chain = gen_chain(home->path / "chain", 7, 30);
    append_payment(&chain, h, (uint64_t)(50 * COIN));
    append_maturity(&chain);
    peer.reset(new child({bin_path("tools/lumanet-chaingen"), "serve", chain.dir, std::to_string(port),
                          "--mine-mempool", "--agent", HOSTILE_AGENT},
                         home->path / "peer.out", home->path / "peer.err"));
    ASSERT_TRUE(wait_listening(port));
    run_result r = run_cmd("printf '" + std::string(ZERO_PHRASE) + "' | " + tool_env() +
                           bin_path("tools/lumanet-wallet") + " --coin regtest --db " + db() + " restore");
    ASSERT_EQ(r.status, 0) << r.err;
    r = run_cmd(bin_path("indexer/lumanet-indexer") + " sync regtest " + db() + " " + peer_addr());
    ASSERT_EQ(r.status, 0) << r.err;
    /* Web access asked about and declined, so no dialog covers the screens. */
    std::ofstream(home->path / "share" / "lumanet" / "consent-luma") << "answered\n";
    std::ofstream(home->path / "share" / "lumanet" / "webaccess-luma") << "0";
  }
  void TearDown() override {
    peer.reset();
    gui_window_fixture::TearDown();
  }
  std::string peer_addr() const { return "127.0.0.1:" + std::to_string(port); }
  /* The key store the program uses, for the command-line tools too. */
  std::string tool_env() const {
    std::string e = "env";
    for (const auto &kv : base_env())
      if (kv.first == "LUMANET_KEYCHAIN_SERVICE" || kv.first == "HOME" || kv.first.rfind("XDG_", 0) == 0)
        e += " " + kv.first + "='" + kv.second + "'";
    return e + " ";
  }
  run_result wallet(const std::string &args) {
    return run_cmd(tool_env() + bin_path("tools/lumanet-wallet") + " --coin regtest --db " + db() + " --peer " +
                   peer_addr() + " " + args);
  }
  /* The program as its own node on the wallet's database, served by the
  ** mining peer, logging what its screens show. */
  std::unique_ptr<child> run_node(const std::string &open, const std::string &shot) {
    env_list env;
    /* Operations go out for real; the system's settings stay untouched. */
    for (const auto &kv : base_env())
      if (kv.first != "LUMANET_DRYRUN") env.push_back(kv);
    env.push_back({"LUMANET_SYSTEM_DRYRUN", "1"});
    env.push_back({"LUMANET_OPEN", open});
    env.push_back({"LUMANET_SCREEN_LOG", "1"});
    /* The private Secret Service the suite runs under holds the wallet's key. */
    const char *bus = getenv("DBUS_SESSION_BUS_ADDRESS");
    if (bus) env.push_back({"DBUS_SESSION_BUS_ADDRESS", bus});
    env.push_back({"LUMANET_SCREENSHOT", shots_dir() + "/" + shot});
    return std::make_unique<child>(std::vector<std::string>{bin_path("gui/lumanet"), db(), peer_addr(), "regtest"},
                                   home->path / "out.txt", home->path / "err.txt", env);
  }
  void stop(child *p) {
    kill(p->pid, SIGTERM);
    EXPECT_EQ(p->wait(120), 0) << slurp(log());
  }
  std::string peer_log() const { return slurp(home->path / "peer.out"); }
  /* The centre of a place the screen marked, in window pixels. */
  bool mark(const std::string &name, int *x, int *y) {
    std::string l = slurp(log()), key = "SCREEN mark " + name + " ";
    size_t at = l.rfind(key);
    return at != std::string::npos && sscanf(l.c_str() + at + key.size(), "%d %d", x, y) == 2;
  }
  /* A click at a marked place, then typed text (after ctrl+a, so the
  ** text replaces what the field held). */
  void click_and_type(const std::string &wid, const std::string &name, const std::string &text) {
    int x = 0, y = 0;
    ASSERT_TRUE(wait_until([&] { return mark(name, &x, &y); }, 60000)) << name << "\n" << slurp(log());
    g_x->xdotool("mousemove --window " + wid + " " + std::to_string(x) + " " + std::to_string(y) + " click 1");
    if (text.empty()) return;
    g_x->xdotool("key ctrl+a");
    g_x->xdotool("type --delay 30 '" + text + "'");
  }
  /* A click on the open dialog's confirm button. Its place is logged once
  ** per place, so the mark logged since the dialog opened is the one (a
  ** dialog whose card sits like an earlier one's logs nothing new: then
  ** the last mark holds). */
  void confirm_fresh(const std::string &wid) {
    std::string l = slurp(log());
    size_t opened = l.rfind("SCREEN dialog ");
    wait_until([&] { return slurp(log()).find("SCREEN mark dialog-confirm ", opened) != std::string::npos; }, 3000);
    click_and_type(wid, "dialog-confirm", "");
  }
  /* Waits for a screen-log line while the program runs. */
  bool shows(child *p, const std::string &line, int limit_ms) {
    std::string want = "SCREEN " + line;
    return wait_until([&] { return slurp(log()).find(want) != std::string::npos || !p->running(); }, limit_ms) &&
           slurp(log()).find(want) != std::string::npos;
  }

  test_chain chain;
  std::string addr;
  uint16_t port = free_port();
  std::unique_ptr<child> peer;
};

/* A name claimed with the command-line wallet: its commitment is mined
** before the program starts; the program's queue takes the parked claim
** from the shared pending file, shows the row as CLAIMING, sends the claim
** when the commitment folds, and shows OWNED once the claim's block folds.
** Then records on DNS, the peer's agent on Peers (drawn cleaned), and a
** listing made with lumanet-wallet on My Names. */
TEST_F(Live, ClaimedNameShowsClaimingThenOwned) {
  run_result r = wallet("--fee 0.002 --rent 0.00000013 claim guiname"); /* a year at the regtest rate */
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_EQ(value_of(r.out, "parked_claim"), "guiname 13") << r.out;
  ASSERT_TRUE(wait_for([&] { return mined_txs_in(peer_log()) == 1; }, 60)) << peer_log();

  auto p = run_node("names", "live-names-owned.png");
  EXPECT_TRUE(shows(p.get(), "names guiname badge=CLAIMING", 240000)) << slurp(log());
  EXPECT_TRUE(shows(p.get(), "names guiname badge=OWNED", 240000)) << slurp(log());
  stop(p.get());
  EXPECT_EQ(mined_txs_in(peer_log()), 2) << peer_log();

  /* Records signed into the zone store with lumanet-zone (the program
  ** takes them at its next start); the description carries an escape and
  ** a right-to-left override, which the screen shows replaced. */
  r = run_cmd(tool_env() + bin_path("tools/lumanet-zone") + " --coin regtest --db " + db() +
              " --offline add guiname 'www A 300 127.0.0.9'");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = run_cmd(tool_env() + bin_path("tools/lumanet-zone") + " --coin regtest --db " + db() +
              " --offline add guiname '_site TXT 300 \"evil\x1b[2J\xe2\x80\xaetxt.exe\"'");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  p = run_node("dns", "live-dns.png");
  EXPECT_TRUE(shows(p.get(), "dns guiname A host=www value=127.0.0.9 ttl=300", 120000)) << slurp(log());
  EXPECT_TRUE(shows(p.get(), "dns guiname TXT host=_site value=evil\xef\xbf\xbd[2J\xef\xbf\xbdtxt.exe", 120000))
      << slurp(log());
  stop(p.get());

  /* The mining peer on Peers, its agent drawn cleaned. */
  p = run_node("peers", "live-peers-hostile-agent.png");
  EXPECT_TRUE(shows(p.get(), "peers " + peer_addr() + " agent=/evil\xef\xbf\xbd[31m\xef\xbf\xbdgnp.exe\xef\xbf\xbd\xef\xbf\xbd/ state=up",
                    120000))
      << slurp(log());
  stop(p.get());

  /* Listed with lumanet-wallet: once mined, My Names shows the listing. */
  r = wallet("--fee 0.002 sell guiname 5 2592000");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_TRUE(wait_for([&] { return mined_txs_in(peer_log()) == 3; }, 60)) << peer_log();
  p = run_node("names", "live-names-listed.png");
  EXPECT_TRUE(shows(p.get(), "names guiname badge=LISTED pending=0 line=listed 5 \xc2\xa4 \xc2\xb7 window ", 120000))
      << slurp(log());
  stop(p.get());
}

/* A payment sent with real input: an address typed into Send, an amount,
** a click on send; the transaction reaches the mining peer and is mined. */
TEST_F(Live, SendByClicksReachesThePeer) {
  uint8_t ent[16], key[32], pub[33], h[20];
  memset(ent, 7, sizeof ent);
  char other[64];
  ASSERT_TRUE(wallet_derive(ent, 111, key, pub, h, other, sizeof other));
  auto p = run_node("send", "live-send.png");
  std::string wid;
  ASSERT_TRUE(wait_until([&] { return !(wid = g_x->window("Lumanet", true)).empty(); }, 120000)) << slurp(log());
  ASSERT_TRUE(log_has("sync: at tip", 120000)) << slurp(log());
  click_and_type(wid, "send.to", other);
  click_and_type(wid, "send.amount", "1.5");
  click_and_type(wid, "send.button", "");
  EXPECT_TRUE(wait_for([&] { return mined_txs_in(peer_log()) == 1; }, 120)) << peer_log() << slurp(log());
  stop(p.get());
}

/* Every step by clicks in the program's own dialogs: a claim typed into
** the claim dialog (a month shorter than the cap, so there is room to
** renew) goes CLAIMING then OWNED; the name's renew is confirmed and mined;
** an A record added in the DNS dialog is answered by the program's own
** resolver to dig; a transfer to a second wallet is mined and the index
** names that wallet the owner. */
TEST_F(Live, ClaimRenewAndRecordByClicks) {
  auto p = run_node("open-first,claim", "live-dialogs.png");
  std::string wid;
  ASSERT_TRUE(wait_until([&] { return !(wid = g_x->window("Lumanet", true)).empty(); }, 120000)) << slurp(log());
  ASSERT_TRUE(log_has("sync: at tip", 120000)) << slurp(log());
  click_and_type(wid, "claim-name", "clickname");
  click_and_type(wid, "days-down", "");
  ASSERT_TRUE(shows(p.get(), "dialog claim gate= ok=1", 60000)) << slurp(log());
  confirm_fresh(wid);
  EXPECT_TRUE(shows(p.get(), "names clickname badge=CLAIMING", 120000)) << slurp(log());
  ASSERT_TRUE(shows(p.get(), "names clickname badge=OWNED", 240000)) << slurp(log()) << peer_log();
  int mined = mined_txs_in(peer_log());
  EXPECT_EQ(mined, 2) << peer_log();

  /* The first row opens by itself once it is owned (open-first). The test
  ** chain's clock runs years behind the wall clock the desktop reckons
  ** leases by: to the dialog the lease has run out and a year may be
  ** added, while at the chain's time the fold has room for 29 days and the
  ** wallet refuses a rent that buys more. So the stepper goes down to its
  ** least, 5 days: one koinu, which buys 28 at the regtest rate. */
  click_and_type(wid, "row-renew", "");
  ASSERT_TRUE(shows(p.get(), "dialog renew gate=", 60000)) << slurp(log());
  for (int i = 0; i < 24 && !shows(p.get(), "dialog renew gate= ok=1 hint=you can add at most 365d days=5\n", 0); i++) {
    size_t before = slurp(log()).size();
    click_and_type(wid, "days-down", "");
    wait_until([&] { return slurp(log()).find("SCREEN dialog renew ", before) != std::string::npos; }, 5000);
  }
  ASSERT_TRUE(shows(p.get(), "dialog renew gate= ok=1 hint=you can add at most 365d days=5\n", 10000)) << slurp(log());
  confirm_fresh(wid);
  ASSERT_TRUE(log_has("dialogs: renew queued", 60000)) << slurp(log());
  EXPECT_TRUE(wait_for([&] { return mined_txs_in(peer_log()) == mined + 1; }, 120)) << peer_log();
  EXPECT_EQ(count_of(slurp(log()), "dialogs: renew queued"), 1);

  click_and_type(wid, "row-dns", "");
  click_and_type(wid, "dns-add", "");
  ASSERT_TRUE(shows(p.get(), "dialog DNS record gate=", 60000)) << slurp(log());
  /* The form's preview says what was typed. An X server can drop a key
  ** pressed the moment a field is clicked, so a form that does not read
  ** as typed is typed again (ctrl+a first replaces it). */
  bool typed_ok = false;
  for (int attempt = 0; attempt < 3 && !typed_ok; attempt++) {
    size_t from = slurp(log()).size();
    click_and_type(wid, "rec-host", "www");
    click_and_type(wid, "rec-value", "127.0.0.9");
    typed_ok = wait_until(
        [&] {
          return slurp(log()).find("SCREEN dialog DNS record gate= ok=1 hint=www A 3600 127.0.0.9\n", from) !=
                 std::string::npos;
        },
        10000);
  }
  ASSERT_TRUE(typed_ok) << slurp(log());
  confirm_fresh(wid);
  std::string l = slurp(log()), said = "dnsnet: resolver on 127.0.0.1:";
  size_t at = l.find(said);
  ASSERT_NE(at, std::string::npos) << l;
  std::string port = l.substr(at + said.size(), l.find(' ', at + said.size()) - at - said.size());
  std::string answer;
  EXPECT_TRUE(wait_until(
      [&] {
        answer = run_cmd("dig +short +time=2 +tries=1 @127.0.0.1 -p " + port + " www.clickname.luma A").out;
        return answer == "127.0.0.9\n";
      },
      60000))
      << answer << slurp(log());

  /* Last, the name goes to a second wallet from the transfer dialog. */
  uint8_t ent[16], key[32], pub[33], h[20];
  memset(ent, 9, sizeof ent);
  char other[64];
  ASSERT_TRUE(wallet_derive(ent, 111, key, pub, h, other, sizeof other));
  mined = mined_txs_in(peer_log());
  click_and_type(wid, "tab-names", "");
  click_and_type(wid, "row-transfer", "");
  ASSERT_TRUE(shows(p.get(), "dialog transfer gate=", 60000)) << slurp(log());
  size_t asked = slurp(log()).size();
  click_and_type(wid, "transfer-to", other);
  ASSERT_TRUE(wait_until([&] { return slurp(log()).find("SCREEN dialog transfer gate= ok=1\n", asked) != std::string::npos; },
                         30000))
      << slurp(log());
  confirm_fresh(wid);
  ASSERT_TRUE(log_has("dialogs: transfer queued", 60000)) << slurp(log());
  EXPECT_TRUE(wait_for([&] { return mined_txs_in(peer_log()) == mined + 1; }, 120)) << peer_log();
  stop(p.get());
  EXPECT_EQ(count_of(slurp(log()), "dialogs: claim queued"), 1) << "one claim for one press";
  run_result r = run_cmd(bin_path("indexer/lumanet-indexer") + " sync regtest " + db() + " " + peer_addr());
  r = run_cmd(bin_path("indexer/lumanet-indexer") + " resolve " + db() + " clickname");
  EXPECT_NE(r.out.find("owner           " + to_hex(h, 20)), std::string::npos) << r.out;
}

/* The recovery phrase by hand: the words show only after the press is
** held; restore stays disabled until the phrase is valid and the word
** "restore" is typed, keeps the replaced key, and makes the typed phrase
** the wallet. No word of either phrase reaches the log. */
TEST_F(Live, RevealAndRestoreByHand) {
  uint8_t ent[16], key[32], pub[33], h[20];
  memset(ent, 7, sizeof ent);
  char other[64], words[BIP39_TEXT_CAP];
  ASSERT_TRUE(wallet_derive(ent, 111, key, pub, h, other, sizeof other));
  ASSERT_TRUE(bip39_mnemonic_from_entropy(ent, words, sizeof words));

  auto p = run_node("reveal", "live-reveal.png");
  std::string wid;
  ASSERT_TRUE(wait_until([&] { return !(wid = g_x->window("Lumanet", true)).empty(); }, 120000)) << slurp(log());
  int x = 0, y = 0;
  ASSERT_TRUE(wait_until([&] { return mark("reveal-hold", &x, &y); }, 60000)) << slurp(log());
  g_x->xdotool("mousemove --window " + wid + " " + std::to_string(x) + " " + std::to_string(y) + " click 1");
  EXPECT_FALSE(shows(p.get(), "dialog reveal phrase words shown", 3000)) << "a click is not a held press";
  g_x->xdotool("mousedown 1");
  EXPECT_TRUE(shows(p.get(), "dialog reveal phrase words shown", 30000)) << slurp(log());
  g_x->xdotool("mouseup 1");
  stop(p.get());

  p = run_node("restore", "live-restore.png");
  ASSERT_TRUE(wait_until([&] { return !(wid = g_x->window("Lumanet", true)).empty(); }, 120000)) << slurp(log());
  ASSERT_TRUE(shows(p.get(), "dialog restore gate=", 60000)) << slurp(log());
  click_and_type(wid, "restore-words", words);
  click_and_type(wid, "restore-confirm", "restor");
  ASSERT_TRUE(shows(p.get(), "dialog restore gate=type \"restore\"", 30000)) << slurp(log());
  size_t asked = slurp(log()).rfind("SCREEN dialog restore gate=type");
  click_and_type(wid, "restore-confirm", "restore");
  /* the confirm is enabled (no message) before it is pressed */
  ASSERT_TRUE(wait_until([&] { return slurp(log()).find("SCREEN dialog restore gate= ok=1\n", asked) != std::string::npos; },
                         30000))
      << slurp(log());
  confirm_fresh(wid);
  ASSERT_TRUE(log_has("wallet: restored from a typed phrase; the previous key is kept as ", 60000)) << slurp(log());
  stop(p.get());
  EXPECT_NE(slurp(log()).find("kept as wallet-regtest-prev"), std::string::npos) << slurp(log());
  run_result r = wallet("address");
  EXPECT_NE(r.out.find(other), std::string::npos) << r.out << r.err;

  std::string l = slurp(log());
  for (const std::string &phrase : {std::string(ZERO_PHRASE), std::string(words)}) {
    size_t at = 0;
    while (at < phrase.size()) {
      size_t sp = phrase.find(' ', at);
      std::string w = phrase.substr(at, sp == std::string::npos ? std::string::npos : sp - at);
      at = sp == std::string::npos ? phrase.size() : sp + 1;
      EXPECT_FALSE(has_word(l, w)) << "the log holds '" << w << "'";
    }
  }
}

}  // namespace
