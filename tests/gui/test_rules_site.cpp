/*
** The DNS and SSL screens' rules: record data as text by type and size,
** safe cuts, which records the table lists, the row shown, the storage
** bar, which certificate files belong to a name and in what order, and
** the key pin's label and state.
*/
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gui/model.h"
#include "gui/rules_site.h"

namespace {

// Builds one record from raw bytes. The data must fit r.rdata, as the copy does not check its
// length. The copy is skipped for empty data because data() of an empty vector may be null, which
// memcpy does not allow even for 0 bytes.
zone_rec rec(uint16_t type, const std::vector<uint8_t> &data, const char *label = "") {
  zone_rec r = {};
  snprintf(r.label, sizeof r.label, "%s", label);
  r.type = type;
  r.ttl = 3600;
  r.rdata_len = (uint16_t)data.size();
  if (!data.empty()) memcpy(r.rdata, data.data(), data.size());
  return r;
}

// The size is the whole room given to the rule, final NUL included, so tests can force a cut. The
// default has to hold two hex digits for each byte of the largest record. The returned string is
// copied out before buf is freed.
std::string text_of(const zone_rec &r, size_t size = 2048) {
  std::vector<char> buf(size);
  return site_rdata_str(r, buf.data(), buf.size());
}

/* A literal's bytes, embedded NULs included, without the final NUL. */
template <size_t N>
std::vector<uint8_t> bytes(const char (&s)[N]) {
  // N comes from the array type, so a zero byte inside the literal, as in the MX data, does not
  // end it the way strlen would.
  return std::vector<uint8_t>(s, s + N - 1);
}

// Builds the 35 bytes of a key pin: the first byte chosen by the test, then 1 and 1, then the 32
// key bytes. The managed pins start with 3.
std::vector<uint8_t> pin_data(uint8_t first, const uint8_t spki[32]) {
  std::vector<uint8_t> d(3 + 32); /* sized first: g++ 12 misreads an insert after a list */
  d[0] = first;
  d[1] = d[2] = 1;
  memcpy(d.data() + 3, spki, 32);
  return d;
}

}  // namespace

// Data that does not fit its type is shown as lower-case hex, so three bytes in an A record give
// "0a0000". TXT differs: if the first length byte does not cover exactly the rest, the bytes are
// shown as they are, length bytes included. An NS name that is only a compression pointer also
// falls back to hex.
TEST(SiteRdata, ByTypeAndSize) {
  struct row {
    uint16_t type;
    std::vector<uint8_t> data;
    const char *want;
  };
  // In the CNAME literal "\x07" stands apart from "example" because e is a hex digit and would be
  // read into the escape.
  const row ROWS[] = {
      {99, {0xde, 0xad, 0x01}, "dead01"},
      {ZONE_T_TXT, bytes("\x05hello"), "hello"},
      {ZONE_T_TXT, bytes("\x02hi\x03you"), "\x02hi\x03you"},
      {ZONE_T_TXT, bytes("\x09short"), "\x09short"},
      {ZONE_T_A, {10, 0, 0, 254}, "10.0.0.254"},
      {ZONE_T_A, {10, 0, 0}, "0a0000"},
      {ZONE_T_A, {1, 2, 3, 4, 5}, "0102030405"},
      {ZONE_T_AAAA, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:db8::1"},
      {ZONE_T_AAAA, {0x20, 0x01}, "2001"},
      {ZONE_T_MX, bytes("\x00\x0a\x04mail\x04shop\x00"), "10 mail.shop"},
      {ZONE_T_MX, {0, 10}, "000a"},
      {ZONE_T_CNAME, bytes("\x03www\x07" "example\x03org\x00"), "www.example.org"},
      {ZONE_T_CNAME, bytes("\x09www"), "09777777"},
      {ZONE_T_NS, {0xc0, 0x0c}, "c00c"},
      {ZONE_T_SSHFP, {1, 2, 0xAB, 0xCD}, "1 2 abcd"},
      {ZONE_T_SSHFP, {1}, "01"},
      {ZONE_T_TLSA, {3, 1, 1, 0x0f, 0xf0}, "3 1 1 0ff0"},
      {ZONE_T_TLSA, {3, 1}, "0301"},
  };
  for (const row &r : ROWS) {
    EXPECT_EQ(text_of(rec(r.type, r.data)), r.want) << "type " << r.type;
  }
}

TEST(SiteRdata, CutsWithinTheBufferAtACharacter) {
  /* "é" is two bytes: a cut through it drops the whole character. */
  zone_rec txt = rec(ZONE_T_TXT, bytes("\x06" "ab\xc3\xa9" "cd"));
  // Four bytes leave room for three plus the NUL. The third would be the first half of "é", so the
  // text ends at "ab"; one byte more lets the whole character in.
  EXPECT_EQ(text_of(txt, 4), "ab");
  EXPECT_EQ(text_of(txt, 5), "ab\xc3\xa9");
  EXPECT_EQ(text_of(txt, 1), "");

  std::vector<uint8_t> big(ZONE_RDATA_MAX, 0xff);
  zone_rec hex = rec(99, big);
  char buf[16];
  memset(buf, 'Z', sizeof buf);
  // The rule is told 9 bytes although buf has 16: eight digits and the NUL fill buf[0] to buf[8],
  // and the Z at buf[9] shows that nothing was written past the limit.
  site_rdata_str(hex, buf, 9);
  EXPECT_STREQ(buf, "ffffffff");
  EXPECT_EQ(buf[9], 'Z');
  EXPECT_EQ(text_of(hex).size(), 2u * ZONE_RDATA_MAX);
}

// A record is managed only if it is a TLSA record and its label is _443._tcp, alone or followed by
// a host. The TLSA record for port 25 and the TXT record at _443._tcp each meet only half of that,
// so both stay in the list.
TEST(SiteZoneList, ManagedPinsAreNotCounted) {
  static zone_set z;
  // z is static and keeps its contents after the test ends, so it is cleared here in case the
  // tests are repeated in one process.
  z = {};
  uint8_t spki[32] = {};
  z.recs[0] = rec(ZONE_T_A, {1, 2, 3, 4});
  z.recs[1] = rec(ZONE_T_TLSA, pin_data(3, spki), "_443._tcp");
  z.recs[2] = rec(ZONE_T_TLSA, pin_data(3, spki), "_443._tcp.shop");
  z.recs[3] = rec(ZONE_T_TLSA, pin_data(3, spki), "_25._tcp");
  z.recs[4] = rec(ZONE_T_TXT, bytes("\x03" "abc"), "_443._tcp");
  z.count = 5;
  int idx[8], managed = -1;
  int n = site_rec_listed(z, idx, 8, &managed);
  ASSERT_EQ(n, 3);
  EXPECT_EQ(managed, 2);
  // idx holds positions in z.recs, not a fresh numbering: 0, 3 and 4, with the managed records 1
  // and 2 left out.
  EXPECT_EQ(idx[0], 0);
  EXPECT_EQ(idx[1], 3);
  EXPECT_EQ(idx[2], 4);
  char buf[32];
  EXPECT_STREQ(site_rec_count_str(n, buf, sizeof buf), "3 records");
  EXPECT_STREQ(site_rec_count_str(1, buf, sizeof buf), "1 record");
  EXPECT_STREQ(site_rec_count_str(0, buf, sizeof buf), "0 records");
}

// The wanted row is kept if it is in range and not a claim; otherwise the first row that is not a
// claim is taken, here row 1. With none to take the result is -1, which a caller must not use as
// an index.
TEST(SitePick, SkipsClaimsAndBadRows) {
  const int S[] = {NS_CLAIMING, NS_OWNED, NS_CLAIMING, NS_LISTED};
  EXPECT_EQ(site_pick_row(S, 4, 3), 3);
  EXPECT_EQ(site_pick_row(S, 4, 2), 1);
  EXPECT_EQ(site_pick_row(S, 4, -1), 1);
  EXPECT_EQ(site_pick_row(S, 4, 4), 1);
  EXPECT_EQ(site_pick_row(S, 1, 0), -1);
  EXPECT_EQ(site_pick_row(S, 0, 0), -1);
}

// The cases sit on both sides of each step: the bar appears at 25 and turns orange at 6964. A
// negative or far too large amount must still give a fraction from 0 to 1.
TEST(SiteStorage, BarFractionAndColour) {
  struct row {
    long long used;
    int shown, orange;
  } const ROWS[] = {{-1, 0, 0}, {0, 0, 0}, {24, 0, 0}, {25, 1, 0}, {6963, 1, 0}, {6964, 1, 1}, {100000, 1, 1}};
  for (const row &r : ROWS) {
    site_bar b = site_storage_bar(r.used);
    EXPECT_EQ(b.shown, r.shown) << r.used;
    EXPECT_EQ(b.orange, r.orange) << r.used;
    EXPECT_GE(b.frac, 0.f);
    EXPECT_LE(b.frac, 1.f);
  }
}

// The host is what stands between "origin-" and ".luma.crt". It must be the name itself or end in
// a dot and the name, so "xshop" does not belong to "shop". Empty labels, a slash in the host and
// anything before or after the pattern are refused.
TEST(SiteCerts, WhichFilesBelongToTheName) {
  struct row {
    const char *file, *name, *host;
  } const ROWS[] = {
      {"origin-alpha.luma.crt", "alpha", "alpha"},
      {"origin-shop.alpha.luma.crt", "alpha", "shop.alpha"},
      {"origin-a.b.alpha.luma.crt", "alpha", "a.b.alpha"},
      {"origin-x.luma.crt", "x", "x"},
      {"origin-xshop.luma.crt", "shop", nullptr},
      {"origin-shop.luma.crt", "hop", nullptr},
      {"origin-.alpha.luma.crt", "alpha", nullptr},
      {"origin-a..alpha.luma.crt", "alpha", nullptr},
      {"origin-alpha.luma.key", "alpha", nullptr},
      {"origin-alpha.luma.crt.bak", "alpha", nullptr},
      {"origin-.luma.crt", "", nullptr},
      {"origin-alpha.luma.crt", "beta", nullptr},
      {"xorigin-alpha.luma.crt", "alpha", nullptr},
      {"origin-a/b.alpha.luma.crt", "alpha", nullptr},
  };
  for (const row &r : ROWS) {
    char host[SITE_HOST_MAX] = "unchanged";
    int ok = site_cert_file(r.file, r.name, host, sizeof host);
    EXPECT_EQ(ok, r.host != nullptr) << r.file;
    if (r.host) {
      EXPECT_STREQ(host, r.host) << r.file;
    }
  }
  /* 79 characters is the longest file name taken (a 63-byte host). */
  std::string f79 = "origin-" + std::string(57, 's') + ".alpha.luma.crt";
  // 7 characters of "origin-", 57 of s and 15 of ".alpha.luma.crt" make 79, with a host of 57 + 6
  // = 63. One more s goes over the limit.
  std::string f80 = "origin-" + std::string(58, 's') + ".alpha.luma.crt";
  ASSERT_EQ(f79.size(), 79u);
  char host[SITE_HOST_MAX];
  EXPECT_EQ(site_cert_file(f79.c_str(), "alpha", host, sizeof host), 1);
  EXPECT_EQ(strlen(host), 63u);
  EXPECT_EQ(site_cert_file(f80.c_str(), "alpha", host, sizeof host), 0);
}

TEST(SiteCerts, ApexFirstSubdomainAfterAtMostSixteen) {
  std::vector<std::string> names = {"readme.txt", "origin-shop.alpha.luma.crt", "origin-alpha.luma.key",
                                    "origin-alpha.luma.crt", "origin-beta.luma.crt"};
  for (int i = 0; i < 20; i++) names.push_back("origin-s" + std::to_string(100 + i) + ".alpha.luma.crt");
  std::vector<const char *> files;
  // These pointers lead into the strings in names, so they are taken only after the last
  // push_back; growing the vector later could leave them dangling.
  for (const std::string &s : names) files.push_back(s.c_str());

  site_cert certs[SITE_CERTS_MAX + 4];
  // The first three files hold only one certificate for alpha, as the key file does not count.
  // Taking five adds the one for the apex and skips beta.
  int n = site_cert_collect(files.data(), 3, "alpha", certs, SITE_CERTS_MAX);
  ASSERT_EQ(n, 1);
  n = site_cert_collect(files.data(), 5, "alpha", certs, SITE_CERTS_MAX);
  ASSERT_EQ(n, 2);
  // Collecting keeps the order of the files, which puts shop.alpha first here; only the sort moves
  // the apex to the front.
  site_cert_sort(certs, n);
  EXPECT_STREQ(certs[0].host, "alpha");
  EXPECT_EQ(certs[0].apex, 1);
  EXPECT_STREQ(certs[1].host, "shop.alpha");
  EXPECT_EQ(certs[1].apex, 0);
  EXPECT_STREQ(site_cert_chip(certs[1]), "SUBDOMAIN · SEPARATE KEY");
  certs[0].wildcard = 1;
  EXPECT_STREQ(site_cert_chip(certs[0]), "DEFAULT · COVERS ALL");
  certs[0].wildcard = 0;
  EXPECT_STREQ(site_cert_chip(certs[0]), "APEX ONLY");

  /* Two names and twenty more subdomain files: the sixteen first found. */
  n = site_cert_collect(files.data(), (int)files.size(), "alpha", certs, SITE_CERTS_MAX);
  ASSERT_EQ(n, SITE_CERTS_MAX);
  // The list is full after shop, the apex and fourteen numbered files, s100 to s113. The limit
  // applies in file order, before any sorting.
  EXPECT_STREQ(certs[SITE_CERTS_MAX - 1].host, "s113.alpha");
}

// Each pair is turned from host to label and back, so the two functions must undo each other. The
// apex has no suffix after _443._tcp, and a subdomain has its part in front of the name.
TEST(SitePins, LabelsBothWays) {
  struct row {
    const char *host, *label;
  } const ROWS[] = {{"alpha", "_443._tcp"}, {"shop.alpha", "_443._tcp.shop"}, {"a.b.alpha", "_443._tcp.a.b"}};
  char buf[SITE_HOST_MAX + 16];
  for (const row &r : ROWS) {
    ASSERT_EQ(site_pin_label(r.host, "alpha", buf, sizeof buf), 1) << r.host;
    EXPECT_STREQ(buf, r.label);
    ASSERT_EQ(site_pin_host(r.label, "alpha", buf, sizeof buf), 1) << r.label;
    EXPECT_STREQ(buf, r.host);
  }
  EXPECT_EQ(site_pin_label("xalpha", "alpha", buf, sizeof buf), 0);
  EXPECT_EQ(site_pin_label("beta", "alpha", buf, sizeof buf), 0);
  // A dot with nothing after it names no host, and in the next case the text after _tcp lacks its
  // dot.
  EXPECT_EQ(site_pin_host("_443._tcp.", "alpha", buf, sizeof buf), 0);
  EXPECT_EQ(site_pin_host("_443._tcpx", "alpha", buf, sizeof buf), 0);
  EXPECT_EQ(site_pin_host("_25._tcp", "alpha", buf, sizeof buf), 0);
  char small[8];
  // The label needs 14 characters and a NUL. It is refused and the buffer left empty, since a
  // label cut short would name a different host.
  EXPECT_EQ(site_pin_label("shop.alpha", "alpha", small, sizeof small), 0);
  EXPECT_STREQ(small, "");
}

// Only a record of exactly 35 bytes, starting with 3 and holding this key, is OK. Another key,
// another first byte or one extra byte makes it OTHER, while a record without data counts as no
// pin, just like a null pointer.
TEST(SitePins, StatusFromTheRecord) {
  uint8_t key[32], other[32];
  for (int i = 0; i < 32; i++) key[i] = (uint8_t)i, other[i] = (uint8_t)(i + 1);
  zone_rec same = rec(ZONE_T_TLSA, pin_data(3, key), "_443._tcp");
  zone_rec diff = rec(ZONE_T_TLSA, pin_data(3, other), "_443._tcp");
  zone_rec usage2 = rec(ZONE_T_TLSA, pin_data(2, key), "_443._tcp");
  std::vector<uint8_t> longer = pin_data(3, key);
  longer.push_back(0);
  zone_rec extra = rec(ZONE_T_TLSA, longer, "_443._tcp");
  zone_rec empty = rec(ZONE_T_TLSA, {}, "_443._tcp");
  struct row {
    const zone_rec *pin;
    int want;
  } const ROWS[] = {{&same, SITE_PIN_OK}, {&diff, SITE_PIN_OTHER}, {&usage2, SITE_PIN_OTHER},
                    {&extra, SITE_PIN_OTHER}, {&empty, SITE_PIN_NONE}, {nullptr, SITE_PIN_NONE}};
  for (const row &r : ROWS) EXPECT_EQ(site_pin_status(r.pin, key), r.want);

  static zone_set z;
  z = {};
  // The TXT record has the same label as the pin and comes before it, so a search by label alone
  // would return the wrong record.
  z.recs[0] = rec(ZONE_T_TXT, bytes("\x01x"), "_443._tcp.shop");
  z.recs[1] = same;
  z.recs[2] = rec(ZONE_T_TLSA, pin_data(3, other), "_443._tcp.shop");
  z.count = 3;
  EXPECT_EQ(site_pin_find(z, "_443._tcp"), &z.recs[1]);
  EXPECT_EQ(site_pin_find(z, "_443._tcp.shop"), &z.recs[2]);
  EXPECT_EQ(site_pin_find(z, "_443._tcp.www"), nullptr);

  char text[80];
  site_pin_text(key, text, sizeof text);
  // The key bytes run from 0 to 31, so the hex counts from 00 to 1f and a swapped or skipped byte
  // shows at once. The text takes 6 + 64 characters and a NUL.
  EXPECT_EQ(std::string(text), "3 1 1 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
}
