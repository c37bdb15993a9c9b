/* The machine-wide install helper (packaging/install-helper.sh): its
** dry-run listing, the one root profile it takes (checked on the bytes of
** the copy it read), its arguments, and real runs in a test world, where
** private folders stand for the trust store and the unit folder and small
** stand-ins for ip, nft, resolvectl, systemctl and update-ca-certificates
** keep what is "installed" in files. Nothing of this machine's own settings
** is touched. */
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fixtures.h"
#include "tests/support/pem_peek.h"
#include "tests/support/process.h"
#include "tls/ca.h"

namespace fs = std::filesystem;

namespace {

struct tool_result {
  int status;
  std::string out, err;
};

std::string must(const std::string &cmd) {
  run_result r = run_cmd(cmd);
  EXPECT_EQ(r.status, 0) << cmd << "\n" << r.err;
  return r.out;
}

/* SHA-256 fingerprint (hex) of the one certificate in a PEM file. */
std::string sha_hex_of(const std::string &path) {
  std::set<std::string> out = pem_fingerprints(slurp(path));
  return out.size() == 1 ? *out.begin() : "";
}

}  // namespace

/* ---- Dry runs -------------------------------------------------------------------- */

namespace {

struct helper_copy {
  temp_dir t;
  std::string script = t / "install-helper.sh";
  explicit helper_copy(bool with_unit) {
    fs::copy_file(std::string(LUMANET_SOURCE_DIR) + "/packaging/install-helper.sh", script);
    fs::permissions(script, fs::perms::owner_all);
    if (with_unit)
      for (const char *u : {"lumanet-web.service", "lumanet-web-proxy.socket", "lumanet-web-pac.socket"})
        std::ofstream(t / u) << "[Unit]\n";
  }
  tool_result run(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {script};
    argv.insert(argv.end(), args.begin(), args.end());
    /* Its private folder goes in this test's own folder (a dry run may be
    ** pointed there), so tests running at once never see each other's. */
    child c(argv, t / "out", t / "err", {{"TMPDIR", t.path.string()}});
    int st = c.wait(60);
    return {st, slurp(t / "out"), slurp(t / "err")};
  }
  /* Whether a private folder of the helper's is still there. */
  bool left_a_folder() const {
    for (auto &e : fs::directory_iterator(t.path))
      if (e.path().filename().string().rfind("lumanet-helper.", 0) == 0) return true;
    return false;
  }
};

/* A root made by openssl with the given extensions (a config section). */
std::string make_root(const fs::path &dir, const std::string &stem, const std::string &exts,
                      const std::string &cn = "lumanet .luma root CA") {
  std::string cnf = dir / (stem + ".cnf"), pem = dir / (stem + ".crt");
  std::ofstream(cnf) << "[req]\ndistinguished_name=dn\n[dn]\n[v3]\n" << exts;
  must("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout '" + (dir / (stem + ".key")).string() +
       "' -out '" + pem + "' -subj '/CN=" + cn + "' -days 30 -config '" + cnf + "' -extensions v3 2>/dev/null");
  return pem;
}

const char BASE_EXTS[] = "basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\n"
                         "subjectKeyIdentifier=hash\n";
const char NO_IP[] = "excluded;IP:0.0.0.0/0.0.0.0,excluded;IP:0:0:0:0:0:0:0:0/0:0:0:0:0:0:0:0";

/* The helper's listing with its private folder (wherever it was made)
** named WORK. */
std::string work_named(std::string out) {
  const std::string stem = "/lumanet-helper.";
  for (size_t p; (p = out.find(stem)) != std::string::npos;) {
    size_t from = out.find_last_of(" \n'", p);
    from = from == std::string::npos ? 0 : from + 1;
    out.replace(from, p + stem.size() + 6 - from, "WORK");
  }
  return out;
}

/* One DER element: tag, length, content (lengths below 64 KiB). */
std::string der(unsigned char tag, const std::string &content) {
  std::string h(1, (char)tag);
  size_t n = content.size();
  if (n < 128) {
    h += (char)n;
  } else if (n < 256) {
    h += (char)0x81;
    h += (char)n;
  } else {
    h += (char)0x82;
    h += (char)(n >> 8);
    h += (char)(n & 255);
  }
  return h + content;
}

/* Name constraints with one permitted DNS name that is a newline away from
** the printed text of our whole profile: openssl shows it as the genuine
** e-mail, URI and address subtrees and the server-only key usage, while the
** root carries none of them. Hex, for a "DER:" extension value. */
std::string forged_constraints_hex() {
  const std::string name =
      "luma\n      email:.luma\n      URI:.luma\n    Excluded:\n      IP:0.0.0.0/0.0.0.0\n"
      "      IP:0:0:0:0:0:0:0:0/0:0:0:0:0:0:0:0\nX509v3 Extended Key Usage: \n    TLS Web Server Authentication";
  std::string nc = der(0x30, der(0xa0, der(0x30, der(0x82, name))));
  return to_hex((const uint8_t *)nc.data(), nc.size());
}

/* A root with our name and the given extensions whose signature is made by
** another key (that of a root with the same name): issuer and subject
** match, only the self-signature check tells it apart. */
std::string make_root_signed_by_other(const fs::path &dir, const std::string &stem, const std::string &exts) {
  std::string signer = make_root(dir, stem + "-signer", exts);
  std::string cnf = dir / (stem + ".cnf"), pem = dir / (stem + ".crt"), csr = dir / (stem + ".csr");
  std::ofstream(cnf) << "[v3]\n" << exts << "authorityKeyIdentifier=none\n";
  must("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout '" + (dir / (stem + ".key")).string() +
       "' -out '" + csr + "' -subj '/CN=lumanet .luma root CA' 2>/dev/null");
  must("openssl x509 -req -in '" + csr + "' -CA '" + signer + "' -CAkey '" + (dir / (stem + "-signer.key")).string() +
       "' -set_serial 7 -days 30 -extfile '" + cnf + "' -extensions v3 -out '" + pem + "' 2>/dev/null");
  return pem;
}

/* openssl's printed text of a root's constraining extensions. */
std::string printed_profile(const std::string &pem) {
  return must("openssl x509 -in '" + pem + "' -noout -ext basicConstraints,keyUsage,nameConstraints,extendedKeyUsage");
}

/* The extensions our CA gives its root, as `openssl req -addext` lines. */
std::string our_exts() {
  return std::string(BASE_EXTS) + "nameConstraints=critical,permitted;DNS:luma,permitted;email:.luma,permitted;URI:.luma," +
         NO_IP + "\nextendedKeyUsage=serverAuth\n";
}

}  // namespace

TEST(InstallHelper, DryRunPrintsTheExactCommands) {
  temp_dir roots;
  std::string given = make_root(roots.path, "ours", our_exts());
  const std::string ca = "/usr/local/share/ca-certificates/lumanet-luma.crt";
  const std::string install_base =
      "root ok " + sha_hex_of(given) + "\n"
      "install -d -m 0755 /usr/local/share/ca-certificates\n"
      "install -m 0644 WORK/root.crt " + ca + "\n"
      "update-ca-certificates\n"
      "ip link add lumanet0 type dummy\n"
      "ip link set lumanet0 up\n"
      "ip address replace 198.18.53.53/32 dev lumanet0\n"
      "resolvectl dns lumanet0 127.0.0.1\n"
      "resolvectl domain lumanet0 ~luma\n"
      "resolvectl default-route lumanet0 false\n"
      "nft add table inet lumanet\n"
      "nft add chain inet lumanet output '{ type nat hook output priority -100 ; }'\n"
      "nft add rule inet lumanet output ip daddr 127.0.0.1 tcp dport 443 redirect to :PROXYPORT\n";
  const std::string uninstall_base =
      "rm -f " + ca + "\n"
      "update-ca-certificates\n"
      "ip link delete lumanet0\n"
      "nft delete table inet lumanet\n";
  struct dry_case {
    bool unit;
    std::vector<std::string> args;
    std::string want;
  };
  const std::vector<dry_case> CASES = {
      {false, {"--dry-run", "install", "luma", given}, install_base},
      /* The service's own privileged port behind the redirect. */
      {true,
       {"--dry-run", "install", "luma", given},
       install_base + "install -m 0644 UNITDIR/lumanet-web.service /etc/systemd/system/lumanet-web.service\n"
                      "install -m 0644 UNITDIR/lumanet-web-proxy.socket /etc/systemd/system/lumanet-web-proxy.socket\n"
                      "install -m 0644 UNITDIR/lumanet-web-pac.socket /etc/systemd/system/lumanet-web-pac.socket\n"
                      "systemctl daemon-reload\n"
                      "systemctl enable --now lumanet-web-proxy.socket lumanet-web-pac.socket lumanet-web.service\n"},
      {false, {"--dry-run", "uninstall", "luma"}, uninstall_base},
      {true,
       {"--dry-run", "uninstall", "luma"},
       uninstall_base + "systemctl disable --now lumanet-web.service lumanet-web-proxy.socket lumanet-web-pac.socket\n"
                        "rm -f /etc/systemd/system/lumanet-web.service\n"
                        "rm -f /etc/systemd/system/lumanet-web-proxy.socket\n"
                        "rm -f /etc/systemd/system/lumanet-web-pac.socket\n"
                        "systemctl daemon-reload\n"},
  };
  for (const dry_case &c : CASES) {
    helper_copy h(c.unit);
    std::string want = c.want;
    for (size_t p; (p = want.find("UNITDIR")) != std::string::npos;) want.replace(p, 7, h.t.path.string());
    for (size_t p; (p = want.find("PROXYPORT")) != std::string::npos;) want.replace(p, 9, c.unit ? "843" : "8443");
    tool_result r = h.run(c.args);
    SCOPED_TRACE(c.args[1] + (c.unit ? " with the service" : ""));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(work_named(r.out), want);
  }
  /* A quote in the path stays inside one argument and is never evaluated. */
  helper_copy h(false);
  std::string odd = roots.path / "it's $(id).crt";
  fs::copy_file(given, odd);
  tool_result r = h.run({"--dry-run", "install", "luma", odd});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("root ok " + sha_hex_of(given) + "\n", 0), 0u) << r.out;
  /* Its private folder is gone afterwards. */
  EXPECT_FALSE(h.left_a_folder());
}

/* Only exactly our profile is installed, checked on the one copy the helper
** read; a file swapped after that read changes nothing. */
TEST(InstallHelper, OnlyOurRootProfileIsTaken) {
  temp_dir t;
  const std::string nc_old = std::string("nameConstraints=critical,permitted;DNS:luma,") + NO_IP + "\n";
  const std::string nc_new =
      std::string("nameConstraints=critical,permitted;DNS:luma,permitted;email:.luma,permitted;URI:.luma,") + NO_IP +
      "\nextendedKeyUsage=serverAuth\n";
  struct root_case {
    const char *stem;
    std::string exts;
    const char *cn;
    const char *refusal; /* nullptr: taken */
    bool other_key = false; /* signed by another key than its own */
  } CASES[] = {
      /* Only the current profile: an earlier one is made anew, not taken. */
      {"old", BASE_EXTS + nc_old, "lumanet .luma root CA", "constraints"},
      {"new", BASE_EXTS + nc_new, "lumanet .luma root CA", nullptr},
      {"otherkey", BASE_EXTS + nc_new, "lumanet .luma root CA", "self-signed", true},
      /* Printed, it is our profile to the letter (checked below). */
      {"forged", std::string(BASE_EXTS) + "nameConstraints=critical,DER:" + forged_constraints_hex() + "\n",
       "lumanet .luma root CA", "constraints"},
      {"reordered",
       "basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\n" + nc_new +
           "subjectKeyIdentifier=hash\n",
       "lumanet .luma root CA", "constraints"},
      {"onemore", BASE_EXTS + nc_new + "authorityKeyIdentifier=keyid:always\n", "lumanet .luma root CA",
       "constraints"},
      {"excluded", std::string(BASE_EXTS) + "nameConstraints=critical,excluded;DNS:luma\n", "lumanet .luma root CA",
       "constraints"},
      {"twopermitted",
       std::string(BASE_EXTS) + "nameConstraints=critical,permitted;DNS:luma,permitted;DNS:example.com," + NO_IP + "\n",
       "lumanet .luma root CA", "constraints"},
      {"notcritical", std::string(BASE_EXTS) + "nameConstraints=permitted;DNS:luma," + NO_IP + "\n",
       "lumanet .luma root CA", "constraints"},
      {"nopathlen",
       "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n" + nc_old,
       "lumanet .luma root CA", "constraints"},
      {"anyeku", BASE_EXTS + nc_old + "extendedKeyUsage=serverAuth,codeSigning\n", "lumanet .luma root CA",
       "constraints"},
      {"othername", BASE_EXTS + nc_new, "lumanet .lumax root CA", "not named"},
  };
  std::string new_root, forged_root;
  for (const auto &c : CASES) {
    SCOPED_TRACE(c.stem);
    std::string pem = c.other_key ? make_root_signed_by_other(t.path, c.stem, c.exts) : make_root(t.path, c.stem, c.exts, c.cn);
    if (std::string(c.stem) == "new") new_root = pem;
    if (std::string(c.stem) == "forged") forged_root = pem;
    helper_copy h(false);
    tool_result r = h.run({"--dry-run", "install", "luma", pem});
    if (!c.refusal) {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(r.out.rfind("root ok " + sha_hex_of(pem) + "\n", 0), 0u) << r.out;
      EXPECT_NE(work_named(r.out).find("install -m 0644 WORK/root.crt "), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_EQ(r.out.rfind("root refused: ", 0), 0u) << r.out;
      EXPECT_NE(r.out.substr(0, r.out.find('\n')).find(c.refusal), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("ca-certificates"), std::string::npos) << r.out;
    }
  }
  ASSERT_EQ(printed_profile(forged_root), printed_profile(new_root));
  /* Our own CA's root, as the proxy makes it, is taken. */
  {
    X509 *rc = nullptr;
    EVP_PKEY *rk = nullptr;
    char why[256];
    ASSERT_TRUE(test_root_in(t.path, &rc, &rk, why, sizeof why)) << why;
    X509_free(rc);
    EVP_PKEY_free(rk);
    helper_copy h(false);
    tool_result r = h.run({"--dry-run", "install", "luma", ca_root_cert_path()});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.rfind("root ok " + sha_hex_of(ca_root_cert_path()) + "\n", 0), 0u) << r.out;
  }
  /* Swapped during the run: the moment the helper's first read of the file
  ** ends, the test renames an unconstrained root over it. A helper that
  ** read the path again would meet that one; ours reads once. */
  std::string evil = make_root(t.path, "evil", "basicConstraints=critical,CA:TRUE\n");
  fs::path sw = t.path / "swap";
  fs::create_directories(sw);
  std::string path = sw / "swapped.crt", next = sw / "next.tmp";
  fs::copy_file(new_root, path);
  fs::copy_file(evil, next);
  int in = inotify_init1(IN_NONBLOCK);
  ASSERT_GE(in, 0);
  ASSERT_GE(inotify_add_watch(in, sw.c_str(), IN_OPEN | IN_CLOSE_NOWRITE), 0);
  std::atomic<int> opens{0}, swapped{0};
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    alignas(inotify_event) char buf[4096];
    while (!done.load()) {
      pollfd p = {in, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = read(in, buf, sizeof buf);
      for (ssize_t i = 0; i < n;) {
        inotify_event *e = (inotify_event *)(buf + i);
        if (e->len && std::string(e->name) == "swapped.crt") {
          if (e->mask & IN_OPEN) opens++;
          if ((e->mask & IN_CLOSE_NOWRITE) && !swapped.load()) {
            ASSERT_EQ(rename(next.c_str(), path.c_str()), 0);
            swapped = 1;
          }
        }
        i += (ssize_t)sizeof(inotify_event) + e->len;
      }
    }
  });
  helper_copy h(false);
  tool_result r = h.run({"--dry-run", "install", "luma", path});
  /* Events of the last moments are read before the count is taken. */
  wait_until([&] { return swapped.load() == 1; }, 10000);
  done = true;
  watcher.join();
  close(in);
  EXPECT_EQ(swapped.load(), 1);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.rfind("root ok " + sha_hex_of(new_root) + "\n", 0), 0u) << r.out;
  EXPECT_EQ(opens.load(), 1);
  EXPECT_EQ(sha_hex_of(path), sha_hex_of(evil)); /* the swap did happen */
}


TEST(InstallHelper, RefusesBadArguments) {
  const std::vector<std::vector<std::string>> CASES = {
      {"--dry-run", "install", "Luma", "/r.crt"},   {"--dry-run", "install", "l", "/r.crt"},
      {"--dry-run", "install", "lu-ma", "/r.crt"},  {"--dry-run", "install", "luma;id", "/r.crt"},
      {"--dry-run", "install", "", "/r.crt"},       {"--dry-run", "install", "abcdefghijklmnop", "/r.crt"},
      {"--dry-run", "install", "../x", "/r.crt"},   {"--dry-run", "uninstall", "luma x"},
      {"--dry-run", "install", "luma", "r.crt"},    {"--dry-run", "install", "luma", "/a\nb.crt"},
      {"--dry-run", "install", "luma"},             {"--dry-run", "uninstall", "luma", "/r.crt"},
      {"--dry-run", "repair", "luma"},              {"--dry-run"},
      /* The domain is ours to fix: no other is taken, however well formed. */
      {"--dry-run", "install", "com", "/r.crt"},    {"--dry-run", "uninstall", "com"},
      {"--dry-run", "uninstall", "abcdefghijklmno"},
  };
  for (const auto &args : CASES) {
    helper_copy h(true);
    tool_result r = h.run(args);
    EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
    EXPECT_EQ(r.out, "") << testing::PrintToString(args);
  }
  /* The one domain it takes. */
  helper_copy h(false);
  EXPECT_EQ(h.run({"--dry-run", "uninstall", "luma"}).status, 0);
}


/* ---- Real runs in a test world ---------------------------------------------------- */

namespace {

/* Stand-ins for the system tools: each keeps what it "installed" as a file
** in state/, and fails when state/fail-NAME exists. */
const char *const FAKE_TOOLS[][2] = {
    {"ip",
     "case \"$1 $2\" in\n"
     "  'link show') [ -e \"$S/link\" ] ;;\n"
     "  'link add') touch \"$S/link\" ;;\n"
     "  'link delete') rm -f \"$S/link\" \"$S/resolver\" ;;\n"
     "  *) [ -e \"$S/link\" ] ;;\n"
     "esac\n"},
    /* With state/hold it stops until state/release appears (bounded). */
    {"resolvectl",
     "if [ -e \"$S/hold\" ]; then\n"
     "  touch \"$S/held\"\n"
     "  i=0\n"
     "  while [ ! -e \"$S/release\" ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i + 1)); done\n"
     "fi\n"
     "[ -e \"$S/link\" ] && touch \"$S/resolver\"\n"},
    {"nft",
     "case \"$1 $2\" in\n"
     "  'list table') [ -e \"$S/table\" ] ;;\n"
     "  'add table') touch \"$S/table\" ;;\n"
     "  'delete table') rm -f \"$S/table\" \"$S/rule\" ;;\n"
     "  *) [ -e \"$S/table\" ] && touch \"$S/rule\" ;;\n"
     "esac\n"},
    {"systemctl",
     "case $1 in\n"
     "  enable) touch \"$S/enabled\" ;;\n"
     "  disable) rm -f \"$S/enabled\" ;;\n"
     "esac\n"},
    {"update-ca-certificates", "exit 0\n"},
};

/* A copy of the helper run for real against private folders. */
struct helper_world {
  helper_copy h{true};
  std::string world = h.t / "world", state = world + "/state";
  std::string ca_file = world + "/usr/local/share/ca-certificates/lumanet-luma.crt";
  std::string unit_dir = world + "/etc/systemd/system";
  helper_world() {
    fs::create_directories(world + "/bin");
    fs::create_directories(state);
    fs::create_directories(unit_dir);
    for (const auto &t : FAKE_TOOLS) {
      std::string f = world + "/bin/" + t[0];
      std::ofstream(f) << "#!/bin/sh\nS='" << state << "'\n[ -e \"$S/fail-" << t[0] << "\" ] && exit 1\n" << t[1];
      fs::permissions(f, fs::perms::owner_all);
    }
  }
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"TMPDIR", h.t.path.string()}, {"LUMANET_HELPER_WORLD", world}};
  }
  tool_result run(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {h.script};
    argv.insert(argv.end(), args.begin(), args.end());
    child c(argv, h.t / "out", h.t / "err", env());
    int st = c.wait(60);
    return {st, slurp(h.t / "out"), slurp(h.t / "err")};
  }
  /* Runs with standard output a pipe whose reader is already gone, and
  ** SIGPIPE as a caller would leave it (not ignored). The exit status, -1
  ** when a signal ended it. */
  int run_unread(const std::vector<std::string> &args) {
    int p[2];
    if (pipe(p) != 0) return -3;
    close(p[0]);
    std::vector<std::string> argv = {h.script};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string err = h.t / "err";
    pid_t pid = fork();
    if (pid == 0) {
      signal(SIGPIPE, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      for (const auto &kv : env()) setenv(kv.first.c_str(), kv.second.c_str(), 1);
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(p[1], 1);
      dup2(e, 2);
      std::vector<char *> v;
      for (const std::string &a : argv) v.push_back(const_cast<char *>(a.c_str()));
      v.push_back(nullptr);
      execv(v[0], v.data());
      _exit(127);
    }
    close(p[1]);
    int st = 0;
    bool ended = wait_until([&] { return waitpid(pid, &st, WNOHANG) == pid; }, 60000);
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      return -2;
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  /* What is installed, by name ("" when nothing is). */
  std::string installed() const {
    std::string s;
    if (fs::exists(ca_file)) s += " ca";
    for (const char *f : {"link", "resolver", "table", "rule", "enabled"})
      if (fs::exists(state + "/" + f)) s += std::string(" ") + f;
    if (fs::exists(unit_dir))
      for (auto &e : fs::directory_iterator(unit_dir)) s += " " + e.path().filename().string();
    return s;
  }
};

const char EVERYTHING[] = " ca link resolver table rule enabled";

}  // namespace

/* The world is real enough: an install puts every part in place (the root
** the helper checked, byte for byte), an uninstall takes every part away. */
TEST(InstallHelperWorld, InstallsAndUninstallsEveryPart) {
  helper_world w;
  X509 *rc = nullptr;
  EVP_PKEY *rk = nullptr;
  char why[256];
  ASSERT_TRUE(test_root_in(w.h.t.path, &rc, &rk, why, sizeof why)) << why;
  X509_free(rc);
  EVP_PKEY_free(rk);
  tool_result r = w.run({"install", "luma", ca_root_cert_path()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "step ca ok\nstep resolver ok\nstep redirect ok\nstep service ok\n");
  std::string units = " lumanet-web-pac.socket lumanet-web-proxy.socket lumanet-web.service";
  std::string now = w.installed();
  for (const char *part : {" ca", " link", " resolver", " table", " rule", " enabled", " lumanet-web.service",
                           " lumanet-web-proxy.socket", " lumanet-web-pac.socket"})
    EXPECT_NE(now.find(part), std::string::npos) << part << " in" << now;
  EXPECT_EQ(sha_hex_of(w.ca_file), sha_hex_of(ca_root_cert_path()));
  r = w.run({"uninstall", "luma"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(w.installed(), "");
  EXPECT_FALSE(w.h.left_a_folder());
}

/* An install is all or nothing, whatever ends it: a caller that stopped
** reading (its next report cannot be written), a step that fails, a root
** refused, a domain not ours. Nothing is left installed. */
TEST(InstallHelperWorld, AFailedInstallLeavesNothing) {
  temp_dir roots;
  std::string ours = make_root(roots.path, "ours", our_exts());
  std::string forged = make_root(roots.path, "forged", std::string(BASE_EXTS) + "nameConstraints=critical,DER:" +
                                                           forged_constraints_hex() + "\n");
  struct fail_case {
    const char *what;
    const char *failing_tool; /* nullptr: none */
    bool unread;
    std::vector<std::string> args;
    int status;
  };
  const std::vector<fail_case> CASES = {
      {"reader gone", nullptr, true, {"install", "luma", ours}, 1},
      {"redirect fails", "nft", false, {"install", "luma", ours}, 1},
      {"service fails", "systemctl", false, {"install", "luma", ours}, 1},
      {"forged root", nullptr, false, {"install", "luma", forged}, 1},
      {"another domain", nullptr, false, {"install", "com", ours}, 2},
  };
  for (const fail_case &c : CASES) {
    SCOPED_TRACE(c.what);
    helper_world w;
    if (c.failing_tool) std::ofstream(w.state + "/fail-" + c.failing_tool) << "";
    int st;
    std::string out;
    if (c.unread) {
      st = w.run_unread(c.args);
    } else {
      tool_result r = w.run(c.args);
      st = r.status;
      out = r.out;
    }
    EXPECT_EQ(st, c.status) << out << slurp(w.h.t / "err");
    EXPECT_EQ(w.installed(), "") << out;
    if (c.failing_tool) {
      EXPECT_NE(out.find("undo ca ok\n"), std::string::npos) << out;
    }
    EXPECT_FALSE(w.h.left_a_folder());
  }
}

/* Told to stop in the middle (what pkexec passes on when its caller is
** ended): what was done is undone before it exits. */
TEST(InstallHelperWorld, StoppedInTheMiddleLeavesNothing) {
  temp_dir roots;
  std::string ours = make_root(roots.path, "ours", our_exts());
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    helper_world w;
    std::ofstream(w.state + "/hold") << "";
    child c({w.h.script, "install", "luma", ours}, w.h.t / "out", w.h.t / "err", w.env());
    /* Stopped while the resolver step is under way: the root is in. */
    ASSERT_TRUE(wait_until([&] { return fs::exists(w.state + "/held"); }, 60000));
    EXPECT_TRUE(fs::exists(w.ca_file));
    kill(c.pid, sig);
    std::ofstream(w.state + "/release") << "";
    EXPECT_EQ(c.wait(60), 1) << slurp(w.h.t / "out") << slurp(w.h.t / "err");
    EXPECT_EQ(w.installed(), "") << slurp(w.h.t / "out");
    EXPECT_FALSE(w.h.left_a_folder());
  }
}
