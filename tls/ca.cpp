/*
** The local certificate authority (see ca.h). Every certificate is built with
** OpenSSL's X.509 functions: the root's extensions from their text form, a
** leaf's from the structures (a leaf is made per handshake). The root key
** file is created owner-only from the first byte (a private temporary file
** renamed into place), so it is never readable by others, even for a moment.
*/
/* The leaf key is an EC_KEY (see new_leaf_key); those functions are marked
** deprecated in OpenSSL 3 but remain its fast path for certificate keys. */
#define OPENSSL_SUPPRESS_DEPRECATED
#include "tls/ca.h"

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
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "core/reason.h"
#include "core/win_compat.h"

namespace {

enum { ROOT_DAYS_S = 315360000, LEAF_S = 172800 };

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
    g_ca.crt = dir + "/" + g_ca.name + "-root-" + g_ca.tld + ".crt";
    g_ca.key = dir + "/" + g_ca.name + "-root-" + g_ca.tld + ".key";
  }
  g_ca.cn = g_ca.name + " ." + g_ca.tld + " root CA";
  g_ca.fresh = true;
}

struct x509_del {
  void operator()(X509 *x) const { X509_free(x); }
};
struct pkey_del {
  void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct ext_del {
  void operator()(X509_EXTENSION *e) const { X509_EXTENSION_free(e); }
};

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
  uint64_t v = 0;
  for (uint8_t b : r) v = v << 8 | b;
  v = (v & 0x7fffffffffffffffull) | 1; /* positive, never zero */
  return ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), v) == 1;
}

EVP_PKEY *new_p256(void) { return EVP_EC_gen("P-256"); }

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
  snprintf(tmp, sizeof tmp, "%s.tmp-%02x%02x%02x%02x%02x%02x", path.c_str(), r[0], r[1], r[2], r[3], r[4], r[5]);
  int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return why_fail(why, n, "cannot create %s: %s", tmp, strerror(errno));
  BIO *b = BIO_new_fd(fd, BIO_NOCLOSE);
  int ok = b && emit(b, arg) && BIO_flush(b) == 1;
  BIO_free(b);
  ok = ok && fsync(fd) == 0;
  ok = (close(fd) == 0) && ok;
  if (!ok || rename(tmp, path.c_str()) != 0) {
    unlink(tmp);
    return why_fail(why, n, "cannot write %s", path.c_str());
  }
  return 1;
}

int emit_cert(BIO *b, void *x) { return PEM_write_bio_X509(b, (X509 *)x) == 1; }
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

X509 *build_root(EVP_PKEY *key, const std::string &cn, const std::string &tld) {
  std::unique_ptr<X509, x509_del> x(X509_new());
  if (!x || X509_set_version(x.get(), 2) != 1 || !set_serial(x.get())) return nullptr;
  if (!X509_gmtime_adj(X509_getm_notBefore(x.get()), 0) ||
      !X509_gmtime_adj(X509_getm_notAfter(x.get()), ROOT_DAYS_S))
    return nullptr;
  if (!set_cn(X509_get_subject_name(x.get()), cn.c_str()) ||
      X509_set_issuer_name(x.get(), X509_get_subject_name(x.get())) != 1 || X509_set_pubkey(x.get(), key) != 1)
    return nullptr;
  /* A leaked key must not vouch for anything but web sites under the
  ** domain: the e-mail and URI subtrees are held to it as well as DNS names
  ** (else it could sign S/MIME certificates for any mailbox), no address at
  ** all, and the extended key usage limits the whole chain to server
  ** authentication (no e-mail protection, no code signing). */
  std::string nc = "critical,permitted;DNS:" + tld + ",permitted;email:." + tld + ",permitted;URI:." + tld +
                   ",excluded;IP:0.0.0.0/0.0.0.0,excluded;IP:0:0:0:0:0:0:0:0/0:0:0:0:0:0:0:0";
  if (!add_ext(x.get(), x.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0") ||
      !add_ext(x.get(), x.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !add_ext(x.get(), x.get(), NID_subject_key_identifier, "hash") ||
      !add_ext(x.get(), x.get(), NID_name_constraints, nc.c_str()) ||
      !add_ext(x.get(), x.get(), NID_ext_key_usage, "serverAuth"))
    return nullptr;
  if (X509_sign(x.get(), key, EVP_sha256()) <= 0) return nullptr;
  return x.release();
}

int label_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

/* Leaves are minted on every handshake, so what they share with each other
** is made once per root: the issuer name, the extensions that never change
** (with the authority key identifier taken from the root's own), a signing
** context ready for the root key and the curve. Each leaf copies them. The
** kit holds references to the root, so a root at the same address is the
** same root. */
struct md_del {
  void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};

struct leaf_kit {
  X509 *root = nullptr;
  EVP_PKEY *root_key = nullptr;
  X509_NAME *issuer = nullptr;
  X509_EXTENSION *fixed[4] = {}; /* basicConstraints, keyUsage, extendedKeyUsage, authorityKeyIdentifier */
  EVP_MD_CTX *sign = nullptr;
  EC_GROUP *curve = nullptr;
  ~leaf_kit() {
    for (X509_EXTENSION *e : fixed) X509_EXTENSION_free(e);
    X509_NAME_free(issuer);
    EVP_MD_CTX_free(sign);
    EC_GROUP_free(curve);
    X509_free(root);
    EVP_PKEY_free(root_key);
  }
};

std::mutex g_kit_mu;
std::shared_ptr<const leaf_kit> g_kit;

X509_EXTENSION *make_fixed(int nid, int critical, void *value) {
  return X509V3_EXT_i2d(nid, critical, value);
}

leaf_kit *build_kit(X509 *root, EVP_PKEY *root_key) {
  std::unique_ptr<leaf_kit> kit(new leaf_kit);
  if (X509_up_ref(root) != 1) return nullptr;
  kit->root = root;
  if (EVP_PKEY_up_ref(root_key) != 1) return nullptr;
  kit->root_key = root_key;
  const ASN1_OCTET_STRING *root_ski = X509_get0_subject_key_id(root);
  kit->issuer = X509_NAME_dup(X509_get_subject_name(root));
  if (!kit->issuer || !root_ski) return nullptr;

  BASIC_CONSTRAINTS *bc = BASIC_CONSTRAINTS_new();
  if (bc) kit->fixed[0] = make_fixed(NID_basic_constraints, 1, bc);
  BASIC_CONSTRAINTS_free(bc);
  ASN1_BIT_STRING *ku = ASN1_BIT_STRING_new();
  if (ku && ASN1_BIT_STRING_set_bit(ku, 0, 1) && ASN1_BIT_STRING_set_bit(ku, 2, 1)) /* digitalSignature, keyEncipherment */
    kit->fixed[1] = make_fixed(NID_key_usage, 1, ku);
  ASN1_BIT_STRING_free(ku);
  EXTENDED_KEY_USAGE *eku = sk_ASN1_OBJECT_new_null();
  if (eku && sk_ASN1_OBJECT_push(eku, OBJ_nid2obj(NID_server_auth)) > 0) kit->fixed[2] = make_fixed(NID_ext_key_usage, 0, eku);
  sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
  AUTHORITY_KEYID *aki = AUTHORITY_KEYID_new();
  if (aki && (aki->keyid = ASN1_OCTET_STRING_dup(root_ski)) != nullptr)
    kit->fixed[3] = make_fixed(NID_authority_key_identifier, 0, aki);
  AUTHORITY_KEYID_free(aki);
  for (X509_EXTENSION *e : kit->fixed)
    if (!e) return nullptr;

  kit->sign = EVP_MD_CTX_new();
  if (!kit->sign || EVP_DigestSignInit(kit->sign, nullptr, EVP_sha256(), nullptr, root_key) != 1) return nullptr;
  kit->curve = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  if (!kit->curve) return nullptr;
  return kit.release();
}

std::shared_ptr<const leaf_kit> kit_for(X509 *root, EVP_PKEY *root_key) {
  std::lock_guard<std::mutex> l(g_kit_mu);
  if (!g_kit || g_kit->root != root || g_kit->root_key != root_key) {
    leaf_kit *k = build_kit(root, root_key);
    if (!k) {
      ERR_clear_error();
      return nullptr;
    }
    g_kit.reset(k);
  }
  return g_kit;
}

/* A new P-256 key. Built on an EC_KEY because OpenSSL 3.0 encodes the public
** key of such a key directly into the certificate, where a provider-made key
** goes through an encoder look-up that costs several signatures. */
EVP_PKEY *new_leaf_key(const leaf_kit *kit) {
  EC_KEY *ec = EC_KEY_new();
  EVP_PKEY *k = EVP_PKEY_new();
  if (!ec || !k || EC_KEY_set_group(ec, kit->curve) != 1 || EC_KEY_generate_key(ec) != 1 ||
      EVP_PKEY_assign_EC_KEY(k, ec) != 1) {
    EC_KEY_free(ec);
    EVP_PKEY_free(k);
    return nullptr;
  }
  return k;
}

/* subjectKeyIdentifier: the SHA-1 of the public key bits. */
int add_ski(X509 *x) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_pubkey_digest(x, EVP_sha1(), md, &n) != 1) return 0;
  ASN1_OCTET_STRING *os = ASN1_OCTET_STRING_new();
  int ok = os && ASN1_OCTET_STRING_set(os, md, (int)n) == 1 &&
           X509_add1_ext_i2d(x, NID_subject_key_identifier, os, 0, X509V3_ADD_DEFAULT) == 1;
  ASN1_OCTET_STRING_free(os);
  return ok;
}

/* subjectAltName: the one DNS name. */
int add_san(X509 *x, const char *name) {
  GENERAL_NAMES *gens = sk_GENERAL_NAME_new_null();
  GENERAL_NAME *g = GENERAL_NAME_new();
  ASN1_IA5STRING *ia5 = ASN1_IA5STRING_new();
  int ok = 0;
  if (gens && g && ia5 && ASN1_STRING_set(ia5, name, -1) == 1) {
    GENERAL_NAME_set0_value(g, GEN_DNS, ia5);
    ia5 = nullptr;
    if (sk_GENERAL_NAME_push(gens, g) > 0) {
      g = nullptr;
      ok = X509_add1_ext_i2d(x, NID_subject_alt_name, gens, 0, X509V3_ADD_DEFAULT) == 1;
    }
  }
  ASN1_IA5STRING_free(ia5);
  GENERAL_NAME_free(g);
  GENERAL_NAMES_free(gens);
  return ok;
}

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

int ca_host_valid(const char *host, const char *tld, char *lower_out, size_t lower_size) {
  size_t n = host ? strlen(host) : 0, t = tld ? strlen(tld) : 0;
  if (n == 0 || n > CA_HOST_MAX || t == 0 || n + 1 > lower_size) return 0;
  for (size_t i = 0; i < n; i++) {
    char c = host[i];
    lower_out[i] = (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
  }
  lower_out[n] = 0;
  if (n < t + 2 || lower_out[n - t - 1] != '.' || strncasecmp(lower_out + n - t, tld, t) != 0) return 0;
  size_t end = n - t - 1, start = 0;
  for (size_t i = 0; i <= end; i++) {
    if (i < end && lower_out[i] != '.') {
      if (!label_char(lower_out[i])) return 0;
      continue;
    }
    size_t len = i - start;
    if (len == 0 || len > 63 || lower_out[start] == '-' || lower_out[i - 1] == '-') return 0;
    start = i + 1;
  }
  return 1;
}

namespace {

/* Takes the files as they are: 1 with both when they load and belong
** together; 0 otherwise, *mismatch set when both loaded but do not match. */
int root_load(const std::string &crt, const std::string &key, X509 **root_cert, EVP_PKEY **root_key,
                     int *mismatch) {
  *mismatch = 0;
  std::unique_ptr<X509, x509_del> x(read_cert(crt));
  std::unique_ptr<EVP_PKEY, pkey_del> k(read_key(key));
  if (!x || !k) return 0;
  if (X509_check_private_key(x.get(), k.get()) != 1) {
    ERR_clear_error();
    *mismatch = 1;
    return 0;
  }
  *root_cert = x.release();
  *root_key = k.release();
  return 1;
}

/* Closes the lock file, which lets the lock go. */
struct lock_fd {
  int fd = -1;
  ~lock_fd() {
    dnet_lock_close(fd);
  }
};

}  // namespace

int ca_root_ensure(X509 **root_cert, EVP_PKEY **root_key, char *why, size_t why_size) {
  std::string crt, key, cn, tld;
  {
    std::lock_guard<std::mutex> l(g_ca.mu);
    derive_locked();
    crt = g_ca.crt, key = g_ca.key, cn = g_ca.cn, tld = g_ca.tld;
  }
  if (crt.empty()) return why_fail(why, why_size, "no folder for the root (HOME is not set)");
  int mismatch = 0;
  if (root_load(crt, key, root_cert, root_key, &mismatch)) return 1;
  /* Several programs may start at once on one folder (the service, the
  ** proxy tool, the install helper): each would make a root of its own and
  ** the files could end up from two different ones. Making the pair is
  ** serialised by a lock file beside it, and the files are read again under
  ** the lock, since the one who held it may just have made them. */
  std::string dir = crt.substr(0, crt.rfind('/'));
  if (!mkdir_p(dir)) return why_fail(why, why_size, "cannot create %s: %s", dir.c_str(), strerror(errno));
  std::string lock_path = crt.substr(0, crt.rfind('.')) + ".lock";
  lock_fd lk;
  lk.fd = dnet_lock_open(lock_path.c_str());
  if (lk.fd < 0) return why_fail(why, why_size, "cannot open %s: %s", lock_path.c_str(), strerror(errno));
  if (dnet_flock(lk.fd, DNET_LOCK_EX) != 0)
    return why_fail(why, why_size, "cannot lock %s: %s", lock_path.c_str(), strerror(errno));
  if (root_load(crt, key, root_cert, root_key, &mismatch)) return 1;
  /* A pair that does not belong together (left by a crash or an older
  ** program) can sign nothing the browser accepts; refusing to start over it
  ** would need a person to delete the files, so a new root replaces it. */
  if (mismatch)
    fprintf(stderr, "ca: root certificate %s does not match its key %s; making a new root\n", crt.c_str(),
            key.c_str());
  std::unique_ptr<EVP_PKEY, pkey_del> k(new_p256());
  if (!k) return why_fail(why, why_size, "cannot generate the root key");
  std::unique_ptr<X509, x509_del> x(build_root(k.get(), cn, tld));
  if (!x) return why_fail(why, why_size, "cannot build the root certificate");
  /* The key first: a certificate on disk without its key is useless, and the
  ** next start would make both again anyway. Each lands by rename, so a
  ** reader without the lock sees whole files, and a pair caught between the
  ** two renames reads as a mismatch, which sends it here to wait for the lock. */
  if (!write_private(key, 0600, emit_key, k.get(), why, why_size)) return 0;
  if (!write_private(crt, 0644, emit_cert, x.get(), why, why_size)) return 0;
  *root_cert = x.release();
  *root_key = k.release();
  return 1;
}

int ca_leaf_mint(X509 *root_cert, EVP_PKEY *root_key, const char *host, X509 **leaf_cert, EVP_PKEY **leaf_key) {
  char name[CA_HOST_MAX + 1];
  std::string tld;
  {
    std::lock_guard<std::mutex> l(g_ca.mu);
    tld = g_ca.tld;
  }
  if (!root_cert || !root_key || !ca_host_valid(host, tld.c_str(), name, sizeof name)) return 0;
  std::shared_ptr<const leaf_kit> kit = kit_for(root_cert, root_key);
  if (!kit) return 0;
  std::unique_ptr<EVP_PKEY, pkey_del> k(new_leaf_key(kit.get()));
  std::unique_ptr<X509, x509_del> x(X509_new());
  if (!k || !x || X509_set_version(x.get(), 2) != 1 || !set_serial(x.get())) return 0;
  if (!X509_gmtime_adj(X509_getm_notBefore(x.get()), 0) || !X509_gmtime_adj(X509_getm_notAfter(x.get()), LEAF_S))
    return 0;
  if (!set_cn(X509_get_subject_name(x.get()), name) || X509_set_issuer_name(x.get(), kit->issuer) != 1 ||
      X509_set_pubkey(x.get(), k.get()) != 1)
    return 0;
  /* basicConstraints, keyUsage, extendedKeyUsage as made once for this root,
  ** then the two that differ per leaf, then the authority key identifier. */
  for (int i = 0; i < 3; i++)
    if (X509_add_ext(x.get(), kit->fixed[i], -1) != 1) return 0;
  if (!add_ski(x.get()) || X509_add_ext(x.get(), kit->fixed[3], -1) != 1 || !add_san(x.get(), name)) return 0;
  std::unique_ptr<EVP_MD_CTX, md_del> md(EVP_MD_CTX_new());
  if (!md || EVP_MD_CTX_copy_ex(md.get(), kit->sign) != 1 || X509_sign_ctx(x.get(), md.get()) <= 0) {
    ERR_clear_error();
    return 0;
  }
  *leaf_cert = x.release();
  *leaf_key = k.release();
  return 1;
}

X509 *ca_pem_read_cert(const char *path) { return path ? read_cert(path) : nullptr; }

EVP_PKEY *ca_pem_read_key(const char *path) { return path ? read_key(path) : nullptr; }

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

int ca_pem_write_key(const char *path, EVP_PKEY *key, char *why, size_t why_size) {
  if (!path || !*path || !key) return why_fail(why, why_size, "bad args");
  return make_parent(path, why, why_size) && write_private(path, 0600, emit_key, key, why, why_size);
}

int ca_x509_add_ext(X509 *issuer, X509 *subject, int nid, const char *value) {
  return add_ext(issuer, subject, nid, value);
}

int ca_x509_serial(X509 *x) { return set_serial(x); }

EVP_PKEY *ca_new_p256(void) { return new_p256(); }
