/*
** The rent oracle: per-block time reference and rent rate, and the wallet's
** network-fee quote.
**
** Rent follows what the chain's own users pay in fees. For a height H the
** fold needs `now` (median time past of the blocks below H) and `rate` (koinu
** per name per 28-day quantum, from the median fee per byte of the last week
** of blocks). Both depend only on blocks below H, so every node derives the
** same values; everything here is consensus except fee_estimate.
**
** All amounts are unsigned and every difference is taken only after a
** comparison, so hostile coinbase or byte values (anything up to 2^64 - 1)
** neither wrap nor overflow.
*/
#ifndef LUMANET_NAMES_ORACLE_H
#define LUMANET_NAMES_ORACLE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

constexpr size_t ORACLE_MTP_SPAN = 11;          /* blocks in the median time past */
constexpr int64_t ORACLE_RATE_WINDOW = 10081;   /* heights H-10081 .. H-1 feed the rate */
constexpr size_t ORACLE_RATE_MIN_BLOCKS = 1000; /* fee-paying blocks before the rate moves */
constexpr uint64_t ORACLE_RATE_BYTES = 200;     /* a quantum of rent costs this many bytes of fees */
constexpr uint64_t ORACLE_RATE_CEIL = 100000000;
constexpr uint64_t ORACLE_RATE_FLOOR = 1;
constexpr size_t ORACLE_FIRST_ENTRIES = 1024;
constexpr uint64_t ORACLE_DEFAULT_SUBSIDY = 1000000000000ull; /* koinu */

constexpr size_t FEE_WINDOW = 144;     /* newest blocks a quote looks at */
constexpr size_t FEE_MIN_SAMPLES = 4;  /* fewer fee-paying blocks: the floor */
constexpr uint64_t FEE_TX_BYTES = 480; /* a typical wallet transaction */
constexpr uint64_t FEE_FLOOR = 100000;
constexpr uint64_t FEE_CEIL = 10000000;

/* One block as the oracle sees it; the blocks table keeps the same four. */
struct oracle_entry {
  int64_t height;
  int64_t time;      /* header timestamp */
  uint64_t coinbase; /* sum of the coinbase transaction's outputs */
  uint64_t bytes;    /* transaction bytes */
};

struct rent_oracle {
  std::vector<oracle_entry> entries; /* strictly increasing height */
  uint64_t subsidy;
  /* Reused by every oracle_for_height so a sync pays no allocation per block. */
  std::vector<int64_t> times_scratch;
  std::vector<uint64_t> per_byte_scratch;
};

rent_oracle *oracle_new(void);
void oracle_free(rent_oracle *o);

struct rent_oracle_deleter {
  void operator()(rent_oracle *o) const { oracle_free(o); }
};
typedef std::unique_ptr<rent_oracle, rent_oracle_deleter> rent_oracle_ptr;

/* Ignored unless subsidy > 0. */
void oracle_set_subsidy(rent_oracle *o, uint64_t subsidy);
/* Records one connected block (chain sync, and the warm-up from the blocks
** table in ascending height). Entries at or above height are dropped first:
** the block replaces a disconnected one. */
void oracle_record(rent_oracle *o, int64_t height, int64_t time, uint64_t coinbase, uint64_t bytes);
/* Forgets every entry at or above height (a reorganisation's fork point). */
void oracle_rollback(rent_oracle *o, int64_t height);
/* now and rate for folding block `height`; either output may be null. */
void oracle_for_height(rent_oracle *o, int64_t height, int64_t *now, int64_t *rate);

/* ---- Pure computations ----------------------------------------------------
** Three different order statistics, each as the chain has always used it:
**   median time past   index count/2 of the ascending times (upper middle);
**   rent rate          index (count-1)/2 of the per-byte fees (lower middle);
**   fee estimate       index (3*count-1)/4 (upper quartile). */

/* Median time past; 0 for no times. The input is not reordered. */
int64_t sm_mtp(const int64_t *times, size_t count);
/* The same over a scratch copy it may reorder. */
int64_t sm_mtp_scratch(int64_t *times, size_t count);

/* Fee per byte of one block: max(0, coinbase - subsidy) / max(1, bytes). */
uint64_t oracle_per_byte(uint64_t coinbase, uint64_t subsidy, uint64_t bytes);
/* Rent rate from per-block (coinbase, subsidy, bytes) triples. */
int64_t sm_oracle_rate(const uint64_t *coinbase, const uint64_t *subsidy, const uint64_t *bytes, size_t count);
/* The same from the positive per-byte fees alone, which it may reorder. */
int64_t sm_oracle_rate_scratch(uint64_t *per_byte, size_t count);

/* Network fee in koinu for one wallet transaction, from the newest blocks
** (at most the first 144 are used). */
uint64_t fee_estimate(const uint64_t *coinbase, const uint64_t *bytes, size_t count, uint64_t subsidy);

#endif
