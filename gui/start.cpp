/*
** What a start shows first: the screens and dialogs LUMANET_OPEN asks for
** (for screenshots and interface checks), then, outside demo mode, the
** web-access consent or repair, the database-in-use dialog and the backup
** reminder.
*/
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "app/sysinstall.h"
#include "gui/app.h"
#include "gui/model.h"
#include "gui/rules_names.h"
#include "gui/shell_parts.h"
#include "gui/ui.h"
#include "wallet/signer.h"

namespace {

/* Tokens that work in every mode: a screen, or a dialog over the current
** one (-1 keeps that part). */
struct open_token {
  const char *token;
  int view, dialog;
};
const open_token OPEN_ANY[] = {
    {"discover", VIEW_DISCOVER, -1}, {"names", VIEW_NAMES, -1}, {"market", VIEW_MARKET, -1},
    {"receive", VIEW_RECEIVE, -1},   {"dns", VIEW_DNS, -1},     {"ssl", VIEW_SSL, -1},
    {"consent", -1, DLG_CONSENT},    {"peers", VIEW_PEERS, -1}, {"settings", VIEW_SETTINGS, -1},
    {"send", VIEW_SEND, -1},         {"claim", -1, DLG_CLAIM},  {"open-first", VIEW_NAMES, -1},
    {"reveal", VIEW_SETTINGS, DLG_REVEAL_PHRASE}, {"restore", VIEW_SETTINGS, DLG_RESTORE},
};

/* Tokens that only apply over the demo fixtures. */
const open_token OPEN_DEMO[] = {
    {"names-sel", VIEW_NAMES, -1},   {"names-listed", VIEW_NAMES, -1}, {"balance", -1, -1},
    {"renew", -1, DLG_RENEW},        {"batch", -1, DLG_BATCH_RENEW},   {"batch-transfer", -1, DLG_BATCH_TRANSFER},
    {"sell", -1, DLG_SELL},          {"release", -1, DLG_RELEASE},     {"bid", -1, DLG_BID},
    {"reclaim", -1, DLG_BID},        {"settle", -1, DLG_SETTLE},       {"blocked", -1, DLG_BLOCKED},
    {"payoffer", -1, DLG_PAY_OFFER}, {"transfer", -1, DLG_TRANSFER},   {"claim-bad", -1, DLG_CLAIM},
    {"dnsrec", VIEW_DNS, DLG_DNS_RECORD}, {"dnsrec-edit", VIEW_DNS, DLG_DNS_RECORD},
    {"sslsub", VIEW_SSL, DLG_SSL_SUB}, {"poor", -1, -1},               {"rich", -1, -1},
    {"crowd", -1, -1},               {"backup", -1, DLG_BACKUP_NAG},   {"clearzone", VIEW_DNS, DLG_CLEAR_ZONE},
    {"delcert", VIEW_SSL, DLG_DELETE_CERT}, {"reorder", -1, -1},
    {"renew300", VIEW_NAMES, DLG_RENEW},   {"sell-short", VIEW_NAMES, DLG_SELL},
    {"dnsrec-ttl0", VIEW_DNS, DLG_DNS_RECORD}, {"sslsub-dots", VIEW_SSL, DLG_SSL_SUB},
};

/* "reorder": a reload that puts another name in the first rows a few
** frames after the start, under whatever dialog is open. */
int g_reorder_at = -1;

void apply(const open_token &t) {
  if (t.view >= 0) UI.view = t.view;
  if (t.dialog >= 0) UI.dialog = t.dialog;
}

/* The sample input some tokens carry. */
void token_extras(const std::string &t) {
  if (t == "send" && M.demo) {
    snprintf(UI.send_to, sizeof UI.send_to, "%s", MODEL_DEMO_NAME);
    snprintf(UI.send_amount, sizeof UI.send_amount, "5.00");
  } else if (t == "claim" || t == "claim-bad") {
    snprintf(UI.claim_name, sizeof UI.claim_name, "%s", t == "claim" ? "much-wow" : "Much Wow!");
    UI.claim_days = 365;
  } else if (t == "names-sel") {
    UI.name_sel[0] = 0x07; /* the first three rows */
    UI.name_open = 1;
  } else if (t == "names-listed") {
    UI.name_open = 2;
  } else if (t == "balance") {
    ui_popup_open(POPUP_BALANCE, dk_rect{424, 44, 120, 28});
  } else if (t == "crowd") {
    model_demo_crowd(M.now);
  } else if (t == "poor") {
    M.balance = 4000000;
  } else if (t == "rich") {
    M.balance = 500000000000;
  } else if (t == "reorder") {
    g_reorder_at = 6;
  } else if (t == "renew") {
    /* as the row's renew button opens it: the days up to the cap */
    UI.dlg_row = 0, UI.renew_days = names_renew_days(&M.names[0], M.now);
  } else if (t == "open-first") {
    UI.name_open = 0; /* the first row opens once it can */
  } else if (t == "renew300") {
    /* 300 days and an hour left: at most 64 more (the days left round up); the stepper at 40 */
    UI.dlg_row = 0, UI.renew_days = 40;
    M.names[0].status = NS_OWNED, M.names[0].lease_expiry = M.now + 300 * 86400 + 3600;
  } else if (t == "sell-short") {
    /* a 30-day window on a lease of 30 days and an hour */
    UI.dlg_row = 0, UI.sell_window = 30;
    snprintf(UI.sell_price, sizeof UI.sell_price, "%s", "2");
    M.names[0].status = NS_OWNED, M.names[0].lease_expiry = M.now + 30 * 86400 + 3600;
  } else if (t == "dnsrec" || t == "dnsrec-edit") {
    /* a new record, or an A record at "api" being edited */
    int edit = t == "dnsrec-edit";
    UI.rec_index = edit ? 0 : -1, UI.rec_type = 1;
    snprintf(UI.rec_host, sizeof UI.rec_host, "%s", edit ? "api" : "");
    snprintf(UI.rec_value, sizeof UI.rec_value, "%s", edit ? "192.0.2.10" : "");
    snprintf(UI.rec_ttl, sizeof UI.rec_ttl, "%s", "3600");
  } else if (t == "dnsrec-ttl0") {
    UI.rec_index = -1, UI.rec_type = 1; /* A */
    snprintf(UI.rec_host, sizeof UI.rec_host, "%s", "www");
    snprintf(UI.rec_value, sizeof UI.rec_value, "%s", "192.0.2.7");
    snprintf(UI.rec_ttl, sizeof UI.rec_ttl, "%s", "0");
  } else if (t == "sslsub-dots") {
    snprintf(UI.ssl_sub, sizeof UI.ssl_sub, "%s", "shop..x");
  } else if (t == "delcert") {
    snprintf(UI.cert_host, sizeof UI.cert_host, "%s", MODEL_DEMO_NAME);
  }
}

int apply_token(const std::string &t) {
  for (const open_token &o : OPEN_ANY)
    if (t == o.token) return apply(o), token_extras(t), 1;
  if (!M.demo) return 0;
  for (const open_token &o : OPEN_DEMO)
    if (t == o.token) return apply(o), token_extras(t), 1;
  return 0;
}

int hook_set(void) {
  static const char *const HOOKS[] = {"LUMANET_OPEN", "LUMANET_DIR_DUMP", "LUMANET_CERT_DUMP", "LUMANET_ZONE_DUMP",
                                      "LUMANET_SECRET_TEST"};
  for (const char *h : HOOKS)
    if (getenv(h)) return 1;
  return 0;
}

}  // namespace

void shell_apply_open(const char *tokens) {
  if (!tokens) return;
  std::string list(tokens, strnlen(tokens, 255));
  size_t at = 0;
  while (at <= list.size()) {
    size_t comma = list.find(',', at);
    if (comma == std::string::npos) comma = list.size();
    apply_token(list.substr(at, comma - at));
    at = comma + 1;
  }
}

void shell_demo_frame(int frame) {
  if (g_reorder_at < 0 || frame < g_reorder_at || M.names_count < 2) return;
  g_reorder_at = -1;
  std::swap(M.names[0], M.names[1]);
  fprintf(stderr, "demo: rows 0 and 1 swapped\n");
}

void shell_first_dialog(void) {
  int hooked = hook_set();
  if (UI.dialog == DLG_NONE && !hooked && !sysinstall_consent_seen()) UI.dialog = DLG_CONSENT, UI.consent_repair = 0;
  if (sysinstall_consent_seen() && !hooked) {
    sysinstall_probe_t p;
    sysinstall_probe(&p);
    if (sysinstall_web_wanted() == -1) sysinstall_web_set(p.resolver || p.pf || p.pac ? 1 : 0);
    int broken = !p.ca || !p.resolver || (!p.pac && !p.pf);
    if (!S.background && UI.dialog == DLG_NONE) {
      if (sysinstall_web_wanted() == 1 && broken) UI.dialog = DLG_CONSENT, UI.consent_repair = 1;
      else if (UI.view == VIEW_DISCOVER && sysinstall_web_wanted() != 1) UI.dialog = DLG_CONSENT, UI.consent_repair = 0;
    }
  }
  if (!S.engines_up) UI.dialog = DLG_DB_LOCKED;
  if (WLT.fresh && !hooked) UI.backup_nag = 1;
  if (!hooked) sysinstall_loginitem_default();
}
