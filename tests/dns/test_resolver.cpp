/* The local resolver against real DNS clients (dig, kdig) and raw sockets:
** the answer rules, truncation and TCP retry, EDNS sizes, and slow TCP
** clients that must not stop anyone else. */
#include <gtest/gtest.h>
#include <poll.h>

#include <array>
#include <sstream>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "dns/dns_chain.h"
#include "dns/dns_state.h"
#include "dns/dns_wire.h"
#include "dns/dnsd.h"
#include "tests/dns/chain_db.h"
#include "tests/support/fixtures.h"
#include "tests/support/process.h"
#include "zone_support.h"

namespace {

struct resolver_world {
  temp_dir t;
  test_key a = make_key(1);
  mem_chain chain;
  sp_oracle o;
  sp_state *st = nullptr, *rst = nullptr;
  dnsd_core core;
  std::atomic<int> stop{0};
  std::thread th;
  int port = 0;

  resolver_world() {
    chain.own("shop", a.owner);
    chain.own("empty", make_key(2).owner);
    chain.own("loop", a.owner);
    o = chain.oracle();
    st = dns_state_open((t / "z.db").c_str());
    const char *recs[][3] = {
        {"@", "A", "192.0.2.10"},
        {"@", "AAAA", "2001:db8::10"},
        {"@", "TXT", "\"hello world\""},
        {"@", "MX", "10 mail.shop.luma"},
        {"www", "A", "192.0.2.20"},
        {"www", "AAAA", "2001:db8::20"},
        {"_443._tcp.www", "TLSA", "3 1 1 0000000000000000000000000000000000000000000000000000000000000001"},
        {"alias", "CNAME", "alias2.shop.luma"},
        {"alias2", "CNAME", "mail.shop.luma"},
        {"mail", "A", "192.0.2.30"},
        {"out", "CNAME", "example.com"},
        {"a.deep", "TXT", "\"below\""},
        {"big", "TXT", nullptr},
        {"big", "TLSA", nullptr},
        {"big", "AAAA", "2001:db8::99"},
    };
    std::string txt = "\"" + std::string(250, 'x') + "\"", tlsa = "3 1 0 " + std::string(600, 'a');
    for (auto &r : recs) {
      zone_rec z;
      const char *text = r[2] ? r[2] : !strcmp(r[1], "TXT") ? txt.c_str() : tlsa.c_str();
      EXPECT_EQ(zone_build_rec(r[0], r[1], 300, text, &z), 0) << r[0] << " " << r[1];
      char err[192] = "";
      EXPECT_EQ(dns_state_put(st, &o, "shop", &z, a.sec, a.pub, 0, nullptr, 0, err, sizeof err), 1) << r[0] << err;
    }
    /* rows a peer's store may hold (the door takes any well-formed row)
    ** that this node neither publishes nor answers: a TLSA of usage 4, one
    ** pinning "mail" (the redirect must not follow it), a type-255 row */
    const std::pair<std::string, bytes> held[] = {
        {"bad", {0x3c, 4, 1, 0, 0xaa}}, {"_443._tcp.mail", {0x3c, 4, 1, 1, 0xaa}}, {"", {0x3c, 1}}};
    for (const auto &h : held) {
      bytes key(h.first.begin(), h.first.end());
      key.push_back(0), key.push_back(h.first.empty() ? 0xff : 52);
      bytes op = make_op(SP_OP_PUT, "shop", key, h.second, 90, a);
      char err[192] = "";
      EXPECT_EQ(sp_state_admit(st, &o, SP_BUDGET, SP_SCOPE_DNS, op.data(), op.size(), err, sizeof err), 1) << err;
    }
    /* CNAME loops an owner may publish, and a chain of distinct labels
    ** longer than the hop bound: c0 -> c1 -> ... -> c10, whose end has an A */
    std::vector<std::array<std::string, 3>> loop = {
        {"a", "CNAME", "b.loop.luma"}, {"b", "CNAME", "a.loop.luma"}, {"self", "CNAME", "self.loop.luma"},
        {"x", "CNAME", "a.loop.luma"}, {"c10", "A", "192.0.2.77"}};
    for (int i = 0; i < DNSD_CNAME_HOPS + 2; i++)
      loop.push_back({"c" + std::to_string(i), "CNAME", "c" + std::to_string(i + 1) + ".loop.luma"});
    for (auto &r : loop) {
      zone_rec z;
      EXPECT_EQ(zone_build_rec(r[0].c_str(), r[1].c_str(), 300, r[2].c_str(), &z), 0) << r[0];
      char err[192] = "";
      EXPECT_EQ(dns_state_put(st, &o, "loop", &z, a.sec, a.pub, 0, nullptr, 0, err, sizeof err), 1) << r[0] << err;
    }
    rst = dns_state_open((t / "z.db").c_str());
    dnsd_core_init(&core, rst, &o, "luma");
    core.redirect = 1;
    /* A port below the kernel's ephemeral range: one the kernel picks
    ** for port 0 lies where parallel tests' outgoing connections take
    ** theirs, and one may already hold the same TCP port. */
    for (int tries = 0; tries < 20; tries++) {
      if (dnsd_core_bind(&core, "127.0.0.1", free_port()) == 0 && core.tcp >= 0) break;
      dnsd_core_close(&core);
    }
    EXPECT_GE(core.tcp, 0);
    port = core.port;
    th = std::thread([this] {
      while (!stop.load()) dnsd_core_poll(&core, 100);
    });
  }
  ~resolver_world() {
    stop = 1;
    th.join();
    dnsd_core_close(&core);
    sp_state_close(rst);
    sp_state_close(st);
  }
  std::string dig(const std::string &args, const char *tool = "dig") {
    bool k = std::string(tool) == "kdig";
    run_result r = run_cmd(std::string(tool) + " @127.0.0.1 -p " + std::to_string(port) +
                           (k ? " +timeout=5 +retry=0 +noall +header +comments +answer +authority "
                              : " +time=5 +tries=1 +noall +comments +answer +authority ") + args);
    return r.out;
  }
};

std::string status_of(const std::string &out) {
  size_t p = out.find("status: ");
  if (p == std::string::npos) return "none";
  size_t e = out.find_first_of(",;", p);
  return out.substr(p + 8, e - p - 8);
}

int count_of(const std::string &out, const char *section) {
  size_t p = out.find(section);
  return p == std::string::npos ? -1 : atoi(out.c_str() + p + strlen(section));
}

int answers_of(const std::string &out) { return count_of(out, "ANSWER: "); }

resolver_world *W = nullptr;

class Resolver : public testing::Test {
 protected:
  static void SetUpTestSuite() { W = new resolver_world; }
  static void TearDownTestSuite() {
    delete W;
    W = nullptr;
  }
};

TEST_F(Resolver, AnswerTableWithDigAndKdig) {
  struct row {
    const char *q;
    const char *status;
    int answers;
    const char *must; /* text the answer section must hold */
    const char *soa = nullptr; /* negative answers: the zone whose SOA is the authority */
  } rows[] = {
      {"shop.luma A", "NOERROR", 1, "192.0.2.10"},
      {"SHOP.Luma AAAA", "NOERROR", 1, "2001:db8::10"},
      {"shop.luma TXT", "NOERROR", 1, "\"hello world\""},
      {"shop.luma MX", "NOERROR", 1, "10 mail.shop.luma."},
      {"shop.luma ANY", "NOERROR", 4, "192.0.2.10"},
      {"_443._tcp.www.shop.luma TLSA", "NOERROR", 1, "3 1 1"},
      /* a pinned site's address is the local proxy's */
      {"www.shop.luma A", "NOERROR", 1, "127.0.0.1"},
      {"www.shop.luma AAAA", "NOERROR", 1, "2001:db8::20"},
      /* NODATA at a label with other records, and at an empty non-terminal */
      {"www.shop.luma TXT", "NOERROR", 0, nullptr, "shop.luma."},
      {"deep.shop.luma TXT", "NOERROR", 0, nullptr, "shop.luma."},
      {"a.deep.shop.luma TXT", "NOERROR", 1, "below"},
      {"nothing.shop.luma A", "NXDOMAIN", 0, nullptr, "shop.luma."},
      {"empty.luma A", "NXDOMAIN", 0, nullptr, "empty.luma."},
      {"unowned.luma A", "NXDOMAIN", 0, nullptr, "luma."},
      {"bad_name.luma A", "NXDOMAIN", 0, nullptr, "luma."},
      /* rows the publisher refuses, held from a peer: never answered */
      {"bad.shop.luma TLSA", "NXDOMAIN", 0, nullptr, "shop.luma."},
      {"mail.shop.luma A", "NOERROR", 1, "192.0.2.30"},
      /* an EDNS version we do not speak */
      {"shop.luma A +edns=1", "BADVERS", 0, nullptr},
      /* a CNAME chain inside the zone is followed to its target's records */
      {"alias.shop.luma A", "NOERROR", 3, "192.0.2.30"},
      {"alias.shop.luma CNAME", "NOERROR", 1, "alias2.shop.luma."},
      {"out.shop.luma A", "NOERROR", 1, "example.com."},
      {"luma A", "REFUSED", 0, nullptr},
      {"example.com A", "REFUSED", 0, nullptr},
      {"shop.luma A -c CH", "REFUSED", 0, nullptr},
  };
  for (const char *tool : {"dig", "kdig"}) {
    for (const char *mode : {"", " +tcp"}) {
      for (const row &r : rows) {
        /* dig would retry with version 0 on its own; kdig shows the BADVERS */
        bool neg = !strcmp(r.status, "BADVERS") && !strcmp(tool, "dig");
        std::string out = W->dig(std::string(r.q) + mode + (neg ? " +noednsneg" : ""), tool);
        SCOPED_TRACE(std::string(tool) + " " + r.q + mode + "\n" + out);
        EXPECT_EQ(status_of(out), r.status);
        EXPECT_EQ(answers_of(out), r.answers);
        if (r.must) {
          EXPECT_NE(out.find(r.must), std::string::npos);
        }
        EXPECT_EQ(count_of(out, "AUTHORITY: "), r.soa ? 1 : 0);
        if (r.soa) {
          std::string soa = std::string("SOA\t") + r.soa + " hostmaster." + r.soa + " 1 3600 600 86400 60";
          EXPECT_NE(out.find(soa), std::string::npos);
        }
        EXPECT_NE(out.find(" aa"), std::string::npos);
        EXPECT_EQ(out.find(" ra"), std::string::npos);
      }
    }
  }
}

/* The answer section's records as "owner type rdata" lines, in order. */
std::vector<std::string> answer_records(const std::string &out) {
  std::vector<std::string> recs;
  size_t p = 0;
  bool in_answer = false;
  while (p < out.size()) {
    size_t e = out.find('\n', p);
    if (e == std::string::npos) e = out.size();
    std::string line = out.substr(p, e - p);
    p = e + 1;
    if (line.find("ANSWER SECTION") != std::string::npos) in_answer = true;
    else if (line.find("SECTION") != std::string::npos) in_answer = false;
    if (!in_answer || line.empty() || line[0] == ';') continue;
    std::istringstream in(line);
    std::string owner, ttl, cls, type, rdata;
    if (in >> owner >> ttl >> cls >> type && std::getline(in >> std::ws, rdata) && cls == "IN")
      recs.push_back(owner + " " + type + " " + rdata);
  }
  return recs;
}

/* A CNAME loop ends with the record that closes it, each record once; a
** chain of distinct labels is followed to the hop bound, or to its end. */
TEST_F(Resolver, CnameLoopsAnswerEachRecordOnce) {
  auto cn = [](int i) { return "c" + std::to_string(i) + ".loop.luma. CNAME c" + std::to_string(i + 1) + ".loop.luma."; };
  std::vector<std::string> bound, rest;
  for (int i = 0; i < DNSD_CNAME_HOPS; i++) bound.push_back(cn(i));
  for (int i = 3; i < DNSD_CNAME_HOPS + 2; i++) rest.push_back(cn(i));
  rest.push_back("c10.loop.luma. A 192.0.2.77");
  struct row {
    const char *q;
    std::vector<std::string> want;
  } rows[] = {
      {"a.loop.luma A", {"a.loop.luma. CNAME b.loop.luma.", "b.loop.luma. CNAME a.loop.luma."}},
      {"B.Loop.Luma AAAA", {"b.loop.luma. CNAME a.loop.luma.", "a.loop.luma. CNAME b.loop.luma."}},
      {"self.loop.luma A", {"self.loop.luma. CNAME self.loop.luma."}},
      {"x.loop.luma TXT",
       {"x.loop.luma. CNAME a.loop.luma.", "a.loop.luma. CNAME b.loop.luma.", "b.loop.luma. CNAME a.loop.luma."}},
      {"c0.loop.luma A", bound},
      {"c3.loop.luma A", rest},
  };
  for (const char *tool : {"dig", "kdig"}) {
    for (const char *mode : {"", " +tcp"}) {
      for (const row &r : rows) {
        std::string out = W->dig(std::string(r.q) + mode, tool);
        SCOPED_TRACE(std::string(tool) + " " + r.q + mode + "\n" + out);
        EXPECT_EQ(status_of(out), "NOERROR");
        EXPECT_EQ(answers_of(out), (int)r.want.size());
        EXPECT_EQ(answer_records(out), r.want);
      }
    }
  }
}

std::string udp_raw(const std::vector<uint8_t> &msg);
std::vector<uint8_t> query_bytes(uint16_t flags, const char *name);

TEST_F(Resolver, TruncationEdnsAndTcpRetry) {
  /* without EDNS the big label does not fit 512 bytes: TC set, client retries over TCP */
  std::vector<uint8_t> m = query_bytes(0x0100, "big.shop.luma");
  m[m.size() - 3] = 255; /* ANY */
  std::string tc = udp_raw(m);
  ASSERT_GE(tc.size(), 12u);
  EXPECT_LE(tc.size(), 512u);
  EXPECT_TRUE(tc[2] & 0x02);
  std::string retried = W->dig("big.shop.luma ANY +noedns");
  EXPECT_EQ(answers_of(retried), 3) << retried;
  /* EDNS 4096 is clamped to 1232 and the OPT advertises 1232 */
  std::string e = W->dig("big.shop.luma ANY +bufsize=4096 +ignore");
  EXPECT_EQ(answers_of(e), 3) << e;
  EXPECT_NE(e.find("udp: 1232"), std::string::npos) << e;
  /* kdig keeps one TCP connection for several queries */
  run_result k = run_cmd("kdig @127.0.0.1 -p " + std::to_string(W->port) +
                         " +tcp +keepopen +short shop.luma A www.shop.luma AAAA mail.shop.luma A");
  EXPECT_EQ(k.out, "192.0.2.10\n2001:db8::20\n192.0.2.30\n") << k.err;
}

/* Sends raw bytes over UDP; the reply, or "" after the bound. */
std::string udp_raw(const std::vector<uint8_t> &msg) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)W->port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{2, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sendto(s, msg.data(), msg.size(), 0, (sockaddr *)&a, sizeof a);
  char buf[4096];
  long n = recv(s, buf, sizeof buf, 0);
  close(s);
  return n > 0 ? std::string(buf, (size_t)n) : std::string();
}

std::vector<uint8_t> query_bytes(uint16_t flags, const char *name) {
  std::vector<uint8_t> m = {0x12, 0x34, (uint8_t)(flags >> 8), (uint8_t)flags, 0, 1, 0, 0, 0, 0, 0, 0};
  uint8_t w[256];
  int n = dns_encode_name(w, sizeof w, name);
  m.insert(m.end(), w, w + n);
  m.insert(m.end(), {0, 1, 0, 1});
  return m;
}

TEST_F(Resolver, ResponsesOpcodesAndMalformedQueries) {
  std::string ok = udp_raw(query_bytes(0x0100, "shop.luma"));
  ASSERT_GE(ok.size(), 12u);
  EXPECT_EQ(ok[3] & 0xF, 0);
  /* a response is never answered */
  EXPECT_EQ(udp_raw(query_bytes(0x8100, "shop.luma")), "");
  /* opcodes other than QUERY: NOTIMP, opcode echoed */
  for (int op : {1, 2, 4, 5}) {
    std::string r = udp_raw(query_bytes((uint16_t)(op << 11), "shop.luma"));
    ASSERT_GE(r.size(), 12u) << op;
    EXPECT_EQ(r[3] & 0xF, 4) << op;
    EXPECT_EQ((r[2] >> 3) & 0xF, op);
  }
  /* a label length of 0x40, and a pointer loop, get no reply */
  std::vector<uint8_t> bad = {0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x40, 'a', 0, 0, 1, 0, 1};
  EXPECT_EQ(udp_raw(bad), "");
  std::vector<uint8_t> loop = {0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 12, 0, 1, 0, 1};
  EXPECT_EQ(udp_raw(loop), "");
  /* the question is echoed with the client's letter case */
  std::string mixed = udp_raw(query_bytes(0x0100, "ShOp.LuMa"));
  EXPECT_NE(mixed.find("ShOp"), std::string::npos);
  EXPECT_NE(mixed.find("shop"), std::string::npos);
}

int tcp_connect() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)W->port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, (sockaddr *)&a, sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

/* A query framed for TCP (two length bytes first). */
std::vector<uint8_t> tcp_framed(uint16_t id, const char *name) {
  std::vector<uint8_t> q = query_bytes(0x0100, name);
  q[0] = (uint8_t)(id >> 8), q[1] = (uint8_t)id;
  std::vector<uint8_t> f(q.size() + 2);
  f[0] = (uint8_t)(q.size() >> 8);
  f[1] = (uint8_t)q.size();
  std::copy(q.begin(), q.end(), f.begin() + 2);
  return f;
}

/* Reads one framed answer from a TCP client, waiting at most limit_ms in
** all; the message without its length, or "" when none came whole. */
std::string tcp_read_answer(int s, int limit_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  std::string got;
  for (;;) {
    if (got.size() >= 2 && got.size() >= 2 + ((size_t)(uint8_t)got[0] << 8 | (uint8_t)got[1])) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return "";
    pollfd p = {s, POLLIN, 0};
    if (poll(&p, 1, (int)left) <= 0) continue;
    char buf[4096];
    long n = recv(s, buf, sizeof buf, 0);
    if (n <= 0) return "";
    got.append(buf, (size_t)n);
  }
  size_t len = (size_t)(uint8_t)got[0] << 8 | (uint8_t)got[1];
  return got.substr(2, len);
}

/* An answer to the query with this id: NOERROR and one record, shop.luma's
** address. */
bool answers_shop(const std::string &a, uint16_t id) {
  return a.size() > 12 && (uint8_t)a[0] == id >> 8 && (uint8_t)a[1] == (uint8_t)id && (a[2] & 0x80) &&
         (a[3] & 0xF) == 0 && a[6] == 0 && a[7] == 1 && a.find(std::string("\xC0\x00\x02\x0A", 4)) != std::string::npos;
}

/* One query over a TCP connection of its own; whether it was answered. */
bool tcp_asks_shop(uint16_t id, int limit_ms) {
  int s = tcp_connect();
  if (s < 0) return false;
  std::vector<uint8_t> f = tcp_framed(id, "shop.luma");
  bool ok = send(s, f.data(), f.size(), MSG_NOSIGNAL) == (long)f.size() && answers_shop(tcp_read_answer(s, limit_ms), id);
  close(s);
  return ok;
}

/* Whether the other end closed the connection (nothing more to read). */
bool ended_by_peer(int s) {
  pollfd p = {s, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  char c;
  return recv(s, &c, 1, MSG_DONTWAIT) == 0;
}

TEST_F(Resolver, SlowTcpClientsDoNotStopOthers) {
  /* Silent clients holding all but a few of the slots, and one that sends
  ** its query a byte at a time. Between any two of its bytes other TCP
  ** clients, new ones and one that stays connected, are answered: a
  ** resolver that waited on a client's half query would answer none, and
  ** one that lost what the client had sent so far would not answer it. */
  const int bound = 20000; /* one answer, on a busy machine */
  struct sockets {
    std::vector<int> fds;
    ~sockets() {
      for (int s : fds)
        if (s >= 0) close(s);
    }
  } silent, mine;
  for (int i = 0; i < DNSD_TCP_MAX - 4; i++) silent.fds.push_back(tcp_connect());
  for (int s : silent.fds) ASSERT_GE(s, 0);
  int trickle = tcp_connect(), neighbour = tcp_connect();
  mine.fds = {trickle, neighbour};
  ASSERT_GE(trickle, 0);
  ASSERT_GE(neighbour, 0);
  std::vector<uint8_t> framed = tcp_framed(0x7001, "shop.luma");
  for (size_t i = 0; i + 1 < framed.size(); i++) {
    ASSERT_EQ(send(trickle, &framed[i], 1, MSG_NOSIGNAL), 1) << i;
    ASSERT_TRUE(tcp_asks_shop((uint16_t)(0x7100 + i), bound)) << "a new client, after byte " << i;
    std::vector<uint8_t> q = tcp_framed((uint16_t)(0x7200 + i), "shop.luma");
    ASSERT_EQ(send(neighbour, q.data(), q.size(), MSG_NOSIGNAL), (long)q.size()) << i;
    ASSERT_TRUE(answers_shop(tcp_read_answer(neighbour, bound), (uint16_t)(0x7200 + i)))
        << "the connected client, after byte " << i;
  }
  /* a real client too, while the trickled query is still one byte short */
  EXPECT_EQ(status_of(W->dig("shop.luma A +tcp")), "NOERROR");
  /* the trickled query, whole at last, is answered on its own connection */
  ASSERT_EQ(send(trickle, &framed.back(), 1, MSG_NOSIGNAL), 1);
  std::string own = tcp_read_answer(trickle, bound);
  EXPECT_TRUE(answers_shop(own, 0x7001)) << own.size();

  /* More silent clients than the cap: UDP is served all the while */
  while ((int)silent.fds.size() < DNSD_TCP_MAX + 4) silent.fds.push_back(tcp_connect());
  int answered = 0;
  for (int i = 0; i < 20; i++) answered += status_of(W->dig("shop.luma A")) == "NOERROR";
  EXPECT_EQ(answered, 20);
  /* and the silent ones are dropped at their idle deadline (the resolver
  ** ends the connection), after which TCP serves again */
  EXPECT_TRUE(wait_until([&] { return ended_by_peer(silent.fds[0]); }, DNSD_TCP_IDLE_MS + bound));
  EXPECT_TRUE(wait_until([&] { return tcp_asks_shop(0x7300, 2000); }, DNSD_TCP_IDLE_MS + bound));
}

/* Slow clients that keep the whole TCP table busy (each sends a byte of its
** query now and then, so none goes idle) give way to newcomers: real
** `dig +tcp` queries are all answered meanwhile. */
TEST_F(Resolver, FullTcpTableMakesRoomForNewClients) {
  std::vector<int> slow;
  for (int i = 0; i < DNSD_TCP_MAX + 2; i++) slow.push_back(tcp_connect());
  for (int s : slow) ASSERT_GE(s, 0);
  std::vector<uint8_t> framed = tcp_framed(0x7401, "shop.luma");
  std::atomic<bool> done{false};
  std::thread trickler([&] {
    for (size_t b = 0; b + 1 < framed.size() && !done; b++) {
      for (int s : slow) send(s, &framed[b], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      for (int k = 0; k < 10 && !done; k++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  int answered = 0;
  for (int i = 0; i < 11; i++) answered += status_of(W->dig("shop.luma A +tcp")) == "NOERROR";
  done = true;
  trickler.join();
  for (int s : slow) close(s);
  EXPECT_EQ(answered, 11);
}

TEST(ResolverBind, LoopbackOnlyAndPortConflicts) {
  dnsd_core c1, c2, c3;
  dnsd_core_init(&c1, nullptr, nullptr, "luma");
  dnsd_core_init(&c2, nullptr, nullptr, "luma");
  dnsd_core_init(&c3, nullptr, nullptr, "luma");
  testing::internal::CaptureStderr();
  EXPECT_EQ(dnsd_core_bind(&c3, "0.0.0.0", 0), -1);
  EXPECT_EQ(c3.bind_fail, DNSD_BIND_NOT_LOOPBACK);
  ASSERT_EQ(dnsd_core_bind(&c1, "127.0.0.1", 0), 0);
  /* a second bind of the same UDP port is refused: the port is not shareable */
  EXPECT_EQ(dnsd_core_bind(&c2, "127.0.0.1", c1.port), -1);
  EXPECT_EQ(c2.bind_fail, DNSD_BIND_IN_USE);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("(in use)"), std::string::npos) << err;
  dnsd_core_close(&c1);
  dnsd_core_close(&c2);
  dnsd_core_close(&c3);
}

}  // namespace

namespace {
TEST_F(Resolver, AnswerLimitsInProcess) {
  uint8_t buf[4096];
  dns_query q;
  std::vector<uint8_t> m = query_bytes(0x0100, "big.shop.luma");
  m[m.size() - 3] = 255; /* ANY */
  ASSERT_EQ(dns_parse_query(m.data(), m.size(), &q), 0);
  EXPECT_EQ(q.qtype, 255);
  size_t n = dnsd_core_answer(&W->core, &q, buf, sizeof buf, 0);
  EXPECT_LE(n, 512u);
  EXPECT_TRUE(buf[2] & 0x02);
  n = dnsd_core_answer(&W->core, &q, buf, sizeof buf, 1);
  EXPECT_GT(n, 512u);
  EXPECT_FALSE(buf[2] & 0x02);
}
}  // namespace

namespace {
/* dnspython, a third client with its own parser: every row is one query
** over UDP or TCP with the rcode, the answer count, a text the answer must
** hold, and the flags checked (authoritative, no recursion offered). */
const char DNSPYTHON_TABLE[] = R"PY(
import sys, dns.message, dns.query, dns.rdatatype, dns.rcode, dns.flags, dns.opcode
port = int(sys.argv[1])
rows = [
    # name, type, tcp, edns payload (0 = none), rcode, answers, must
    ("shop.luma", "A", 0, 0, "NOERROR", 1, "192.0.2.10"),
    ("SHOP.Luma", "AAAA", 1, 0, "NOERROR", 1, "2001:db8::10"),
    ("shop.luma", "MX", 0, 1232, "NOERROR", 1, "10 mail.shop.luma."),
    ("shop.luma", "TXT", 1, 0, "NOERROR", 1, '"hello world"'),
    ("www.shop.luma", "A", 0, 0, "NOERROR", 1, "127.0.0.1"),
    ("_443._tcp.www.shop.luma", "TLSA", 0, 0, "NOERROR", 1, "3 1 1"),
    ("www.shop.luma", "TXT", 0, 0, "NOERROR", 0, ""),
    ("deep.shop.luma", "TXT", 1, 0, "NOERROR", 0, ""),
    ("nothing.shop.luma", "A", 0, 0, "NXDOMAIN", 0, ""),
    ("unowned.luma", "A", 0, 0, "NXDOMAIN", 0, ""),
    ("example.com", "A", 0, 0, "REFUSED", 0, ""),
    ("alias.shop.luma", "A", 0, 0, "NOERROR", 3, "192.0.2.30"),
    ("big.shop.luma", "ANY", 1, 0, "NOERROR", 3, "2001:db8::99"),
]
bad = 0
for name, t, tcp, edns, rcode, n, must in rows:
    q = dns.message.make_query(name, t, use_edns=0 if edns else False, payload=edns or 1232)
    r = (dns.query.tcp if tcp else dns.query.udp)(q, "127.0.0.1", port=port, timeout=5)
    got = (dns.rcode.to_text(r.rcode()), sum(len(a) for a in r.answer), r.to_text())
    fl = r.flags
    ok = got[0] == rcode and got[1] == n and must in got[2] and fl & dns.flags.AA and not fl & dns.flags.RA
    ok = ok and r.question[0].name.to_text() == dns.name.from_text(name).to_text()
    if not ok:
        bad += 1
        print("FAIL", name, t, "tcp" if tcp else "udp", got[0], got[1], got[2].replace("\n", " | "))
# without EDNS the big answer is truncated over UDP
r = dns.query.udp(dns.message.make_query("big.shop.luma", "ANY", use_edns=False), "127.0.0.1", port=port, timeout=5,
                  ignore_trailing=True, raise_on_truncation=False)
if not r.flags & dns.flags.TC:
    bad += 1; print("FAIL no TC without EDNS")
# EDNS 4096 is clamped: the answer fits 1232 bytes and the OPT advertises 1232
q = dns.message.make_query("big.shop.luma", "ANY", use_edns=0, payload=4096)
wire = dns.query.udp(q, "127.0.0.1", port=port, timeout=5, raise_on_truncation=False).to_wire()
r = dns.message.from_wire(wire)
if len(wire) > 1232 or r.payload != 1232:
    bad += 1; print("FAIL edns", len(wire), r.payload)
# an opcode other than QUERY is not implemented
for op in (dns.opcode.NOTIFY, dns.opcode.UPDATE, dns.opcode.STATUS):
    q = dns.message.make_query("shop.luma", "SOA"); q.set_opcode(op)
    r = dns.query.udp(q, "127.0.0.1", port=port, timeout=5)
    if r.rcode() != dns.rcode.NOTIMP or r.opcode() != op:
        bad += 1; print("FAIL opcode", op, dns.rcode.to_text(r.rcode()))
# negative answers carry the zone's SOA, which a stub caches for its minimum
for name, t, zone in [("nothing.shop.luma", "A", "shop.luma."), ("www.shop.luma", "TXT", "shop.luma."),
                      ("unowned.luma", "A", "luma.")]:
    for tcp in (0, 1):
        r = (dns.query.tcp if tcp else dns.query.udp)(dns.message.make_query(name, t), "127.0.0.1", port=port, timeout=5)
        soa = [s for s in r.authority if s.rdtype == dns.rdatatype.SOA]
        if len(r.authority) != 1 or not soa or soa[0].name.to_text() != zone or soa[0].ttl != 60 or soa[0][0].minimum != 60:
            bad += 1; print("FAIL soa", name, t, r.to_text().replace("\n", " | "))
# an EDNS version above 0: BADVERS, in an OPT record of version 0
q = dns.message.make_query("shop.luma", "A")
q.use_edns(edns=1)
r = dns.query.udp(q, "127.0.0.1", port=port, timeout=5)
if r.rcode() != dns.rcode.BADVERS or r.edns != 0 or r.answer:
    bad += 1; print("FAIL badvers", dns.rcode.to_text(r.rcode()), r.edns)
print("rows", len(rows) + 12, "failed", bad)
)PY";

TEST_F(Resolver, AnswerTableWithDnspython) {
  std::string script = W->t / "table.py";
  std::ofstream(script) << DNSPYTHON_TABLE;
  /* the system's interpreter: the one the dnspython package installs into */
  run_result r = run_cmd("/usr/bin/python3 " + script + " " + std::to_string(W->port));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("failed 0"), std::string::npos) << r.out << r.err;
}
}  // namespace

namespace {
/* A node whose chain stalled a month ago, over a real chain database: its
** tip's time says the lease of "stale" (ended yesterday) still runs, and
** its store holds stale's records (admitted by the chain's time, as every
** node with the same blocks admits them). The resolver answers it as it
** answers a lapsed name; on regtest, whose block times are whatever their
** generator chose, the chain's time alone decides. */
TEST(ResolverClock, AStalledChainDoesNotAnswerALapsedLease) {
  temp_dir t;
  const int64_t now = wall_now(), day = 86400;
  test_key k = make_key(3);
  chain_db db(t / "lum.db", 30, now - 30 * day);
  ASSERT_TRUE(db.ok);
  ASSERT_TRUE(db.own("stale", k.owner, now - day));
  ASSERT_TRUE(db.own("live", k.owner, now + day));
  char err[192] = "";
  dns_chain *chain = dns_chain_open(db.path.c_str(), err, sizeof err);
  ASSERT_TRUE(chain) << err;
  sp_oracle admit;
  dns_chain_oracle(&admit, chain);
  sp_state *st = dns_state_open((t / "dns-lum.db").c_str());
  ASSERT_TRUE(st);
  for (const char *name : {"stale", "live"}) {
    zone_rec rec;
    ASSERT_EQ(zone_build_rec("@", "A", 300, "192.0.2.50", &rec), 0);
    ASSERT_EQ(dns_state_put(st, &admit, name, &rec, k.sec, k.pub, 0, nullptr, 0, err, sizeof err), 1) << name << err;
  }
  struct row {
    int wall_clock;
    const char *q, *status;
    int answers;
    const char *soa; /* the zone whose SOA a negative answer carries */
  } rows[] = {
      {1, "stale.luma A", "NXDOMAIN", 0, "luma."},
      {1, "www.stale.luma A", "NXDOMAIN", 0, "luma."},
      {1, "live.luma A", "NOERROR", 1, nullptr},
      {0, "stale.luma A", "NOERROR", 1, nullptr},
      {0, "live.luma A", "NOERROR", 1, nullptr},
  };
  for (int wall_clock : {1, 0}) {
    sp_state *rst = dns_state_open((t / "dns-lum.db").c_str());
    ASSERT_TRUE(rst);
    sp_oracle answer;
    dns_chain_answer_oracle(&answer, chain, wall_clock);
    dnsd_core core;
    dnsd_core_init(&core, rst, &answer, "luma");
    for (int tries = 0; tries < 20; tries++) {
      if (dnsd_core_bind(&core, "127.0.0.1", free_port()) == 0 && core.tcp >= 0) break;
      dnsd_core_close(&core);
    }
    ASSERT_GE(core.tcp, 0);
    std::atomic<int> stop{0};
    std::thread th([&] {
      while (!stop.load()) dnsd_core_poll(&core, 100);
    });
    for (const row &r : rows) {
      if (r.wall_clock != wall_clock) continue;
      for (const char *tool : {"dig", "kdig"}) {
        bool kd = !strcmp(tool, "kdig");
        std::string out = run_cmd(std::string(tool) + " @127.0.0.1 -p " + std::to_string(core.port) +
                                  (kd ? " +timeout=5 +retry=0 +noall +header +comments +answer +authority "
                                      : " +time=5 +tries=1 +noall +comments +answer +authority ") +
                                  r.q)
                              .out;
        SCOPED_TRACE(std::string(tool) + " wall clock " + std::to_string(wall_clock) + " " + r.q + "\n" + out);
        EXPECT_EQ(status_of(out), r.status);
        EXPECT_EQ(answers_of(out), r.answers);
        if (r.answers) {
          EXPECT_NE(out.find("192.0.2.50"), std::string::npos);
        }
        if (r.soa) {
          EXPECT_NE(out.find(std::string("SOA\t") + r.soa + " hostmaster." + r.soa), std::string::npos);
        }
      }
    }
    stop = 1;
    th.join();
    dnsd_core_close(&core);
    sp_state_close(rst);
  }
  sp_state_close(st);
  dns_chain_close(chain);
}
}  // namespace
