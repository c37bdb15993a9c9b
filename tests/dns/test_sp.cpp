/* Wire forms of the signed-state library: varints, names, operations and
** delegation certificates, with every parse failure. */
#include <gtest/gtest.h>

#include "dns/sp/cert.h"
#include "tests/dns/zone_support.h"
#include "tests/support/fixtures.h"

namespace {

// Each accepted row is read and then written back, so the reader and the writer are held to one
// form: the shortest encoding of a value is the only legal one.
TEST(SpWire, VarintsAreMinimal) {
  // value and used matter only where ok is 1, since the loop skips them for refused rows. The
  // accepted rows sit at the edges of the forms: 252 is the last one-byte value and 253 the first
  // that needs the 0xfd prefix.
  struct {
    const char *hex;
    int ok;
    uint64_t value;
    long used;
  } cases[] = {
      {"00", 1, 0, 1},
      {"fc", 1, 252, 1},
      {"fdfc00", 0, 0, 0}, /* 252 in three bytes */
      {"fdfd00", 1, 253, 3},
      {"fdffff", 1, 0xFFFF, 3},
      {"feffff0000", 0, 0, 0},
      {"fe00000100", 1, 0x10000, 5},
      {"ffffffffff00000000", 0, 0, 0},
      {"ff0000000001000000", 1, 0x100000000ull, 9},
      {"fd00", 0, 0, 0}, /* runs past the end */
      {"fe000001", 0, 0, 0},
      {"ff00000000010000", 0, 0, 0},
      {"", 0, 0, 0},
  };
  for (auto &c : cases) {
    bytes b = hex_bytes(c.hex);
    long pos = 0;
    uint64_t v = 0;
    EXPECT_EQ(sp_rvar(b.data(), (long)b.size(), &pos, &v), c.ok) << c.hex;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.hex;
      EXPECT_EQ(pos, c.used) << c.hex;
      // Nine bytes hold the longest form, a prefix byte and eight value bytes.
      uint8_t out[9];
      EXPECT_EQ(sp_wvar(out, v), c.used);
      EXPECT_EQ(to_hex(out, (size_t)c.used), c.hex);
    }
  }
  // A negative start position must be refused as well, although the buffer does hold a byte that
  // would decode.
  long neg = -1;
  uint64_t v;
  uint8_t one = 1;
  EXPECT_EQ(sp_rvar(&one, 1, &neg, &v), 0);
}

TEST(SpWire, NameRule) {
  // The last good name is exactly 32 characters long and the last part of the alphabet row below
  // is 33, so both sides of the length limit are tested. "a--b" passes while "ab--c" fails: a
  // double hyphen is refused only as the third and fourth characters.
  for (const char *ok : {"a", "0-9", "a--b", "ab-c", "abcdefghijklmnopqrstuvwxyz012345"}) EXPECT_TRUE(sp_name_valid(ok, strlen(ok))) << ok;
  for (const char *bad : {"-a", "a-", "", "abcdefghijklmnopqrstuvwxyz0123456", "Abc", "ab--cd", "ab--c", "a.b", "a b"})
    EXPECT_FALSE(sp_name_valid(bad, strlen(bad))) << bad;
}

TEST(SpWire, Base58CheckRoundTrip) {
  test_key k = make_key(1);
  char text[64];
  ASSERT_TRUE(sp_addr_encode(0x1e, k.owner, 20, text, sizeof text));
  uint8_t ver, back[32];
  size_t n;
  ASSERT_TRUE(sp_addr_decode(text, &ver, back, sizeof back, &n));
  EXPECT_EQ(ver, 0x1e);
  EXPECT_EQ(to_hex(back, n), to_hex(k.owner, 20));
  /* The checksum catches one changed character; the alphabet has no 0. */
  std::string bad = text;
  // The choice between 'a' and 'b' makes sure the character really changes, whatever the encoded
  // text holds there.
  bad[5] = bad[5] == 'a' ? 'b' : 'a';
  EXPECT_FALSE(sp_addr_decode(bad.c_str(), &ver, back, sizeof back, &n));
  EXPECT_FALSE(sp_addr_decode("10OI", &ver, back, sizeof back, &n));
  // The payload is 20 bytes, so room for 19 must give a refusal and not a shortened result.
  EXPECT_FALSE(sp_addr_decode(text, &ver, back, 19, &n));
  uint8_t zero[20] = {0};
  ASSERT_TRUE(sp_addr_encode(0, zero, 20, text, sizeof text));
  // Base58 writes each leading zero byte as '1'. The version byte 0 and the 20 zero bytes make 21
  // of them, ahead of the characters that carry the checksum.
  EXPECT_EQ(std::string(text).substr(0, 21), std::string(21, '1'));
  EXPECT_FALSE(sp_addr_encode(0, zero, 20, text, 10));
  // The version 0 and 124 zero bytes would need at least 125 leading '1' characters, far more than
  // the 64 bytes of text.
  uint8_t big[124] = {0};
  EXPECT_FALSE(sp_addr_encode(0, big, sizeof big, text, sizeof text));
}

/* s of the signature replaced by n - s: the same signature, high-S. */
bytes high_s(const uint8_t *sig) {
  static const uint8_t N[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48,
                                0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};
  bytes out(sig, sig + 64);
  int borrow = 0;
  // Long subtraction on big-endian bytes, from the last byte to the first. If a column gives 0x41
  // - 0x50 = -15, 241 is stored and the borrow of 1 is taken from the next column to the left.
  for (int i = 31; i >= 0; i--) {
    int d = N[i] - sig[32 + i] - borrow;
    borrow = d < 0;
    out[32 + (size_t)i] = (uint8_t)(d + (borrow ? 256 : 0));
  }
  // The first half, r, is still the copy taken from sig; only the second half has been rewritten.
  return out;
}

TEST(SpCrypto, LowSBoundaryAndVerify) {
  // r stays zero because the low-S test looks at s alone. The value in half is the largest s that
  // passes, and adding one to its last byte (0xA0 to 0xA1) must already fail.
  uint8_t sig[64] = {0};
  bytes half = hex_bytes("7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF5D576E7357A4501DDFE92F46681B20A0");
  memcpy(sig + 32, half.data(), 32);
  EXPECT_TRUE(sp_sig_low_s(sig));
  sig[63]++;
  EXPECT_FALSE(sp_sig_low_s(sig));

  test_key k = make_key(2);
  uint8_t d[32], s1[64], s2[64];
  sp_sha256("x", 1, d);
  ASSERT_TRUE(sp_ecdsa_sign(k.sec, d, s1));
  ASSERT_TRUE(sp_ecdsa_sign(k.sec, d, s2));
  EXPECT_EQ(to_hex(s1, 64), to_hex(s2, 64)); /* deterministic nonces */
  EXPECT_TRUE(sp_sig_low_s(s1));
  EXPECT_TRUE(sp_ecdsa_verify(d, s1, k.pub, 33));
  bytes hs = high_s(s1);
  EXPECT_FALSE(sp_sig_low_s(hs.data()));
  EXPECT_TRUE(sp_ecdsa_verify(d, hs.data(), k.pub, 33)); /* normalised; the low-S rule is the caller's */
  uint8_t bad_key[33];
  memcpy(bad_key, k.pub, 33);
  // 0x04 marks an uncompressed point, which cannot be 33 bytes long, so the key is refused
  // although its other bytes are right.
  bad_key[0] = 0x04;
  EXPECT_FALSE(sp_ecdsa_verify(d, s1, bad_key, 33));
  EXPECT_TRUE(sp_key_is_owner(k.pub, 33, k.owner));
  EXPECT_FALSE(sp_key_is_owner(k.pub, 32, k.owner));
}

TEST(SpOp, RoundTripsEveryKindAndCertKind) {
  test_key owner = make_key(3), hot = make_key(4);
  uint8_t cert[256];
  // The not-after height of 500 lies well above the anchor 77 used below, so expiry plays no part
  // in this test.
  long cn = sp_cert_build_p2pkh("shop", 4, owner.sec, hot.pub, SP_SCOPE_DNS, 500, cert, sizeof cert);
  ASSERT_GT(cn, 0);
  struct {
    int kind;
    bytes key, value;
    bool with_cert;
  } cases[] = {
      {SP_OP_PUT, str_bytes("www\x00\x01"), str_bytes("\x2c\x01\x02\x03\x04"), false},
      {SP_OP_PUT, bytes(96, 'k'), bytes(3000, 'v'), true},
      {SP_OP_DEL, str_bytes("k"), {}, false},
      {SP_OP_CLEAR, {}, {}, true},
  };
  for (auto &c : cases) {
    bytes certb = c.with_cert ? bytes(cert, cert + cn) : bytes();
    // An operation with a certificate is signed by the delegated hot key and one without by the
    // owner, which is why signer, certificate kind and certificate bytes change together.
    bytes op = make_op(c.kind, "shop", c.key, c.value, 77, c.with_cert ? hot : owner, c.with_cert ? 1 : 0, certb);
    ASSERT_FALSE(op.empty()) << c.kind;
    sp_op p;
    ASSERT_TRUE(sp_state_op_parse(op.data(), op.size(), &p));
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(std::string((const char *)p.name, p.name_len), "shop");
    EXPECT_EQ(bytes(p.key, p.key + p.key_len), c.key);
    EXPECT_EQ(bytes(p.value, p.value + p.value_len), c.value);
    EXPECT_EQ(p.anchor_height, 77u);
    EXPECT_EQ(bytes(p.anchor_hash, p.anchor_hash + 32), anchor_hash(77));
    EXPECT_EQ(p.cert_kind, c.with_cert ? 1 : 0);
    EXPECT_EQ(p.len, op.size());
    uint8_t id[32];
    // The id is the SHA-256 of everything ahead of the 64-byte signature at the end. The same
    // digest is what the signer signs, so p.id can be passed straight to the verifier.
    sp_sha256(op.data(), op.size() - 64, id);
    EXPECT_EQ(to_hex(id, 32), to_hex(p.id, 32));
    EXPECT_TRUE(sp_ecdsa_verify(p.id, p.sig, p.signer, 33));
    if (c.with_cert) {
      // cert.end counts from the start of the certificate, not of the operation, so it equals the
      // length that the builder returned.
      EXPECT_EQ((long)p.cert.end, cn);
      EXPECT_TRUE(sp_cert_verify(&p.cert, "shop", 4, hot.pub, 77, owner.owner));
    }
    /* Truncation at every length, and one byte too many, never parse. */
    for (size_t n = 0; n < op.size(); n++) EXPECT_FALSE(sp_state_op_parse(op.data(), n, &p)) << n;
    bytes longer = op;
    longer.push_back(0);
    EXPECT_FALSE(sp_state_op_parse(longer.data(), longer.size(), &p));
    /* The id does not cover the signature. */
    bytes other = op;
    // This damages the last signature byte, yet the parse succeeds: parsing checks form only, and
    // callers must verify the signature themselves.
    other.back() ^= 1;
    sp_op q;
    ASSERT_TRUE(sp_state_op_parse(other.data(), other.size(), &q));
    EXPECT_EQ(to_hex(q.id, 32), to_hex(id, 32));
  }
}

TEST(SpOp, ShapeAndBuildRefusals) {
  test_key k = make_key(5);
  bytes ah = anchor_hash(1), buf(SP_OP_MAX);
  // Each row breaks one rule: a put needs a key and a value, a delete has no value, a clear has
  // neither, keys end at 96 bytes and kinds run from 1 to 3. In the last row 8100 value bytes, 36
  // anchor bytes and a 64-byte signature make 8200, already above the 8192 limit.
  struct {
    int kind;
    const char *name;
    size_t key_len, value_len;
  } refused[] = {
      {SP_OP_PUT, "a", 1, 0},  {SP_OP_DEL, "a", 1, 1},   {SP_OP_CLEAR, "a", 1, 0}, {SP_OP_CLEAR, "a", 0, 1},
      {SP_OP_PUT, "a", 0, 1},  {SP_OP_PUT, "a", 97, 1},  {4, "a", 1, 1},           {0, "a", 1, 1},
      {SP_OP_PUT, "A", 1, 1},  {SP_OP_PUT, "-a", 1, 1},  {SP_OP_PUT, "a", 1, 8100},
  };
  // Both buffers are longer than any length in the table, so the oversized rows still point at
  // readable memory.
  bytes key(100, 'k'), value(9000, 'v');
  for (auto &c : refused)
    EXPECT_EQ(sp_state_op_build(c.kind, c.name, key.data(), c.key_len, value.data(), c.value_len, 1, ah.data(),
                                k.sec, k.pub, 0, nullptr, 0, buf.data(), buf.size()),
              -1)
        << c.kind << " " << c.key_len << " " << c.value_len;
  /* A certificate kind without certificate bytes; a buffer too small. */
  EXPECT_EQ(sp_state_op_build(SP_OP_PUT, "a", key.data(), 1, value.data(), 1, 1, ah.data(), k.sec, k.pub, 1,
                              nullptr, 0, buf.data(), buf.size()),
            -1);
  EXPECT_EQ(sp_state_op_build(SP_OP_PUT, "a", key.data(), 1, value.data(), 1, 1, ah.data(), k.sec, k.pub, 0,
                              nullptr, 0, buf.data(), 100),
            -1);

  /* Hand-made bytes that break one parse rule each. */
  bytes good = make_op(SP_OP_PUT, "ab", str_bytes("k"), str_bytes("v"), 5, k);
  ASSERT_FALSE(good.empty());
  // Offsets in good: 0 magic, 1 kind, 2 name length, 3-4 name, 5 key length, 6 key, 7 value
  // length, 8 value, 9-44 anchor height and hash, 45 certificate kind. They hold only for this
  // two-letter name with a one-byte key and value.
  auto broken = [&](size_t at, uint8_t v) {
    bytes b = good;
    b[at] = v;
    return b;
  };
  sp_op p;
  const char *why;
  // The 8193-byte row starts with the right magic byte, so the length must be what refuses it.
  struct {
    bytes b;
    const char *reason;
  } parse_fail[] = {
      {broken(0, 0xA2), "bad magic"},
      {broken(1, 0), "unknown kind"},
      {broken(1, 4), "unknown kind"},
      {broken(1, SP_OP_DEL), "key and value do not fit the kind"},
      {broken(1, SP_OP_CLEAR), "key and value do not fit the kind"},
      {broken(2, 0), "name length outside 1-32"},
      {broken(2, 33), "name length outside 1-32"},
      {broken(5, 97), "key longer than 96 bytes"},
      {broken(5 + 1 + 1 + 36 + 1 + 1, 3), "certificate does not parse"},
      {bytes(good.begin(), good.begin() + 1), "length outside 2-8192"},
      {bytes(8193, 0xA1), "length outside 2-8192"},
  };
  // The name length 2 is written in three bytes (FD 02 00) where one would do. The rest of good is
  // joined on from offset 3, the name itself, so nothing else is wrong.
  bytes nonminimal = {0xA1, SP_OP_PUT, 0xFD, 0x02, 0x00};
  nonminimal.insert(nonminimal.end(), good.begin() + 3, good.end());
  EXPECT_FALSE(sp_state_op_parse_why(nonminimal.data(), nonminimal.size(), &p, &why));
  EXPECT_STREQ(why, "bad name length");
  for (auto &c : parse_fail) {
    EXPECT_FALSE(sp_state_op_parse_why(c.b.data(), c.b.size(), &p, &why));
    EXPECT_STREQ(why, c.reason);
  }
}

/* 2-of-3 multisig certificate with the signatures of the given keys, in
** that order. */
bytes multisig_cert(const test_key keys[3], std::vector<int> signers, const test_key &hot, uint32_t not_after,
                    bytes *script_out) {
  // 0x52 is the script opcode for the number 2, the signatures required. Each 0x21 below pushes a
  // 33-byte key, 0x53 gives the key count 3 and 0xAE is CHECKMULTISIG.
  bytes script = {0x52};
  for (int i = 0; i < 3; i++) {
    script.push_back(0x21);
    script.insert(script.end(), keys[i].pub, keys[i].pub + 33);
  }
  script.push_back(0x53);
  script.push_back(0xAE);
  // The script is 1 + 3 * 34 + 2 = 105 bytes long, so its length fits the single byte written
  // here.
  bytes c = {0x01, 4, 's', 'h', 'o', 'p', (uint8_t)script.size()};
  c.insert(c.end(), script.begin(), script.end());
  c.insert(c.end(), hot.pub, hot.pub + 33);
  c.push_back(SP_SCOPE_DNS);
  uint8_t na[4];
  sp_wle32(na, not_after);
  c.insert(c.end(), na, na + 4);
  uint8_t d[32];
  // The digest is taken before the count and the signatures are appended, so neither is covered by
  // what the keys sign.
  sp_sha256(c.data(), c.size(), d);
  c.push_back((uint8_t)signers.size());
  // Signatures go in exactly as listed, with no sorting or check for repeats, so that a test can
  // ask for a wrong order or the same key twice.
  for (int s : signers) {
    uint8_t sig[64];
    sp_ecdsa_sign(keys[s].sec, d, sig);
    c.insert(c.end(), sig, sig + 64);
  }
  *script_out = script;
  return c;
}

TEST(SpCert, KindOneChecks) {
  test_key owner = make_key(6), hot = make_key(7), other = make_key(8);
  uint8_t cert[256];
  long n = sp_cert_build_p2pkh("shop", 4, owner.sec, hot.pub, SP_SCOPE_DNS, 100, cert, sizeof cert);
  // Summed in wire order, with the name length, the name, two 33-byte keys, the scope, the
  // not-after height and the signature, this gives 141 bytes. A kind 1 certificate has no
  // signature count.
  ASSERT_EQ(n, 1 + 1 + 4 + 33 + 33 + 1 + 4 + 64);
  sp_cert c;
  ASSERT_TRUE(sp_cert_parse(1, cert, (size_t)n, &c));
  EXPECT_EQ(c.scope, (uint64_t)SP_SCOPE_DNS);
  EXPECT_EQ(c.not_after, 100u);
  EXPECT_EQ(c.sig_count, 1u);
  EXPECT_FALSE(sp_cert_parse(3, cert, (size_t)n, &c));
  EXPECT_FALSE(sp_cert_parse(0, cert, (size_t)n, &c));
  for (long len = 0; len < n; len++) EXPECT_FALSE(sp_cert_parse(1, cert, (size_t)len, &c)) << len;
  // The refused parses above were given the same c, so it is filled again before the checks that
  // rely on it.
  ASSERT_TRUE(sp_cert_parse(1, cert, (size_t)n, &c));
  const char *why;
  // Only one argument is wrong in each refused row. Anchor 99 passes and 100 fails against a
  // not-after of 100, so the last valid anchor is one below that height.
  struct {
    const char *name;
    const uint8_t *signer;
    uint32_t anchor;
    const uint8_t *owner;
    int ok;
    const char *reason;
  } cases[] = {
      {"shop", hot.pub, 99, owner.owner, 1, "ok"},
      {"shop", hot.pub, 100, owner.owner, 0, "certificate expired at the anchor"},
      {"shoq", hot.pub, 5, owner.owner, 0, "certificate for another name"},
      {"shop", other.pub, 5, owner.owner, 0, "signer is not the delegate"},
      {"shop", hot.pub, 5, other.owner, 0, "owner key is not the owner"},
  };
  for (auto &k : cases) {
    EXPECT_EQ(sp_cert_check(&c, k.name, 4, k.signer, k.anchor, k.owner, &why), k.ok) << k.reason;
    EXPECT_STREQ(why, k.reason);
  }
  /* A signature made high-S is refused before it is verified; a changed
  ** byte under the digest fails verification. */
  bytes hs = high_s(c.sigs);
  bytes alt(cert, cert + n);
  // The signature is the last 64 bytes of the certificate, so it can be swapped without moving any
  // other field.
  memcpy(alt.data() + n - 64, hs.data(), 64);
  ASSERT_TRUE(sp_cert_parse(1, alt.data(), alt.size(), &c));
  EXPECT_FALSE(sp_cert_check(&c, "shop", 4, hot.pub, 5, owner.owner, &why));
  EXPECT_STREQ(why, "high-S certificate signature");
  alt.assign(cert, cert + n);
  // The changed height is still above the anchor 5 used below, so the refusal comes from the
  // signature and not from expiry.
  alt[n - 65] ^= 1; /* not-after */
  ASSERT_TRUE(sp_cert_parse(1, alt.data(), alt.size(), &c));
  EXPECT_FALSE(sp_cert_check(&c, "shop", 4, hot.pub, 5, owner.owner, &why));
  EXPECT_STREQ(why, "certificate signature invalid");
  EXPECT_EQ(sp_cert_build_p2pkh("", 0, owner.sec, hot.pub, 0x20, 1, cert, sizeof cert), -1);
  EXPECT_EQ(sp_cert_build_p2pkh("shop", 4, owner.sec, hot.pub, 0x20, 1, cert, 151), -1);
  uint8_t zero[32] = {0};
  EXPECT_EQ(sp_cert_build_p2pkh("shop", 4, zero, hot.pub, 0x20, 1, cert, sizeof cert), -1);
}

TEST(SpCert, MultisigOrderRule) {
  test_key keys[3] = {make_key(10), make_key(11), make_key(12)}, hot = make_key(13);
  // The signatures must follow the order of the keys in the script and reach the threshold of 2.
  // {2, 0} has enough but in the wrong order, {0} has too few, and {0, 0} counts one key twice.
  struct {
    std::vector<int> signers;
    int ok;
  } cases[] = {{{0, 2}, 1}, {{0, 1}, 1}, {{1, 2}, 1}, {{2, 0}, 0}, {{0}, 0}, {{0, 0}, 0}};
  for (auto &k : cases) {
    bytes script;
    bytes cb = multisig_cert(keys, k.signers, hot, 50, &script);
    sp_cert c;
    // Even the lists that break the order rule parse; only verification compares the signatures
    // with the keys.
    ASSERT_TRUE(sp_cert_parse(2, cb.data(), cb.size(), &c));
    EXPECT_EQ(c.end, cb.size());
    uint8_t owner[20];
    // For a multisig owner the 20 bytes are the hash of the whole script, so no single key can be
    // matched against them.
    sp_hash160(script.data(), script.size(), owner);
    EXPECT_EQ(sp_cert_verify(&c, "shop", 4, hot.pub, 49, owner), k.ok) << k.signers.size();
    if (k.ok) { EXPECT_FALSE(sp_cert_verify(&c, "shop", 4, hot.pub, 50, owner)); }
  }
  /* Script shapes. */
  struct {
    const char *hex;
    int ok;
  } shapes[] = {
      {"51" "21" "02aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa" "51ae", 1},
      {"52" "21" "02aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa" "51ae", 0},  /* m > n */
      {"51" "21" "02aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa" "52ae", 0},  /* n keys missing */
      {"51" "20" "02aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa" "51ae", 0},    /* 32-byte push */
      {"51" "21" "02aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa" "51ac", 0},  /* not CHECKMULTISIG */
      {"5151ae", 0},
  };
  for (auto &s : shapes) {
    bytes b = hex_bytes(s.hex);
    int m, n;
    EXPECT_EQ(sp_multisig_shape(b.data(), b.size(), &m, &n), s.ok) << s.hex;
  }
}

}  // namespace
