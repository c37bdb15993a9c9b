/*
** Control socket of the zone plane (see zonectl.h).
*/
#include "dns/zonectl.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include "dns/dnsnet.h"
#include "dns/zone.h"
#include "core/win_compat.h"

namespace {

// Runs one background thread that accepts local connections one at a time, reads a request line
// from each, turns it into calls on the dns engine and writes back a text reply. Publish requests
// only enter the engine's queue, so their reply is held for up to ten seconds while the done
// counter catches up. The listening descriptor, path and thread are shared by the whole process,
// which therefore has one server, started by zonectl_start and ended by zonectl_stop. zonectl_call
// is the client end and reads until the server closes.
std::atomic<int> g_stop{0};
std::thread g_th;
int g_fd = -1;
std::string g_path;

std::string status_text(void) {
  dnsnet_status_t s;
  dnsnet_status(&s);
  std::ostringstream o;
  o << "ok\nstate " << s.state << "\nmesh_running " << s.mesh_running << "\nresolver_running " << s.resolver_running
    << "\nresolver_port " << s.resolver_port << "\nresolver_53 " << s.resolver_53 << "\npeers " << s.peers
    << "\nnames " << s.names << "\nrows " << s.rows << "\nqueue " << s.queue_len << "\nlast_publish "
    << s.last_publish << "\nlast_refusal " << s.last_refusal << "\n";
  return o.str();
}

/* Waits (bounded) for the queue to drain and reports what the mesh thread
** made of the request. */
std::string await_publish(void) {
  dnsnet_status_t s;
  // Read after the caller has queued its request, so the count covers that request: with 7 queued
  // and 5 done, the loop waits for 7.
  int64_t mine = dnsnet_publish_queued();
  for (int i = 0; i < 200 && dnsnet_publish_done() < mine; i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  dnsnet_status(&s);
  // Running out of time is no failure: the request is still queued, and the reply says so.
  if (dnsnet_publish_done() < mine) return std::string("ok\nqueued 1\n");
  if (strstr(s.last_publish, "refused")) return std::string("refused ") + s.last_publish + "\n";
  return std::string("ok\npublished ") + s.last_publish + "\n";
}

std::string refused(const char *why) { return std::string("refused ") + why + "\n"; }

void serve_one(int c) {
  /* Only this user's processes may drive the node's publishing. */
  ucred cr;
  socklen_t cl = sizeof cr;
  // A failed lookup counts as a mismatch. The connection closes without a reply, which
  // zonectl_call reports as no answer.
  if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cr, &cl) != 0 || cr.uid != getuid()) return;
  // There is a single serving thread, so a silent client must not hold a read for longer than five
  // seconds.
  timeval tv{5, 0};
  setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string line;
  char ch;
  while (line.size() < 2048 && dnet_read(c, &ch, 1) == 1 && ch != '\n') line += ch;
  std::string reply = zonectl_handle(line);
  // A write may take only part of a long reply, so off marks where the next one resumes.
  size_t off = 0;
  while (off < reply.size()) {
    long n = dnet_write(c, reply.data() + off, reply.size() - off);
    if (n <= 0) break;
    off += (size_t)n;
  }
}

void ctl_main(void) {
  while (!g_stop.load()) {
    pollfd p{g_fd, POLLIN, 0};
    // The 200 ms limit lets an idle thread notice g_stop; blocking in accept would leave
    // zonectl_stop waiting in its join.
    if (dnet_poll(&p, 1, 200) <= 0) continue;
    int c = dnet_accept(g_fd, nullptr, nullptr);
    if (c < 0) continue;
    serve_one(c);
    dnet_close(c);
  }
}

}  // namespace

std::string zonectl_path(const char *folder, const char *coin) { return std::string(folder) + "/zone-" + coin + ".sock"; }

static std::string hex32(const uint8_t d[32]) {
  char h[65];
  // Each call writes two digits and a terminator that the next pair overwrites; the last
  // terminator lands in h[64].
  for (int i = 0; i < 32; i++) snprintf(h + 2 * i, 3, "%02x", d[i]);
  return h;
}

std::string zonectl_handle(const std::string &line) {
  std::istringstream in(line);
  std::string verb, name;
  in >> verb;
  if (verb == "status") return status_text();
  in >> name;
  if (name.empty() || name.size() > 32) return refused("a name is needed");
  if (verb == "show") {
    // A zone_set takes about 300 KB (512 records of nearly 600 bytes), so it is kept off the
    // thread's stack.
    zone_set *z = new zone_set;
    int n = dnsnet_zone(name.c_str(), z);
    std::string out = n < 0 ? refused("zone store unavailable") : "ok\n";
    // z is not initialised by new, so its count may be read only when dnsnet_zone succeeded.
    for (int i = 0; n >= 0 && i < z->count; i++) {
      char t[1400];
      if (zone_rec_text(&z->recs[i], t, sizeof t)) out += std::string("record ") + t + "\n";
    }
    uint8_t d[32];
    if (n >= 0) out += "records " + std::to_string(z->count) + "\n";
    if (n >= 0 && dnsnet_zone_digest(name.c_str(), d)) out += "digest " + hex32(d) + "\n";
    delete z;
    return out;
  }
  if (verb == "wipe") return dnsnet_publish_clear(name.c_str()) ? await_publish() : refused("dns engine offline or queue full");
  if (verb == "add" || verb == "delete") {
    std::string label, type, ttl, rdata;
    in >> label >> type;
    if (verb == "add") {
      in >> ttl;
      // RDATA is the rest of the line because it may hold spaces, as in "10 mail.example." for an
      // MX; the blank left after the TTL is trimmed below.
      std::getline(in, rdata);
      size_t b = rdata.find_first_not_of(" \t");
      rdata = b == std::string::npos ? "" : rdata.substr(b);
    }
    if (label.empty() || type.empty() || (verb == "add" && (ttl.empty() || rdata.empty())))
      return refused("a record needs LABEL TYPE TTL RDATA");
    zone_rec r;
    char *end;
    // A delete carries no TTL, so "0" stands in and passes the same check. For an add, "300s"
    // leaves end on the "s" and is refused.
    unsigned long t = strtoul(verb == "add" ? ttl.c_str() : "0", &end, 10);
    if (*end || t > 0x7FFFFFFF) return refused("bad TTL");
    if (verb == "add") {
      if (zone_build_rec(label.c_str(), type.c_str(), (uint32_t)t, rdata.c_str(), &r) != 0) return refused("bad record");
    } else {
      // Zeroing leaves rdata_len at 0, which makes the publish a delete, and leaves the label
      // empty for "@".
      memset(&r, 0, sizeof r);
      if (label != "@") snprintf(r.label, sizeof r.label, "%s", label.c_str());
      r.type = type_code(type.c_str());
      if (!r.type || !zone_label_valid(r.label, strlen(r.label), 0)) return refused("bad record");
      // Stored labels are lower-case, so "WWW" has to become "www" to match its row.
      for (char *p = r.label; *p; p++) *p = (char)tolower((unsigned char)*p);
    }
    return dnsnet_publish(name.c_str(), &r) ? await_publish() : refused("dns engine offline or queue full");
  }
  return refused("unknown request");
}

int zonectl_start(const char *path) {
  g_path = path;
  std::string folder = g_path.substr(0, g_path.rfind('/'));
  mkdir(folder.c_str(), 0700);
  struct stat sb;
  if (stat(folder.c_str(), &sb) != 0 || sb.st_uid != getuid() || (sb.st_mode & 077)) {
    /* A folder others can write lets them swap the socket: keep it ours. */
    if (chmod(folder.c_str(), sb.st_mode & 0700) != 0) {
      fprintf(stderr, "zonectl: %s is not an owner-only folder\n", folder.c_str());
      return 0;
    }
  }
  sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  // The path must leave room for its terminator, so a length equal to the array is refused too.
  if (g_path.size() >= sizeof a.sun_path) {
    fprintf(stderr, "zonectl: socket path too long: %s\n", path);
    return 0;
  }
  snprintf(a.sun_path, sizeof a.sun_path, "%s", path);
  // A socket file left by an earlier run would make bind fail.
  unlink(path);
  g_fd = dnet_socket(AF_UNIX, SOCK_STREAM, 0);
  // bind creates the socket file under this mask, so group and others have no access even before
  // chmod runs. The mask is process-wide and is restored whether or not listening worked.
  mode_t old = umask(077);
  int ok = g_fd >= 0 && bind(g_fd, (sockaddr *)&a, sizeof a) == 0 && chmod(path, 0600) == 0 && listen(g_fd, 8) == 0;
  umask(old);
  if (!ok) {
    fprintf(stderr, "zonectl: cannot listen on %s: %s\n", path, strerror(errno));
    if (g_fd >= 0) dnet_close(g_fd);
    g_fd = -1;
    return 0;
  }
  g_stop = 0;
  g_th = std::thread(ctl_main);
  return 1;
}

void zonectl_stop_request(void) { g_stop = 1; }

void zonectl_stop(void) {
  g_stop = 1;
  // The thread polls and accepts on g_fd, so it must end before the descriptor is closed.
  if (g_th.joinable()) g_th.join();
  if (g_fd >= 0) dnet_close(g_fd);
  g_fd = -1;
  if (!g_path.empty()) unlink(g_path.c_str());
}

int zonectl_call(const char *path, const std::string &line, std::string *reply, std::string *why) {
  sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", path);
  int s = dnet_socket(AF_UNIX, SOCK_STREAM, 0);
  if (s < 0 || dnet_connect(s, (sockaddr *)&a, sizeof a) != 0) {
    *why = std::string("no running node at ") + path + " (" + strerror(errno) + ")";
    if (s >= 0) dnet_close(s);
    return 0;
  }
  // Longer than the ten seconds await_publish may take, so a slow publish still gets its reply.
  timeval tv{30, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string l = line + "\n";
  if (dnet_write(s, l.data(), l.size()) != (long)l.size()) {
    *why = "cannot send to the node";
    dnet_close(s);
    return 0;
  }
  char buf[4096];
  long n;
  reply->clear();
  while ((n = dnet_read(s, buf, sizeof buf)) > 0) reply->append(buf, (size_t)n);
  dnet_close(s);
  if (reply->empty()) {
    *why = "the node gave no answer";
    return 0;
  }
  // Success means that a reply arrived; it may still begin with "refused".
  return 1;
}
