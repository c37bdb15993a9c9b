/*
** Site certificates for a name owner's own origin server: a self-signed EC
** P-256 certificate and key kept as PEM files, and its TLSA 3 1 1 pin (the
** SHA-256 of the SubjectPublicKeyInfo) for the owner to publish. No public
** authority is involved: the pin in the zone is the only trust anchor. Also
** a probe that pins whatever certificate an existing server presents.
*/
#ifndef LUMANET_TLS_SSCERT_H
#define LUMANET_TLS_SSCERT_H

#include <cstddef>
#include <cstdint>

enum { SSCERT_VALID_S = 315360000 /* ten years */, SSCERT_TIMEOUT_MS = 10000 };

/* 1 with the pin of the pair at cert_path/key_path. An existing pair is
** never replaced (keeping the key keeps the published pin): created = 0 and
** wildcard is ignored. A missing key makes a new pair (created = 1). A key
** without a readable certificate gets a new certificate for the same key
** (created = 1, same pin). 0 with the reason on a bad host, a key file that
** exists but cannot be read, a pair that does not belong together, or a
** failed write. The key file is owner-only from its first byte. */
int sscert_ensure(const char *host, const char *cert_path, const char *key_path, int wildcard, uint8_t out_pin32[32],
                  int *created, char *why = nullptr, size_t why_size = 0);
/* 1 with the pin of the certificate in the file, 0 when it cannot be read. */
int sscert_spki(const char *cert_path, uint8_t out_pin32[32]);
/* 1 when the first subjectAltName DNS entry longer than one character that
** starts with '*' starts with "*.", else 0. */
int sscert_wildcard(const char *cert_path);
/* Connects to host:port (port 443 when <= 0; every IPv4 address the system
** resolver gives, in order, until one accepts), speaks TLS 1.2 or later with
** SNI (sni when not empty, else host) without checking the certificate, and
** pins what it presents. Optionally saves it as PEM to save_path, and gives
** its subject as one line and its not-after time (seconds since the epoch).
** 1, or 0 with one of: "bad args", "cannot reach %s:%d", "ssl ctx",
** "ssl new", "TLS handshake to %s failed", "%s served no certificate",
** "cannot save %s". */
int sscert_probe(const char *host, int port, const char *sni, const char *save_path, uint8_t out_pin32[32],
                 char *subject_out, size_t subject_size, int64_t *not_after, char *err, size_t err_size);

/* 1 when host is dot-separated labels of a-z, 0-9 and '-' (1-63 bytes, no
** '-' at either end), at least two of them, at most 253 bytes. */
int sscert_host_valid(const char *host);

#endif
