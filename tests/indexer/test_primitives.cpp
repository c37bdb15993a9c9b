/* Hashes, hex, the read cursor, Base58Check and the secp256k1 layer. */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <set>
#include <thread>

#include "core/base58.h"
#include "core/bytes.h"
#include "core/ripemd160.h"
#include "core/secp_shim.h"
#include "core/sha256.h"
#include "tests/support/fixtures.h"

// The digest comes out in stored byte order, first byte first, unlike idx_hash_to_hex, which
// reverses it.
static std::string sha_hex(const std::string &msg) {
  uint8_t d[32];
  sha256(msg.data(), msg.size(), d);
  return to_hex(d, 32);
}

TEST(Sha256, PublishedVectors) {
  struct { std::string msg; const char *digest; } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // A failure is labelled with the message length, not the text, since one case is a million
  // characters long.
  for (auto &c : cases) EXPECT_EQ(sha_hex(c.msg), c.digest) << c.msg.size();
}

/* Streaming in uneven pieces, the portable and hardware back ends and
** OpenSSL must agree on every length around the block boundaries. */
TEST(Sha256, BackEndsAndStreamingAgreeWithOpenSSL) {
  // The fixed seed gives the same message and the same split points on each run, so a failing
  // length can be reproduced.
  std::mt19937 rng(7);
  std::vector<uint8_t> msg(300);
  for (auto &b : msg) b = (uint8_t)rng();
  // This may be null; the comparison at the end then has nothing to call and is skipped.
  sha256_blocks_fn hw = sha256_blocks_hw();
  for (size_t len = 0; len <= msg.size(); len++) {
    uint8_t ref[32];
    unsigned n = 0;
    ASSERT_TRUE(EVP_Digest(msg.data(), len, ref, &n, EVP_sha256(), nullptr));
    uint8_t one[32];
    sha256(msg.data(), len, one);
    EXPECT_EQ(0, memcmp(one, ref, 32)) << len;
    sha256_ctx c;
    sha256_init(&c);
    // Each step is 1 to 70 bytes, capped at what is left. The minimum of 1 keeps the loop moving,
    // and steps above 64 let one update span a whole block. For len 0 no update runs, so init
    // followed directly by final must give the empty digest.
    for (size_t off = 0; off < len;) {
      size_t step = std::min<size_t>(len - off, 1 + rng() % 70);
      sha256_update(&c, msg.data() + off, step);
      off += step;
    }
    uint8_t streamed[32];
    sha256_final(&c, streamed);
    EXPECT_EQ(0, memcmp(streamed, ref, 32)) << len;
  }
  if (hw) {
    for (size_t blocks = 1; blocks <= 4; blocks++) {
      // Both back ends start from the same arbitrary state, as only equal results matter here.
      // They update the state in place, hence two copies. Four blocks read 256 bytes, which fits
      // in the 300-byte message.
      uint32_t a[8] = {1, 2, 3, 4, 5, 6, 7, 8}, b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
      sha256_blocks_portable(a, msg.data(), blocks);
      hw(b, msg.data(), blocks);
      EXPECT_EQ(0, memcmp(a, b, sizeof a)) << blocks;
    }
  }
}

TEST(Sha256, DoubleHashes) {
  std::vector<uint8_t> in(64 * 5);
  for (size_t i = 0; i < in.size(); i++) in[i] = (uint8_t)(i * 31);
  std::vector<uint8_t> out(32 * 5);
  idx_sha256d64(out.data(), in.data(), 5);
  for (int i = 0; i < 5; i++) {
    uint8_t d1[32], d2[32];
    // The reference is built from two plain sha256 calls, the second over the 32-byte digest of
    // the first. The batch result and the single-message result are both held against it.
    sha256(in.data() + 64 * i, 64, d1);
    sha256(d1, 32, d2);
    uint8_t dd[32];
    idx_sha256d(in.data() + 64 * i, 64, dd);
    EXPECT_EQ(0, memcmp(out.data() + 32 * i, d2, 32));
    EXPECT_EQ(0, memcmp(dd, d2, 32));
  }
}

TEST(Ripemd160, PublishedVectors) {
  struct { std::string msg; const char *digest; } cases[] = {
      {"", "9c1185a5c5e9fc54612808977ee8f548b2258d31"},
      {"a", "0bdc9d2d256b3ee9daae347be6f4dc835a467ffe"},
      {"abc", "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
      {"message digest", "5d0689ef49d2fae572b881b123a85ffa21595f36"},
      {"abcdefghijklmnopqrstuvwxyz", "f71c27109c692c1b56bbdceb5b9d2865b3708dbc"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "12a053384a9c0c88e405a06c27dcf49ada62eb2b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "b0e20b6e3116640286ed3a87a5713079b21f5189"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "9b752e45573d4b39f4dbd3323cab82bf63326bfb"},
      {std::string(1000000, 'a'), "52783243c1697bdbe16d37f97f68f08325dc1528"},
  };
  for (auto &c : cases) {
    uint8_t d[20];
    ripemd160(c.msg.data(), c.msg.size(), d);
    EXPECT_EQ(to_hex(d, 20), c.digest) << c.msg.substr(0, 20);
  }
}

TEST(Hex, HashAndBytes) {
  // One nonzero byte at the front shows the reversal: h[0] = 0x01 must be printed as the last two
  // digits. The text needs 64 digits and a terminator, hence 65.
  uint8_t h[32] = {0x01};
  char text[65];
  idx_hash_to_hex(h, text);
  EXPECT_EQ(std::string(text), std::string(62, '0') + "01");
  uint8_t back[32];
  ASSERT_TRUE(idx_hex_to_hash(std::string(62, '0').append("01").c_str(), back));
  EXPECT_EQ(0, memcmp(back, h, 32));
  // Upper-case digits are accepted. The two refusals that follow are a text one digit short and a
  // text of the right length with one character that is not hex.
  EXPECT_TRUE(idx_hex_to_hash(std::string(64, 'F').c_str(), back));
  EXPECT_FALSE(idx_hex_to_hash(std::string(63, '0').c_str(), back));
  EXPECT_FALSE(idx_hex_to_hash((std::string(63, '0') + "g").c_str(), back));

  uint8_t buf[4];
  size_t n = 99;
  // An odd number of digits is refused, since the last one would be half a byte.
  EXPECT_FALSE(idx_hex_to_bytes("abc", buf, sizeof buf, &n));
  // Mixed case is taken, and the bytes keep their reading order: "ABcd" gives 0xab then 0xcd, with
  // no reversal as for hashes.
  ASSERT_TRUE(idx_hex_to_bytes("ABcd", buf, sizeof buf, &n));
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(buf[0], 0xab);
  EXPECT_EQ(buf[1], 0xcd);
  EXPECT_FALSE(idx_hex_to_bytes("0011223344", buf, sizeof buf, &n)); /* capacity */
  EXPECT_FALSE(idx_hex_to_bytes("zz", buf, sizeof buf, &n));
}

TEST(Cursor, VarintsAndStickyError) {
  struct { std::vector<uint8_t> in; uint64_t value; int err; } cases[] = {
      {{0xfc}, 0xfc, 0},
      {{0xfd, 0xfd, 0x00}, 253, 0},
      {{0xfd, 0x01, 0x00}, 1, 0}, /* non-minimal accepted */
      {{0xfe, 0x00, 0x00, 0x01, 0x00}, 65536, 0},
      {{0xff, 1, 0, 0, 0, 0, 0, 0, 0x80}, 0x8000000000000001ULL, 0},
      {{0xfd}, 0, 1},
      {{0xfe, 1, 2, 3}, 0, 1},
      {{}, 0, 1},
  };
  // A truncated varint must give 0 and set err, rather than return the part that was read.
  for (auto &c : cases) {
    cur k = cur_make(c.in.data(), c.in.size());
    EXPECT_EQ(cur_varint(&k), c.value);
    EXPECT_EQ(k.err, c.err);
  }
  /* Once failed, later reads give 0 even where bytes remain. */
  uint8_t two[] = {0xfd, 0x07};
  // The cursor is told of one byte only, so the 0xfd prefix asks for two more that it does not
  // have, and the read fails.
  cur k = cur_make(two, 1);
  EXPECT_EQ(cur_varint(&k), 0u);
  // Widening the cursor puts a nonzero byte within reach, so a result of 0 can only come from the
  // error flag.
  k.len = 2;
  EXPECT_EQ(cur_u8(&k), 0u);
  EXPECT_EQ(k.err, 1);

  // The values sit on both sides of the form changes: 252 is the last one-byte value, 253 needs
  // 0xfd, and 65536 is the first to need 0xfe.
  struct { uint64_t v; std::vector<uint8_t> bytes; } writes[] = {
      {252, {0xfc}}, {253, {0xfd, 0xfd, 0x00}}, {0xffff, {0xfd, 0xff, 0xff}}, {65536, {0xfe, 0x00, 0x00, 0x01, 0x00}}};
  for (auto &w : writes) {
    uint8_t buf[9];
    size_t pos = 0;
    put_varint(buf, &pos, w.v);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + pos), w.bytes) << w.v;
    // The vector starts with a byte in it to show that vec_cs appends. The expected bytes get the
    // same 0xaa in front, after the put_varint comparison has used them unchanged.
    bytevec v = {0xaa};
    vec_cs(&v, w.v);
    w.bytes.insert(w.bytes.begin(), 0xaa);
    EXPECT_EQ(v, w.bytes) << w.v;
  }
}

/* The vector writer: every compact-size form, little-endian integers and
** script pushes at each length boundary, each read back by the cursor. */
TEST(Cursor, VectorWriterRoundTrips) {
  bytevec v;
  // This is the first value that does not fit in 32 bits, so it takes the 0xff form with eight
  // little-endian bytes.
  vec_cs(&v, 0x100000000ULL);
  EXPECT_EQ(v, (bytevec{0xff, 0, 0, 0, 0, 1, 0, 0, 0}));
  v.clear();
  vec_le16(&v, 0x0102);
  vec_le32(&v, 0x03040506);
  vec_le64(&v, 0x0708090a0b0c0d0eULL);
  vec_zero(&v, 2);
  vec_sized(&v, "abc", 3);
  EXPECT_EQ(v, (bytevec{0x02, 0x01, 0x06, 0x05, 0x04, 0x03, 0x0e, 0x0d, 0x0c, 0x0b, 0x0a, 0x09, 0x08, 0x07, 0, 0, 3,
                        'a', 'b', 'c'}));
  // Up to 75 bytes the length is its own opcode. From 76 it follows 0x4c in one byte, from 256 it
  // follows 0x4d in two, and from 65536 it follows 0x4e in four, low byte first. An empty push is
  // the single byte 0x00.
  struct { size_t n; bytevec prefix; } pushes[] = {
      {0, {0x00}}, {75, {75}}, {76, {0x4c, 76}}, {255, {0x4c, 255}}, {256, {0x4d, 0x00, 0x01}},
      {65535, {0x4d, 0xff, 0xff}}, {65536, {0x4e, 0x00, 0x00, 0x01, 0x00}}};
  for (auto &p : pushes) {
    bytevec data(p.n, 0x5a), out;
    vec_push(&out, data.data(), data.size());
    // This must stop the test on failure, because the slices below would run past the end of a
    // shorter output.
    ASSERT_EQ(out.size(), p.prefix.size() + p.n) << p.n;
    EXPECT_EQ(bytevec(out.begin(), out.begin() + (long)p.prefix.size()), p.prefix) << p.n;
    EXPECT_EQ(bytevec(out.begin() + (long)p.prefix.size(), out.end()), data) << p.n;
  }
}

TEST(Base58Check, PublishedAddressesAndRoundTrip) {
  struct { const char *hash160; const char *address; } cases[] = {
      {"010966776006953d5567439e5e39f86a0d273bee", "16UwLL9Risc3QfPqBUvKofHmBQ7wMtjvM"},
      {"751e76e8199196d454941c45d1b3a323f1433bd6", "1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAMH"},
  };
  for (auto &c : cases) {
    auto payload = hex_bytes(c.hash160);
    char text[64];
    ASSERT_TRUE(idx_b58check_encode(0, payload.data(), payload.size(), text, sizeof text));
    EXPECT_STREQ(text, c.address);
    // The version starts at 9 so that the 0 checked below must have been written by the decoder.
    uint8_t ver = 9, out[64];
    size_t n = 0;
    ASSERT_TRUE(idx_b58check_decode(c.address, &ver, out, sizeof out, &n));
    EXPECT_EQ(ver, 0);
    EXPECT_EQ(to_hex(out, n), c.hash160);
    /* Any altered character breaks the checksum (or the alphabet). */
    for (size_t i = 0; i < strlen(c.address); i++) {
      std::string bad = c.address;
      // Swapping in 'y' where the character is already 'z' makes sure that each position really
      // changes.
      bad[i] = bad[i] == 'z' ? 'y' : 'z';
      EXPECT_FALSE(idx_b58check_decode(bad.c_str(), &ver, out, sizeof out, &n)) << bad;
    }
  }
  char text[16];
  // An empty payload is valid, even with a null pointer. The text then carries only the version
  // and checksum, and the zero version byte appears as a leading '1'.
  ASSERT_TRUE(idx_b58check_encode(0, nullptr, 0, text, sizeof text));
  EXPECT_EQ(text[0], '1');
  uint8_t ver = 7, out[4];
  size_t n = 9;
  ASSERT_TRUE(idx_b58check_decode(text, &ver, out, sizeof out, &n));
  EXPECT_EQ(ver, 0);
  EXPECT_EQ(n, 0u);
}

TEST(Base58Check, Limits) {
  uint8_t payload[60] = {0};
  char text[128];
  // 59 is the largest payload accepted: with the version byte and four checksum bytes it makes 64
  // bytes.
  EXPECT_TRUE(idx_b58check_encode(1, payload, 59, text, sizeof text));
  EXPECT_FALSE(idx_b58check_encode(1, payload, 60, text, sizeof text));
  EXPECT_FALSE(idx_b58check_encode(1, payload, 20, text, 10)); /* output capacity */
  uint8_t ver, out[20];
  size_t n = 0;
  EXPECT_FALSE(idx_b58check_decode("", &ver, out, sizeof out, &n));
  // These are the four characters that the Base58 alphabet leaves out.
  EXPECT_FALSE(idx_b58check_decode("0OIl", &ver, out, sizeof out, &n));
  EXPECT_FALSE(idx_b58check_decode(std::string(200, 'z').c_str(), &ver, out, sizeof out, &n));
  /* A valid text whose payload exceeds the capacity fails and leaves outputs alone. */
  ASSERT_TRUE(idx_b58check_encode(5, payload, 40, text, sizeof text));
  // The marker differs from the encoded version 5, so a decoder that stored the version before
  // comparing 40 bytes with the capacity of 20 would be caught.
  ver = 0xee;
  EXPECT_FALSE(idx_b58check_decode(text, &ver, out, sizeof out, &n));
  EXPECT_EQ(ver, 0xee);
}

TEST(Secp, SignVerifyAndKeyShapes) {
  // With private key 1 the public key is the curve's generator point itself, and its hash is the
  // one behind the second address in the Base58Check test.
  uint8_t sk[32] = {0};
  sk[31] = 1;
  uint8_t pub[33];
  ASSERT_TRUE(secp_pubkey(sk, pub));
  EXPECT_EQ(to_hex(pub, 33), "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
  uint8_t h160[20];
  idx_hash160(pub, 33, h160);
  EXPECT_EQ(to_hex(h160, 20), "751e76e8199196d454941c45d1b3a323f1433bd6");

  /* RFC 6979 deterministic nonce: the published secp256k1 vector for key 1. */
  uint8_t digest[32];
  sha256("Satoshi Nakamoto", 16, digest);
  uint8_t r[32], s[32];
  ASSERT_TRUE(secp_ecdsa_sign(sk, digest, r, s));
  EXPECT_EQ(to_hex(r, 32), "934b1ea10a4b3c1757e2b0c017d0b6143ce3c9a7e6a4a49860d7a6ab210ee3d8");
  EXPECT_EQ(to_hex(s, 32), "2442ce9d2b916064108014783e923ec36b49743e2ffa1c4496f01a512aafd9e5");
  EXPECT_TRUE(secp_ecdsa_verify(digest, r, s, pub, 33));

  /* n - s verifies too: high S is normalised, not refused. */
  static const uint8_t N[32] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                0xff, 0xff, 0xff, 0xff, 0xfe, 0xba, 0xae, 0xdc, 0xe6, 0xaf, 0x48,
                                0xa0, 0x3b, 0xbf, 0xd2, 0x5e, 0x8c, 0xd0, 0x36, 0x41, 0x41};
  uint8_t hs[32];
  int borrow = 0;
  // Big-endian subtraction, from the last byte to the first. For the last byte, 0x41 - 0xe5 is
  // -164, so 0x5c is stored and 1 is borrowed from the next. As s is below N, nothing is left to
  // borrow at the end.
  for (int i = 31; i >= 0; i--) {
    int v = N[i] - s[i] - borrow;
    borrow = v < 0;
    hs[i] = (uint8_t)(v & 0xff);
  }
  EXPECT_TRUE(secp_ecdsa_verify(digest, r, hs, pub, 33));
  digest[0] ^= 1;
  EXPECT_FALSE(secp_ecdsa_verify(digest, r, s, pub, 33));
  // The digest is restored so that the refusal of the misshapen key below cannot be put down to a
  // wrong digest.
  digest[0] ^= 1;

  uint8_t bad_shape[33];
  memcpy(bad_shape, pub, 33);
  // 0x04 marks an uncompressed key, which takes 65 bytes, so it cannot go with a length of 33.
  bad_shape[0] = 0x04;
  EXPECT_FALSE(secp_on_curve(bad_shape, 33));
  EXPECT_FALSE(secp_ecdsa_verify(digest, r, s, bad_shape, 33));
  EXPECT_TRUE(secp_on_curve(pub, 33));
  uint8_t zero[32] = {0};
  // A private key must lie between 1 and N - 1, so zero and N itself are both refused. These calls
  // take pub, r and s as outputs, which is why they come after the last check that reads them.
  EXPECT_FALSE(secp_pubkey(zero, pub));
  EXPECT_FALSE(secp_ecdsa_sign(N, digest, r, s));
}

TEST(Secp, SigningContextCreatedOnceUnderRace) {
  std::vector<std::thread> threads;
  std::vector<const void *> seen(8);
  // Each thread writes only its own slot of a vector sized beforehand, so the slots need no lock.
  // The index is captured by value because the loop goes on changing it.
  for (int i = 0; i < 8; i++) threads.emplace_back([&, i] { seen[i] = secp_sign_ctx(); });
  for (auto &t : threads) t.join();
  // The joins come first, so all eight pointers are in place; a set of size one means that each
  // thread got the same context.
  EXPECT_EQ(std::set<const void *>(seen.begin(), seen.end()).size(), 1u);
}
