/* Wallet keys without a secret store: the published BIP39 and BIP32
** vectors, typed phrases, identities and address checks. */
#include <gtest/gtest.h>

#include <openssl/bn.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/base58.h"
#include "core/sha256.h"
#include "tests/support/fixtures.h"
#include "wallet/bip39.h"
#include "wallet/hdwallet.h"
#include "wallet/signer.h"

namespace {

/* Every double-quoted string of a JSON file, in order (the vector files
** hold only strings, arrays and objects). */
std::vector<std::string> json_strings(const std::string &rel) {
  std::string text = slurp(fixture_path(rel)), cur;
  std::vector<std::string> out;
  bool in = false;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (!in && c == '"') {
      in = true;
      // Emptied at each opening quote, so nothing from the string before leaks into the next one.
      cur.clear();
    } else if (in && c == '\\' && i + 1 < text.size()) {
      // The backslash is dropped and the character after it taken as it is, so an escaped quote
      // does not end the string.
      cur.push_back(text[++i]);
    } else if (in && c == '"') {
      in = false;
      // Object keys and values are returned alike. The BIP32 test needs this: it recognises the
      // key "seed" and takes the string after it as the value.
      out.push_back(cur);
    } else if (in) {
      cur.push_back(c);
    }
  }
  return out;
}

/* An extended key's 78 bytes, decoded with OpenSSL's big numbers and its
** checksum checked: an independent reading of the published strings. */
std::vector<uint8_t> xkey_bytes(const std::string &s) {
  static const char ALPHA[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  // Base58 is read as one big number, most significant digit first: each character multiplies by
  // 58 and adds its index in ALPHA. "21" gives 1 * 58 + 0 = 58.
  BIGNUM *bn = BN_new();
  for (char c : s) {
    const char *p = strchr(ALPHA, c);
    EXPECT_NE(p, nullptr);
    BN_mul_word(bn, 58);
    BN_add_word(bn, (BN_ULONG)(p - ALPHA));
  }
  // 78 bytes of key data and 4 of checksum. The number has lost any leading zero bytes, so it is
  // padded on the left to the full width; otherwise all the fixed offsets below would shift.
  std::vector<uint8_t> raw(82);
  BN_bn2binpad(bn, raw.data(), 82);
  BN_free(bn);
  uint8_t check[32];
  // The checksum is the first four bytes of the double SHA-256 over the 78 bytes before it.
  idx_sha256d(raw.data(), 78, check);
  EXPECT_EQ(memcmp(check, raw.data() + 78, 4), 0) << s;
  raw.resize(78);
  return raw;
}

// Turns a path such as "m/0'/1" into {HD_HARDENED, 1}. Reading starts after the "m", so "m" alone
// gives an empty path, which stands for the master key itself. Both ' and h mark a hardened step.
std::vector<uint32_t> parse_path(const std::string &p) {
  std::vector<uint32_t> out;
  size_t i = 1;
  while (i < p.size()) {
    i++; /* '/' */
    uint32_t v = 0;
    while (i < p.size() && isdigit((unsigned char)p[i])) v = v * 10 + (uint32_t)(p[i++] - '0');
    if (i < p.size() && (p[i] == '\'' || p[i] == 'h')) {
      v |= HD_HARDENED;
      i++;
    }
    out.push_back(v);
  }
  return out;
}

// Twelve words of 11 bits are 128 bits of entropy and 4 of checksum. With zero entropy the first
// eleven words are index 0; the last holds 7 zero bits and the checksum 0011, so index 3, "about".
const char ZERO_PHRASE[] = "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";

}  // namespace

TEST(Bip39, WordListIsThePublishedList) {
  std::ifstream f(fixture_path("crypto/bip39-english.txt"));
  std::string w;
  int i = 0;
  while (f >> w) {
    // Stops the test before a file longer than the table makes the next line read past
    // BIP39_WORDS. A shorter or missing file is caught by the count after the loop.
    ASSERT_LT(i, BIP39_WORD_COUNT);
    EXPECT_EQ(w, BIP39_WORDS[i]) << i;
    EXPECT_EQ(bip39_word_index(w.c_str(), w.size()), i);
    i++;
  }
  EXPECT_EQ(i, BIP39_WORD_COUNT);
}

/* Entropy -> phrase -> entropy, and the seed with the vectors' passphrase. */
TEST(Bip39, PublishedVectors) {
  std::vector<std::string> s = json_strings("crypto/bip39-vectors-english.json");
  ASSERT_EQ(s[0], "english");
  // The first string is the name of the JSON list. Without it, each vector is four strings
  // starting at a multiple of four: entropy, phrase, seed, root key.
  s.erase(s.begin());
  ASSERT_EQ(s.size(), 24u * 4);
  for (size_t v = 0; v < s.size(); v += 4) {
    SCOPED_TRACE(s[v + 1]);
    std::vector<uint8_t> entropy = hex_bytes(s[v]);
    char phrase[BIP39_TEXT_CAP];
    ASSERT_TRUE(bip39_encode(entropy.data(), entropy.size(), phrase, sizeof phrase));
    EXPECT_EQ(std::string(phrase), s[v + 1]);
    uint8_t back[32];
    size_t n = 0;
    ASSERT_TRUE(bip39_decode(s[v + 1].c_str(), back, sizeof back, &n));
    // Comparing exactly n bytes checks the decoded length as well as the content.
    EXPECT_EQ(to_hex(back, n), s[v]);
    uint8_t seed[64];
    ASSERT_TRUE(bip39_seed(s[v + 1].c_str(), "TREZOR", seed));
    EXPECT_EQ(to_hex(seed, 64), s[v + 2]);
    /* The master key of that seed is the vector's root key. */
    hd_node m;
    ASSERT_TRUE(hd_master(seed, 64, &m));
    std::vector<uint8_t> x = xkey_bytes(s[v + 3]);
    // In the 78 bytes the chain code starts at 13 and the key field at 45. A private key is 32
    // bytes behind a zero byte, hence 46.
    EXPECT_EQ(to_hex(m.chain, 32), to_hex(x.data() + 13, 32));
    EXPECT_EQ(to_hex(m.key, 32), to_hex(x.data() + 46, 32));
  }
}

TEST(Bip32, PublishedVectors) {
  std::vector<std::string> s = json_strings("crypto/bip32-vectors.json");
  std::vector<uint8_t> seed;
  int checked = 0;
  // The bound keeps the two strings after a path, its public and private keys, inside the list.
  for (size_t i = 0; i + 2 < s.size(); i++) {
    if (s[i] == "seed") {
      // A seed stays in force for every path that follows, until the next "seed".
      seed = hex_bytes(s[++i]);
      continue;
    }
    if (s[i] != "m" && s[i].rfind("m/", 0) != 0) continue;
    SCOPED_TRACE(s[i]);
    std::vector<uint32_t> path = parse_path(s[i]);
    hd_node n;
    ASSERT_TRUE(hd_derive_path(seed.data(), seed.size(), path.data(), path.size(), &n, 1));
    std::vector<uint8_t> pub = xkey_bytes(s[i + 1]), prv = xkey_bytes(s[i + 2]);
    EXPECT_EQ(prv[4], n.depth);
    EXPECT_EQ(to_hex(prv.data() + 5, 4), to_hex(n.parent_fp, 4));
    // The extended key stores the child number with its high byte first, so the integer is split
    // the same way: 2147483647 hardened becomes ff ff ff ff.
    uint8_t child[4] = {(uint8_t)(n.child >> 24), (uint8_t)(n.child >> 16), (uint8_t)(n.child >> 8), (uint8_t)n.child};
    EXPECT_EQ(to_hex(prv.data() + 9, 4), to_hex(child, 4));
    EXPECT_EQ(to_hex(prv.data() + 13, 32), to_hex(n.chain, 32));
    EXPECT_EQ(prv[45], 0);
    EXPECT_EQ(to_hex(prv.data() + 46, 32), to_hex(n.key, 32));
    uint8_t p[33], h[20];
    char addr[64];
    // Called here for the public key only; the hash and the address are not compared.
    ASSERT_TRUE(wallet_identity(n.key, 0, p, h, addr, sizeof addr));
    EXPECT_EQ(to_hex(pub.data() + 45, 33), to_hex(p, 33));
    hd_node_wipe(&n);
    checked++;
    // Steps over the two keys just used; the loop's own increment then moves past the path.
    i += 2;
  }
  // Strings the loop does not recognise are skipped silently, so this keeps the test from passing
  // with little or nothing checked.
  EXPECT_GE(checked, 15);
}

/* Case, tabs, line breaks and doubled blanks do not change the key. */
TEST(Bip39, TypedSpellingsGiveTheSameKey) {
  // Reference values from the plain spelling. Each variant below must reach the same entropy and,
  // separately, the same derived key.
  uint8_t e0[16] = {0}, key0[32], seed0[64];
  ASSERT_TRUE(bip39_entropy_from_mnemonic(ZERO_PHRASE, e0));
  ASSERT_TRUE(bip39_seed_from_mnemonic(ZERO_PHRASE, seed0));
  ASSERT_TRUE(hd_privkey_from_seed(seed0, 0, key0));
  const char *const SPELLINGS[] = {
      "ABANDON ABANDON ABANDON ABANDON ABANDON ABANDON ABANDON ABANDON ABANDON ABANDON ABANDON ABOUT",
      "abandon\tabandon  abandon abandon\t\tabandon abandon abandon abandon abandon abandon abandon About",
      "  abandon abandon abandon abandon abandon abandon\r\nabandon abandon abandon abandon abandon about\n",
  };
  for (const char *t : SPELLINGS) {
    SCOPED_TRACE(t);
    uint8_t e[16], seed[64], key[32];
    ASSERT_TRUE(bip39_entropy_from_mnemonic(t, e));
    EXPECT_EQ(to_hex(e, 16), to_hex(e0, 16));
    ASSERT_TRUE(bip39_seed_from_mnemonic(t, seed));
    ASSERT_TRUE(hd_privkey_from_seed(seed, 0, key));
    EXPECT_EQ(to_hex(key, 32), to_hex(key0, 32));
  }
  /* The all-zero entropy is the vectors' first phrase. */
  uint8_t zero[16] = {0};
  char phrase[BIP39_TEXT_CAP];
  ASSERT_TRUE(bip39_mnemonic_from_entropy(zero, phrase, sizeof phrase));
  EXPECT_STREQ(phrase, ZERO_PHRASE);
}

TEST(Bip39, RefusesWhatIsNotAPhrase) {
  const char *const BAD[] = {
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about",         /* 11 */
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about", /* 13 */
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandonx about", /* unknown */
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon", /* checksum */
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon zoo",     /* checksum */
      "",
  };
  for (const char *t : BAD) {
    SCOPED_TRACE(t);
    uint8_t e[16] = {0}, seed[64];
    EXPECT_FALSE(bip39_entropy_from_mnemonic(t, e));
    EXPECT_FALSE(bip39_seed_from_mnemonic(t, seed));
  }
  /* Longer than 511 characters, even with valid words. */
  std::string longer = ZERO_PHRASE + std::string(450, ' ');
  // The phrase has 93 characters, so this text has 543. Blanks at the end are accepted in shorter
  // texts, which leaves the length as the reason for refusal.
  uint8_t e[16];
  EXPECT_FALSE(bip39_entropy_from_mnemonic(longer.c_str(), e));
  /* A buffer too small keeps whole words only. */
  uint8_t zero[16] = {0};
  // Room for 19 characters and the terminator: two words take 15, a third would need 23.
  char small[20];
  EXPECT_FALSE(bip39_mnemonic_from_entropy(zero, small, sizeof small));
  EXPECT_STREQ(small, "abandon abandon");
}

TEST(Wallet, IdentitiesAndAddresses) {
  uint8_t one[32] = {0}, pub[33], h[20];
  // Private key 1, high byte first.
  one[31] = 1;
  char addr[64];
  ASSERT_TRUE(wallet_identity(one, 56, pub, h, addr, sizeof addr));
  EXPECT_EQ(to_hex(h, 20), "751e76e8199196d454941c45d1b3a323f1433bd6");
  EXPECT_EQ(addr[0], 'P'); /* version 56 */

  /* Address checks for the current coin (lum until a wallet is booted). */
  ASSERT_STREQ(wallet_coin(), "lum");
  uint8_t back[20];
  EXPECT_TRUE(wallet_addr_decode(addr, back));
  EXPECT_EQ(to_hex(back, 20), to_hex(h, 20));
  char doge[64], p2sh[64], lum2[64];
  // The same key gives the same hash, so h still matches addr afterwards; only the version byte in
  // the text differs.
  ASSERT_TRUE(wallet_identity(one, 30, pub, h, doge, sizeof doge));
  ASSERT_TRUE(idx_b58check_encode(22, h, 20, p2sh, sizeof p2sh)); /* doge script hash */
  ASSERT_TRUE(wallet_h160_addr(h, lum2, sizeof lum2));
  EXPECT_STREQ(lum2, addr);
  std::string bad = addr;
  // The replacement always differs from the last character, so the text no longer matches its
  // checksum.
  bad[bad.size() - 1] = bad.back() == 'a' ? 'b' : 'a';
  const struct {
    const char *text;
    int valid;
  } CASES[] = {{addr, 1}, {doge, 0}, {p2sh, 0}, {bad.c_str(), 0}, {"", 0}, {"P", 0}};
  // doge and p2sh are well formed with correct checksums, so they must be refused for their
  // version alone.
  for (const auto &c : CASES) EXPECT_EQ(wallet_addr_valid(c.text), c.valid) << c.text;

  /* The zero phrase's wallet key, derived whole, is stable. */
  uint8_t zero[16] = {0}, key[32], key2[32];
  char a1[64], a2[64];
  ASSERT_TRUE(wallet_derive(zero, 56, key, pub, h, a1, sizeof a1));
  ASSERT_TRUE(wallet_derive(zero, 56, key2, pub, h, a2, sizeof a2));
  EXPECT_STREQ(a1, a2);
  EXPECT_EQ(a1[0], 'P');
}
