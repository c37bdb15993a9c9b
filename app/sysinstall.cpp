/*
** System integration on Linux (see sysinstall.h): NSS databases through
** certutil, the desktop proxy setting through gsettings, the XDG autostart
** entry, systemd-resolved's routing read through resolvectl, and the
** machine-wide helper script through pkexec. Outside programs are started
** with argument vectors and deadlines (platform_run); nothing they print is
** ever handed to a shell.
*/
#include "app/sysinstall.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "platform/platform.h"
#include "tls/ca.h"

namespace {

enum { TOOL_MS = 20000, HELPER_MS = 120000, OUT_MAX = 1 << 20, PEM_MAX = 1048576 };

const char *const TLD = "luma";
const char *const PROXY_SCHEMA = "org.gnome.system.proxy";
const char *const HELPER = "install-helper.sh";

/* Marker files in the data folder. */
const char *const M_CONSENT = "consent-luma";
const char *const M_WEB = "webaccess-luma";
const char *const M_PF = "webinstall-luma";
const char *const M_FG = "fgstart-luma";
const char *const M_BG = "bgstart-luma";
const char *const M_AUTO = "autostart-luma";

bool g_dry_run = false;
bool g_ca_ready = false;
std::string g_program;

/* LUMANET_SYSTEM_DRYRUN keeps the system untouched while the wallet's
** operations run for real (LUMANET_DRYRUN also makes those dry runs). */
bool dry_run() { return g_dry_run || getenv("LUMANET_DRYRUN") != nullptr || getenv("LUMANET_SYSTEM_DRYRUN") != nullptr; }

const char *env_nonempty(const char *name) {
  const char *v = getenv(name);
  return v && *v ? v : nullptr;
}

/* ---- Small file helpers --------------------------------------------------- */

std::string data_path(const char *file) {
  char buf[PATH_MAX];
  platform_data_path(file, buf, sizeof buf);
  return buf;
}

bool exists(const std::string &p) { return access(p.c_str(), F_OK) == 0; }

void mkdirs(const std::string &path, mode_t mode) {
  for (size_t i = 1; i <= path.size(); i++)
    if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), mode);
}

/* Replaces a file whole through a private temporary one: a reader sees the
** old contents or the new, never a torn file. */
bool write_file(const std::string &path, const std::string &text) {
  std::string tmp = path + ".XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) return false;
  bool ok = fchmod(fd, 0644) == 0 && write(fd, text.data(), text.size()) == (ssize_t)text.size() && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (ok) ok = rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) unlink(tmp.c_str());
  return ok;
}

bool read_file(const std::string &path, std::string *out, size_t limit) {
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return false;
  out->clear();
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0 && out->size() <= limit) out->append(buf, n);
  bool ok = !ferror(f) && out->size() <= limit;
  fclose(f);
  return ok;
}

bool remove_file(const std::string &path) { return unlink(path.c_str()) == 0 || errno == ENOENT; }

std::string home() {
  const char *h = env_nonempty("HOME");
  return h ? h : "";
}

/* ---- Running tools --------------------------------------------------------- */

struct run_out {
  int status = PLATFORM_RUN_NOSTART;
  std::string out;
};

run_out run(const std::vector<std::string> &args, int timeout_ms = TOOL_MS) {
  std::vector<const char *> argv;
  for (const std::string &a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  std::vector<char> buf(OUT_MAX);
  size_t len = 0;
  run_out r;
  r.status = platform_run(argv.data(), buf.data(), buf.size(), &len, nullptr, 0, timeout_ms);
  r.out.assign(buf.data(), len);
  return r;
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> v;
  size_t s = 0;
  while (s < text.size()) {
    size_t e = text.find('\n', s);
    if (e == std::string::npos) e = text.size();
    std::string l = text.substr(s, e - s);
    if (!l.empty() && l.back() == '\r') l.pop_back();
    v.push_back(l);
    s = e + 1;
  }
  return v;
}

/* ---- Certificate authority ------------------------------------------------- */

/* Points the CA at the data folder once per process: its root is the one
** the proxy presents. */
void ca_ready() {
  if (g_ca_ready) return;
  char dir[PATH_MAX];
  platform_data_dir(dir, sizeof dir);
  ca_set_dir(dir);
  ca_set_name("lumanet");
  ca_set_tld(TLD);
  g_ca_ready = true;
}

struct fingerprint {
  unsigned char b[32];
  bool operator==(const fingerprint &o) const { return memcmp(b, o.b, 32) == 0; }
  std::string hex(size_t n = 32) const {
    static const char H[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) s += H[b[i] >> 4], s += H[b[i] & 15];
    return s;
  }
};

bool cert_fingerprint(X509 *x, fingerprint *fp) {
  unsigned int n = 0;
  return x && X509_digest(x, EVP_sha256(), fp->b, &n) == 1 && n == 32;
}

/* The fingerprint of the first certificate of a PEM file. */
bool pem_fingerprint(const char *path, fingerprint *fp) {
  std::string pem;
  if (!path || !*path || !read_file(path, &pem, PEM_MAX) || pem.empty()) return false;
  BIO *b = BIO_new_mem_buf(pem.data(), (int)pem.size());
  X509 *x = b ? PEM_read_bio_X509(b, nullptr, nullptr, nullptr) : nullptr;
  bool ok = cert_fingerprint(x, fp);
  X509_free(x);
  BIO_free(b);
  return ok;
}

/* Our nickname carries the start of the fingerprint, so a stale root of the
** same name never shares it. */
std::string our_nickname(const fingerprint &fp) {
  ca_ready();
  return std::string(ca_root_cn()) + " " + fp.hex(8);
}

/* ---- NSS databases through certutil ---------------------------------------- */

struct nss_entry {
  std::string nick, trust;
};

bool nss_list(const std::string &dir, std::vector<nss_entry> *out) {
  run_out r = run({"certutil", "-L", "-d", "sql:" + dir});
  if (r.status != 0) return false;
  out->clear();
  for (const std::string &l : lines_of(r.out)) {
    char nick[1024], trust[64];
    if (sysinstall_parse_nss_line(l.c_str(), nick, sizeof nick, trust, sizeof trust)) out->push_back({nick, trust});
  }
  return true;
}

/* Every certificate a nickname's export holds. A nickname names one
** certificate object, but an export (and any lookup by nickname) yields all
** certificates of that subject: with someone else's root of our name, the
** export of either nickname holds both. Only deletion goes by the nickname
** itself. */
bool nss_group(const std::string &dir, const std::string &nick, std::vector<fingerprint> *out) {
  run_out r = run({"certutil", "-L", "-d", "sql:" + dir, "-n", nick, "-a"});
  out->clear();
  if (r.status != 0) return false;
  BIO *b = BIO_new_mem_buf(r.out.data(), (int)r.out.size());
  if (!b) return false;
  while (X509 *x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) {
    fingerprint fp;
    if (cert_fingerprint(x, &fp)) out->push_back(fp);
    X509_free(x);
  }
  BIO_free(b);
  return !out->empty();
}

bool holds(const std::vector<fingerprint> &v, const fingerprint &fp) {
  for (const fingerprint &f : v)
    if (f == fp) return true;
  return false;
}

/* Trusted as a CA for web sites: 'C' in the first (SSL) field. */
bool trusts_ssl(const std::string &trust) {
  size_t comma = trust.find(',');
  return trust.substr(0, comma).find('C') != std::string::npos;
}

bool nss_db_exists(const std::string &dir) { return exists(dir + "/cert9.db"); }

/* Chromium's database, created empty (no password) when missing. */
std::string chromium_db(bool create) {
  std::string h = home();
  if (h.empty()) return "";
  std::string dir = h + "/.pki/nssdb";
  if (create && !nss_db_exists(dir)) {
    mkdirs(dir, 0700);
    run_out r = run({"certutil", "-N", "-d", "sql:" + dir, "--empty-password"});
    if (r.status != 0) fprintf(stderr, "sysinstall: cannot create the NSS database %s\n", dir.c_str());
  }
  return dir;
}

/* Every Firefox profile holding an NSS database. */
std::vector<std::string> firefox_dbs() {
  std::vector<std::string> dbs;
  std::string h = home();
  if (h.empty()) return dbs;
  for (const std::string &root : {h + "/.mozilla/firefox", h + "/snap/firefox/common/.mozilla/firefox"}) {
    DIR *d = opendir(root.c_str());
    if (!d) continue;
    while (dirent *e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string p = root + "/" + e->d_name;
      struct stat st;
      if (stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && nss_db_exists(p)) dbs.push_back(p);
    }
    closedir(d);
  }
  return dbs;
}

/* ---- The desktop proxy setting -------------------------------------------- */

/* Installed system-wide, the service's PAC door is a socket unit on a port
** only root can bind (so no other user can stand in for it while the
** service is down); otherwise the desktop program's own door. */
const char *const SYSTEM_PAC_SOCKET = "/etc/systemd/system/lumanet-web-pac.socket";

std::string pac_url() {
  int port = exists(SYSTEM_PAC_SOCKET) ? 844 : 8444;
  if (const char *p = env_nonempty("LUMANET_PAC_PORT")) {
    char *end = nullptr;
    long v = strtol(p, &end, 10);
    if (end && !*end && v > 0 && v < 65536) port = (int)v;
  }
  return "http://127.0.0.1:" + std::to_string(port) + "/proxy.pac";
}

bool gs_get(const char *key, std::string *value) {
  run_out r = run({"gsettings", "get", PROXY_SCHEMA, key});
  if (r.status != 0) return false;
  while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
  std::vector<char> buf(r.out.size() + 1);
  if (!sysinstall_parse_gvariant_string(r.out.c_str(), buf.data(), buf.size())) return false;
  *value = buf.data();
  return true;
}

/* Values we write are our own URL and mode names: no quote or backslash. */
bool gs_set(const char *key, const std::string &value) {
  if (value.find_first_of("'\\") != std::string::npos) return false;
  return run({"gsettings", "set", PROXY_SCHEMA, key, "'" + value + "'"}).status == 0;
}

bool gs_reset(const char *key) { return run({"gsettings", "reset", PROXY_SCHEMA, key}).status == 0; }

/* Points the desktop at our PAC file unless someone else's proxy setting is
** there: that is reported and never overwritten. 1 when ours is in place. */
int pac_install() {
  std::string url, mode, ours = pac_url();
  if (!gs_get("autoconfig-url", &url) || !gs_get("mode", &mode)) {
    fprintf(stderr, "sysinstall: the desktop proxy setting cannot be read\n");
    return 0;
  }
  if (!url.empty() && url != ours) {
    fprintf(stderr, "sysinstall: AutoConfigURL is foreign (%s) \xe2\x80\x94 leaving it\n", url.c_str());
    return 0;
  }
  if (mode == "manual") {
    fprintf(stderr, "sysinstall: AutoConfigURL is foreign (manual proxy) \xe2\x80\x94 leaving it\n");
    return 0;
  }
  if (url != ours && !gs_set("autoconfig-url", ours)) return 0;
  if (mode != "auto" && !gs_set("mode", "auto")) return 0;
  /* The write may be dropped silently (a settings service that cannot be
  ** reached): only what reads back counts. */
  return gs_get("autoconfig-url", &url) && gs_get("mode", &mode) && url == ours && mode == "auto";
}

/* Removes the setting only while it is still ours. */
void pac_uninstall() {
  std::string url, mode;
  if (!gs_get("autoconfig-url", &url) || url != pac_url()) return;
  gs_reset("autoconfig-url");
  if (gs_get("mode", &mode) && mode == "auto") gs_reset("mode");
}

/* ---- Start at login ----------------------------------------------------------- */

std::string autostart_path() {
  const char *x = env_nonempty("XDG_CONFIG_HOME");
  std::string dir = x && x[0] == '/' ? std::string(x) : home().empty() ? "" : home() + "/.config";
  if (dir.empty()) return "";
  return dir + "/autostart/lumanet.desktop";
}

std::string program_path() {
  if (!g_program.empty()) return g_program;
  char buf[1024];
  return platform_executable_path(buf, sizeof buf) ? buf : "";
}

/* ---- The machine-wide helper ---------------------------------------------------- */

/* The helper runs as root, so only a copy that root alone could have put
** there is ever started: the one installed path, never one found through
** the current folder or the environment. A dry run changes nothing and runs
** unelevated, so it may take the source tree's copy (LUMANET_SRC). */
std::string helper_path(char *why, size_t why_size) {
  if (dry_run() && env_nonempty("LUMANET_SRC")) {
    std::string p = std::string(getenv("LUMANET_SRC")) + "/packaging/" + HELPER;
    char real[PATH_MAX];
    if (realpath(p.c_str(), real)) return real;
    snprintf(why, why_size, "%s not found", p.c_str());
    return "";
  }
  char real[PATH_MAX];
  if (!sysinstall_helper_trusted(SYSINSTALL_HELPER_PATH, why, why_size) || !realpath(SYSINSTALL_HELPER_PATH, real))
    return "";
  return real;
}

/* Runs the helper with a verb: elevated through pkexec, or in a dry run
** directly with --dry-run. Its report goes to standard output. 1 when it
** exited 0 within two minutes. */
int run_helper(const char *verb) {
  char why[512] = "";
  std::string script = helper_path(why, sizeof why);
  if (script.empty()) {
    fprintf(stderr, "sysinstall: the install helper is not run: %s\n", why);
    return 0;
  }
  std::vector<std::string> args;
  if (!dry_run()) args.push_back("pkexec");
  args.push_back(script);
  if (dry_run()) args.push_back("--dry-run");
  args.push_back(verb);
  args.push_back(TLD);
  if (!strcmp(verb, "install")) args.push_back(ca_root_cert_path());
  run_out r = run(args, HELPER_MS);
  fwrite(r.out.data(), 1, r.out.size(), stdout);
  fflush(stdout);
  if (r.status != 0) fprintf(stderr, "sysinstall: the install helper's %s failed (%d)\n", verb, r.status);
  return r.status == 0;
}

}  // namespace

/* ---- The helper's location ---------------------------------------------------------- */

int sysinstall_helper_trusted(const char *path, char *why, size_t why_size) {
  char real[PATH_MAX];
  if (!path || path[0] != '/') return snprintf(why, why_size, "%s is not an absolute path", path ? path : "?"), 0;
  if (!realpath(path, real)) return snprintf(why, why_size, "%s: %s", path, strerror(errno)), 0;
  /* The file, then every folder up to the root: whoever may write any of
  ** them may replace what root runs. */
  std::string p = real;
  for (bool file = true;; file = false) {
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) return snprintf(why, why_size, "%s: %s", p.c_str(), strerror(errno)), 0;
    if (file ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode))
      return snprintf(why, why_size, "%s is not a %s", p.c_str(), file ? "regular file" : "folder"), 0;
    if (st.st_uid != 0) return snprintf(why, why_size, "%s is not owned by root", p.c_str()), 0;
    if (st.st_mode & (S_IWGRP | S_IWOTH))
      return snprintf(why, why_size, "%s is writable by group or others", p.c_str()), 0;
    if (p == "/") break;
    size_t slash = p.rfind('/');
    p = slash == 0 ? "/" : p.substr(0, slash);
  }
  return 1;
}

/* ---- Parsers -------------------------------------------------------------------- */

int sysinstall_parse_nss_line(const char *line, char *nick, size_t nick_size, char *trust, size_t trust_size) {
  if (!line || !nick || !nick_size || !trust || !trust_size) return 0;
  std::string l(line);
  while (!l.empty() && isspace((unsigned char)l.back())) l.pop_back();
  size_t sp = l.find_last_of(" \t");
  if (sp == std::string::npos) return 0;
  std::string t = l.substr(sp + 1), n = l.substr(0, sp);
  while (!n.empty() && isspace((unsigned char)n.back())) n.pop_back();
  /* Trust flags: three comma-separated fields of letters. */
  int commas = 0;
  for (char c : t) {
    if (c == ',') commas++;
    else if (!isalpha((unsigned char)c)) return 0;
  }
  if (commas != 2 || n.empty() || n.rfind("Certificate Nickname", 0) == 0) return 0;
  if (n.size() >= nick_size || t.size() >= trust_size) return 0;
  snprintf(nick, nick_size, "%s", n.c_str());
  snprintf(trust, trust_size, "%s", t.c_str());
  return 1;
}

int sysinstall_parse_gvariant_string(const char *text, char *out, size_t size) {
  if (!text || !out || !size) return 0;
  out[0] = 0;
  std::string t(text);
  if (t.rfind("@s ", 0) == 0) t = t.substr(3);
  if (t.size() < 2 || (t[0] != '\'' && t[0] != '"') || t.back() != t[0]) return 0;
  char q = t[0];
  std::string v;
  for (size_t i = 1; i + 1 < t.size(); i++) {
    char c = t[i];
    if (c == q) return 0; /* an unescaped quote inside: not one string */
    if (c == '\\') {
      if (i + 2 >= t.size()) return 0;
      char e = t[++i];
      switch (e) {
        case 'n': v += '\n'; break;
        case 't': v += '\t'; break;
        case 'r': v += '\r'; break;
        case '\\': case '\'': case '"': v += e; break;
        default: return 0; /* numeric escapes never occur in what we read */
      }
      continue;
    }
    v += c;
  }
  if (v.size() >= size) return 0;
  memcpy(out, v.c_str(), v.size() + 1);
  return 1;
}

int sysinstall_parse_resolved(const char *domains, const char *servers, const char *tld) {
  if (!domains || !servers || !tld || !*tld) return 0;
  /* "Global: a b" / "Link 3 (lumanet0): a b" → scope → words */
  auto table = [](const char *text) {
    std::map<std::string, std::vector<std::string>> m;
    for (const std::string &l : lines_of(text)) {
      size_t c = l.find(':');
      if (c == std::string::npos) continue;
      std::vector<std::string> &w = m[l.substr(0, c)];
      size_t s = c + 1;
      while (s < l.size()) {
        while (s < l.size() && isspace((unsigned char)l[s])) s++;
        size_t e = s;
        while (e < l.size() && !isspace((unsigned char)l[e])) e++;
        if (e > s) w.push_back(l.substr(s, e - s));
        s = e;
      }
    }
    return m;
  };
  auto doms = table(domains), dns = table(servers);
  std::string want = std::string("~") + tld;
  for (const auto &[scope, words] : doms) {
    bool routed = false;
    for (const std::string &w : words) routed = routed || w == want;
    if (!routed) continue;
    for (const std::string &s : dns[scope])
      if (s == "127.0.0.1" || s == "127.0.0.1:53") return 1;
  }
  return 0;
}

int sysinstall_desktop_exec(const char *program, char *out, size_t size) {
  if (!program || !*program || !out || !size) return 0;
  /* Quoted as one argument: inside double quotes, " ` $ \ take a
  ** backslash; then the key file's own escaping doubles every backslash,
  ** and % is doubled so no field code is read. */
  std::string arg = "\"";
  for (const unsigned char *p = (const unsigned char *)program; *p; p++) {
    if (*p < 0x20 || *p == 0x7f) return 0;
    if (strchr("\"`$\\", *p)) arg += '\\';
    arg += (char)*p;
  }
  arg += '"';
  std::string v;
  for (char c : arg) {
    if (c == '\\') v += "\\\\";
    else if (c == '%') v += "%%";
    else v += c;
  }
  if (v.size() >= size) return 0;
  memcpy(out, v.c_str(), v.size() + 1);
  return 1;
}

/* ---- Trust ---------------------------------------------------------------------- */

int trust_present(const char *dir, const char *pem_path) {
  fingerprint ours;
  if (!dir || !pem_fingerprint(pem_path, &ours) || !nss_db_exists(dir)) return 0;
  std::string nick = our_nickname(ours);
  std::vector<nss_entry> list;
  if (!nss_list(dir, &list)) return 0;
  std::vector<fingerprint> group;
  for (const nss_entry &e : list)
    if (e.nick == nick && trusts_ssl(e.trust)) return nss_group(dir, nick, &group) && holds(group, ours);
  return 0;
}

int trust_install_db(const char *dir, const char *pem_path) {
  fingerprint ours;
  if (!dir || !pem_fingerprint(pem_path, &ours)) return 0;
  if (trust_present(dir, pem_path)) return 1;
  run_out r = run({"certutil", "-A", "-d", std::string("sql:") + dir, "-n", our_nickname(ours), "-t", "C,,", "-i",
                   pem_path});
  if (r.status != 0) fprintf(stderr, "sysinstall: certutil could not add the root to %s\n", dir);
  return trust_present(dir, pem_path);
}

/* Deletes by a nickname only when that cannot take another certificate:
** the nickname's subject holds our root alone, or the nickname is the one
** we give our root (it carries our fingerprint). A copy of our root that
** shares its subject with someone else's under a nickname of theirs is
** left and reported. Afterwards every other certificate must still be
** there. */
int trust_uninstall_db(const char *dir, const char *pem_path) {
  fingerprint ours;
  if (!dir || !pem_fingerprint(pem_path, &ours)) return 0;
  std::vector<nss_entry> list;
  if (!nss_list(dir, &list)) return 0;
  std::string mine = our_nickname(ours);
  std::map<std::string, std::vector<fingerprint>> groups;
  std::vector<fingerprint> others;
  for (const nss_entry &e : list) {
    if (groups.count(e.nick)) continue;
    nss_group(dir, e.nick, &groups[e.nick]);
    for (const fingerprint &f : groups[e.nick])
      if (!(f == ours) && !holds(others, f)) others.push_back(f);
  }
  int removed = 0;
  for (const auto &[nick, group] : groups) {
    if (!holds(group, ours)) continue;
    if (group.size() > 1 && nick != mine) {
      fprintf(stderr, "sysinstall: %s shares its name with another certificate in %s \xe2\x80\x94 leaving it\n",
              nick.c_str(), dir);
      continue;
    }
    if (run({"certutil", "-D", "-d", std::string("sql:") + dir, "-n", nick}).status == 0) removed++;
  }
  /* What is left must be everything that was not ours. */
  if (removed && nss_list(dir, &list)) {
    std::vector<fingerprint> left, group;
    for (const nss_entry &e : list)
      if (nss_group(dir, e.nick, &group)) left.insert(left.end(), group.begin(), group.end());
    for (const fingerprint &f : others)
      if (!holds(left, f)) fprintf(stderr, "sysinstall: certificate %s vanished from %s\n", f.hex().c_str(), dir);
  }
  return removed;
}

int trust_install(const char *pem_path) {
  std::string db = chromium_db(true);
  return !db.empty() && trust_install_db(db.c_str(), pem_path);
}

int trust_uninstall(const char *pem_path) {
  int removed = 0;
  std::string db = chromium_db(false);
  if (!db.empty() && nss_db_exists(db)) removed += trust_uninstall_db(db.c_str(), pem_path);
  for (const std::string &p : firefox_dbs()) removed += trust_uninstall_db(p.c_str(), pem_path);
  return removed > 0;
}

int sysinstall_firefox_roots(void) {
  ca_ready();
  int n = 0;
  for (const std::string &p : firefox_dbs()) n += trust_install_db(p.c_str(), ca_root_cert_path());
  return n;
}

/* ---- Markers ---------------------------------------------------------------------- */

int sysinstall_consent_seen(void) { return exists(data_path(M_CONSENT)); }
void sysinstall_consent_mark(void) { write_file(data_path(M_CONSENT), "answered\n"); }

int sysinstall_web_wanted(void) {
  std::string t;
  if (!read_file(data_path(M_WEB), &t, 64)) return -1;
  return !t.empty() && t[0] == '1';
}
void sysinstall_web_set(int on) { write_file(data_path(M_WEB), on ? "1" : "0"); }

int sysinstall_bgstart_state(void) { return !exists(data_path(M_FG)); }
void sysinstall_bgstart_set(int on) {
  remove_file(data_path(M_BG));
  if (on) remove_file(data_path(M_FG));
  else write_file(data_path(M_FG), "1\n");
}

/* ---- Start at login --------------------------------------------------------------- */

int sysinstall_loginitem_state(void) {
  std::string text, p = autostart_path();
  if (p.empty() || !read_file(p, &text, 65536)) return 0;
  bool exec = false;
  for (const std::string &l : lines_of(text)) {
    if (l.rfind("Exec=", 0) == 0 && l.size() > 5) exec = true;
    /* Turned off in the desktop's own start-up settings. */
    if (l == "Hidden=true" || l == "X-GNOME-Autostart-enabled=false") return 0;
  }
  return exec;
}

int sysinstall_loginitem_set(int on) {
  std::string p = autostart_path();
  if (p.empty()) return 0;
  /* An explicit choice: the once-only default must never override it. */
  if (!exists(data_path(M_AUTO))) write_file(data_path(M_AUTO), "applied\n");
  if (!on) return remove_file(p);
  char exec[4096];
  std::string prog = program_path();
  if (prog.empty() || prog.size() > 1023 || !sysinstall_desktop_exec(prog.c_str(), exec, sizeof exec)) return 0;
  mkdirs(p.substr(0, p.rfind('/')), 0700);
  std::string entry = std::string("[Desktop Entry]\nType=Application\nName=Lumanet\n") +
                      "Comment=Names under .luma in this computer's browsers\nExec=" + exec +
                      "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return write_file(p, entry);
}

void sysinstall_loginitem_default(void) {
  if (!exists(data_path(M_AUTO))) {
    if (sysinstall_loginitem_set(1)) write_file(data_path(M_AUTO), "applied\n");
    return;
  }
  /* Refreshes the path of an entry that is on (the program may have moved);
  ** one that is off stays off. */
  if (sysinstall_loginitem_state() == 1) sysinstall_loginitem_set(1);
}

/* ---- Probe, install, uninstall ------------------------------------------------------ */

void sysinstall_set_dry_run(int on) { g_dry_run = on != 0; }
void sysinstall_set_program(const char *path) { g_program = path ? path : ""; }

int sysinstall_working(const sysinstall_probe_t *p) { return p && p->ca && p->resolver && (p->pac || p->pf); }

void sysinstall_probe(sysinstall_probe_t *out) {
  if (!out) return;
  ca_ready();
  *out = {};
  out->pf = exists(data_path(M_PF));
  std::string url;
  if (out->pf && gs_get("autoconfig-url", &url) && url.empty()) pac_install();
  std::string db = chromium_db(false);
  out->ca = !db.empty() && trust_present(db.c_str(), ca_root_cert_path());
  run_out doms = run({"resolvectl", "domain"}, 5000), dns = run({"resolvectl", "dns"}, 5000);
  out->resolver = doms.status == 0 && dns.status == 0 &&
                  sysinstall_parse_resolved(doms.out.c_str(), dns.out.c_str(), TLD);
  std::string mode;
  out->pac = gs_get("autoconfig-url", &url) && url == pac_url() && gs_get("mode", &mode) && mode == "auto";
}

int sysinstall_install(void) {
  ca_ready();
  /* The root the proxy will present; made now when the proxy never ran. */
  X509 *rc = nullptr;
  EVP_PKEY *rk = nullptr;
  char why[256] = "";
  if (!ca_root_ensure(&rc, &rk, why, sizeof why)) fprintf(stderr, "sysinstall: no root certificate: %s\n", why);
  X509_free(rc);
  EVP_PKEY_free(rk);
  int trust = trust_install(ca_root_cert_path());
  if (!trust) fprintf(stderr, "sysinstall: the root is not trusted in the user's NSS database\n");
  int script = run_helper("install");
  pac_install();
  sysinstall_firefox_roots();
  /* Repairs and reinstalls must not undo the user's "off". */
  sysinstall_loginitem_default();
  if (trust && script && !dry_run()) write_file(data_path(M_PF), "installed\n");
  return trust && script;
}

int sysinstall_uninstall(void) {
  ca_ready();
  /* Our root is recognised by its fingerprint alone: without its file
  ** nothing can be told to be ours. */
  fingerprint fp;
  if (!pem_fingerprint(ca_root_cert_path(), &fp))
    fprintf(stderr, "sysinstall: %s cannot be read \xe2\x80\x94 no root removed from the NSS databases\n",
            ca_root_cert_path());
  else trust_uninstall(ca_root_cert_path());
  pac_uninstall();
  int script = run_helper("uninstall");
  if (!dry_run()) remove_file(data_path(M_PF));
  return script;
}
