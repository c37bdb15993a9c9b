/*
** The local certificate authority (see ca.h). Every certificate is built with
** OpenSSL's X.509 and extension-from-text functions; the root key file is
** created owner-only from the first byte (a private temporary file renamed
** into place), so it is never readable by others, even for a moment.
*/
#include "tls/src/ca.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "indexer/reason.h"

namespace {

// Both values are seconds, whatever the name says: 315360000 is 3650 days, 172800 is 48 hours.
enum { ROOT_DAYS_S = 315360000, LEAF_S = 172800 };

// Settings and the values derived from them, guarded by mu. A setter changes dir, name or tld and
// clears fresh; derive_locked rebuilds crt, key and cn when they are next needed.
struct ca_settings {
  std::mutex mu;
  std::string dir, name = "lumanet", tld = "doge";
  std::string crt, key, cn;
  bool fresh = false;
};
ca_settings g_ca;

/* Recomputes the derived values; the caller holds the mutex. */
void derive_locked() {
  if (g_ca.fresh) return;
  std::string dir = g_ca.dir;
  if (dir.empty()) {
    const char *home = getenv("HOME");
    if (home && *home) dir = std::string(home) + "/.lumanet";
  }
  if (dir.empty()) {
    g_ca.crt.clear(), g_ca.key.clear();
  } else {
    // With HOME at /home/u and the default settings this gives
    // /home/u/.lumanet/lumanet-root-doge.crt.
    g_ca.crt = dir + "/" + g_ca.name + "-root-" + g_ca.tld + ".crt";
    g_ca.key = dir + "/" + g_ca.name + "-root-" + g_ca.tld + ".key";
  }
  g_ca.cn = g_ca.name + " ." + g_ca.tld + " root CA";
  g_ca.fresh = true;
}

// Deleters for unique_ptr, so the early failure returns below free what was built; success hands
// the object over with release().
struct x509_del {
  void operator()(X509 *x) const { X509_free(x); }
};
struct pkey_del {
  void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct ext_del {
  void operator()(X509_EXTENSION *e) const { X509_EXTENSION_free(e); }
};

// Builds an extension from OpenSSL's text syntax. The context supplies the certificates that
// values such as "hash" and "keyid:always" are computed from, so the subject's public key must be
// set beforehand. X509_add_ext stores a copy, which is why the local one is freed.
int add_ext(X509 *issuer, X509 *subject, int nid, const char *value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, subject, nullptr, nullptr, 0);
  X509_EXTENSION *e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!e) return 0;
  int ok = X509_add_ext(subject, e, -1);
  X509_EXTENSION_free(e);
  return ok == 1;
}

/* A random positive 63-bit serial. */
int set_serial(X509 *x) {
  uint8_t r[8];
  if (RAND_bytes(r, sizeof r) != 1) return 0;
  // Clears the top bit so that the serial stays within 63 bits: a first byte of 0xff becomes 0x7f.
  r[0] &= 0x7f;
  r[7] |= 1; /* never zero */
  BIGNUM *bn = BN_bin2bn(r, sizeof r, nullptr);
  if (!bn) return 0;
  int ok = BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x)) != nullptr;
  BN_free(bn);
  return ok;
}

EVP_PKEY *new_p256(void) { return EVP_EC_gen("P-256"); }

// Creates every level in turn: for /a/b it makes /a at i = 2 and /a/b at i = 4. Existing levels
// are accepted, and on failure errno is left for the caller's message.
int mkdir_p(const std::string &dir) {
  std::string cur;
  for (size_t i = 0; i <= dir.size(); i++) {
    if (i == dir.size() || (dir[i] == '/' && i > 0)) {
      cur = dir.substr(0, i);
      if (mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return 0;
    }
  }
  return 1;
}

/* Writes through a new temporary file of the given mode (created exclusively,
** so never a file someone else prepared) and renames it over path. */
int write_private(const std::string &path, mode_t mode, int (*emit)(BIO *, void *), void *arg, char *why,
                  size_t n) {
  uint8_t r[6];
  if (RAND_bytes(r, sizeof r) != 1) return why_fail(why, n, "no random bytes");
  char tmp[4096];
  // Placed beside the target, since rename cannot move a file across file systems.
  snprintf(tmp, sizeof tmp, "%s.tmp-%02x%02x%02x%02x%02x%02x", path.c_str(), r[0], r[1], r[2], r[3], r[4], r[5]);
  int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return why_fail(why, n, "cannot create %s: %s", tmp, strerror(errno));
  // BIO_NOCLOSE keeps the descriptor open after BIO_free, because fsync and close still need it.
  BIO *b = BIO_new_fd(fd, BIO_NOCLOSE);
  int ok = b && emit(b, arg) && BIO_flush(b) == 1;
  BIO_free(b);
  // The data is flushed to disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  ok = ok && fsync(fd) == 0;
  // close() comes first in the expression so that it runs even after an earlier failure, and its
  // own error counts too.
  ok = (close(fd) == 0) && ok;
  if (!ok || rename(tmp, path.c_str()) != 0) {
    unlink(tmp);
    return why_fail(why, n, "cannot write %s", path.c_str());
  }
  return 1;
}

int emit_cert(BIO *b, void *x) { return PEM_write_bio_X509(b, (X509 *)x) == 1; }
// No cipher or passphrase is given, so the key is stored unencrypted and relies on the file mode.
int emit_key(BIO *b, void *k) {
  return PEM_write_bio_PrivateKey(b, (EVP_PKEY *)k, nullptr, nullptr, 0, nullptr, nullptr) == 1;
}

X509 *read_cert(const std::string &path) {
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return nullptr;
  X509 *x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  fclose(f);
  return x;
}

EVP_PKEY *read_key(const std::string &path) {
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return nullptr;
  EVP_PKEY *k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  fclose(f);
  return k;
}

int set_cn(X509_NAME *nm, const char *cn) {
  return X509_NAME_add_entry_by_txt(nm, "CN", MBSTRING_UTF8, (const unsigned char *)cn, -1, -1, 0) == 1;
}

// Makes a self-signed root. The order matters: the key identifier is a hash of the public key, so
// X509_set_pubkey precedes the extensions, and the signature comes last because it covers the
// other fields.
X509 *build_root(EVP_PKEY *key, const std::string &cn, const std::string &tld) {
  std::unique_ptr<X509, x509_del> x(X509_new());
  if (!x || X509_set_version(x.get(), 2) != 1 || !set_serial(x.get())) return nullptr;
  if (!X509_gmtime_adj(X509_getm_notBefore(x.get()), 0) ||
      !X509_gmtime_adj(X509_getm_notAfter(x.get()), ROOT_DAYS_S))
    return nullptr;
  if (!set_cn(X509_get_subject_name(x.get()), cn.c_str()) ||
      X509_set_issuer_name(x.get(), X509_get_subject_name(x.get())) != 1 || X509_set_pubkey(x.get(), key) != 1)
    return nullptr;
  // For tld "doge" this permits DNS names under doge. A zero mask matches every address, so the
  // two exclusions rule out IPv4 and IPv6 addresses altogether.
  std::string nc = "critical,permitted;DNS:" + tld +
                   ",excluded;IP:0.0.0.0/0.0.0.0,excluded;IP:0:0:0:0:0:0:0:0/0:0:0:0:0:0:0:0";
  // pathlen:0 lets the root sign leaves but no further authority beneath it.
  if (!add_ext(x.get(), x.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0") ||
      !add_ext(x.get(), x.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !add_ext(x.get(), x.get(), NID_subject_key_identifier, "hash") ||
      !add_ext(x.get(), x.get(), NID_name_constraints, nc.c_str()))
    return nullptr;
  if (X509_sign(x.get(), key, EVP_sha256()) <= 0) return nullptr;
  return x.release();
}

int label_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

} // namespace

void ca_set_dir(const char *folder) {
  if (!folder || !*folder) return;
  std::lock_guard<std::mutex> l(g_ca.mu);
  g_ca.dir = folder;
  g_ca.fresh = false;
}

void ca_set_name(const char *name) {
  if (!name || !*name) return;
  std::lock_guard<std::mutex> l(g_ca.mu);
  g_ca.name = name;
  g_ca.fresh = false;
}

// Takes lower-case letters alone, from 2 to CA_TLD_MAX of them; otherwise the setting stays and 0
// comes back. The text later goes into file names and the name constraints, where a slash or comma
// would change the meaning.
int ca_set_tld(const char *tld) {
  size_t n = tld ? strlen(tld) : 0;
  if (n < 2 || n > CA_TLD_MAX) return 0;
  for (size_t i = 0; i < n; i++)
    if (tld[i] < 'a' || tld[i] > 'z') return 0;
  std::lock_guard<std::mutex> l(g_ca.mu);
  g_ca.tld = tld;
  g_ca.fresh = false;
  return 1;
}

const char *ca_tld(void) {
  std::lock_guard<std::mutex> l(g_ca.mu);
  return g_ca.tld.c_str();
}

const char *ca_root_cert_path(void) {
  std::lock_guard<std::mutex> l(g_ca.mu);
  derive_locked();
  return g_ca.crt.c_str();
}

const char *ca_root_key_path(void) {
  std::lock_guard<std::mutex> l(g_ca.mu);
  derive_locked();
  return g_ca.key.c_str();
}

const char *ca_root_cn(void) {
  std::lock_guard<std::mutex> l(g_ca.mu);
  derive_locked();
  return g_ca.cn.c_str();
}

// Checks that host is one or more labels below tld and writes it lower-cased. A name refused late
// has already been copied, so lower_out counts only after a return of 1.
int ca_host_valid(const char *host, const char *tld, char *lower_out, size_t lower_size) {
  size_t n = host ? strlen(host) : 0, t = tld ? strlen(tld) : 0;
  if (n == 0 || n > CA_HOST_MAX || t == 0 || n + 1 > lower_size) return 0;
  for (size_t i = 0; i < n; i++) {
    char c = host[i];
    lower_out[i] = (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
  }
  lower_out[n] = 0;
  // The t + 2 stands for at least one character and the dot: a.doge has 6 characters and just
  // passes, .doge has 5 and fails.
  if (n < t + 2 || lower_out[n - t - 1] != '.' || strncasecmp(lower_out + n - t, tld, t) != 0) return 0;
  // end is the index of the dot before tld, and the loop includes it so that it closes the last
  // label: for shop.doge it is 4, and the label is 0 to 3.
  size_t end = n - t - 1, start = 0;
  for (size_t i = 0; i <= end; i++) {
    if (i < end && lower_out[i] != '.') {
      if (!label_char(lower_out[i])) return 0;
      continue;
    }
    size_t len = i - start;
    // The length test comes first: it refuses an empty label, as in a..doge, and so makes start
    // and i - 1 valid positions within the label.
    if (len == 0 || len > 63 || lower_out[start] == '-' || lower_out[i - 1] == '-') return 0;
    start = i + 1;
  }
  return 1;
}

// Loads the root, or makes and stores a new one. The out parameters are set on success alone, and
// the caller then owns both objects.
int ca_root_ensure(X509 **root_cert, EVP_PKEY **root_key, char *why, size_t why_size) {
  std::string crt, key, cn, tld;
  {
    std::lock_guard<std::mutex> l(g_ca.mu);
    derive_locked();
    crt = g_ca.crt, key = g_ca.key, cn = g_ca.cn, tld = g_ca.tld;
  }
  if (crt.empty()) return why_fail(why, why_size, "no folder for the root (HOME is not set)");
  std::unique_ptr<X509, x509_del> x(read_cert(crt));
  std::unique_ptr<EVP_PKEY, pkey_del> k(read_key(key));
  if (x && k) {
    // A mismatched pair is reported and left on disk, not replaced.
    if (X509_check_private_key(x.get(), k.get()) != 1) {
      ERR_clear_error();
      return why_fail(why, why_size, "root certificate %s does not match its key %s", crt.c_str(), key.c_str());
    }
    *root_cert = x.release();
    *root_key = k.release();
    return 1;
  }
  // Reached when either half is missing or does not parse; a lone survivor is not reused, and both
  // files are written anew.
  k.reset(new_p256());
  if (!k) return why_fail(why, why_size, "cannot generate the root key");
  x.reset(build_root(k.get(), cn, tld));
  if (!x) return why_fail(why, why_size, "cannot build the root certificate");
  std::string dir = crt.substr(0, crt.rfind('/'));
  if (!mkdir_p(dir)) return why_fail(why, why_size, "cannot create %s: %s", dir.c_str(), strerror(errno));
  /* The key first: a certificate on disk without its key is useless, and the
  ** next start would make both again anyway. */
  if (!write_private(key, 0600, emit_key, k.get(), why, why_size)) return 0;
  if (!write_private(crt, 0644, emit_cert, x.get(), why, why_size)) return 0;
  *root_cert = x.release();
  *root_key = k.release();
  return 1;
}

// Issues a certificate for one host, signed by the root. Nothing is cached here, so a successful
// call always made a new key. On 0 the out parameters are untouched; on 1 the caller owns both.
int ca_leaf_mint(X509 *root_cert, EVP_PKEY *root_key, const char *host, X509 **leaf_cert, EVP_PKEY **leaf_key) {
  char name[CA_HOST_MAX + 1];
  std::string tld;
  {
    std::lock_guard<std::mutex> l(g_ca.mu);
    tld = g_ca.tld;
  }
  if (!root_cert || !root_key || !ca_host_valid(host, tld.c_str(), name, sizeof name)) return 0;
  std::unique_ptr<EVP_PKEY, pkey_del> k(new_p256());
  std::unique_ptr<X509, x509_del> x(X509_new());
  if (!k || !x || X509_set_version(x.get(), 2) != 1 || !set_serial(x.get())) return 0;
  if (!X509_gmtime_adj(X509_getm_notBefore(x.get()), 0) || !X509_gmtime_adj(X509_getm_notAfter(x.get()), LEAF_S))
    return 0;
  if (!set_cn(X509_get_subject_name(x.get()), name) ||
      X509_set_issuer_name(x.get(), X509_get_subject_name(root_cert)) != 1 || X509_set_pubkey(x.get(), k.get()) != 1)
    return 0;
  // Browsers match the host against this entry, not the common name. ca_host_valid lets through
  // letters, digits, hyphens and dots alone, so the name cannot add a second entry.
  std::string san = std::string("DNS:") + name;
  if (!add_ext(root_cert, x.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !add_ext(root_cert, x.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
      !add_ext(root_cert, x.get(), NID_ext_key_usage, "serverAuth") ||
      !add_ext(root_cert, x.get(), NID_subject_key_identifier, "hash") ||
      !add_ext(root_cert, x.get(), NID_authority_key_identifier, "keyid:always") ||
      !add_ext(root_cert, x.get(), NID_subject_alt_name, san.c_str()))
    return 0;
  if (X509_sign(x.get(), root_key, EVP_sha256()) <= 0) return 0;
  *leaf_cert = x.release();
  *leaf_key = k.release();
  return 1;
}

X509 *ca_pem_read_cert(const char *path) { return path ? read_cert(path) : nullptr; }

EVP_PKEY *ca_pem_read_key(const char *path) { return path ? read_key(path) : nullptr; }

// A bare file name, or a file directly under /, needs no folder created.
static int make_parent(const std::string &path, char *why, size_t n) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return 1;
  std::string dir = path.substr(0, slash);
  if (!mkdir_p(dir)) return why_fail(why, n, "cannot create %s: %s", dir.c_str(), strerror(errno));
  return 1;
}

int ca_pem_write_cert(const char *path, X509 *cert, mode_t mode, char *why, size_t why_size) {
  if (!path || !*path || !cert) return why_fail(why, why_size, "bad args");
  return make_parent(path, why, why_size) && write_private(path, mode, emit_cert, cert, why, why_size);
}

// The mode is fixed at 0600, unlike for certificates, where the caller chooses.
int ca_pem_write_key(const char *path, EVP_PKEY *key, char *why, size_t why_size) {
  if (!path || !*path || !key) return why_fail(why, why_size, "bad args");
  return make_parent(path, why, why_size) && write_private(path, 0600, emit_key, key, why, why_size);
}

int ca_x509_add_ext(X509 *issuer, X509 *subject, int nid, const char *value) {
  return add_ext(issuer, subject, nid, value);
}

int ca_x509_serial(X509 *x) { return set_serial(x); }

EVP_PKEY *ca_new_p256(void) { return new_p256(); }
