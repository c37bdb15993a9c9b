/*
** The queue's request verbs: each builds one request and queues it. The
** worker builds, signs and sends them one at a time (ops.cpp).
*/
#include <cstdio>
#include <cstring>
#include <memory>

#include "wallet/ops.h"
#include "wallet/ops_parts.h"

// The entry is moved into ops_push, so it must be filled completely before that call and not
// touched after it.
int ops_send(const uint8_t h160[20], int64_t amount, int sweep) {
  auto e = ops_make(SWL_SEND, "send");
  memcpy(e->req.recipient, h160, 20);
  e->req.amount = amount;
  e->req.sweep = sweep;
  return ops_push(std::move(e), 1, 0);
}

// No names are put in the request here; ops_renew_sel is the form that lists them.
int ops_renew(int64_t rent) {
  auto e = ops_make(SWL_RENEW, "renew");
  e->req.amount = rent;
  return ops_push(std::move(e), 1, 0);
}

int ops_renew_sel(const char (*names)[33], int count, int64_t rent) {
  // The longest single-name label fits: 7 characters, a 32-character name, the closing quote and
  // the terminator make 41.
  char label[48];
  // names[0] is read only when count is 1, so an empty list is not touched here.
  if (count == 1) snprintf(label, sizeof label, "renew '%s'", names[0]);
  else snprintf(label, sizeof label, "renew %d names", count);
  auto e = ops_make(SWL_RENEW, label);
  e->req.amount = rent;
  // When ops_names_into returns 0 the push is skipped: nothing is queued and the caller gets 0.
  return ops_names_into(&e->req, names, count) && ops_push(std::move(e), 1, 0);
}

int ops_transfer(const uint8_t h160[20]) {
  auto e = ops_make(SWL_TRANSFER, "transfer all");
  memcpy(e->req.recipient, h160, 20);
  return ops_push(std::move(e), 1, 0);
}

int ops_transfer_sel(const char (*names)[33], int count, const uint8_t h160[20]) {
  char label[48];
  if (count == 1) snprintf(label, sizeof label, "transfer '%s'", names[0]);
  else snprintf(label, sizeof label, "transfer %d names", count);
  auto e = ops_make(SWL_TRANSFER, label);
  memcpy(e->req.recipient, h160, 20);
  return ops_names_into(&e->req, names, count) && ops_push(std::move(e), 1, 0);
}

int ops_release(const char *name) {
  // A list of one row, so that a single name takes the same path as many; a name over 32
  // characters is cut to fit the row.
  char one[1][33];
  snprintf(one[0], 33, "%s", name);
  auto e = ops_make(SWL_RELEASE, "");
  // Written straight into the entry's label, bounded by that field's own size.
  snprintf(e->label, sizeof e->label, "release '%s'", name);
  return ops_names_into(&e->req, one, 1) && ops_push(std::move(e), 1, 0);
}

int ops_release_multi(const char (*names)[33], int count) {
  char label[48];
  snprintf(label, sizeof label, "release %d names", count);
  auto e = ops_make(SWL_RELEASE, label);
  return ops_names_into(&e->req, names, count) && ops_push(std::move(e), 1, 0);
}

int ops_sell(const char *name, uint64_t price, uint32_t window) {
  auto e = ops_make_named(SWL_SELL, "list '%s'", name);
  e->req.price = price;
  e->req.window = window;
  return ops_push(std::move(e), 1, 0);
}

int ops_offer(const char *name, const uint8_t h160[20], uint64_t price) {
  auto e = ops_make_named(SWL_OFFER, "offer '%s'", name);
  memcpy(e->req.recipient, h160, 20);
  e->req.price = price;
  return ops_push(std::move(e), 1, 0);
}

int ops_reserve(const char *name, uint64_t p) { return ops_push(ops_priced(SWL_RESERVE, "reserve '%s'", name, p), 1, 0); }
int ops_settle(const char *name) { return ops_push(ops_make_named(SWL_SETTLE, "settle '%s'", name), 1, 0); }
int ops_payoffer(const char *name, uint64_t p) { return ops_push(ops_priced(SWL_PAY, "buy '%s'", name, p), 1, 0); }

// Queues a request the caller has filled in itself, copying it whole, so later changes to the
// caller's struct have no effect on the plain fields queued here.
int ops_submit(const swl_req *req, const char *label) {
  auto e = ops_make(req->type, label);
  e->req = *req;
  // Must follow the copy, which brings the caller's private key along: the queued entry holds
  // zeros instead. The caller's own request is const and keeps its key, so wiping that one is left
  // to the caller.
  memset(e->req.key.privkey, 0, 32);
  return ops_push(std::move(e), 1, 0);
}
