/*
** lumanet-zone: an owner's zone edits without a window.
**
**   lumanet-zone [--coin C] [--db PATH] [--offline] VERB
**
** Requests go to the running node's publish queue through its control
** socket (the node signs, admits and gossips them); with --offline the tool
** signs into the zone store itself, for the node's next start. Results are
** `key value` lines; a refusal is one line on standard error and exit 1;
** bad arguments print the usage text and exit 2.
*/
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "dns/dns_chain.h"
#include "dns/dns_state.h"
#include "dns/dnsnet.h"
#include "dns/sp/cert.h"
#include "dns/sp/view.h"
#include "dns/zone.h"
#include "dns/zonectl.h"
#include "wallet/signer.h"

// Turns a command line into text request lines and carries them out one at a time. main parses the
// options and requests builds the lines, then both paths consume the same text: online,
// zonectl_call sends a line to the node and print_reply turns the answer into an exit status;
// offline, offline_one parses the line again, picks a signing key and writes to the zone store
// that offline_ctx holds. The first line that fails ends the run, and nothing here undoes the
// lines done before it.
int zonekey_secret(uint8_t out32[32]);

namespace {

const char USAGE[] =
    "usage: lumanet-zone [--coin C] [--db PATH] [--offline] show NAME|add NAME 'LABEL TYPE TTL RDATA'|"
    "delete NAME LABEL TYPE|wipe NAME|load NAME ZONEFILE|status\n";

// rest holds the verb followed by its operands. db stays empty unless --db is given; main fills it
// in after parsing, because the default depends on the final coin.
struct args {
  std::string coin = "lum", db;
  bool offline = false;
  std::vector<std::string> rest;
};

int refuse(const std::string &why) {
  fprintf(stderr, "zone: %s\n", why.c_str());
  return 1;
}

/* Prints a node reply: "ok" then lines, or a refusal. */
int print_reply(const std::string &reply) {
  // The newline is part of the match, so a bare "ok" without one is treated as a refusal.
  // "ok\nrecords 2\n" prints just "records 2".
  if (reply.rfind("ok\n", 0) == 0) {
    fputs(reply.c_str() + 3, stdout);
    return 0;
  }
  // Trailing newlines are dropped because refuse adds its own, which keeps the refusal to one
  // line.
  std::string r = reply.rfind("refused ", 0) == 0 ? reply.substr(8) : reply;
  while (!r.empty() && r.back() == '\n') r.pop_back();
  return refuse(r);
}

/* The request lines of a verb. */
int requests(const args &a, std::vector<std::string> *out) {
  // Returns 1 with the lines ready, 0 when the verb and its operand count match no form, and -1
  // when the zone file did not load. Reading r[0] needs a non-empty rest, which main checks before
  // calling.
  const std::vector<std::string> &r = a.rest;
  const std::string &v = r[0];
  if (v == "status" && r.size() == 1) out->push_back("status");
  else if ((v == "show" || v == "wipe") && r.size() == 2) out->push_back(v + " " + r[1]);
  else if (v == "add" && r.size() == 3) out->push_back("add " + r[1] + " " + r[2]);
  else if (v == "delete" && r.size() == 4) out->push_back("delete " + r[1] + " " + r[2] + " " + r[3]);
  else if (v == "load" && r.size() == 3) {
    // A zone file turns into one add per record with no wipe in front, so load adds to what the
    // name already holds. The set is on the heap and is freed before the result is tested, on
    // success and failure alike.
    zone_set *z = new zone_set;
    int rc = zone_load(z, r[2].c_str(), r[1].c_str());
    for (int i = 0; rc == 0 && i < z->count; i++) {
      char t[1400];
      if (zone_rec_text(&z->recs[i], t, sizeof t)) out->push_back("add " + r[1] + " " + t);
    }
    delete z;
    if (rc != 0) return -1;
  } else return 0;
  return 1;
}

/* ---- offline: sign into the store for the next start ---------------------- */

struct offline_ctx {
  sp_state *st = nullptr;
  dns_chain *chain = nullptr;
  sp_view *view = nullptr;
  sp_oracle o{};
  // The null tests let main return early with only some of these open. The state is closed first,
  // ahead of the chain or view that its oracle was filled from.
  ~offline_ctx() {
    if (st) sp_state_close(st);
    if (chain) dns_chain_close(chain);
    if (view) sp_view_close(view);
  }
};

int offline_one(offline_ctx *c, const std::string &line, const args &a) {
  std::istringstream in(line);
  std::string verb, name;
  in >> verb >> name;
  // show is answered before a key is touched, so it works without a wallet.
  if (verb == "show") {
    zone_set *z = new zone_set;
    // A name the store cannot give a zone for is shown as an empty one, ending in "records 0" and
    // a digest, not as a refusal.
    if (!dns_state_zone(c->st, nullptr, name.c_str(), z)) z->count = 0;
    for (int i = 0; i < z->count; i++) {
      char t[1400];
      if (zone_rec_text(&z->recs[i], t, sizeof t)) printf("record %s\n", t);
    }
    printf("records %d\n", z->count);
    uint8_t d[32];
    dns_state_digest(c->st, name.c_str(), d);
    printf("digest ");
    for (uint8_t b : d) printf("%02x", b);
    printf("\n");
    delete z;
    return 0;
  }
  if (!WLT.ready && !wallet_open(a.coin.c_str(), a.db.c_str(), 0)) return refuse("no wallet to sign with");
  uint8_t sec[32], pub[33], cert[256];
  int cert_len = 0, kind = 0;
  int64_t tip = c->o.tip(c->o.ctx);
  // The zone key signs only if it boots, has a certificate for this name at the current tip, and
  // yields both its halves. Failing one of these, the wallet's own key signs, with kind 0 and no
  // certificate.
  if (zonekey_boot(a.coin.c_str(), a.db.c_str()) && (cert_len = zonekey_cert(name.c_str(), tip, cert, sizeof cert)) > 0 &&
      zonekey_secret(sec) && zonekey_pubkey(pub))
    kind = SP_CERT_OWNER_KEY;
  else {
    // zonekey_cert may have set a length before a later step failed; the reset keeps a null
    // certificate paired with length 0.
    cert_len = 0;
    memcpy(sec, WLT.privkey, 32);
    memcpy(pub, WLT.pubkey, 33);
  }
  const uint8_t *cp = kind ? cert : nullptr;
  char err[192] = "";
  int rc;
  if (verb == "wipe") rc = dns_state_clear(c->st, &c->o, name.c_str(), sec, pub, kind, cp, (size_t)cert_len, err, sizeof err);
  else {
    std::string label, type, ttl, rdata;
    in >> label >> type;
    zone_rec r;
    if (verb == "add") {
      in >> ttl;
      // The rest of the line is taken whole so that rdata may contain spaces. From "add foo www
      // TXT 300 a b" the stream leaves " a b", and trimming the front gives "a b".
      std::getline(in, rdata);
      size_t b = rdata.find_first_not_of(" \t");
      rdata = b == std::string::npos ? "" : rdata.substr(b);
      if (zone_build_rec(label.c_str(), type.c_str(), (uint32_t)strtoul(ttl.c_str(), nullptr, 10), rdata.c_str(), &r) != 0)
        return refuse("bad record: " + line.substr(4 + name.size() + 1));
      rc = dns_state_put(c->st, &c->o, name.c_str(), &r, sec, pub, kind, cp, (size_t)cert_len, err, sizeof err);
    } else {
      uint16_t t = type_code(type.c_str());
      if (!t) return refuse("bad type " + type);
      // "@" stands for the name itself and is passed on as an empty label.
      rc = dns_state_del(c->st, &c->o, name.c_str(), label == "@" ? "" : label.c_str(), t, sec, pub, kind, cp,
                         (size_t)cert_len, err, sizeof err);
    }
  }
  memset(sec, 0, sizeof sec);
  // Only rc 1 means stored. -2 gets a fixed text here; other codes are explained by what the call
  // left in err.
  if (rc != 1) return refuse(std::string("refused rc=") + std::to_string(rc) + ": " + (rc == -2 ? "chain not synced far enough to anchor" : err));
  printf("stored %s\n", line.c_str());
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  args a;
  for (int i = 1; i < argc; i++) {
    std::string s = argv[i];
    // Without a value after it, a final --coin or --db fails the i + 1 test, falls to the "--"
    // branch and prints the usage text.
    if (s == "--coin" && i + 1 < argc) a.coin = argv[++i];
    else if (s == "--db" && i + 1 < argc) a.db = argv[++i];
    else if (s == "--offline") a.offline = true;
    else if (s.rfind("--", 0) == 0) {
      fputs(USAGE, stderr);
      return 2;
    } else a.rest.push_back(s);
  }
  std::vector<std::string> lines;
  int ok = a.rest.empty() ? 0 : requests(a, &lines);
  if (ok == 0) {
    fputs(USAGE, stderr);
    return 2;
  }
  if (ok < 0) return 1; /* zone_load said why */
  if (a.db.empty()) {
    char dir[1024];
    if (!platform_data_dir(dir, sizeof dir)) return refuse("no data folder");
    a.db = std::string(dir) + "/" + a.coin + ".db";
  }
  // The control socket is looked up in the database's folder, so --db also selects which node is
  // asked: "/data/lum.db" gives "/data", and a plain "lum.db" gives ".".
  size_t slash = a.db.rfind('/');
  std::string folder = slash == std::string::npos ? "." : a.db.substr(0, slash);
  if (!a.offline) {
    std::string path = zonectl_path(folder.c_str(), a.coin.c_str()), reply, why;
    for (const std::string &l : lines) {
      if (!zonectl_call(path.c_str(), l, &reply, &why)) return refuse(why);
      if (print_reply(reply) != 0) return 1;
    }
    return 0;
  }
  if (a.rest[0] == "status") return refuse("status needs the running node");
  offline_ctx c;
  dnsnet_boot(a.coin.c_str(), a.db.c_str());
  dnsnet_conf conf;
  dnsnet_conf_get(&conf);
  char err[256] = "";
  // A configured test view takes the place of the chain. Either branch must fill c.o before the
  // loop below, since offline_one calls its tip function when signing.
  if (conf.test_view[0]) {
    if (!(c.view = sp_view_open_test(conf.test_view, conf.test_tip))) return refuse("cannot read test view");
    sp_view_oracle(c.view, &c.o);
  } else {
    if (!(c.chain = dns_chain_open(a.db.c_str(), err, sizeof err))) return refuse(err);
    dns_chain_oracle(&c.o, c.chain);
  }
  if (!(c.st = dns_state_open(dnsnet_store_path()))) return refuse(std::string("cannot open ") + dnsnet_store_path());
  for (const std::string &l : lines)
    if (offline_one(&c, l, a) != 0) return 1;
  return 0;
}
