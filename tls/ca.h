/*
** The local certificate authority: one EC P-256 root per user, restricted by
** name constraints to the top-level domain (no IP address ever), kept as two
** PEM files in the data folder, and a fresh leaf minted for every handshake
** of the HTTPS proxy.
*/
#ifndef LUMANET_TLS_CA_H
#define LUMANET_TLS_CA_H

#include <sys/types.h>

#include <cstddef>

/* OpenSSL's own names for its two types, so that including this header
** does not bring OpenSSL's whole type list (whose UI would clash with the
** desktop interface's record). */
typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

enum { CA_TLD_MAX = 15, CA_HOST_MAX = 253 };

void ca_set_dir(const char *folder);
void ca_set_name(const char *name);
/* 1, or 0 when tld is not 2-15 letters a-z. */
int ca_set_tld(const char *tld);
const char *ca_tld(void);
/* Derived paths and common name; empty when no folder can be had (HOME
** unset and no folder set). The text stays valid until a setting changes. */
const char *ca_root_cert_path(void);
const char *ca_root_key_path(void);
const char *ca_root_cn(void);

/* 1 when host is a name under the top-level domain that a leaf may carry:
** dot-separated labels of a-z, 0-9 and '-' (1-63 bytes, no '-' at either
** end; upper case is taken and lowered into lower_out), at most 253 bytes,
** at least one label before the domain. No '*', no address, no other domain. */
int ca_host_valid(const char *host, const char *tld, char *lower_out, size_t lower_size);

/* Loads the root, or creates it when either file is missing or unreadable.
** A certificate and key that do not belong together are replaced by a new
** root (with a line on stderr). Creation holds a lock file beside the pair,
** so programs starting at once on one folder all end with the same matching
** pair. 1, or 0 with the reason. The caller frees both. */
int ca_root_ensure(X509 **root_cert, EVP_PKEY **root_key, char *why, size_t why_size);
/* A new leaf and key for host (which must pass ca_host_valid for the current
** top-level domain; the certificate names it lower-cased). 1, or 0. */
int ca_leaf_mint(X509 *root_cert, EVP_PKEY *root_key, const char *host, X509 **leaf_cert, EVP_PKEY **leaf_key);

/* The file and certificate helpers the CA uses, shared with the site
** certificates. PEM files: read back (NULL when missing or not parsing);
** written through a new owner-only temporary file created exclusively and
** renamed over the path (the folder is made 0700 when missing), so a key is
** never readable by others, even for a moment. 1, or 0 with the reason. */
X509 *ca_pem_read_cert(const char *path);
EVP_PKEY *ca_pem_read_key(const char *path);
int ca_pem_write_cert(const char *path, X509 *cert, mode_t mode, char *why, size_t why_size);
int ca_pem_write_key(const char *path, EVP_PKEY *key, char *why, size_t why_size);
/* An X.509 v3 extension from its text form; 1, or 0. */
int ca_x509_add_ext(X509 *issuer, X509 *subject, int nid, const char *value);
/* A random positive 63-bit serial; 1, or 0. */
int ca_x509_serial(X509 *x);
/* A new EC P-256 key, or NULL. */
EVP_PKEY *ca_new_p256(void);

#endif
