/*
** The chain's peer wire protocol: frames, the version handshake's message,
** address entries, and the socket helpers every component that talks to
** chain peers uses (sync, serve loop, crawler, the wallet's broadcaster).
**
** Frame: magic (4) | command (12, NUL-padded) | length u32 | checksum (4,
** the first bytes of the payload's double SHA-256) | payload.
*/
#ifndef LUMANET_INDEXER_NET_H
#define LUMANET_INDEXER_NET_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct idx_coin;

enum {
  NET_PROTOCOL_VERSION = 70015,
  NET_MAX_PAYLOAD = 0x2000000, /* 32 MiB */
  NET_HEADER_SIZE = 24,
  NET_ADDR_ENTRY = 30,
  NET_INV_ENTRY = 36,
  NET_INV_TX = 1,
  NET_INV_BLOCK = 2,
  NET_SERVICE_ARCHIVE = 1,
  NET_SERVICE_LIMITED = 0x400,
};

struct net_header {
  uint8_t magic[4];
  char command[13]; /* NUL-terminated */
  uint32_t length;
  uint8_t checksum[4];
};

/* Results of net_recv beyond 1 (a frame) and 0 (closed, failed, timed out). */
enum { NET_FOREIGN = -1, NET_BAD_CHECKSUM = -2 };

/* One frame cut from the front of a receive buffer (payload points into it). */
struct net_frame {
  char command[13]; /* NUL-terminated */
  const uint8_t *payload;
  uint32_t len;
  int sum_ok;       /* the checksum matched; a damaged frame is dropped, the stream goes on */
};
/*
** The frame splitter of every non-blocking reader (serve loop, crawler,
** archive peer): > 0, the size of the complete frame at buf (header and
** payload) with *f filled; 0 when more bytes are needed; NET_FOREIGN when
** the magic is not the coin's or the length exceeds max (the stream cannot
** be resynchronised, so the caller closes the connection).
*/
long net_frame_split(const uint8_t *buf, size_t n, const uint8_t magic[4], size_t max, net_frame *f);

int net_connect(const char *host, uint16_t port);
int net_send(int s, const uint8_t magic[4], const char *command, const uint8_t *payload, size_t len);
/* Appends one whole frame (header and payload) to out. */
void net_frame_append(std::vector<uint8_t> *out, const uint8_t magic[4], const char *command, const uint8_t *payload,
                      size_t len);
/*
** One frame. 1: *payload holds a heap copy (the caller frees it, NULL for an
** empty payload). 0: the peer closed, a read failed, or nothing arrived
** within the time-out. NET_FOREIGN: a foreign magic or an oversized length;
** the stream cannot be resynchronised and the caller closes the connection.
** NET_BAD_CHECKSUM: the frame was read and dropped.
*/
int net_recv(int s, const uint8_t magic[4], net_header *h, uint8_t **payload, uint32_t *len, int timeout_ms);
void net_peer_str(int s, char out[80]);
int net_resolve_str(const char *host, char *out, size_t size);
int host_is_self(const char *host, const char *own);
int addr_entry(uint8_t *buf, size_t *pos, size_t cap, const char *addr, uint64_t services, uint32_t time);
/* The routable IPv4 entries of an `addr`/`dnaddr` payload (at most 1000),
** in order. The caller decides where they go (the peer book). */
struct net_addr {
  char text[32]; /* "a.b.c.d:port" */
  uint64_t services;
};
std::vector<net_addr> net_addrs_of(const uint8_t *payload, size_t len);

/* The process nonce sent in every version (drawn once, never 0). */
uint64_t net_nonce(void);
/* The node's external IPv4 address as a peer reported it ("" when unknown). */
void net_external_get(char *out, size_t size);
void net_external_set(const char *addr);

/* Payload of our version message. */
void net_version_payload(std::vector<uint8_t> *out, uint64_t services, int64_t start_height);
/* Payload of getblocks/getheaders: version, locator, zero stop hash. */
void net_locator_payload(std::vector<uint8_t> *out, const std::vector<std::vector<uint8_t>> &hashes);

/* What a peer's version message says. */
struct net_version_info {
  int ok;               /* at least the fixed part was present */
  uint64_t services;
  uint64_t nonce;
  int has_nonce;
  char agent[128];
  int64_t start_height;
  char receiver_ipv4[16]; /* "" unless an IPv4-mapped receiver address */
};
void net_version_parse(const uint8_t *p, size_t len, net_version_info *out);

/*
** Loopback networks: a local address that outgoing connections (and the
** serve loop's listener) bind to, so several nodes on one machine run on
** distinct 127.0.0.x addresses. With a loopback address bound, loopback
** peers are also taken from address messages. Read from LUMANET_BIND at
** first use; "" (the default) binds nothing.
*/
void net_set_bind(const char *addr);
const char *net_bind(void);
int net_loopback_peers(void);
/* A bound socket for an outgoing connection of that family (or -1). */
int net_socket_for(int family);

/* Splits "host[:port]" (port of digits only) with a default port. */
void net_split_host(const char *entry, std::string *host, uint16_t *port, uint16_t def);

#endif
