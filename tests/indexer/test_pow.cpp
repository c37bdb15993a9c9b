/*
** Proof of work and difficulty: scrypt against the RFC 7914 vectors and real
** genesis headers, compact targets and work, the Digishield retarget on real
** consecutive headers, AuxPoW proofs of real merge-mined blocks (and every
** way of breaking them), and header branches.
*/
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "core/chain.h"
#include "indexer/db.h"
#include "indexer/pow.h"
#include "core/sha256.h"
#include "indexer/coins.h"
#include "tests/support/fixtures.h"

using bytes = std::vector<uint8_t>;

namespace {

/* The flat objects of one array in the vectors file: field -> raw text
** (strings without their quotes, numbers as written). */
std::vector<std::map<std::string, std::string>> json_array(const std::string &section) {
  std::ifstream f(fixture_path("crypto/scrypt-vectors.json"));
  std::stringstream ss;
  ss << f.rdbuf();
  std::string text = ss.str();
  std::vector<std::map<std::string, std::string>> rows;
  size_t at = text.find("\"" + section + "\"");
  // A missing file or section gives an empty list instead of an error, so a caller that loops over
  // the result would pass without testing anything. That is why callers assert on the number of
  // rows.
  if (at == std::string::npos) return rows;
  // The section ends at the first closing bracket after its name. Values in the vectors file must
  // therefore hold no bracket, and the objects must not nest.
  size_t end = text.find(']', at);
  for (size_t open = text.find('{', at); open < end; open = text.find('{', open + 1)) {
    std::string obj = text.substr(open + 1, text.find('}', open) - open - 1);
    std::map<std::string, std::string> row;
    size_t i = 0;
    // At the top of the loop, i stands before the opening quote of the next key. A string ends at
    // the next quote, as escapes are not handled. A number runs to the first non-digit, and at the
    // end of the object that position is npos, which makes the next search fail and ends the loop.
    while ((i = obj.find('"', i)) != std::string::npos) {
      size_t k = obj.find('"', i + 1);
      std::string key = obj.substr(i + 1, k - i - 1);
      size_t v = obj.find_first_not_of(" \t\n:", k + 1);
      if (obj[v] == '"') {
        i = obj.find('"', v + 1);
        row[key] = obj.substr(v + 1, i - v - 1);
        // Steps past the closing quote of the value. Without this the next search would take that
        // quote for the start of a key, and keys and values would swap roles.
        i++;
      } else {
        i = obj.find_first_not_of("0123456789", v);
        row[key] = obj.substr(v, i - v);
      }
    }
    rows.push_back(row);
  }
  return rows;
}

bytes ascii(const std::string &s) { return bytes(s.begin(), s.end()); }

/* One 80-byte header per line. */
std::vector<bytes> header_lines(const std::string &rel) {
  std::ifstream f(fixture_path(rel));
  std::vector<bytes> out;
  for (std::string line; std::getline(f, line);)
    if (!line.empty()) out.push_back(hex_bytes(line));
  return out;
}

// In the 80-byte header the previous hash starts at offset 4, the merkle root at 36, the time at
// 68, the bits at 72 and the nonce at 76. The tests below patch headers at these same offsets.
uint32_t hdr_bits(const bytes &h) { return get_le32(h.data() + 72); }
uint32_t hdr_time(const bytes &h) { return get_le32(h.data() + 68); }

// Work is a 256-bit little-endian number in 32 bytes. This sets the low 8 bytes and leaves the
// upper 24 zero, so whole arrays can be compared.
bytes work_of(uint64_t low) {
  bytes w(32, 0);
  put_le64(w.data(), low);
  return w;
}

// Turns the checker's verdict into one string, "pass" or the reason, so that table rows can name
// either outcome. The number of bytes consumed is handed back on failure too, but the tests
// compare it just for passes.
std::string check_reason(const bytes &h, idx_pow_params pp, size_t *used = nullptr) {
  char err[160] = "";
  size_t u = 0;
  int ok = idx_pow_check2(h.data(), h.size(), pp, &u, err, sizeof err);
  if (used) *used = u;
  return ok ? "pass" : err;
}

// Three consecutive blocks in rising height. The Digishield and branch tests depend on this order,
// since each entry is the parent of the next.
const char *const AUX_FILES[] = {"chain/auxpow-header-400000.hex", "chain/auxpow-header-400001.hex",
                                 "chain/auxpow-header-400002.hex"};
// The first value is the highest target allowed, in compact form, and the second is the chain id
// that a header must carry in the upper 16 bits of its version.
const idx_pow_params DOGE = {0x1e0fffff, 98};

}  // namespace

/* ---------------------------------------------------------------- scrypt */

TEST(Scrypt, Rfc7914Layers) {
  for (auto &v : json_array("salsa20_8_core")) {
    bytes in = hex_bytes(v["input"]), out(64);
    idx_salsa20_8(in.data(), out.data());
    EXPECT_EQ(to_hex(out.data(), 64), v["output"]);
  }
  for (auto &v : json_array("blockmix_salsa8")) {
    // Blockmix writes to a second buffer of the same length as its input, while romix below
    // overwrites the buffer it is given. The romix input is therefore gone once the call returns.
    bytes in = hex_bytes(v["input"]), out(in.size());
    ASSERT_TRUE(idx_scrypt_blockmix(in.data(), out.data(), (uint32_t)std::stoul(v["r"])));
    EXPECT_EQ(to_hex(out.data(), out.size()), v["output"]);
  }
  auto romix = json_array("romix");
  // An empty list would let the loop below pass without running a single vector.
  ASSERT_FALSE(romix.empty());
  for (auto &v : romix) {
    bytes b = hex_bytes(v["input"]);
    ASSERT_TRUE(idx_scrypt_romix(b.data(), (uint32_t)std::stoul(v["r"]), std::stoull(v["N"])));
    EXPECT_EQ(to_hex(b.data(), b.size()), v["output"]);
  }
  auto pbkdf2 = json_array("pbkdf2_hmac_sha256");
  ASSERT_EQ(pbkdf2.size(), 2u);
  for (auto &v : pbkdf2) {
    bytes p = ascii(v["password_ascii"]), s = ascii(v["salt_ascii"]), out(std::stoul(v["dklen"]));
    idx_pbkdf2_sha256(p.data(), p.size(), s.data(), s.size(), std::stoull(v["c"]), out.data(), out.size());
    EXPECT_EQ(to_hex(out.data(), out.size()), v["output"]) << v["password_ascii"];
  }
  /* Shapes the layers refuse. */
  bytes b(128);
  // The cost must be a power of two greater than 1. Here 0 and 1 are too small, and 3 and 1000 are
  // not powers of two. The buffer of 128 bytes fits r = 1, so nothing but the cost can be the
  // cause of the refusal.
  for (uint64_t n : {0ull, 1ull, 3ull, 1000ull}) EXPECT_FALSE(idx_scrypt_romix(b.data(), 1, n)) << n;
  EXPECT_FALSE(idx_scrypt_romix(b.data(), 0, 16));
  EXPECT_FALSE(idx_scrypt_blockmix(b.data(), b.data(), 0));
  // Everything here is acceptable except the parallelism of 0, which would leave no block to mix.
  EXPECT_FALSE(idx_scrypt(b.data(), 1, b.data(), 1, 16, 1, 0, b.data(), 32));
}

TEST(Scrypt, Rfc7914Cases) {
  auto cases = json_array("scrypt");
  ASSERT_EQ(cases.size(), 3u);
  for (auto &v : cases) {
    bytes p = ascii(v["password_ascii"]), s = ascii(v["salt_ascii"]), out(std::stoul(v["dklen"]));
    ASSERT_TRUE(idx_scrypt(p.data(), p.size(), s.data(), s.size(), std::stoull(v["N"]),
                           (uint32_t)std::stoul(v["r"]), (uint32_t)std::stoul(v["p"]), out.data(), out.size()));
    EXPECT_EQ(to_hex(out.data(), out.size()), v["output"]) << v["source"];
  }
}

/* The chain's own hash on real genesis headers: internal order, display
** order, and every path (single, lanes, plain C) agreeing. */
TEST(Scrypt, GenesisProofOfWork) {
  auto rows = json_array("scrypt_pow_1024_1_1_32");
  ASSERT_EQ(rows.size(), 2u);
  for (auto &v : rows) {
    bytes h = hex_bytes(v["header"]);
    ASSERT_EQ(h.size(), 80u);
    uint8_t pow[32], many[32], plain[32], general[32], bh[32], target[32];
    idx_pow_hash(h.data(), pow);
    idx_pow_hash_many(h.data(), 1, many);
    idx_pow_hash_portable(h.data(), plain);
    // The proof-of-work hash is plain scrypt with the header as both password and salt, N = 1024,
    // r = 1, p = 1 and 32 bytes of output. The general routine must therefore agree with the three
    // specialised ones.
    ASSERT_TRUE(idx_scrypt(h.data(), 80, h.data(), 80, 1024, 1, 1, general, 32));
    EXPECT_EQ(to_hex(pow, 32), v["pow"]) << v["name"];
    // The display form is the same 32 bytes printed in reverse order. Comparing both forms catches
    // a byte-order slip that one of them alone could hide.
    EXPECT_EQ(hash_hex(pow), v["pow_display"]);
    EXPECT_EQ(to_hex(many, 32), v["pow"]);
    EXPECT_EQ(to_hex(plain, 32), v["pow"]);
    EXPECT_EQ(to_hex(general, 32), v["pow"]);
    // The block's identity is a double SHA-256 of the header, separate from the scrypt hash that
    // proves its work. Links between headers use this one, and targets are compared with the
    // other.
    idx_sha256d(h.data(), 80, bh);
    EXPECT_EQ(hash_hex(bh), v["block_hash_display"]);
    ASSERT_TRUE(idx_bits_to_target((uint32_t)std::stoul(v["bits"], nullptr, 16), target));
    EXPECT_TRUE(idx_hash_meets(pow, target));
  }
}

/* Every group size the lanes can see (full, short, padded, one by one) and
** several threads at once, each with its own scratch. */
TEST(Scrypt, LanesAndThreadsAgree) {
  const size_t n = 19;
  bytes hdrs(80 * n);
  // Successive headers are 80 bytes apart, which shifts the pattern by 80 * 167 mod 256 = 48.
  // Neighbouring headers thus differ, and a result written to the wrong neighbouring lane shows
  // up.
  for (size_t i = 0; i < hdrs.size(); i++) hdrs[i] = (uint8_t)(i * 167 + 13);
  bytes want(32 * n);
  for (size_t i = 0; i < n; i++) idx_pow_hash_portable(&hdrs[80 * i], &want[32 * i]);
  for (size_t count : {0, 1, 2, 3, 7, 8, 9, 16, 19}) {
    // One spare slot beyond the 19 results keeps the guard byte in range even for the largest
    // count. The byte right after the last requested hash must still be 0xaa, which shows that
    // padded lanes do not spill their output.
    bytes got(32 * (n + 1), 0xaa);
    idx_pow_hash_many(hdrs.data(), count, got.data());
    EXPECT_EQ(0, memcmp(got.data(), want.data(), 32 * count)) << count << " " << idx_pow_hash_impl_name();
    EXPECT_EQ(got[32 * count], 0xaa) << "wrote past " << count;
  }
  std::vector<bytes> results(4, bytes(32 * n));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&, t] {
      // Odd threads hash all 19 headers in one call and even threads go one by one, so both paths
      // run at the same time. The headers are shared but just read, and each thread writes to its
      // own result vector, so no lock is needed.
      if (t % 2) idx_pow_hash_many(hdrs.data(), n, results[t].data());
      else
        for (size_t i = 0; i < n; i++) idx_pow_hash(&hdrs[80 * i], &results[t][32 * i]);
    });
  // All threads must have finished before their results are read.
  for (auto &th : threads) th.join();
  for (auto &r : results) EXPECT_EQ(r, want);
}

/* ---------------------------------------------------------- targets, work */

TEST(Compact, RoundTripsAndInvalidForms) {
  // A compact value has a size in its top byte and a 23-bit mantissa below, and the target is
  // mantissa * 256^(size - 3). The third column is the form after a round trip. For 0x1b0000ff the
  // target is 0xff * 256^24, whose top byte is number 25 from the bottom. Since 0xff would set the
  // sign bit, a zero byte goes in front and the size becomes 26, giving 0x1a00ff00.
  struct { uint32_t bits; int valid; uint32_t canonical; } rows[] = {
      {0x1e0fffff, 1, 0x1e0fffff}, {0x1a009a69, 1, 0x1a009a69}, {0x1a00969d, 1, 0x1a00969d},
      {0x1b101234, 1, 0x1b101234}, {0x1d00ffff, 1, 0x1d00ffff}, {0x207fffff, 1, 0x207fffff},
      {0x1b061c8a, 1, 0x1b061c8a}, {0x20000001, 1, 0x1e010000}, /* size 32 with two zero mantissa bytes */
      {0x1b0000ff, 1, 0x1a00ff00},  /* non-canonical mantissa */
      {0x0200ffff, 1, 0x0200ff00},  /* size 2 drops the low mantissa byte */
      {0x03123456, 1, 0x03123456},
      {0x1d80ffff, 0, 0},           /* sign bit */
      {0x04800000, 0, 0},           /* sign bit with a zero mantissa */
      {0x1d000000, 0, 0},           /* zero mantissa */
      {0x01003456, 0, 0},           /* mantissa shifted out entirely */
      {0x21010000, 0, 0},           /* size above 32 */
      {0x00000000, 0, 0},
  };
  for (auto &r : rows) {
    uint8_t t[32];
    EXPECT_EQ(idx_bits_to_target(r.bits, t), r.valid) << std::hex << r.bits;
    if (r.valid) {
      EXPECT_EQ(target_to_bits(t), r.canonical) << std::hex << r.bits;
    }
  }
  uint8_t t[32];
  ASSERT_TRUE(idx_bits_to_target(0x0200ffff, t));
  // With size 2 the mantissa 0x00ffff is shifted right by 8 bits, leaving 0xff. The target is
  // little-endian, so that byte comes first.
  EXPECT_EQ(t[0], 0xff);
  EXPECT_EQ(t[1], 0);
  /* Compact form of assorted targets: decoding it keeps the top 23 bits.
  ** A target of 2^255 or more would need size 33, which no valid compact
  ** has; no limit comes near it. */
  uint8_t z[32] = {0};
  EXPECT_EQ(target_to_bits(z), 0u);
  for (int top = 0; top < 32; top++)
    for (uint8_t lead : {0x01, 0x7f, 0x80, 0xff}) {
      uint8_t x[32] = {0}, back[32];
      // The bytes below the lead are nonzero, from 0x5a up, so dropping them really lowers the
      // target and the comparison further down has something to detect.
      for (int i = 0; i <= top; i++) x[i] = (uint8_t)(0x5a + i);
      x[top] = lead;
      uint32_t bits = target_to_bits(x);
      if (top == 31 && lead >= 0x80) {
        EXPECT_EQ(bits >> 24, 33u);
        continue;
      }
      ASSERT_TRUE(idx_bits_to_target(bits, back)) << top;
      EXPECT_EQ(target_to_bits(back), bits);
      // Compact form cuts low bytes off and does not round up, so the decoded target can be equal
      // or smaller but not larger. The work comparison serves here because targets are 256-bit
      // little-endian numbers as well.
      EXPECT_LE(idx_pow_work_cmp(back, x), 0);
      // Just the top two bytes are compared. With a lead of 0x80 or more, one of the three
      // mantissa bytes is the zero in front, so two are all that is sure to survive.
      for (int i = top; i >= 0 && i > top - 2; i--) EXPECT_EQ(back[i], x[i]) << top << " " << i;
    }
}

TEST(Work, ValuesSumsAndOrder) {
  // Work is 2^256 / (target + 1), rounded down. For 0x1e0fffff the target is 0xfffff * 2^216, so
  // the quotient is about 2^40 / (2^20 - 1), which gives 2^20 + 1 = 1048577. Bits that decode to
  // no valid target count as zero work rather than as an error.
  struct { uint32_t bits; uint64_t work; } rows[] = {
      {0x1d00ffff, 0x100010001ull}, {0x1e0fffff, 1048577}, {0x1e0ffff0, 0x100010},
      {0x207fffff, 2}, {0, 0}, {0x1d80ffff, 0}, {0x21010000, 0},
  };
  for (auto &r : rows) {
    uint8_t w[32];
    idx_pow_work(r.bits, w);
    EXPECT_EQ(bytes(w, w + 32), work_of(r.work)) << std::hex << r.bits;
  }
  /* Small targets give work beyond 64 bits: 0x03000001 is target 1, work 2^255. */
  uint8_t w[32];
  idx_pow_work(0x03000001, w);
  bytes half(32, 0);
  half[31] = 0x80;
  EXPECT_EQ(bytes(w, w + 32), half);

  bytes acc = work_of(1048577), two = work_of(1048577);
  // The sum replaces the first operand. Here 0x100001 + 0x100001 = 0x200002.
  idx_pow_work_add(acc.data(), two.data());
  EXPECT_EQ(acc, work_of(0x200002));
  bytes all(32, 0xff), one = work_of(1);
  idx_pow_work_add(all.data(), one.data());
  EXPECT_EQ(all, bytes(32, 0)); /* wraps modulo 2^256 */
  // Adding 1 to 2^64 - 1 must carry out of the low 8 bytes into byte 8. An adder that works in
  // 64-bit words and loses the carry would leave that byte at zero.
  bytes carry = work_of(~0ull), sum = carry;
  idx_pow_work_add(sum.data(), one.data());
  EXPECT_EQ(sum[8], 1);
  // The comparison must start at the most significant end. 2^255 has nothing but zeros in its low
  // bytes, where the other value is all 0xff, so starting from the low end would give the opposite
  // answer.
  EXPECT_EQ(idx_pow_work_cmp(half.data(), carry.data()), 1);
  EXPECT_EQ(idx_pow_work_cmp(carry.data(), half.data()), -1);
  EXPECT_EQ(idx_pow_work_cmp(half.data(), half.data()), 0);
}

TEST(Pow, SelftestPasses) { EXPECT_EQ(idx_pow_selftest(), 0); }

/* ------------------------------------------------------------ Digishield */

/* Real consecutive headers: each child's bits follow from its parent's bits
** and the parent's own interval. */
TEST(Digishield, RealHeadersReproduced) {
  auto h = header_lines("chain/headers-151555-151558.hex");
  ASSERT_EQ(h.size(), 4u);
  std::vector<bytes> aux;
  for (const char *f : AUX_FILES) aux.push_back(fixture_bytes(f));
  // A retarget needs a parent and a grandparent. Four plain headers therefore give two cases, and
  // the three merge-mined ones give one.
  struct { const bytes &child, &parent, &grand; } rows[] = {
      {h[2], h[1], h[0]}, {h[3], h[2], h[1]}, {aux[2], aux[1], aux[0]}};
  for (auto &r : rows)
    EXPECT_EQ(idx_pow_next_bits(hdr_bits(r.parent), hdr_time(r.parent), hdr_time(r.grand), 0x1e0fffff),
              hdr_bits(r.child));
  /* 400002 follows a -30 s interval: truncation toward zero (modulated 49),
  ** where flooring (48) would give 1b05fc9c. */
  EXPECT_EQ((int64_t)hdr_time(aux[1]) - (int64_t)hdr_time(aux[0]), -30);
  // Here the interval of -30 s is 90 s short of the 60 s spacing. Division by 8 gives -11.25, cut
  // to -11, and 60 - 11 = 49. The new target is the parent's target times 49 / 60. The literal
  // pins the result apart from the header file.
  EXPECT_EQ(idx_pow_next_bits(hdr_bits(aux[1]), hdr_time(aux[1]), hdr_time(aux[0]), 0x1e0fffff), 0x1b061c8au);
}

TEST(Digishield, ClampsLimitAndInvalidInputs) {
  /* 0x1b101234: modulated 45 scales by 3/4 (0x0c0da7), 90 by 3/2 (0x181b4e). */
  struct { uint32_t bits; int64_t interval; uint32_t limit, want; } rows[] = {
      {0x1b101234, 60, 0x1e0fffff, 0x1b101234},
      {0x1b101234, -60, 0x1e0fffff, 0x1b0c0da7},
      {0x1b101234, -100000, 0x1e0fffff, 0x1b0c0da7},
      {0x1b101234, -59, 0x1e0fffff, 0x1b0c5238}, /* (-119)/8 = -14: modulated 46 */
      {0x1b101234, 300, 0x1e0fffff, 0x1b181b4e},
      {0x1b101234, 100000, 0x1e0fffff, 0x1b181b4e},
      {0x1b101234, 299, 0x1e0fffff, 0x1b17d6bc}, /* 239/8 = 29: modulated 89 */
      {0x1e0fffff, 300, 0x1e0fffff, 0x1e0fffff}, /* above the limit: the limit */
      {0x1e0ffff0, 61, 0x1e0fffff, 0x1e0ffff0},  /* 1/8 s truncates to no change */
      {0x1d80ffff, 60, 0x1e0fffff, 0},           /* invalid previous bits */
      {0x1b101234, 60, 0, 0},                    /* invalid limit */
  };
  // The interval is damped to 60 + (interval - 60) / 8, held between 45 and 90, and the target is
  // scaled by that over 60. For 299 s this is 60 + 29 = 89, and 0x101234 * 89 / 60 = 0x17d6bc. A
  // result above the limit becomes the limit, while invalid bits or an invalid limit give 0, which
  // is no usable target.
  for (auto &r : rows)
    EXPECT_EQ(idx_pow_next_bits(r.bits, 1000000 + r.interval, 1000000, r.limit), r.want)
        << std::hex << r.bits << std::dec << " " << r.interval;
  /* Times far outside any real range neither overflow nor escape the clamp. */
  EXPECT_EQ(idx_pow_next_bits(0x1b101234, INT64_MAX, INT64_MIN, 0x1e0fffff), 0x1b181b4eu);
  EXPECT_EQ(idx_pow_next_bits(0x1b101234, INT64_MIN, INT64_MAX, 0x1e0fffff), 0x1b0c0da7u);
}

/* ---------------------------------------------------------------- checks */

TEST(PowCheck, PlainHeaders) {
  bytes gen = hex_bytes(json_array("scrypt_pow_1024_1_1_32")[0]["header"]);
  idx_pow_params plain = {0x1e0fffff, 0};
  size_t used = 0;
  EXPECT_EQ(check_reason(gen, plain, &used), "pass");
  EXPECT_EQ(used, 80u);
  bytes trailing = gen;
  trailing.resize(200, 0x42); /* what follows a plain header is not ours to read */
  EXPECT_EQ(check_reason(trailing, plain, &used), "pass");
  EXPECT_EQ(used, 80u);

  // Returns a changed copy of the header with one 32-bit field replaced, so the rows do not affect
  // each other.
  auto with = [&](size_t at, uint32_t v) {
    bytes h = gen;
    put_le32(h.data() + at, v);
    return h;
  };
  struct { bytes h; idx_pow_params pp; const char *want; } rows[] = {
      {bytes(gen.begin(), gen.begin() + 79), plain, "short header"},
      {with(72, 0x1d80ffff), plain, "bad nBits"},
      {with(72, 0), plain, "bad nBits"},
      {gen, {0, 0}, "bad powlimit"},
      {gen, {0x1d00ffff, 0}, "target above powLimit"},
      {gen, DOGE, "wrong chain id"},
      {with(76, get_le32(gen.data() + 76) + 1), plain, "insufficient work"},
      {with(72, 0x1e00ffff), plain, "insufficient work"}, /* a tighter claimed target */
  };
  // A target at this limit is met about once in 1048577 hashes, so moving the nonce by one loses
  // the work. Changing the bits also changes the hashed bytes, besides tightening the target. In
  // the two rows that reject the untouched header for its limit, the header is fine and the
  // parameters alone cause the failure.
  for (auto &r : rows) EXPECT_EQ(check_reason(r.h, r.pp), r.want);
  char err[8];
  EXPECT_EQ(idx_pow_check(gen.data(), 79, plain, err, sizeof err), 0);
  // Seven characters and the terminating zero fill the 8 bytes. A reason that does not fit is cut
  // but still ends in a zero.
  EXPECT_STREQ(err, "short h"); /* cut to the caller's buffer */
  // A caller that does not want a reason may pass a null buffer with size 0.
  EXPECT_EQ(idx_pow_check(gen.data(), 80, plain, nullptr, 0), 1);
}

TEST(PowCheck, RealAuxPowProofsPass) {
  for (const char *f : AUX_FILES) {
    bytes h = fixture_bytes(f);
    size_t used = 0;
    EXPECT_EQ(check_reason(h, DOGE, &used), "pass") << f;
    // The whole fixture has to be consumed, so the header and its proof end exactly at the end of
    // the data.
    EXPECT_EQ(used, h.size()) << f;
    EXPECT_EQ(check_reason(h, {0x1e0fffff, 63}), "wrong chain id");
    /* The header's own hash does not meet its target: the parent's does. */
    uint8_t pow[32], target[32];
    idx_pow_hash(h.data(), pow);
    ASSERT_TRUE(idx_bits_to_target(hdr_bits(h), target));
    EXPECT_FALSE(idx_hash_meets(pow, target));
  }
  /* A whole merge-mined block: the check stops where its transactions begin. */
  bytes blk = fixture_bytes("chain/block-371337-auxpow.hex");
  size_t used = 0;
  EXPECT_EQ(check_reason(blk, DOGE, &used), "pass");
  // Walks the same block by a second route, skipping the 80 header bytes and then the proof. Both
  // routes must agree on where the transactions start, because a reader of the block continues
  // from there.
  cur c = cur_make(blk.data(), blk.size());
  cur_skip(&c, 80);
  ASSERT_TRUE(idx_skip_auxpow(&c));
  EXPECT_EQ(used, c.off);
}

/* Any altered byte of a real proof, and any cut, fails. The one exception
** is the parent block hash field after the parent coinbase: nothing reads it
** (the parent header comes whole, and its hash is what is checked), and real
** proofs fill it inconsistently. It is found as the 32 bytes after the one
** length at which the codec parses the coinbase as a whole transaction. */
TEST(PowCheck, EveryAlteredProofByteFails) {
  for (const char *f : AUX_FILES) {
    bytes h = fixture_bytes(f);
    size_t used, work_off;
    ASSERT_TRUE(idx_pow_header_span(h.data(), h.size(), &used, &work_off, nullptr, 0));
    size_t skip_from = 0;
    // The coinbase starts right after the 80 header bytes. 60 is the smallest transaction with one
    // input and one output: 4 for the version, 1 + 41 for the input, 1 + 9 for the output and 4
    // for the lock time. The search takes the first length that parses and stops before the header
    // whose work counts.
    for (size_t len = 60; len < work_off - 80 && !skip_from; len++) {
      idx_tx tx;
      if (idx_tx_parse(h.data() + 80, len, &tx)) skip_from = 80 + len;
    }
    // If no length parsed, the exception below would cover the wrong bytes.
    ASSERT_NE(skip_from, 0u) << f;
    for (size_t pos = 80; pos < h.size(); pos++) {
      if (pos >= skip_from && pos < skip_from + 32) continue;
      // Flips the lowest and then the highest bit of the byte, so a field that is compared just in
      // part would be noticed.
      for (uint8_t flip : {0x01, 0x80}) {
        bytes m = h;
        m[pos] ^= flip;
        EXPECT_NE(check_reason(m, DOGE), "pass") << f << " byte " << pos << " ^" << (int)flip;
      }
    }
    for (size_t pos = skip_from; pos < skip_from + 32; pos++) {
      bytes m = h;
      m[pos] ^= 0xff;
      EXPECT_EQ(check_reason(m, DOGE), "pass");
    }
    // Covers lengths from nothing at all through cuts inside the first header to one byte short of
    // the full proof.
    for (size_t len = 0; len < h.size(); len++) {
      bytes cut(h.begin(), h.begin() + (long)len); /* exact-size copy: overreads show */
      EXPECT_NE(check_reason(cut, DOGE), "pass") << f << " cut at " << len;
    }
  }
}

/* Synthetic proofs hit each rule on its own. Targets at 0x207fffff make the
** parent header's work a coin toss, so proofs can be mined on the spot. */
namespace {

const uint32_t EASY = 0x207fffff;
const idx_pow_params SYN = {EASY, 98};
const uint8_t MM[4] = {0xfa, 0xbe, 0x6d, 0x6d};

// The defaults describe a proof that passes, so a test changes one or two fields and any failure
// comes from that change. A value of -1 in size or ch_index asks the builder to work out the
// correct one, while other values are written as given, right or wrong.
struct aux_opts {
  uint32_t version = 98u << 16 | IDX_VERSION_AUXPOW | 4;
  // The upper 16 bits are 0x2000, which differs from 98. A parent that carried our own chain id
  // would be refused.
  uint32_t parent_version = 0x20000000;
  int witness = 0;
  int marker = 1;
  size_t prefix = 4;         /* script bytes before the marker (or root) */
  size_t gap = 0;            /* bytes between marker and root */
  int second_marker = 0;
  int wrong_root = 0;
  int tail = 8;              /* bytes of size and nonce after the root */
  int64_t size = -1;         /* -1: 2^chain branch */
  uint32_t nonce = 7;
  uint32_t ch_n = 0;
  int64_t ch_index = -1;     /* -1: the slot the nonce selects */
  uint32_t cb_n = 0, cb_index = 0;
  int parent_commits = 1;
  int parent_meets = 1;
};

// The offsets are recorded while the proof is put together, so the damage tests can hit an exact
// field without parsing the bytes again.
struct aux_built {
  bytes raw;
  size_t vin_count_at, vout_count_at, lock_at, cb_count_at, ch_count_at, parent_at;
};

// Climbs a merkle branch from a leaf to the root, replacing h at each level. The lowest bit of the
// index tells the side: 1 puts the current hash on the right, 0 on the left, and the index then
// moves down one bit. An empty branch leaves h as it was, so the leaf is its own root.
void fold(uint8_t h[32], const bytes &branch, uint32_t index) {
  for (size_t i = 0; i < branch.size() / 32; i++, index >>= 1) {
    uint8_t pair[64];
    memcpy(pair + (index & 1 ? 32 : 0), h, 32);
    memcpy(pair + (index & 1 ? 0 : 32), &branch[32 * i], 32);
    idx_sha256d(pair, 64, h);
  }
}
// The slot follows from the nonce and chain id, and a miner is not free to choose it. The
// arithmetic has to be unsigned 32-bit, where wrapping is defined. For nonce 7, chain id 98 and
// height 3, modulo 8 the steps are 7 * 5 + 1 = 4, then 4 + 98 = 6, then 6 * 5 + 1 = 7, so the slot
// is 7. Height 0 gives slot 0.
uint32_t slot(uint32_t nonce, uint32_t chain_id, uint32_t h) {
  uint32_t r = nonce * 1103515245u + 12345u;
  r += chain_id;
  r = r * 1103515245u + 12345u;
  return r % (1u << h);
}

// Each stage commits to the one before, so the order is fixed. The header hash is folded up the
// chain branch, and that root goes into the coinbase script. The coinbase txid is folded up the
// coinbase branch into the parent's merkle root, and the parent is mined last. Changing an earlier
// part afterwards would break the later ones. Without prev, the filler bytes stay as the previous
// hash.
aux_built build_aux(const aux_opts &o, const uint8_t prev[32] = nullptr, uint32_t time = 1400000000) {
  aux_built out{};
  bytes hdr(80, 0x22);
  put_le32(hdr.data(), o.version);
  if (prev) memcpy(hdr.data() + 4, prev, 32);
  put_le32(hdr.data() + 68, time);
  put_le32(hdr.data() + 72, EASY);
  put_le32(hdr.data() + 76, 0);

  bytes ch_branch(32 * o.ch_n), cb_branch(32 * o.cb_n);
  for (size_t i = 0; i < ch_branch.size(); i++) ch_branch[i] = (uint8_t)(i * 7 + 1);
  for (size_t i = 0; i < cb_branch.size(); i++) cb_branch[i] = (uint8_t)(i * 11 + 3);
  uint32_t ch_index = o.ch_index >= 0 ? (uint32_t)o.ch_index : slot(o.nonce, SYN.chain_id, o.ch_n);
  uint8_t h[32];
  idx_sha256d(hdr.data(), 80, h);
  fold(h, ch_branch, ch_index);
  bytes script(o.prefix, 0x51);
  if (o.marker) script.insert(script.end(), MM, MM + 4);
  script.insert(script.end(), o.gap, 0x52);
  // The root stands in the script with its most significant byte first, the reverse of the order
  // the hash function returns.
  for (int i = 31; i >= 0; i--) script.push_back(h[i]);
  // Must happen before the size and nonce are appended, while the last script byte still belongs
  // to the root.
  if (o.wrong_root) script[script.size() - 1] ^= 1;
  bytes tail;
  vec_le32(&tail, o.size >= 0 ? (uint32_t)o.size : 1u << o.ch_n);
  vec_le32(&tail, o.nonce);
  // Taking 7 of the 8 bytes cuts the last byte of the nonce and leaves the rest of the script
  // intact.
  script.insert(script.end(), tail.begin(), tail.begin() + o.tail);
  if (o.second_marker) script.insert(script.end(), MM, MM + 4);

  /* The coinbase, and its txid over the form without witness data. */
  bytes ins, outs, wit, tx;
  // Inputs, outputs and witness are kept apart because they are used twice: once without the
  // witness for the txid and once in the layout that goes into the proof.
  vec_cs(&ins, 1);
  ins.insert(ins.end(), 32, 0);
  // A zero hash with index 0xffffffff marks an input that spends nothing, as a coinbase has.
  vec_le32(&ins, 0xffffffff);
  vec_cs(&ins, script.size());
  ins.insert(ins.end(), script.begin(), script.end());
  vec_le32(&ins, 0xffffffff);
  vec_cs(&outs, 1);
  outs.insert(outs.end(), 8, 0x01);
  vec_cs(&outs, 1);
  outs.push_back(0x51);
  vec_cs(&wit, 1);
  vec_cs(&wit, 32);
  wit.insert(wit.end(), 32, 0x77);
  bytes legacy;
  vec_le32(&legacy, 1);
  legacy.insert(legacy.end(), ins.begin(), ins.end());
  legacy.insert(legacy.end(), outs.begin(), outs.end());
  vec_le32(&legacy, 0);
  uint8_t txid[32];
  idx_sha256d(legacy.data(), legacy.size(), txid);
  fold(txid, cb_branch, o.cb_index);

  bytes parent(80, 0x33);
  put_le32(parent.data(), o.parent_version);
  memcpy(parent.data() + 36, txid, 32);
  // Done before mining, so the parent still has valid work and the wrong merkle root is the one
  // rule broken.
  if (!o.parent_commits) parent[36] ^= 1;
  uint8_t target[32], pow[32];
  idx_bits_to_target(EASY, target);
  for (uint32_t nonce = 0;; nonce++) {
    put_le32(parent.data() + 76, nonce);
    idx_pow_hash(parent.data(), pow);
    // About half of all nonces meet this target, so a few tries find either result. Asking for a
    // parent that fails is as quick as asking for one that passes. The comparison relies on the
    // check returning exactly 0 or 1.
    if (idx_hash_meets(pow, target) == o.parent_meets) break;
  }

  bytes &r = out.raw;
  r = hdr;
  vec_le32(&r, 1);
  // The marker 0 and flag 1 stand between the version and the input count. The count offset is
  // recorded after them, so it points at the real count in both layouts.
  if (o.witness) {
    r.push_back(0);
    r.push_back(1);
  }
  out.vin_count_at = r.size();
  r.insert(r.end(), ins.begin(), ins.end());
  out.vout_count_at = r.size();
  r.insert(r.end(), outs.begin(), outs.end());
  if (o.witness) r.insert(r.end(), wit.begin(), wit.end());
  out.lock_at = r.size();
  vec_le32(&r, 0);
  uint8_t ph[32];
  idx_sha256d(parent.data(), 80, ph);
  r.insert(r.end(), ph, ph + 32);
  out.cb_count_at = r.size();
  vec_cs(&r, o.cb_n);
  r.insert(r.end(), cb_branch.begin(), cb_branch.end());
  vec_le32(&r, o.cb_index);
  out.ch_count_at = r.size();
  vec_cs(&r, o.ch_n);
  r.insert(r.end(), ch_branch.begin(), ch_branch.end());
  vec_le32(&r, ch_index);
  out.parent_at = r.size();
  r.insert(r.end(), parent.begin(), parent.end());
  return out;
}

// Lambdas without captures convert to this function pointer, which lets a table row say just how
// it departs from the defaults.
aux_opts opts(void (*edit)(aux_opts &)) {
  aux_opts o;
  edit(o);
  return o;
}

}  // namespace

TEST(PowCheck, AuxPowRulesOneByOne) {
  struct { const char *name; aux_opts o; const char *want; } rows[] = {
      {"plain proof", aux_opts{}, "pass"},
      {"witness coinbase", opts([](aux_opts &o) { o.witness = 1; }), "pass"},
      {"chain branch 3", opts([](aux_opts &o) { o.ch_n = 3; }), "pass"},
      {"chain branch 30", opts([](aux_opts &o) { o.ch_n = 30; }), "pass"},
      {"coinbase branch 2", opts([](aux_opts &o) { o.cb_n = 2; }), "pass"},
      {"no marker, root at 20", opts([](aux_opts &o) { o.marker = 0; o.prefix = 20; }), "pass"},
      {"no marker, root at 21", opts([](aux_opts &o) { o.marker = 0; o.prefix = 21; }),
       "auxpow: root too deep in coinbase"},
      {"chain branch 31", opts([](aux_opts &o) { o.ch_n = 31; }), "auxpow: chain branch too long"},
      {"coinbase branch 65", opts([](aux_opts &o) { o.cb_n = 65; }), "auxpow: coinbase branch"},
      {"coinbase index 1", opts([](aux_opts &o) { o.cb_n = 1; o.cb_index = 1; }),
       "auxpow: coinbase branch index != 0"},
      {"parent of our chain", opts([](aux_opts &o) { o.parent_version = 98u << 16 | 2; }),
       "auxpow: parent has our chain id"},
      {"parent commits elsewhere", opts([](aux_opts &o) { o.parent_commits = 0; }),
       "auxpow: coinbase not in parent"},
      {"root missing", opts([](aux_opts &o) { o.wrong_root = 1; }), "auxpow: aux root not committed"},
      {"second marker", opts([](aux_opts &o) { o.second_marker = 1; }), "auxpow: multiple mm headers"},
      {"gap after marker", opts([](aux_opts &o) { o.gap = 1; }), "auxpow: root not after mm header"},
      {"7 bytes after root", opts([](aux_opts &o) { o.tail = 7; }), "auxpow: no size/nonce after root"},
      {"size 2 for branch 0", opts([](aux_opts &o) { o.size = 2; }), "auxpow: size != 2^branch"},
      {"size 4 for branch 3", opts([](aux_opts &o) { o.ch_n = 3; o.size = 4; }), "auxpow: size != 2^branch"},
      {"other slot", opts([](aux_opts &o) { o.ch_n = 3; o.ch_index = (slot(7, 98, 3) + 1) % 8; }),
       "auxpow: wrong chain slot"},
      {"parent without work", opts([](aux_opts &o) { o.parent_meets = 0; }), "auxpow: insufficient work"},
  };
  // Several rows stand on both sides of a limit: a root at script offset 20 passes and 21 fails, a
  // chain branch of 30 passes and 31 fails. For the wrong slot, nonce 7 selects 7 of 8, so the row
  // uses (7 + 1) % 8 = 0 and the branch itself still folds to the committed root.
  for (auto &r : rows) {
    aux_built b = build_aux(r.o);
    size_t used = 0;
    EXPECT_EQ(check_reason(b.raw, SYN, &used), r.want) << r.name;
    if (std::string(r.want) == "pass") {
      EXPECT_EQ(used, b.raw.size()) << r.name;
    }
  }

  /* Byte-level damage to the proof's structure. */
  aux_built w = build_aux(opts([](aux_opts &o) { o.witness = 1; }));
  aux_built b = build_aux(aux_opts{});
  auto set = [](bytes r, size_t at, std::initializer_list<uint8_t> v) {
    std::copy(v.begin(), v.end(), r.begin() + (long)at);
    return r;
  };
  auto cut = [](const bytes &r, size_t len) { return bytes(r.begin(), r.begin() + (long)len); };
  struct { const char *name; bytes raw; const char *want; } raw_rows[] = {
      {"vin count 0 (marker, flag, 0)", set(b.raw, b.vin_count_at, {0}), "auxpow: bad coinbase vin"},
      {"vin count in 9-byte form", set(b.raw, b.vin_count_at, {0xff}), "auxpow: bad coinbase vin"},
      {"vin count 1001", [&] {
         // 1001 is 0x03e9, written as fd e9 03. The old count byte becomes e9, fd goes in front of
         // it, and the byte after, the first of the previous hash, is overwritten with 03. The
         // count itself is refused, however well the remaining bytes might parse.
         bytes r = b.raw;
         r[b.vin_count_at] = 0xe9;
         r.insert(r.begin() + (long)b.vin_count_at, {0xfd});
         r[b.vin_count_at + 2] = 0x03;
         return r;
       }(), "auxpow: bad coinbase vin"},
      {"witness count 0", set(w.raw, w.vin_count_at, {0}), "auxpow: bad coinbase vin"},
      {"vout count 10001", set(b.raw, b.vout_count_at, {0xfe, 0x11, 0x27, 0, 0}), "auxpow: bad coinbase vout"},
      {"cut in the input", cut(b.raw, b.vin_count_at + 20), "auxpow: bad coinbase vout"},
      {"cut in the lock time", cut(b.raw, b.lock_at + 2), "auxpow: coinbase parse"},
      {"cut in the witness", cut(w.raw, w.lock_at - 3), "auxpow: coinbase parse"},
      {"coinbase branch in 9-byte form", set(b.raw, b.cb_count_at, {0xff}), "auxpow: truncated"},
      {"cut in the parent header", cut(b.raw, b.parent_at + 79), "auxpow: truncated"},
      {"cut in the chain index", cut(b.raw, b.parent_at - 1), "auxpow: truncated"},
  };
  for (auto &r : raw_rows) EXPECT_EQ(check_reason(r.raw, SYN), r.want) << r.name;

  /* The checks before the proof, in their order. */
  EXPECT_EQ(check_reason(b.raw, DOGE), "target above powLimit");
  EXPECT_EQ(check_reason(b.raw, {EASY, 63}), "wrong chain id");
  EXPECT_EQ(check_reason(b.raw, {0, 98}), "bad powlimit");
}

/* -------------------------------------------------------------- branches */

namespace {

// The announced count is separate from the number of headers supplied, so a test can make the two
// disagree. A one-byte transaction count follows each header and its proof.
bytes payload_of(const std::vector<bytes> &hdrs, size_t announce, uint8_t tx_count = 0) {
  bytes p;
  vec_cs(&p, announce);
  for (auto &h : hdrs) {
    p.insert(p.end(), h.begin(), h.end());
    p.push_back(tx_count);
  }
  return p;
}

// The tip is set to the first header's own previous hash, so that header links. There is no
// database and this height is not the checkpoint, so the tip's bits and times are unknown. The
// first two headers of the real chain are then accepted without a retarget check, and the third
// has all it needs from them.
idx_branch seeded(const idx_coin *coin, const bytes &first) {
  idx_branch b;
  branch_seed(&b, coin, nullptr, 399999, first.data() + 4);
  return b;
}

std::vector<bytes> aux_chain() {
  std::vector<bytes> v;
  for (const char *f : AUX_FILES) v.push_back(fixture_bytes(f));
  return v;
}

// Sums the work from the claimed bits, independently of the branch code, to give an expected
// total.
bytes work_sum(const std::vector<bytes> &hdrs) {
  bytes sum(32, 0);
  for (auto &h : hdrs) {
    uint8_t w[32];
    idx_pow_work(hdr_bits(h), w);
    idx_pow_work_add(sum.data(), w);
  }
  return sum;
}

}  // namespace

TEST(Branch, RealMergeMinedChain) {
  auto chain = aux_chain();
  const idx_coin *doge = &COINS[IDX_COIN_DOGE];
  idx_branch b = seeded(doge, chain[0]);
  // The branch functions are given this buffer without a length, so it must have the full size the
  // interface defines.
  char err[IDX_BRANCH_ERR_SIZE] = "";
  bytes p = payload_of(chain, 3);
  EXPECT_EQ(branch_weigh(&b, doge, p.data(), p.size(), err), 3) << err;
  EXPECT_EQ(b.height, 400002);
  EXPECT_EQ(b.accepted, 3);
  EXPECT_EQ(hash_hex(b.tip_hash), "a5021d69a83f39aef10f3f24f932068d6ff322c654d20562def3fac5703ce3aa");
  EXPECT_EQ(b.tip_bits, 0x1b061c8au);
  EXPECT_EQ(b.tip_time, hdr_time(chain[2]));
  EXPECT_EQ(b.prev_time, hdr_time(chain[1]));
  EXPECT_EQ(bytes(b.work, b.work + 32), work_sum(chain));

  /* The long count form, and transaction counts of every length. */
  for (uint8_t txc : {0x00, 0xfc, 0xfd, 0xfe, 0xff}) {
    bytes q = {0xfd, 0x03, 0x00};
    for (auto &h : chain) {
      q.insert(q.end(), h.begin(), h.end());
      q.push_back(txc);
      // The first byte decides how many bytes of the count follow: none below 0xfd, then 2, 4 or
      // 8. A walker that got a length wrong would start the next header at the wrong place and
      // lose the link.
      q.insert(q.end(), txc < 0xfd ? 0 : txc == 0xfd ? 2 : txc == 0xfe ? 4 : 8, 0x00);
    }
    idx_branch c = seeded(doge, chain[0]);
    EXPECT_EQ(branch_weigh(&c, doge, q.data(), q.size(), err), 3) << (int)txc << " " << err;
  }
}

/* With the parent's bits and both times known, the retarget is checked. */
TEST(Branch, DigishieldOnTheBranch) {
  auto chain = aux_chain();
  const idx_coin *doge = &COINS[IDX_COIN_DOGE];
  bytes p = payload_of({chain[2]}, 1);
  char err[IDX_BRANCH_ERR_SIZE] = "";
  idx_branch b;
  // Seeding leaves bits and times unknown at this height. The three assignments after it supply
  // them by hand, which is what turns on the retarget check for the very first header.
  branch_seed(&b, doge, nullptr, 400001, chain[2].data() + 4);
  b.tip_bits = hdr_bits(chain[1]);
  b.tip_time = hdr_time(chain[1]);
  b.prev_time = hdr_time(chain[0]);
  EXPECT_EQ(branch_weigh(&b, doge, p.data(), p.size(), err), 1) << err;

  branch_seed(&b, doge, nullptr, 400001, chain[2].data() + 4);
  b.tip_bits = hdr_bits(chain[1]);
  b.tip_time = hdr_time(chain[1]);
  // The parent's interval becomes -30 + 600 = 570 s. Damped, that is 60 + 63 = 123, clamped to 90,
  // so the expected target is half as large again as the parent's. The header keeps its valid
  // proof, and its bits are the sole reason for refusal.
  b.prev_time = hdr_time(chain[0]) - 600; /* a slow parent: easier bits expected */
  uint32_t want = idx_pow_next_bits(b.tip_bits, b.tip_time, b.prev_time, doge->pow_limit_bits);
  EXPECT_EQ(branch_weigh(&b, doge, p.data(), p.size(), err), -1);
  char text[IDX_BRANCH_ERR_SIZE];
  snprintf(text, sizeof text, "branch nBits 0x1b061c8a != Digishield 0x%08x at 400002", want);
  EXPECT_STREQ(err, text);
  EXPECT_EQ(b.accepted, 0);

  /* Real plain headers of the Digishield era, on a row whose chain id they carry. */
  auto plain = header_lines("chain/headers-151555-151558.hex");
  idx_coin era = COINS[IDX_COIN_DOGE];
  era.chain_id = 0;
  idx_branch e;
  branch_seed(&e, &era, nullptr, 151554, plain[0].data() + 4);
  bytes q = payload_of(plain, 4);
  EXPECT_EQ(branch_weigh(&e, &era, q.data(), q.size(), err), 4) << err;
  EXPECT_EQ(bytes(e.work, e.work + 32), work_sum(plain));
  /* The same headers where 151557 claims its parent's bits unchanged. */
  std::vector<bytes> bent = plain;
  // New bits change the hashed bytes, so the header loses its real work too. Headers 0 and 1 are
  // accepted before it, and the one after it is not reached.
  put_le32(bent[2].data() + 72, hdr_bits(plain[1]));
  branch_seed(&e, &era, nullptr, 151554, plain[0].data() + 4);
  q = payload_of(bent, 4);
  EXPECT_EQ(branch_weigh(&e, &era, q.data(), q.size(), err), -1);
  EXPECT_EQ(e.accepted, 2);
  EXPECT_NE(std::string(err).find("insufficient work"), std::string::npos) << err; /* hash checked first */
}

TEST(Branch, PayloadShapes) {
  auto chain = aux_chain();
  const idx_coin *doge = &COINS[IDX_COIN_DOGE];
  char err[IDX_BRANCH_ERR_SIZE];
  bytes full = payload_of(chain, 3);
  bytes two = payload_of({chain[0], chain[1]}, 3);
  bytes partial = two;
  partial.insert(partial.end(), chain[2].begin(), chain[2].begin() + 50);
  bytes in_proof = two;
  in_proof.insert(in_proof.end(), chain[2].begin(), chain[2].begin() + 200);
  // The byte dropped is the transaction count of the last header. That header is already whole, so
  // it still counts.
  bytes no_txcount(full.begin(), full.end() - 1);
  struct { const char *name; bytes p; int want; const char *reason; int64_t height; } rows[] = {
      {"empty", {}, 0, "", 399999},
      {"count 0", {0x00}, 0, "", 399999},
      {"count 0 long form", {0xfd, 0x00, 0x00}, 0, "", 399999},
      {"count in 5-byte form", {0xfe, 0x03, 0x00, 0x00, 0x00}, -1, "headers count too large", 399999},
      {"count in 9-byte form", {0xff, 3, 0, 0, 0, 0, 0, 0, 0}, -1, "headers count too large", 399999},
      {"count cut short", {0xfd, 0x03}, -1, "headers truncated", 399999},
      {"count without headers", {0x03}, -1, "headers truncated", 399999},
      {"announced 3, 2 present", two, 2, "", 400001},
      {"announced 2 of 3", payload_of(chain, 2), 2, "", 400001},
      {"third cut in its header", partial, -1, "headers truncated", 400001},
      {"third cut in its proof", in_proof, -1, "auxpow: bad coinbase vout", 400001},
      {"last tx count missing", no_txcount, 3, "", 400002},
  };
  // An announced count is an upper bound. Data that ends right after a whole entry gives the
  // number accepted, while a fragment of a further header gives -1. Even then the height keeps the
  // headers that came before the fragment.
  for (auto &r : rows) {
    idx_branch b = seeded(doge, chain[0]);
    // Cleared so that a reason left by the row before cannot satisfy the comparison. Rows that
    // succeed must leave it empty.
    strcpy(err, "");
    EXPECT_EQ(branch_weigh(&b, doge, r.p.data(), r.p.size(), err), r.want) << r.name;
    EXPECT_STREQ(err, r.reason) << r.name;
    EXPECT_EQ(b.height, r.height) << r.name; /* what was accepted stays applied */
  }

  /* Off-chain: the first header, and a later one, by index in the payload. */
  idx_branch b;
  uint8_t other[32] = {1};
  branch_seed(&b, doge, nullptr, 399999, other);
  EXPECT_EQ(branch_weigh(&b, doge, full.data(), full.size(), err), -1);
  EXPECT_STREQ(err, "branch header 0 off-chain");
  EXPECT_EQ(b.accepted, 0);
  // The second entry links to block 400001, which is left out, so the break is reported at index 1
  // after one header was accepted.
  bytes skip = payload_of({chain[0], chain[2]}, 2);
  b = seeded(doge, chain[0]);
  EXPECT_EQ(branch_weigh(&b, doge, skip.data(), skip.size(), err), -1);
  EXPECT_STREQ(err, "branch header 1 off-chain");
  EXPECT_EQ(b.accepted, 1);
  EXPECT_EQ(branch_weigh(&b, doge, skip.data(), skip.size(), nullptr), -1); /* no buffer */

  /* A staged block weighed as a one-header payload: its transactions follow. */
  bytes blk = fixture_bytes("chain/block-371337-auxpow.hex");
  // A count of 1 before the raw block makes it look like a headers payload. The block's own
  // transaction count then stands where the payload has one, and the announced count stops the
  // walk before the transactions.
  bytes one = {0x01};
  one.insert(one.end(), blk.begin(), blk.end());
  branch_seed(&b, doge, nullptr, 371336, blk.data() + 4);
  EXPECT_EQ(branch_weigh(&b, doge, one.data(), one.size(), err), 1) << err;
  EXPECT_EQ(hash_hex(b.tip_hash), "60323982f9c5ff1b5a954eac9dc1269352835f47c2c5222691d80f0d50dcf053");
}

/* Test networks check nothing but still weigh: the branch sums the work its
** bits claim, walking past AuxPoW proofs and transaction counts. */
TEST(Branch, ProofOfWorkOffStillWeighs) {
  auto chain = aux_chain();
  char err[IDX_BRANCH_ERR_SIZE] = "";
  /* Break the last proof's work: the parent nonce moves. */
  std::vector<bytes> broken = chain;
  // The last byte of the proof belongs to the parent's nonce. The merge-mined header itself is
  // unchanged, so its hash, its links and the work its bits claim stay as in the real chain.
  broken[2][broken[2].size() - 1] ^= 0x40;
  bytes p = payload_of(broken, 3);
  const idx_coin *doge = &COINS[IDX_COIN_DOGE];
  idx_branch d = seeded(doge, chain[0]);
  EXPECT_EQ(branch_weigh(&d, doge, p.data(), p.size(), err), -1);
  EXPECT_STREQ(err, "auxpow: insufficient work");

  for (int coin : {IDX_COIN_TESTNET, IDX_COIN_REGTEST}) {
    const idx_coin *c = &COINS[coin];
    // A limit of 0 is what turns checking off for a network. Given to the proof check directly, it
    // would be refused as a bad limit.
    ASSERT_EQ(c->pow_limit_bits, 0u);
    idx_branch b = seeded(c, chain[0]);
    EXPECT_EQ(b.tip_bits, 0u);
    EXPECT_EQ(branch_weigh(&b, c, p.data(), p.size(), err), 3) << c->name << " " << err;
    EXPECT_EQ(bytes(b.work, b.work + 32), work_sum(chain));
    EXPECT_EQ(b.height, 400002);

    /* Plain headers of another chain id, and bits no Digishield would give. */
    auto plain = header_lines("chain/headers-151555-151558.hex");
    // Done on the last header, since new bits change its hash and a following header would no
    // longer link to it.
    put_le32(plain[3].data() + 72, 0x1d00ffff);
    branch_seed(&b, c, nullptr, 151554, plain[0].data() + 4);
    bytes q = payload_of(plain, 4);
    EXPECT_EQ(branch_weigh(&b, c, q.data(), q.size(), err), 4) << err;
    EXPECT_EQ(bytes(b.work, b.work + 32), work_sum(plain));

    /* Linking and the proof's layout are still needed to find each header. */
    b = seeded(c, chain[0]);
    bytes skip = payload_of({chain[0], chain[2]}, 2);
    EXPECT_EQ(branch_weigh(&b, c, skip.data(), skip.size(), err), -1);
    EXPECT_STREQ(err, "branch header 1 off-chain");
    bytes cut = payload_of({chain[0]}, 2);
    // The piece holds the 80 header bytes and 40 bytes of proof. Its work would not be checked
    // here, but the end of the proof has to be found, so the cut is still an error.
    cut.insert(cut.end(), chain[1].begin(), chain[1].begin() + 120);
    b = seeded(c, chain[0]);
    EXPECT_EQ(branch_weigh(&b, c, cut.data(), cut.size(), err), -1);
    EXPECT_EQ(b.accepted, 1);
  }
}

/* A longer synthetic chain exercises the batched hashing across batch
** boundaries, with a failure placed inside a later batch. */
TEST(Branch, SyntheticChainAcrossBatches) {
  // A copy of the coin row, so that the easy limit does not leak into other tests.
  idx_coin easy = COINS[IDX_COIN_DOGE];
  easy.pow_limit_bits = EASY;
  const int n = 37;
  std::vector<bytes> hdrs;
  uint8_t prev[32] = {9};
  for (int i = 0; i < n; i++) {
    aux_opts o;
    o.nonce = (uint32_t)i;
    o.ch_n = (uint32_t)(i % 4);
    // Blocks exactly 60 s apart leave the target unchanged, so the same bits are correct for the
    // whole chain. Nonce and branch length vary, which gives the proofs different slots and sizes
    // within one batch.
    hdrs.push_back(build_aux(o, prev, 1400000000 + 60 * (uint32_t)i).raw);
    // The hash of this header becomes the previous hash of the next, so the chain has to be built
    // in order.
    idx_sha256d(hdrs.back().data(), 80, prev);
  }
  char err[IDX_BRANCH_ERR_SIZE] = "";
  idx_branch b;
  branch_seed(&b, &easy, nullptr, 1000, hdrs[0].data() + 4);
  // Bits and times one and two steps before the start are supplied, so the retarget check applies
  // from header 0.
  b.tip_bits = EASY;
  b.tip_time = 1400000000 - 60;
  b.prev_time = 1400000000 - 120;
  bytes p = payload_of(hdrs, n);
  EXPECT_EQ(branch_weigh(&b, &easy, p.data(), p.size(), err), n) << err;
  EXPECT_EQ(bytes(b.work, b.work + 32), work_sum(hdrs));
  EXPECT_EQ(b.height, 1000 + n);

  /* Header 21 without work: 21 accepted, then its reason. */
  std::vector<bytes> bad = hdrs;
  aux_opts o;
  o.nonce = 21;
  o.ch_n = 21 % 4;
  o.parent_meets = 0;
  // Built with the same previous hash and time as the good header 21, its first 80 bytes are
  // identical. Header 22 would still link to it, and the parent's missing work is the one thing
  // wrong.
  bad[21] = build_aux(o, hdrs[21].data() + 4, 1400000000 + 60 * 21).raw;
  branch_seed(&b, &easy, nullptr, 1000, hdrs[0].data() + 4);
  p = payload_of(bad, n);
  EXPECT_EQ(branch_weigh(&b, &easy, p.data(), p.size(), err), -1);
  EXPECT_STREQ(err, "auxpow: insufficient work");
  EXPECT_EQ(b.accepted, 21);
  // The seed height of 1000 plus the 21 headers, numbers 0 to 20, that came before the failure.
  EXPECT_EQ(b.height, 1021);
}

TEST(Branch, SeedFromCheckpointAndDatabase) {
  const idx_coin *doge = &COINS[IDX_COIN_DOGE];
  uint8_t h[32] = {7};
  idx_branch b;
  branch_seed(&b, doge, nullptr, doge->checkpoint_height, doge->checkpoint_hash);
  EXPECT_EQ(b.height, 6264000);
  EXPECT_EQ(0, memcmp(b.tip_hash, doge->checkpoint_hash, 32));
  EXPECT_EQ(b.tip_bits, 0x1a00969du);
  EXPECT_EQ(b.tip_time, 1782425940);
  EXPECT_EQ(b.prev_time, 1782425922);
  EXPECT_EQ(bytes(b.work, b.work + 32), bytes(32, 0));
  EXPECT_EQ(b.accepted, 0);

  // One block above the checkpoint, the tip itself is unknown but its parent is the checkpoint, so
  // just the previous time is filled in.
  branch_seed(&b, doge, nullptr, doge->checkpoint_height + 1, h);
  EXPECT_EQ(b.tip_bits, 0u);
  EXPECT_EQ(b.tip_time, 0);
  EXPECT_EQ(b.prev_time, 1782425940);
  branch_seed(&b, doge, nullptr, 5, h);
  // Zero stands for unknown. The three are joined with a bitwise or, so a stray bit in any of them
  // fails the test.
  EXPECT_EQ(b.tip_bits | b.tip_time | b.prev_time, 0);

  char path[] = "/tmp/lumanet-pow-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The temporary file is needed for its unique name. The database opens the path itself, so this
  // descriptor is closed first.
  close(fd);
  idx_db *db = idx_db_open(path);
  ASSERT_NE(db, nullptr);
  int64_t cp = doge->checkpoint_height;
  // Two rows above the checkpoint, with different times and bits, so the expected values show
  // which source each field was taken from.
  ASSERT_TRUE(idx_db_block_put(db, cp + 1, h, 1782426000, 0, 0, 0x1a009a69));
  ASSERT_TRUE(idx_db_block_put(db, cp + 2, h, 1782426070, 0, 0, 0x1a009a6a));
  struct { int64_t height; int64_t tip_time, prev_time; uint32_t bits; } rows[] = {
      {cp + 1, 1782426000, 1782425940, 0x1a009a69}, /* previous time from the coin row */
      {cp + 2, 1782426070, 1782426000, 0x1a009a6a},
      {cp + 3, 0, 1782426070, 0},                   /* tip row missing */
      {cp, 1782425940, 1782425922, 0x1a00969d},     /* the checkpoint wins over the database */
  };
  for (auto &r : rows) {
    branch_seed(&b, doge, db, r.height, h);
    EXPECT_EQ(b.tip_time, r.tip_time) << r.height;
    EXPECT_EQ(b.prev_time, r.prev_time) << r.height;
    EXPECT_EQ(b.tip_bits, r.bits) << r.height;
  }
  // The database is closed before its files are removed. SQLite may leave the two side files
  // beside the main one, and removing them is harmless if they are absent.
  idx_db_close(db);
  unlink(path);
  for (const char *sfx : {"-wal", "-shm"}) unlink((std::string(path) + sfx).c_str());
}

/* ------------------------------------------------------------- the tool */

TEST(Inspect, HeaderThroughTheBinary) {
  std::string tool = bin_path("tools/lumanet-inspect");
  run_result r = run_cmd(tool + " header " + fixture_path("chain/auxpow-header-400000.hex"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("hash 4378cee85115fe9014b53a0b1d0a58b6c5677b26d8efddddcd590d129694e7a7\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nauxpow_check pass\n"), std::string::npos) << r.out;
  // A merge-mined header passes by its parent's work while its own hash misses the target, so
  // these two lines of output differ for a good block.
  EXPECT_NE(r.out.find("\nmeets_target 0\n"), std::string::npos) << r.out;

  r = run_cmd(tool + " header " + fixture_path("chain/auxpow-header-400000.hex") + " --coin lum");
  EXPECT_NE(r.out.find("\nauxpow_check fail wrong chain id\n"), std::string::npos) << r.out;

  /* A plain header meets its own target; the genesis block is not merge-mined. */
  r = run_cmd(tool + " header " + fixture_path("chain/block-000000-genesis.hex"));
  // The exit status tells whether the input could be read, not whether the proof is valid: it is 0
  // here although the check line below says fail.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "hash 1a91e3dace36e2be3bf030a65679fe821aa1d6ef92e7c9902eb318182c355691\n"
            "pow_hash 0000026f3f7874ca0c251314eaed2d2fcf83d7da3acfaacf59417d485310b448\n"
            "auxpow_check fail wrong chain id\n"
            "meets_target 1\n");

  char path[] = "/tmp/lumanet-hdr-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Four hex digits make two bytes, far short of a header. Bad input must give status 1, nothing
  // on standard output and a single line on standard error.
  ASSERT_EQ(write(fd, "0011", 4), 4);
  close(fd);
  r = run_cmd(tool + " header " + path);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("inspect: ", 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
  unlink(path);
  // Status 2 is kept for arguments the tool does not accept: no file, a coin it does not take, an
  // option without its value, and an option that does not belong to the command.
  for (const char *bad : {" header", " header x --coin testnet", " header x --coin", " block x --coin lum"}) {
    r = run_cmd(tool + bad);
    EXPECT_EQ(r.status, 2) << bad;
  }
}
