/* DNS records: the text syntax of every type, RDATA rules, the zone file
** loader, publishing through the store and reading a zone back. */
#include <gtest/gtest.h>

#include <fstream>

#include "dns/dns_state.h"
#include "tests/dns/zone_support.h"
#include "tests/support/fixtures.h"

namespace {

// Each case goes through four steps: text to RDATA, RDATA to text, that text back to RDATA, and
// the whole record to a line. Comparing the two RDATA values as hex catches a printer that drops
// or alters a field even where no printed form is listed.
TEST(Records, EveryTypeParsesAndPrintsBack) {
  const std::string tlsa_digest(64, 'a'), sha1(40, 'b');
  struct {
    const char *type;
    std::string text;
    // A null here skips that comparison, so the SSHFP and TLSA rows are checked only by the round
    // trip. Names appear in wire form as length-prefixed labels ending in a zero byte:
    // ns1.example.com becomes 03 6e7331, 07 6578..., 03 636f6d, 00. An MX preference of 10 leads
    // as 000a.
    const char *rdata_hex, *printed;
  } cases[] = {
      {"A", "192.0.2.7", "c0000207", "192.0.2.7"},
      {"aaaa", "2001:db8::1", "20010db8000000000000000000000001", "2001:db8::1"},
      {"NS", "ns1.example.com", "036e7331076578616d706c6503636f6d00", "ns1.example.com."},
      {"CNAME", "shop.luma.", "0473686f70046c756d6100", "shop.luma."},
      {"PTR", "host", "04686f737400", "host."},
      {"MX", "10 mail.example.com", "000a046d61696c076578616d706c6503636f6d00", "10 mail.example.com."},
      {"TXT", "\"hello\"", "0568656c6c6f", "\"hello\""},
      {"TXT", "v=spf1 -all", "0b763d73706631202d616c6c", "\"v=spf1 -all\""},
      {"SSHFP", "4 1 " + sha1, nullptr, nullptr},
      {"TLSA", "3 1 1 " + tlsa_digest, nullptr, nullptr},
      {"SRV", "000a0005005003776562046c756d6100", "000a0005005003776562046c756d6100",
       "000a0005005003776562046c756d6100"},
      {"OPENPGPKEY", "99000102", "99000102", "99000102"},
      {"TYPE99", "CAFE", "cafe", "cafe"},
  };
  for (auto &c : cases) {
    zone_rec r;
    // The type is matched without regard to case, which the lower-case aaaa row relies on. SRV,
    // OPENPGPKEY and TYPE99 take their RDATA as plain hex and print it the same way, in lower
    // case.
    ASSERT_EQ(zone_build_rec("www", c.type, 300, c.text.c_str(), &r), 0) << c.type << " " << c.text;
    if (c.rdata_hex) { EXPECT_EQ(to_hex(r.rdata, r.rdata_len), c.rdata_hex) << c.type; }
    char text[1200];
    ASSERT_TRUE(zone_rdata_text(r.type, r.rdata, r.rdata_len, text, sizeof text)) << c.type;
    if (c.printed) { EXPECT_STREQ(text, c.printed); }
    /* What is printed reads back to the same bytes. */
    zone_rec back;
    ASSERT_EQ(zone_build_rec("www", c.type, 300, text, &back), 0) << text;
    EXPECT_EQ(to_hex(back.rdata, back.rdata_len), to_hex(r.rdata, r.rdata_len)) << c.type;
    char line[1400];
    ASSERT_TRUE(zone_rec_text(&r, line, sizeof line));
    // Calling rfind with position 0 can match only at the start, so this is a prefix test: the
    // line must open with the owner and a space.
    EXPECT_EQ(std::string(line).rfind("www ", 0), 0u);
  }
  char buf[16];
  EXPECT_STREQ(zone_type_name(52, buf, sizeof buf), "TLSA");
  EXPECT_STREQ(zone_type_name(99, buf, sizeof buf), "TYPE99");
  // Zero is the failure value of type_code. TYPE70000 has well-formed digits but does not fit the
  // 16 bits of a DNS type.
  for (const char *bad : {"TYPE", "TYPEx1", "TYPE70000", "BOGUS", ""}) EXPECT_EQ(type_code(bad), 0) << bad;
  EXPECT_EQ(type_code("tlsa"), 52);
}

// Each row breaks one rule and must give exactly -1. Examples are an address where a host name is
// needed, a number above its field's range (MX 70000, SSHFP 256), a digest whose length does not
// fit its declared hash (TLSA 3 1 1 with two bytes), and a 256-character TXT string, since one
// length byte counts to 255. Among the owners, a name ending in luma is refused in either case, as
// is a 64-character label.
TEST(Records, MalformedRdataRefused) {
  struct {
    std::string owner;
    const char *type;
    std::string text;
  } cases[] = {
      {"www", "A", "300.1.2.3"},
      {"www", "A", "1.2.3"},
      {"www", "AAAA", "1.2.3.4"},
      {"www", "NS", "192.0.2.1"},
      {"www", "CNAME", "2001:db8::1"},
      {"www", "CNAME", "a..b"},
      {"www", "CNAME", "bad_dom@in"},
      {"www", "MX", "70000 mail.example.com"},
      {"www", "MX", "10 192.0.2.1"},
      {"www", "MX", "mail"},
      {"www", "TXT", "\"\""},
      {"www", "TXT", std::string(256, 'x')},
      {"www", "SSHFP", "1 1 abc"},
      {"www", "SSHFP", "1 1 zz"},
      {"www", "SSHFP", "1 2 aabb"},
      {"www", "SSHFP", "256 1 aa"},
      {"www", "TLSA", "3 1 1 aabb"},
      {"www", "TLSA", "4 1 0 aabb"},
      {"www", "TLSA", "3 2 0 aabb"},
      {"www", "TLSA", "3 1 3 aabb"},
      {"www", "TLSA", "3 1"},
      {"www", "SRV", "0001"},
      {"www", "TYPE99", "xyz"},
      {"www", "TYPE41", "00"},
      {"www", "TYPE0", "00"},
      {"www", "TYPE200", "00"},
      {"mail.example.luma", "A", "192.0.2.1"},
      {"WWW.LUMA", "A", "192.0.2.1"},
      {"a..b", "A", "192.0.2.1"},
      {std::string(64, 'a'), "A", "192.0.2.1"},
      {"www", "BOGUS", "1"},
  };
  for (auto &c : cases) {
    zone_rec r;
    EXPECT_EQ(zone_build_rec(c.owner.c_str(), c.type, 60, c.text.c_str(), &r), -1)
        << c.owner << " " << c.type << " " << c.text;
  }
  zone_rec r;
  // Empty text is not malformed: it builds a record with no RDATA, the form that deletes a label
  // and type when published. The owner @ is stored as an empty label.
  EXPECT_EQ(zone_build_rec("@", "A", 60, "", &r), 0);
  EXPECT_EQ(r.rdata_len, 0);
  EXPECT_EQ(r.label[0], 0);
  const char *why;
  // The length byte announces 5 characters but only 4 follow it, so the check must fail and set
  // the reason.
  EXPECT_FALSE(zone_rdata_check(ZONE_T_TXT, hex_bytes("0568656c6c").data(), 5, &why));
  EXPECT_STREQ(why, "TXT character-string runs past the rdata");
}

// A key is the label in lower case followed by the type in two bytes, so www with type 1 takes 3 +
// 2 = 5 bytes. Case folding matters because WWW and www must land on the same row.
TEST(Records, KeysValuesAndTheCarrierForm) {
  uint8_t k1[65], k2[65];
  int n1 = dns_key_pack("WWW", 1, k1, sizeof k1), n2 = dns_key_pack("www", 1, k2, sizeof k2);
  ASSERT_EQ(n1, 5);
  EXPECT_EQ(to_hex(k1, 5), to_hex(k2, (size_t)n2));
  // A null label stands for the name itself and leaves just the two type bytes.
  EXPECT_EQ(dns_key_pack(nullptr, 52, k1, sizeof k1), 2);
  // 63 characters is the longest label, which is why the 65-byte key buffers are enough: 63 + 2.
  EXPECT_EQ(dns_key_pack(std::string(64, 'a').c_str(), 1, k1, sizeof k1), -1);
  char label[64];
  uint16_t type;
  ASSERT_TRUE(dns_key_unpack(k2, 5, label, &type));
  EXPECT_STREQ(label, "www");
  EXPECT_EQ(type, 1);
  // One byte cannot hold the two-byte type, so there is nothing to unpack.
  EXPECT_FALSE(dns_key_unpack(k2, 1, label, &type));

  uint8_t v[600], rd[4] = {1, 2, 3, 4};
  int vn = dns_payload_pack(300, rd, 4, v, sizeof v);
  // The TTL has a variable width: 300 takes three bytes here, and the four RDATA bytes bring the
  // total to 7. A small TTL such as 60 fits in one byte, as in the hand-written value 3c01020304
  // used further down.
  ASSERT_EQ(vn, 7);
  uint32_t ttl;
  const uint8_t *p;
  size_t pn;
  ASSERT_TRUE(dns_payload_unpack(v, (size_t)vn, &ttl, &p, &pn));
  EXPECT_EQ(ttl, 300u);
  EXPECT_EQ(pn, 4u);
  // A payload must carry RDATA. Packing none fails, and so does unpacking the first 3 bytes, which
  // hold the TTL alone.
  EXPECT_EQ(dns_payload_pack(1, rd, 0, v, sizeof v), -1);
  EXPECT_FALSE(dns_payload_unpack(v, 3, &ttl, &p, &pn));

  zone_rec r, back;
  ASSERT_EQ(zone_build_rec("_443._tcp", "TLSA", 3600, ("3 1 1 " + std::string(64, 'c')).c_str(), &r), 0);
  uint8_t enc[700];
  int en = dns_rec_encode(&r, enc, sizeof enc);
  ASSERT_GT(en, 0);
  ASSERT_TRUE(dns_rec_decode(enc, (size_t)en, &back));
  EXPECT_STREQ(back.label, "_443._tcp");
  EXPECT_EQ(back.type, 52);
  EXPECT_EQ(back.ttl, 3600u);
  EXPECT_EQ(to_hex(back.rdata, back.rdata_len), to_hex(r.rdata, r.rdata_len));
  EXPECT_TRUE(dns_rec_escape_hatchable(&r)); /* 4 + 1 + 9 + 1 + 3 + 35 = 53 bytes */
  // Matching type 2 needs a 64-byte digest instead of 32, so the RDATA grows from 35 to 67 bytes
  // and the whole form from 53 to 85, which is past the size limit.
  ASSERT_EQ(zone_build_rec("_443._tcp", "TLSA", 3600, ("3 1 2 " + std::string(128, 'c')).c_str(), &r), 0);
  EXPECT_FALSE(dns_rec_escape_hatchable(&r)); /* 85 bytes */
}

// The stream is a temporary, so it is flushed and closed at the end of its statement and the file
// is complete before the path is returned. Every call with the same directory overwrites the same
// file.
std::string write_zone(const temp_dir &t, const std::string &text) {
  std::string p = t / "zone.txt";
  std::ofstream(p) << text;
  return p;
}

// The loader stops with -1 and one message on stderr naming the path and, for a bad line, its
// number; a good file prints nothing. An identical line given twice counts once, while a different
// record for the same label and type is an error. Overlong lines are refused only when they are
// not comments.
TEST(ZoneFile, LoadRulesAndMessages) {
  temp_dir t;
  struct {
    std::string text;
    int rc, count;
    const char *message;
  } cases[] = {
      {"serial 7\n# comment\n; other\n\n@ A 60 192.0.2.1\nwww A 60 192.0.2.2  \n", 0, 2, ""},
      {"WWW A 60 192.0.2.2\nWWW A 60 192.0.2.2\n", 0, 1, ""},
      {"WWW A 60 192.0.2.2\nwww CNAME 60 shop.luma\n", -1, 1,
       "zone: %s:2: CNAME at www cannot coexist with other data\n"},
      {"www A 60 192.0.2.2\nwww A 60 192.0.2.3\n", -1, 1,
       "zone: %s:2: second A record at www (one record per label and type)\n"},
      {"www A\n", -1, 0, "zone: %s:1: malformed record\n"},
      {"www BOGUS 60 1\n", -1, 0, "zone: %s:1: unknown type BOGUS\n"},
      {"www A 60 1.2.3\n", -1, 0, "zone: %s:1: bad rdata for A\n"},
      {"www TYPE41 60 00\n", -1, 0, "zone: %s:1: bad rdata for TYPE41\n"},
      {"www A 60 " + std::string(2100, '1') + "\n", -1, 0, "zone: %s:1: line too long\n"},
      {"#" + std::string(2100, 'x') + "\n@ A 60 192.0.2.1\n", 0, 1, ""},
  };
  for (auto &c : cases) {
    std::string p = write_zone(t, c.text);
    zone_set *z = new zone_set;
    testing::internal::CaptureStderr();
    int rc = zone_load(z, p.c_str(), "shop");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, c.rc) << c.text.substr(0, 60);
    // The count is compared only after a successful load; on failure just the return code and
    // message are checked.
    if (rc == 0) { EXPECT_EQ(z->count, c.count) << c.text.substr(0, 60); }
    char want[512];
    // The expected message is a format whose %s takes the path of the temporary file.
    snprintf(want, sizeof want, c.message, p.c_str());
    EXPECT_EQ(err, want);
    delete z;
  }
  std::string many;
  // 513 distinct labels, one more than a zone holds, so the capacity limit is hit and not the
  // duplicate rule.
  for (int i = 0; i < 513; i++) {
    many += 'h';
    many += std::to_string(i);
    many += " A 60 192.0.2.1\n";
  }
  zone_set *z = new zone_set;
  std::string p = write_zone(t, many);
  testing::internal::CaptureStderr();
  EXPECT_EQ(zone_load(z, p.c_str(), "shop"), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "zone: " + p + ": too many records\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(zone_load(z, (t / "none").c_str(), "shop"), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "zone: cannot open " + t / "none" + "\n");
  delete z;
}

// Joins a temporary store to an in-memory chain on which key a owns shop. Tests change the chain
// after the oracle is taken and expect the store to see it, so the chain must outlive every use of
// the oracle. The destructor closes the store before the members, including the directory, are
// destroyed.
struct zworld {
  temp_dir t;
  test_key a = make_key(1), b = make_key(2);
  mem_chain chain;
  sp_oracle o;
  sp_state *st;
  zworld() {
    chain.own("shop", a.owner);
    o = chain.oracle();
    st = dns_state_open((t / "z.db").c_str());
  }
  ~zworld() { sp_state_close(st); }
  // Builds a record with TTL 300 and publishes it under shop, signed by key a unless another is
  // passed. It returns -99 when the text does not parse, which keeps that apart from the store's
  // own codes: 1 for accepted, -1 for refused, -3 for a local failure.
  int put(const char *owner, const char *type, const char *text, std::string *why = nullptr, const test_key *k = nullptr) {
    zone_rec r;
    if (zone_build_rec(owner, type, 300, text, &r) != 0) return -99;
    char err[192] = "";
    const test_key &key = k ? *k : a;
    int rc = dns_state_put(st, &o, "shop", &r, key.sec, key.pub, 0, nullptr, 0, err, sizeof err);
    if (why) *why = err;
    return rc;
  }
};

TEST(ZoneState, PublishReadDeleteWipe) {
  zworld w;
  w.chain.tip = 5;
  std::string why;
  ASSERT_EQ(w.put("@", "A", "192.0.2.1", &why), 1) << why;
  uint8_t *blob = nullptr;
  size_t n;
  // The key of the A record at the name itself: no label bytes, then type 0001.
  uint8_t key[2] = {0, 1};
  ASSERT_TRUE(sp_state_get(w.st, "shop", key, 2, &blob, &n));
  sp_op op;
  ASSERT_TRUE(sp_state_op_parse(blob, n, &op));
  EXPECT_EQ(op.anchor_height, 5u); /* a short chain anchors at its tip */
  // The blob belongs to the caller and is freed after the parsed operation has been used.
  free(blob);
  w.chain.tip = 100;
  ASSERT_EQ(w.put("WWW", "A", "192.0.2.2"), 1);
  ASSERT_EQ(w.put("_443._tcp", "TLSA", ("3 1 1 " + std::string(64, 'd')).c_str()), 1);
  /* The same record again is the same operation (deterministic signing). */
  EXPECT_EQ(w.put("www", "A", "192.0.2.2", &why), -1);
  ASSERT_TRUE(sp_state_get(w.st, "shop", (const uint8_t *)"www\0\x01", 5, &blob, &n));
  ASSERT_TRUE(sp_state_op_parse(blob, n, &op));
  // On a long enough chain the anchor sits 6 blocks below the tip: 100 - 6 = 94.
  EXPECT_EQ(op.anchor_height, 94u);
  free(blob);

  zone_set *z = new zone_set;
  ASSERT_EQ(dns_state_zone(w.st, &w.o, "shop", z), 3);
  // Records come back ordered by label bytes: the empty label first, then the underscore (0x5f),
  // then w (0x77).
  EXPECT_STREQ(z->recs[0].label, "");
  EXPECT_STREQ(z->recs[1].label, "_443._tcp");
  EXPECT_STREQ(z->recs[2].label, "www");
  zone_rec one;
  ASSERT_TRUE(dns_state_lookup(w.st, &w.o, "shop", "www", 1, &one));
  EXPECT_EQ(to_hex(one.rdata, 4), "c0000202");
  EXPECT_FALSE(dns_state_lookup(w.st, &w.o, "shop", "www", 28, &one));

  /* Publishing no rdata deletes that label and type. */
  w.chain.tip = 101;
  // The tip is now 101, so the delete is anchored at 95, above the 94 of the record it replaces.
  ASSERT_EQ(w.put("www", "A", ""), 1);
  EXPECT_EQ(dns_state_zone(w.st, &w.o, "shop", z), 2);
  EXPECT_FALSE(dns_state_lookup(w.st, &w.o, "shop", "www", 1, &one));

  /* A wipe keeps records of its own anchor block. */
  w.chain.tip = 102;
  ASSERT_EQ(w.put("mail", "A", "192.0.2.9"), 1);
  char err[192];
  // With the tip at 102 both the mail record and the wipe are anchored at 96. The records anchored
  // at 5 and 94 lie below that and go; mail stays, and 96 becomes the floor of the name.
  ASSERT_EQ(dns_state_clear(w.st, &w.o, "shop", w.a.sec, w.a.pub, 0, nullptr, 0, err, sizeof err), 1) << err;
  EXPECT_EQ(dns_state_zone(w.st, &w.o, "shop", z), 1);
  EXPECT_STREQ(z->recs[0].label, "mail");
  EXPECT_EQ(sp_state_floor(w.st, "shop"), 96);

  /* Local failures. */
  zone_rec r;
  ASSERT_EQ(zone_build_rec("@", "A", 60, "192.0.2.1", &r), 0);
  w.chain.tip = -1;
  // Without a tip there is no block to anchor to, so the call fails locally with -3 and its own
  // message.
  EXPECT_EQ(dns_state_put(w.st, &w.o, "shop", &r, w.a.sec, w.a.pub, 0, nullptr, 0, err, sizeof err), -3);
  EXPECT_STREQ(err, "no usable anchor (chain not synced?)");
  w.chain.tip = 103;
  EXPECT_EQ(dns_state_put(w.st, &w.o, "Shop", &r, w.a.sec, w.a.pub, 0, nullptr, 0, err, sizeof err), -3);
  EXPECT_STREQ(err, "op build failed");
  // The record is edited directly to reach the upper limits without going through the text parser:
  // a 63-byte label with RDATA of exactly ZONE_RDATA_MAX is still accepted, and one byte more is
  // not.
  memset(r.label, 'a', 63);
  r.label[63] = 0;
  r.rdata_len = ZONE_RDATA_MAX;
  r.type = 99;
  EXPECT_EQ(dns_state_put(w.st, &w.o, "shop", &r, w.a.sec, w.a.pub, 0, nullptr, 0, err, sizeof err), 1);
  r.rdata_len = ZONE_RDATA_MAX + 1;
  EXPECT_EQ(dns_state_put(w.st, &w.o, "shop", &r, w.a.sec, w.a.pub, 0, nullptr, 0, err, sizeof err), -3);
  EXPECT_STREQ(err, "rdata too long");
  delete z;
}

// Reads ask the oracle who owns the name, so a transfer or lapse hides the old rows at once, while
// they are still stored. The sweep then removes them, and the new owner can publish under the same
// key.
TEST(ZoneState, OldOwnersRecordsStopAnsweringAtOnce) {
  zworld w;
  ASSERT_EQ(w.put("@", "A", "192.0.2.1"), 1);
  zone_set *z = new zone_set;
  uint8_t before[32], after[32];
  dns_state_digest(w.st, "shop", before);
  ASSERT_EQ(dns_state_zone(w.st, &w.o, "shop", z), 1);
  w.chain.own("shop", w.b.owner);
  EXPECT_EQ(dns_state_zone(w.st, &w.o, "shop", z), 0);
  zone_rec r;
  EXPECT_FALSE(dns_state_lookup(w.st, &w.o, "shop", nullptr, 1, &r));
  /* Lapsed: nothing answers either. */
  w.chain.owners.clear();
  EXPECT_EQ(dns_state_zone(w.st, &w.o, "shop", z), 0);
  w.chain.own("shop", w.b.owner);
  EXPECT_EQ(dns_state_sweep(w.st, &w.o), 1);
  dns_state_digest(w.st, "shop", after);
  EXPECT_NE(to_hex(before, 32), to_hex(after, 32));
  // Passing no oracle reads the rows without the ownership check, so zero here shows that they are
  // really gone.
  EXPECT_EQ(dns_state_zone(w.st, nullptr, "shop", z), 0); /* wiped, not only hidden */
  w.chain.tip = 101;
  ASSERT_EQ(w.put("@", "A", "192.0.2.7", nullptr, &w.b), 1);
  ASSERT_EQ(dns_state_zone(w.st, &w.o, "shop", z), 1);
  EXPECT_EQ(to_hex(z->recs[0].rdata, 4), "c0000207");
  delete z;
}

TEST(ZoneState, ListsAtMost512RecordsAndDigestsTombstones) {
  zworld w;
  /* Rows written straight through the door, 520 puts and a few deletes, on
  ** a budget big enough to hold them. */
  for (int i = 0; i < 530; i++) {
    char label[16];
    // Padding to three digits makes byte order agree with numeric order, so the record at index
    // 511 is h511.
    snprintf(label, sizeof label, "h%03d", i);
    uint8_t key[8];
    int kn = dns_key_pack(label, 1, key, sizeof key);
    bytes value = hex_bytes("3c01020304");
    // The last 10 operations delete labels that were never published, so they add tombstones and
    // no live records. All 530 share anchor 90.
    bytes op = i < 520 ? make_op(SP_OP_PUT, "shop", bytes(key, key + kn), value, 90, w.a)
                       : make_op(SP_OP_DEL, "shop", bytes(key, key + kn), {}, 90, w.a);
    char err[192];
    ASSERT_EQ(sp_state_admit(w.st, &w.o, 1 << 20, SP_SCOPE_DNS, op.data(), op.size(), err, sizeof err), 1) << err;
  }
  zone_set *z = new zone_set;
  // 520 records are live, yet the listing stops at 512 and returns that count instead of failing.
  EXPECT_EQ(dns_state_zone(w.st, &w.o, "shop", z), 512);
  EXPECT_STREQ(z->recs[511].label, "h511");
  delete z;
  uint8_t d1[32], d2[32];
  dns_state_digest(w.st, "shop", d1);
  uint8_t key[8];
  int kn = dns_key_pack("h000", 1, key, sizeof key);
  // Anchored at 91, one above the stored record, so the delete takes its place.
  bytes del = make_op(SP_OP_DEL, "shop", bytes(key, key + kn), {}, 91, w.a);
  char err[192];
  ASSERT_EQ(sp_state_admit(w.st, &w.o, 1 << 20, SP_SCOPE_DNS, del.data(), del.size(), err, sizeof err), 1);
  dns_state_digest(w.st, "shop", d2);
  // The deleted row still counts in the digest as a tombstone, so two stores that differ only in a
  // deletion can be told apart.
  EXPECT_NE(to_hex(d1, 32), to_hex(d2, 32));
  uint8_t unknown[32], zero_state[36] = {0}, expect[32];
  dns_state_digest(w.st, "nothere", unknown);
  // A name with no rows still has a defined digest: the hash of 36 zero bytes.
  sp_sha256(zero_state, sizeof zero_state, expect);
  EXPECT_EQ(to_hex(unknown, 32), to_hex(expect, 32));
}

}  // namespace
