/*
** Chain-side readers that can stand behind an oracle: a chain view (the
** index database, read-only, with its owner history when it has one) or a
** test view (a fixed tip and a list of names with their owners, read from a
** text file of "name owner-hex" pairs).
*/
#ifndef LUMANET_DNS_SP_VIEW_H
#define LUMANET_DNS_SP_VIEW_H

#include <cstddef>
#include <cstdint>

#include "dns/sp/state.h"

struct sp_view;

sp_view *sp_view_open_chain(const char *path);
sp_view *sp_view_open_test(const char *path, int64_t tip);
void sp_view_close(sp_view *v);
int64_t sp_view_tip(sp_view *v);
int sp_view_owner_of(sp_view *v, const char *name, size_t len, int64_t height, uint8_t out20[20]);
int sp_view_owner_now(sp_view *v, const char *name, uint8_t out20[20]);
/* The height at which the owner at the tip began to own the name (the
** owner history of a chain view; "since:" lines of a test view), -1 when
** unknown. */
int64_t sp_view_since(sp_view *v, const char *name);
int sp_view_addr_owns_name(sp_view *v, const uint8_t owner20[20]);
/* An oracle over the view. A test view's block at height h has the hash
** SHA-256("tst\0" || le32 h), or, at or above a "fork N TAG" line's N,
** SHA-256("tst\0" || le32 h || TAG); a chain view reads the blocks table. */
void sp_view_oracle(sp_view *v, sp_oracle *out);
/* The test view's block hash at a height. */
void sp_view_test_hash(int64_t height, uint8_t out32[32]);

#endif
