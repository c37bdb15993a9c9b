/* lumanet-inspect zoneop and zonecert on files of real operations and
** certificates: every field, the verdict and the exit status. */
#include <gtest/gtest.h>

#include <fstream>

#include "dns/dns_state.h"
#include "tests/dns/zone_support.h"
#include "tests/support/fixtures.h"

namespace {

// Writes an operation or certificate to a file in the temp directory and returns its path for a
// command line. With hex set, the file holds hex text and a newline instead of raw bytes. The
// stream closes on return, so the file is complete before the tool runs.
std::string write_file(const temp_dir &t, const std::string &name, const bytes &b, bool hex) {
  std::string p = t / name;
  std::ofstream f(p, std::ios::binary);
  if (hex) f << to_hex(b.data(), b.size()) << "\n";
  else f.write((const char *)b.data(), (std::streamsize)b.size());
  return p;
}

TEST(Inspect, ZoneOperationsAndCertificates) {
  temp_dir t;
  test_key owner = make_key(1), hot = make_key(2);
  uint8_t cb[256];
  // The owner's key signs this delegation to the hot key, so operations signed by hot still report
  // the owner's address.
  long cn = sp_cert_build_p2pkh("shop", 4, owner.sec, hot.pub, SP_SCOPE_DNS, 500, cb, sizeof cb);
  bytes cert(cb, cb + cn);
  uint8_t key[8];
  int kn = dns_key_pack("www", ZONE_T_A, key, sizeof key);
  // The value is a compact-size TTL followed by rdata: fd 10 0e is little-endian 0x0e10 = 3600,
  // and c0000207 is 192.0.2.7.
  bytes put = make_op(SP_OP_PUT, "shop", bytes(key, key + kn), hex_bytes("fd100ec0000207"), 90, hot, 1, cert);
  // TTL byte 3c is 60, leaving five rdata bytes where an A record takes four. The owner signs
  // directly, without a certificate.
  bytes bad_rec = make_op(SP_OP_PUT, "shop", bytes(key, key + kn), hex_bytes("3cc0000207ff"), 90, owner);
  // The anchor equals the certificate's not_after: 500 already counts as expired, while 90 above
  // passes.
  bytes late = make_op(SP_OP_DEL, "shop", bytes(key, key + kn), {}, 500, hot, 1, cert);
  bytes tampered = put;
  tampered[tampered.size() - 70] ^= 1; /* inside the signer key region: id and key change */
  uint8_t zero_cert[256];
  // With not_after 0, no anchor height comes before the expiry.
  long zn = sp_cert_build_p2pkh("shop", 4, owner.sec, hot.pub, SP_SCOPE_DNS, 0, zero_cert, sizeof zero_cert);
  struct {
    std::string args;
    int status;
    std::vector<std::string> lines;
    // Compared exactly with stderr; an empty string means the text is not compared, not that
    // stderr must be empty.
    std::string err;
  } cases[] = {
      {"zoneop " + write_file(t, "put.hex", put, true), 0,
       {"kind put", "name shop", "name_valid 1", "key_label www", "key_type A", "anchor_height 90", "ttl 3600",
        "rdata 192.0.2.7", "cert_kind 1", "cert_name shop", "cert_owner " + to_hex(owner.owner, 20),
        "cert_scope 0x20", "cert_not_after 500", "cert_signatures 1", "owner " + to_hex(owner.owner, 20),
        "low_s 1", "signature_ok 1", "cert_ok 1", "record_ok 1", "verdict pass"},
       ""},
      {"zoneop " + write_file(t, "bad.bin", bad_rec, false), 1, {"record_ok 0"},
       "inspect: bad record: A rdata must be 4 bytes\n"},
      {"zoneop " + write_file(t, "late.bin", late, false), 1, {"kind del", "cert_ok 0"},
       "inspect: certificate expired at the anchor\n"},
      {"zoneop " + write_file(t, "tampered.bin", tampered, false), 1, {}, ""},
      {"zoneop " + write_file(t, "short.bin", bytes(put.begin(), put.end() - 1), false), 1, {},
       "inspect: zone operation does not parse: not exactly 97 bytes after the certificate\n"},
      {"zonecert " + write_file(t, "c.bin", cert, false), 0,
       {"cert_kind 1", "cert_delegate " + to_hex(hot.pub, 33), "cert_scope_dns 1", "length 141", "cert_ok 1",
        "verdict pass"},
       ""},
      {"zonecert " + write_file(t, "c0.bin", bytes(zero_cert, zero_cert + zn), false), 1, {"cert_ok 0"},
       "inspect: certificate expired at the anchor\n"},
      {"zonecert " + write_file(t, "c2.bin", cert, false) + " --kind 2", 1, {},
       "inspect: not a kind-2 delegation certificate\n"},
      {"zonecert " + write_file(t, "ct.bin", [&] { bytes b = cert; b.push_back(0); return b; }(), false), 1, {},
       "inspect: trailing bytes after the certificate\n"},
      {"zoneop", 2, {}, ""},
      {"zonecert x --kind 3", 2, {}, ""},
  };
  for (auto &c : cases) {
    run_result r = run_cmd(bin_path("tools/lumanet-inspect") + " " + c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out << r.err;
    // The added newline pins the end of the value, so "length 141" cannot match "length 1410".
    for (const std::string &l : c.lines) EXPECT_NE(r.out.find(l + "\n"), std::string::npos) << c.args << ": " << l;
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err) << c.args;
    }
    if (c.status == 2) {
      EXPECT_EQ(r.err.rfind("usage: lumanet-inspect", 0), 0u);
    }
    // A failed verdict gives exactly one line of stderr, which also covers the tampered case,
    // whose wording is left open.
    if (c.status == 1) {
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
  }
}

}  // namespace
