/*
** The never-lapse guard: names the user asked never to lose are renewed by
** the operation queue, to the 365-day cap, once their lease has N whole
** days left or fewer (N from 1 to 365, 30 unless chosen).
**
** The guarded names live in guard-COIN.txt beside the queue's own files,
** one "NAME DAYS" line each, rewritten whole through a temporary file and a
** rename, so a crash or a kill leaves either the old list or the new one.
** Several processes may share it (the desktop program, lumanet-wallet): a
** change takes the file's lock, re-reads it and writes it back, and every
** poller notices the new file by its identity (inode, size, mtime).
**
** The queue's poller calls guard_poll on every tick. It costs a stat of
** the file unless the tip moved, the list changed or a minute passed; then
** one query reads the wallet's names and leases, and each guarded name
** inside its window that is this wallet's, owned, listed or offered (not
** reserved by a buyer, not lapsed), with nothing pending in the queue, is
** renewed by ops_renew_sel with the days that bring it to the cap as the
** fold grants them (365 less the days left rounded up: guard_topup), for
** the cheapest rent that buys them at the rate the next block folds with.
** A listed or offered name is renewed only as far as its listing can still
** run (a buyer takes the lease as it stands), and not at all while its
** lease outlives the listing. Days left count from the median time past
** the next block is folded at, the clock the fold itself lapses leases by.
** The guard passes only while the queue's owner says the index has caught
** up with its peers: an old chain's clock and rate would be wrong.
**
** A renew is queued once: not again while it is queued, running or in
** flight, and not again for an hour after it was queued (its confirmation
** takes the lease far outside the window); when it was queued is kept in
** guard-COIN-runs.txt, so a restart keeps the hour. When the spendable balance
** cannot pay rent, fee and change buffer, or the name sits past the bits
** a selective renew can address, nothing is queued and a warning is raised
** at most once a day per name in a process.
**
** The desktop program's side, all callable from any thread:
**   guard_use(coin, db)          the data folder (every ops_poll sets it
**                                through guard_poll; call it first when
**                                guard_set may come before the first poll)
**   guard_set(name, days, ...)   on (days 1..365) or off (days 0)
**   guard_days(name)             the row toggle: N, or 0 when not guarded
**   guard_list(out, cap)         every guarded name, sorted
**   guard_warning(buf, cap)      1 with the newest warning not yet taken
**                                (status bar and tray; older ones it passes
**                                over), else 0
**   guard_notice(buf, cap)       1 with the oldest line not yet taken of
**                                every notice (renews queued, warnings,
**                                the list reloaded): what `run` prints
** Notices and warnings are whole sentences starting "guard: ", e.g.
** "guard: cannot renew NAME — short 0.01100013; it lapses on 2027-01-30".
*/
#ifndef LUMANET_WALLET_GUARD_H
#define LUMANET_WALLET_GUARD_H

#include <cstddef>
#include <cstdint>

enum {
  GUARD_DAYS_DEFAULT = 30,
  GUARD_DAYS_MAX = 365,
  GUARD_CAP = 408,      /* as many names as the queue's selections ever hold */
  GUARD_LINE_MAX = 64,  /* longer lines in the file are not ours */
  GUARD_TEXT_CAP = 192, /* a notice's text */
};

struct guard_entry {
  char name[33];
  int days;
};

/* A --days operand: 1 with *days set when text is a whole number 1..365
** written plainly (no sign, no leading zero, no blanks). */
int guard_days_arg(const char *text, int *days);

/* The guard file's lines: "NAME DAYS\n" with a valid name and DAYS as
** guard_days_arg takes it. cb sees each good line in order (a name may
** repeat: the last line wins). Empty lines are passed over; every other
** line that is not exactly that, or longer than GUARD_LINE_MAX, is counted
** in *bad. Returns the number of good lines. */
typedef void (*guard_line_cb)(void *ctx, const char *name, int days);
int guard_parse(const char *text, size_t len, guard_line_cb cb, void *ctx, int *bad);

/* The data folder: the guard file is guard-COIN.txt in db_path's folder. */
void guard_use(const char *coin, const char *db_path);
/* Guards a name (days 1..365) or stops guarding it (days 0); 1 when the
** file holds the change, else 0 with the reason in why. */
int guard_set(const char *name, int days, char *why, size_t cap);
/* The guarded names, sorted, the file read again when it changed: their
** count (at most cap are written). */
int guard_list(guard_entry *out, int cap);
/* A name's window in days, 0 when it is not guarded: cheap enough for
** every row of a screen (the list as the poller last read it, or as this
** process last set it). */
int guard_days(const char *name);

int guard_warning(char *buf, size_t cap);
int guard_notice(char *buf, size_t cap);

/* The queue's hook, called by ops_poll outside its lock with the queue's
** coin, index database (its path and the poller's open handle), key hash
** and network fee. */
struct idx_db;
void guard_poll(const char *coin, const char *db_path, idx_db *d, const uint8_t h160[20], int64_t fee, int64_t tip,
                int64_t now);

/* The renew that tops a lease up at now: the days it adds (the fold's room,
** 365 less the days left rounded up, or fewer where at a rate below 28
** koinu no rent buys exactly that), and in *rent the cheapest rent that
** buys them at rate (koinu per name per 28 days). 0 days (and rent) when
** nothing can be added. */
int64_t guard_topup(int64_t lease_expiry, int64_t now, int64_t rate, int64_t *rent);

#endif
