/* The view model's sync state from the engine's status (every row of its
** table), the fee it plans with, and the status bar's precedence. */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "gui/model.h"
#include "gui/status.h"

TEST(Model, SyncStateTable) {
  struct row {
    int syncing, last_ok;
    long long passes, height, peer;
    int behind, at_tip, unreachable;
    const char *word;
  } const CASES[] = {
      {1, 1, 3, 10, 0, 1, 0, 0, "behind"},            /* syncing, no peer height yet */
      {1, 1, 3, 10, 20, 1, 0, 0, "behind"},           /* syncing, below the peer */
      {1, 1, 3, 20, 20, 1, 1, 0, "at tip"},           /* syncing, at the peer */
      {0, 1, 3, 10, 0, 0, 1, 0, "at tip"},            /* idle, no peer height, last pass fine */
      {0, 0, 3, 10, 0, 0, 0, 1, "peer unreachable"},  /* idle, no peer height, last pass failed */
      {0, 0, 0, 10, 0, 0, 0, 0, "behind"},            /* failed before any pass: not unreachable */
      {0, 1, 3, 10, 20, 1, 0, 0, "behind"},           /* idle below the peer, last pass fine */
      {0, 0, 3, 10, 20, 1, 0, 1, "peer unreachable"}, /* idle below the peer, failing */
      {0, 0, 0, 10, 20, 1, 0, 0, "behind"},           /* idle below the peer, no pass yet */
      {0, 1, 3, 20, 20, 0, 1, 0, "at tip"},           /* idle at the peer */
      {0, 0, 3, 20, 20, 0, 1, 1, "at tip"},           /* idle at the peer, last pass failed */
  };
  for (const row &c : CASES) {
    model_sync s = model_sync_state(c.syncing, c.last_ok, c.passes, c.height, c.peer);
    SCOPED_TRACE(std::to_string(c.syncing) + " " + std::to_string(c.last_ok) + " " + std::to_string(c.passes) + " " +
                 std::to_string(c.height) + "/" + std::to_string(c.peer));
    EXPECT_EQ(s.behind, c.behind);
    EXPECT_EQ(s.at_tip, c.at_tip);
    EXPECT_EQ(s.unreachable, c.unreachable);
    EXPECT_STREQ(s.word, c.word);
  }
}

TEST(Model, FeeNeverBelowTheFloorAndDemoFixtures) {
  model_init(1, 1800000000);
  EXPECT_EQ(model_fee_k(), 100000);
  EXPECT_EQ(M.names_count, 5);
  EXPECT_EQ(M.listings_count, 5);
  EXPECT_EQ(M.offers_count, 1);
  EXPECT_EQ(M.balance, 1240100000);
  EXPECT_EQ(M.names[2].list_expiry, 1800000000 + 5 * 86400);
  EXPECT_TRUE(M.listings[4].mine);
  EXPECT_TRUE(M.listings[2].reserved_other);
  M.demo = 0;
  M.fee = 40000;
  EXPECT_EQ(model_fee_k(), 100000);
  M.fee = 250000;
  EXPECT_EQ(model_fee_k(), 250000);
}

/* The status bar's left text by precedence: each row sets what the queue,
** the zone plane, web access and the update check say, and expects the
** text and colour the bar shows. */
TEST(StatusBar, PrecedenceTable) {
  struct row {
    const char *what;
    int demo, kind, dry, broadcast, chain, queue, claim_parked, settle_parked;
    const char *hold;
    int mesh, resolver, proxy;
    const char *update;
    const char *text;
    theme_rgb colour;
  } const CASES[] = {
      {"working", 0, 1, 0, 0, 2, 1, 1, 0, "", 1, 0, 0, "0.3.0", "\xe2\x8f\xb3 claim \xe2\x80\x94 signing + broadcasting\xe2\x80\xa6", C_MUTED},
      {"dry run", 0, 2, 1, 0, 0, 0, 0, 0, "", 1, 1, 1, "", "\xe2\x9c\x93 claim \xe2\x80\x94 dry run: built, signed, self-checked (not broadcast)", C_LIME},
      {"echoed", 0, 2, 0, 1, 0, 0, 0, 0, "", 1, 1, 1, "", "\xe2\x9c\x93 claim sent \xc2\xb7 txid 0123abcd\xe2\x80\xa6 \xc2\xb7 confirms next block", C_LIME},
      {"not echoed", 0, 2, 0, 0, 0, 0, 0, 0, "", 1, 1, 1, "", "\xe2\x9c\x93 claim sent \xc2\xb7 txid 0123abcd\xe2\x80\xa6 \xc2\xb7 peer hasn't echoed it yet", C_LIME},
      {"failed", 0, 3, 0, 0, 3, 0, 0, 0, "", 1, 0, 0, "", "\xe2\x9c\x97 claim \xe2\x80\x94 fee too low", C_ORANGE},
      {"queued with a reason", 0, 0, 0, 0, 2, 1, 1, 0, "chain busy", 1, 0, 0, "", "\xe2\x8f\xb3 2 in flight \xc2\xb7 1 queued \xe2\x80\x94 chain busy", C_MUTED},
      {"queued", 0, 0, 0, 0, 2, 1, 0, 0, "", 1, 1, 1, "", "\xe2\x8f\xb3 2 in flight \xc2\xb7 1 queued \xe2\x80\x94 the chain confirms next block", C_MUTED},
      {"one in flight", 0, 0, 0, 0, 1, 0, 0, 0, "", 1, 1, 1, "", "\xe2\x8f\xb3 1 tx in flight \xe2\x80\x94 confirms next block (~1 min)", C_MUTED},
      {"three in flight", 0, 0, 0, 0, 3, 0, 0, 0, "", 1, 1, 1, "", "\xe2\x8f\xb3 3 txs in flight \xe2\x80\x94 confirms next block (~1 min)", C_MUTED},
      {"queued only", 0, 0, 0, 0, 0, 2, 0, 0, "", 1, 1, 1, "", "\xe2\x8f\xb3 0 in flight \xc2\xb7 2 queued \xe2\x80\x94 the chain confirms next block", C_MUTED},
      {"commit confirming", 0, 0, 0, 0, 0, 0, 1, 1, "", 1, 0, 0, "", "\xe2\x8f\xb3 commit confirming \xe2\x80\x94 the claim fires on the next block", C_MUTED},
      {"reserve confirming", 0, 0, 0, 0, 0, 0, 0, 1, "", 1, 0, 0, "", "\xe2\x8f\xb3 reserve confirming \xe2\x80\x94 the settle fires when it folds", C_MUTED},
      {"resolver down", 0, 0, 0, 0, 0, 0, 0, 0, "", 1, 0, 1, "0.3.0", "web access degraded \xe2\x80\x94 resolver down", C_ORANGE},
      {"proxy down", 0, 0, 0, 0, 0, 0, 0, 0, "", 1, 1, 0, "", "web access degraded \xe2\x80\x94 proxy down", C_ORANGE},
      {"plane not running", 0, 0, 0, 0, 0, 0, 0, 0, "", 0, 0, 0, "", "idle", C_FAINT},
      {"newer release", 0, 0, 0, 0, 0, 0, 0, 0, "", 1, 1, 1, "0.3.0", "\xe2\x86\x91 Lumanet 0.3.0 is out \xc2\xb7 click to get it on Forgeside", C_GREEN},
      {"idle", 0, 0, 0, 0, 0, 0, 0, 0, "", 1, 1, 1, "", "idle", C_FAINT},
      {"demo", 1, 1, 0, 0, 2, 0, 0, 0, "", 0, 0, 0, "0.3.0", "idle", C_FAINT},
  };
  for (const row &c : CASES) {
    SCOPED_TRACE(c.what);
    ops_status_t st = {};
    st.kind = c.kind, st.dry_run = c.dry, st.broadcast = c.broadcast, st.chain_len = c.chain, st.queue_len = c.queue;
    st.claim_parked = c.claim_parked, st.settle_parked = c.settle_parked;
    snprintf(st.label, sizeof st.label, "claim");
    snprintf(st.txid, sizeof st.txid, "0123abcd0123abcd");
    snprintf(st.msg, sizeof st.msg, "fee too low");
    snprintf(st.hold, sizeof st.hold, "%s", c.hold);
    dnsnet_status_t dns = {};
    dns.mesh_running = c.mesh, dns.resolver_running = c.resolver;
    webproxy_status_t proxy = {};
    proxy.running = c.proxy;
    char buf[256];
    status_left l = status_left_text(buf, sizeof buf, c.demo, &st, &dns, &proxy, c.update);
    EXPECT_STREQ(buf, c.text);
    EXPECT_EQ(l.colour.r, c.colour.r);
    EXPECT_EQ(l.colour.g, c.colour.g);
    EXPECT_EQ(l.dot, strcmp(c.text, "idle") != 0);
    EXPECT_EQ(l.is_update, !strcmp(c.what, "newer release"));
  }
}

/* A done notice stays 360 frames and an error 600, then the bar
** acknowledges it once; anything else resets the count. */
TEST(StatusBar, FinishedNoticeIsHeldThenAcknowledged) {
  struct row {
    int kind, frames;
  } const CASES[] = {{2, 360}, {3, 600}};
  for (const row &c : CASES) {
    SCOPED_TRACE(c.kind);
    int hold = -1, acks = 0, at = 0;
    for (int f = 1; f <= 1000; f++)
      if (status_hold_step(c.kind, &hold)) acks++, at = at ? at : f;
    EXPECT_EQ(at, c.frames);
    EXPECT_EQ(acks, 1000 / c.frames) << "a notice still showing after the ack starts a new count";
  }
  int hold = -1;
  for (int f = 0; f < 100; f++) EXPECT_EQ(status_hold_step(2, &hold), 0);
  EXPECT_EQ(status_hold_step(1, &hold), 0);
  EXPECT_EQ(hold, -1) << "another state resets the count";
  for (int kind : {0, 1}) EXPECT_EQ(status_hold_step(kind, &hold), 0);
}
