/* New TLS connections through the DANE proxy against the same traffic
** through haproxy terminating and re-originating TLS, both on loopback and
** both in front of the same origin. One connection is: a new TLS handshake
** with the relay (ours mints a leaf for it; haproxy shows a fixed one), a new
** TLS connection from the relay to the origin (ours checks it against the
** owner's pin; haproxy against the origin's certificate), one small GET and
** its response. Our proxy is this process's serving loop with a resolver that
** answers one fixed origin (the zone store read is not measured); haproxy is
** a child process stopped by its pid. Prints the throughput ratio and the
** 95th-percentile latency of both. */
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "bench/ratio_median.h"
#include "tls/ca.h"
#include "tls/dane.h"
#include "tls/proxy.h"

namespace {

// Sends small GETs over new TLS connections through two relays to one origin and compares them.
// world() builds the setup once, on first use: origin threads, the proxy's thread, the haproxy
// child and a trial request through each relay. run_batch() then has client threads call
// one_conn() against one relay's port and gathers the latencies in the shared bench_world, which
// main() reads after the benchmarks have run. The origin's port and certificate must exist before
// haproxy starts, and the threads must be joined before what they use is freed.
enum { CONNS_PER_ITER = 96, CLIENTS = 8, ORIGIN_THREADS = 4, IO_MS = 10000 };
const char HOST[] = "good.bench.luma";
const char BODY[] = "<html><body>bench origin</body></html>\n";

// Owns what the benchmark starts or allocates; the destructor releases it. The -1 and null
// defaults mark what was not set up, so a setup that stopped halfway can still be torn down.
struct bench_world {
  std::string dir;
  X509 *root = nullptr;
  EVP_PKEY *root_key = nullptr;
  uint8_t pin[32];
  int origin_port = 0, proxy_port = 0, haproxy_port = 0;
  int origin_sock = -1, proxy_sock = -1;
  SSL_CTX *origin_ctx = nullptr, *client_ctx = nullptr;
  std::atomic<int> stop{0};
  std::vector<std::thread> threads;
  pid_t haproxy = -1;
  // Set only after a full request has passed through both relays; run_batch() measures nothing
  // without it.
  bool ok = false;
  std::mutex mu;
  std::vector<double> lat_ours, lat_ref; /* milliseconds */
  ~bench_world();
};

// Binds port 0 on loopback, so the kernel picks a free port, and reads the choice back with
// getsockname(). On failure returns -1 and leaves *port alone.
int listen_any(int *port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(s, (sockaddr *)&a, len) != 0 || listen(s, 256) != 0) {
    close(s);
    return -1;
  }
  getsockname(s, (sockaddr *)&a, &len);
  *port = ntohs(a.sin_port);
  return s;
}

// haproxy binds its own socket, so it needs a number rather than a descriptor: the port is taken
// and released at once. Returns 0 if none could be bound.
int free_port() {
  int p = 0, s = listen_any(&p);
  if (s >= 0) close(s);
  return p;
}

// The caller owns the socket returned; -1 means the connection failed. The 10 s limits (IO_MS /
// 1000) make a stalled read or write fail instead of blocking its thread for good.
int dial(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  timeval tv = {IO_MS / 1000, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, (sockaddr *)&a, sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

bool write_pem(const std::string &path, X509 *x, EVP_PKEY *k) {
  FILE *f = fopen(path.c_str(), "w");
  if (!f) return false;
  bool ok = PEM_write_X509(f, x) == 1 && (!k || PEM_write_PrivateKey(f, k, nullptr, nullptr, 0, nullptr, nullptr) == 1);
  // fclose() comes first so that the file is closed even after a failed write; its own result
  // counts because buffered data may fail only there.
  return fclose(f) == 0 && ok;
}

/* The origin's own self-signed certificate, naming HOST (haproxy checks it). */
bool make_origin(bench_world *w, X509 **cert, EVP_PKEY **key) {
  *key = EVP_EC_gen("P-256");
  *cert = X509_new();
  X509 *x = *cert;
  // The field counts from zero: 2 means X.509 v3, which the extension below needs.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC, (const unsigned char *)HOST, -1, -1, 0);
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_set_pubkey(x, *key);
  X509V3_CTX c;
  X509V3_set_ctx_nodb(&c);
  X509V3_set_ctx(&c, x, x, nullptr, nullptr, 0);
  X509_EXTENSION *e = X509V3_EXT_conf_nid(nullptr, &c, NID_subject_alt_name, "DNS:good.bench.luma");
  X509_add_ext(x, e, -1);
  X509_EXTENSION_free(e);
  return X509_sign(x, *key, EVP_sha256()) > 0 && dane_spki_sha256(x, w->pin);
}

/* One origin connection: handshake, read the request head, answer, close. */
void origin_serve(bench_world *w, int fd) {
  timeval tv = {IO_MS / 1000, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  SSL *s = SSL_new(w->origin_ctx);
  SSL_set_fd(s, fd);
  if (SSL_accept(s) == 1) {
    char buf[2048];
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      int n = SSL_read(s, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, (size_t)n);
    }
    char out[512];
    int n = snprintf(out, sizeof out, "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: %zu\r\n\r\n%s",
                     strlen(BODY), BODY);
    SSL_write(s, out, n);
    SSL_shutdown(s);
  }
  // OpenSSL's error queue belongs to the thread, which goes on to other connections; an entry left
  // here could be taken for an error of the next one.
  ERR_clear_error();
  SSL_free(s);
  close(fd);
}

// Returns 0 for a name other than HOST and 1 once *out is filled. The values 3, 1, 1 are those of
// a TLSA record that matches the server's own certificate by the SHA-256 of its public key, the
// digest make_origin() stored in pin.
int fixed_origin(const char *host, dane_origin *out, void *ctx) {
  bench_world *w = (bench_world *)ctx;
  if (strcmp(host, HOST) != 0) return 0;
  memset(out, 0, sizeof *out);
  snprintf(out->address, sizeof out->address, "127.0.0.1");
  out->port = w->origin_port;
  out->usage = 3, out->selector = 1, out->matching_type = 1;
  memcpy(out->pin, w->pin, 32);
  out->pin_len = 32;
  return 1;
}

// Returns the child's pid, or -1 if the leaf could not be minted or a file not written. A pid does
// not prove that haproxy runs: if exec fails the child exits with 127, and world() finds out when
// wait_port() gives up.
pid_t start_haproxy(bench_world *w) {
  /* haproxy shows one leaf of our root, so the client checks the same chain
  ** on both paths; it checks the origin against the origin's certificate
  ** and opens a full TLS session to it every time, as our proxy does. */
  X509 *leaf = nullptr;
  EVP_PKEY *lk = nullptr;
  if (!ca_leaf_mint(w->root, w->root_key, HOST, &leaf, &lk)) return -1;
  std::string front = w->dir + "/front.pem", cfg = w->dir + "/haproxy.cfg";
  bool ok = write_pem(front, leaf, lk);
  X509_free(leaf);
  EVP_PKEY_free(lk);
  if (!ok) return -1;
  w->haproxy_port = free_port();
  FILE *f = fopen(cfg.c_str(), "w");
  if (!f) return -1;
  fprintf(f,
          "global\n  maxconn 2000\n  nbthread 2\n"
          "defaults\n  mode tcp\n  timeout connect 10s\n  timeout client 30s\n  timeout server 30s\n"
          "frontend f\n  bind 127.0.0.1:%d ssl crt %s\n  default_backend b\n"
          "backend b\n  server o 127.0.0.1:%d ssl verify required ca-file %s/origin.crt sni str(%s) no-ssl-reuse\n",
          w->haproxy_port, front.c_str(), w->origin_port, w->dir.c_str(), HOST);
  fclose(f);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    // -db keeps haproxy in the foreground, so the pid from fork() stays the one to kill.
    execlp("haproxy", "haproxy", "-db", "-q", "-f", cfg.c_str(), (char *)nullptr);
    _exit(127);
  }
  return pid;
}

/* One client connection; its latency in milliseconds, or -1. */
double one_conn(bench_world *w, int port) {
  // The clock covers the TCP connect, handshake, request, response and close.
  auto t0 = std::chrono::steady_clock::now();
  int fd = dial(port);
  if (fd < 0) return -1;
  SSL *s = SSL_new(w->client_ctx);
  SSL_set_fd(s, fd);
  SSL_set_tlsext_host_name(s, HOST);
  SSL_set1_host(s, HOST);
  bool ok = false;
  if (SSL_connect(s) == 1) {
    char req[128];
    int n = snprintf(req, sizeof req, "GET / HTTP/1.0\r\nHost: %s\r\n\r\n", HOST);
    if (SSL_write(s, req, n) == n) {
      std::string resp;
      char buf[4096];
      for (;;) {
        int r = SSL_read(s, buf, sizeof buf);
        if (r <= 0) break;
        resp.append(buf, (size_t)r);
      }
      // An error page could arrive quickly too, so status and body must both match for the time to
      // count.
      ok = resp.rfind("HTTP/1.0 200", 0) == 0 && resp.find(BODY) != std::string::npos;
    }
  }
  ERR_clear_error();
  SSL_free(s);
  close(fd);
  if (!ok) return -1;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Makes up to 400 tries 25 ms apart, so about 10 s of refused connections before giving up.
// Success shows only that something listens: no handshake is made.
bool wait_port(int port) {
  for (int i = 0; i < 400; i++) {
    int fd = dial(port);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

// The once flag is set before the work starts, so a failed setup is not tried again: later calls
// return the same half-built object with ok still false.
bench_world &world() {
  static bench_world w;
  static bool once = false;
  if (once) return w;
  once = true;
  signal(SIGPIPE, SIG_IGN);
  char t[] = "/tmp/lumanet-bench-conn-XXXXXX";
  if (!mkdtemp(t)) return w;
  w.dir = t;
  ca_set_dir(w.dir.c_str());
  ca_set_tld("luma");
  char why[256];
  if (!ca_root_ensure(&w.root, &w.root_key, why, sizeof why)) {
    fprintf(stderr, "bench_tls_conn: %s\n", why);
    return w;
  }
  X509 *ocert = nullptr;
  EVP_PKEY *okey = nullptr;
  if (!make_origin(&w, &ocert, &okey) || !write_pem(w.dir + "/origin.crt", ocert, nullptr)) return w;
  w.origin_ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(w.origin_ctx, ocert);
  SSL_CTX_use_PrivateKey(w.origin_ctx, okey);
  X509_free(ocert);
  EVP_PKEY_free(okey);
  w.client_ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(w.client_ctx, SSL_VERIFY_PEER, nullptr);
  X509_STORE_add_cert(SSL_CTX_get_cert_store(w.client_ctx), w.root);
  // No session cache and no tickets: a resumed session would skip the certificate part of the
  // handshake, and that work would drop out of the result.
  SSL_CTX_set_session_cache_mode(w.client_ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(w.client_ctx, SSL_OP_NO_TICKET);

  w.origin_sock = listen_any(&w.origin_port);
  w.proxy_sock = listen_any(&w.proxy_port);
  if (w.origin_sock < 0 || w.proxy_sock < 0) return w;
  /* Loopback origins are allowed only with the test port override. */
  setenv("LUMANET_ORIGIN_PORT", std::to_string(w.origin_port).c_str(), 1);
  for (int i = 0; i < ORIGIN_THREADS; i++)
    w.threads.emplace_back([wp = &w] {
      bench_world &b = *wp;
      while (!b.stop.load()) {
        pollfd p = {b.origin_sock, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        int fd = accept4(b.origin_sock, nullptr, nullptr, SOCK_NONBLOCK);
        if (fd < 0) continue;
        // origin_serve() takes a failed SSL call as the end of the connection and does not retry,
        // so the socket must block, up to its timeouts.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        origin_serve(&b, fd);
      }
    });
  w.threads.emplace_back([wp = &w] {
    bench_world &b = *wp;
    proxy_serve_ctl(b.proxy_sock, b.root, b.root_key, fixed_origin, &b, nullptr, &b.stop);
  });
  w.haproxy = start_haproxy(&w);
  if (w.haproxy < 0 || !wait_port(w.proxy_port) || !wait_port(w.haproxy_port)) {
    fprintf(stderr, "bench_tls_conn: haproxy or the proxy did not start\n");
    return w;
  }
  w.ok = one_conn(&w, w.proxy_port) > 0 && one_conn(&w, w.haproxy_port) > 0;
  if (!w.ok) fprintf(stderr, "bench_tls_conn: a first connection failed\n");
  return w;
}

// The order matters: the stop flag is raised before the joins, which wait for loops that test it,
// and the sockets, contexts and root key are released after the joins because the threads use
// them.
bench_world::~bench_world() {
  stop = 1;
  if (haproxy > 0) {
    kill(haproxy, SIGKILL);
    waitpid(haproxy, nullptr, 0);
  }
  for (auto &t : threads) t.join();
  if (origin_sock >= 0) close(origin_sock);
  if (proxy_sock >= 0) close(proxy_sock);
  SSL_CTX_free(origin_ctx);
  SSL_CTX_free(client_ctx);
  X509_free(root);
  EVP_PKEY_free(root_key);
  if (!dir.empty()) std::filesystem::remove_all(dir);
}

/* CONNS_PER_ITER connections, CLIENTS at a time. */
void run_batch(benchmark::State &st, bool ours) {
  bench_world &w = world();
  if (!w.ok) {
    st.SkipWithError("setup failed");
    for (auto _ : st) {
    }
    return;
  }
  int port = ours ? w.proxy_port : w.haproxy_port;
  std::vector<double> &lat = ours ? w.lat_ours : w.lat_ref;
  for (auto _ : st) {
    std::atomic<int> next{0}, failed{0};
    std::vector<std::thread> ts;
    for (int c = 0; c < CLIENTS; c++)
      ts.emplace_back([&] {
        // The counter hands out tickets 0 to 95 among the 8 threads; a thread ends when it draws
        // 96 or more, so 96 connections are tried however the threads are scheduled.
        while (next.fetch_add(1) < CONNS_PER_ITER) {
          double ms = one_conn(&w, port);
          if (ms < 0) {
            failed++;
            continue;
          }
          std::lock_guard<std::mutex> l(w.mu);
          lat.push_back(ms);
        }
      });
    for (auto &t : ts) t.join();
    if (failed.load()) st.SkipWithError("a connection failed");
  }
  st.SetItemsProcessed(st.iterations() * CONNS_PER_ITER);
}

void conn_ours(benchmark::State &st) { run_batch(st, true); }
void conn_ref(benchmark::State &st) { run_batch(st, false); }

// Takes a copy so that sorting leaves the caller's vector as it was. The index is rounded down:
// with 192 samples, 191 * 0.95 = 181.45 picks element 181. An empty vector gives 0.
double p95(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[(size_t)((double)(v.size() - 1) * 0.95)];
}

} // namespace

// The work happens on client threads, so wall time is used; the CPU time of the benchmark's own
// thread would miss it. Two iterations make 192 connections a run.
BENCHMARK(conn_ours)->Name("new TLS connections vs haproxy/ours")->UseRealTime()->Iterations(2);
BENCHMARK(conn_ref)->Name("new TLS connections vs haproxy/ref")->UseRealTime()->Iterations(2);

int main(int argc, char **argv) {
  median_bench_main(argc, argv, 5, {{"new TLS connections vs haproxy", 0.8}});
  bench_world &w = world();
  double po = p95(w.lat_ours), pr = p95(w.lat_ref);
  // pr / po is above 1 when our proxy has the lower latency; the line is left out if either side
  // recorded nothing.
  if (po > 0 && pr > 0)
    printf("%-40s %6.2fx  (p95 ours %.2f ms, haproxy %.2f ms; %zu and %zu connections)\n",
           "p95 connection latency vs haproxy", pr / po, po, pr, w.lat_ours.size(), w.lat_ref.size());
  return 0;
}
