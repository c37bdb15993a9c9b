/* The view model's sync state from the engine's status (every row of its
** table), and the fee it plans with. */
#include <gtest/gtest.h>

#include <string>

#include "gui/model.h"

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
