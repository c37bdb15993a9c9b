/*
** The zone plane's control socket: a unix socket in the node's data folder
** (the folder owner-only, the socket mode 0600, and the peer's user checked)
** through which `lumanet-zone` hands publish requests to the running node's
** queue and reads its zones and status. One request line, then the reply:
** a first line "ok" or "refused REASON", then `key value` lines.
*/
#ifndef LUMANET_DNS_ZONECTL_H
#define LUMANET_DNS_ZONECTL_H

#include <cstddef>
#include <string>

/* "%s/zone-%s.sock" in the chain database's folder. */
std::string zonectl_path(const char *folder, const char *coin);
int zonectl_start(const char *path);
void zonectl_stop(void);
/* Only raises the stop flag (zonectl_stop joins). */
void zonectl_stop_request(void);
/* Executes one request line against the running engine (also used offline
** by nothing: the server's own dispatcher). Reply text. */
std::string zonectl_handle(const std::string &line);
/* Client: sends the line, returns 1 and the reply, or 0 with a reason. */
int zonectl_call(const char *path, const std::string &line, std::string *reply, std::string *why);

#endif
