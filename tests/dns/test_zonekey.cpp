/* The zone plane's configuration and the zone key's certificates. */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "dns/dnsnet.h"
#include "dns/sp/cert.h"
#include "tests/support/fixtures.h"
#include "wallet/signer.h"
#include "zone_support.h"

namespace {

void use_wallet(const test_key &k) {
  WLT.ready = 1;
  memcpy(WLT.privkey, k.sec, 32);
  memcpy(WLT.pubkey, k.pub, 33);
}

sp_cert parse(const uint8_t *c, int len) {
  sp_cert pc;
  EXPECT_EQ(sp_cert_parse(SP_CERT_OWNER_KEY, c, (size_t)len, &pc), 1);
  return pc;
}

TEST(ZoneKey, CertificateSignedOnceRenewedAndNeverReusedAcrossOwnerKeys) {
  temp_dir t;
  std::string db = t / "lum.db";
  ASSERT_EQ(zonekey_boot("lum", db.c_str()), 1);
  struct stat sb;
  ASSERT_EQ(stat((t / "zonekey-lum.key").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  test_key a = make_key(1), b = make_key(2);
  use_wallet(a);
  uint8_t c1[256], c2[256];
  int n1 = zonekey_cert("shop", 1000, c1, sizeof c1);
  ASSERT_GT(n1, 0);
  sp_cert p1 = parse(c1, n1);
  EXPECT_EQ(p1.not_after, 1000u + 129600);
  EXPECT_EQ(memcmp(p1.owner_pubkey, a.pub, 33), 0);
  ASSERT_EQ(stat((t / "zonecert-lum-shop.bin").c_str(), &sb), 0);
  /* reused while it has more than a week of blocks left, from cache or file */
  EXPECT_EQ(zonekey_cert("shop", 2000, c2, sizeof c2), n1);
  EXPECT_EQ(memcmp(c1, c2, (size_t)n1), 0);
  zonekey_forget();
  EXPECT_EQ(zonekey_cert("shop", 2000, c2, sizeof c2), n1);
  EXPECT_EQ(memcmp(c1, c2, (size_t)n1), 0);
  /* renewed when 10080 or fewer blocks remain */
  int n3 = zonekey_cert("shop", 1000 + 129600 - 10080, c2, sizeof c2);
  ASSERT_GT(n3, 0);
  EXPECT_EQ(parse(c2, n3).not_after, 1000u + 129600 - 10080 + 129600);
  /* a restored wallet with another key delegates afresh, cache and file alike */
  use_wallet(b);
  int n4 = zonekey_cert("shop", 1000, c2, sizeof c2);
  ASSERT_GT(n4, 0);
  EXPECT_EQ(memcmp(parse(c2, n4).owner_pubkey, b.pub, 33), 0);
  zonekey_forget();
  use_wallet(a);
  int n5 = zonekey_cert("shop", 1000, c2, sizeof c2);
  ASSERT_GT(n5, 0);
  EXPECT_EQ(memcmp(parse(c2, n5).owner_pubkey, a.pub, 33), 0);
  /* a second boot loads the same key */
  uint8_t k1[33], k2[33];
  ASSERT_EQ(zonekey_pubkey(k1), 1);
  ASSERT_EQ(zonekey_boot("lum", db.c_str()), 1);
  ASSERT_EQ(zonekey_pubkey(k2), 1);
  EXPECT_EQ(memcmp(k1, k2, 33), 0);
  WLT.ready = 0;
}

TEST(ZonePlaneConf, FileWrittenOnceAndVariablesWin) {
  temp_dir t;
  std::string db = t / "lum.db";
  unsetenv("LUMANET_DNS_PEER");
  unsetenv("LUMANET_DNS_PORT");
  unsetenv("LUMANET_DNS_LISTEN");
  ASSERT_EQ(dnsnet_boot("lum", db.c_str()), 1);
  std::string text = slurp(t / "dns-lum.conf");
  EXPECT_EQ(text.size(), 671u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 13);
  EXPECT_EQ(std::string(dnsnet_store_path()), t / "dns-lum.db");
  dnsnet_conf c;
  dnsnet_conf_get(&c);
  EXPECT_EQ(c.dns_port, 15353);
  EXPECT_EQ(c.npeers, 0);
  std::ofstream(t / "dns-lum.conf", std::ios::app) << "  peer = 10.0.0.1:22556\t\npeer=10.0.0.1:22556\nlisten=0\n# dns_port=1\nbogus=1\n";
  ASSERT_EQ(dnsnet_boot("lum", db.c_str()), 1);
  dnsnet_conf_get(&c);
  EXPECT_EQ(c.npeers, 1);
  EXPECT_EQ(c.listen, 0);
  /* a peer variable without a port is ignored, and still forgets the file's */
  setenv("LUMANET_DNS_PEER", "10.0.0.9", 1);
  setenv("LUMANET_DNS_PORT", "25000", 1);
  ASSERT_EQ(dnsnet_boot("lum", db.c_str()), 1);
  dnsnet_conf_get(&c);
  EXPECT_EQ(c.npeers, 0);
  EXPECT_EQ(c.dns_port, 25000);
  unsetenv("LUMANET_DNS_PEER");
  unsetenv("LUMANET_DNS_PORT");
  /* publishing while the plane is not running is dropped with a reason */
  zone_rec r;
  ASSERT_EQ(zone_build_rec("www", "A", 300, "192.0.2.1", &r), 0);
  EXPECT_EQ(dnsnet_publish("shop", &r), 0);
  dnsnet_status_t s;
  dnsnet_status(&s);
  EXPECT_STREQ(s.last_refusal, "dns engine offline");
  EXPECT_STREQ(s.last_publish, "publish DROPPED (engine offline: not started)");
}

}  // namespace
