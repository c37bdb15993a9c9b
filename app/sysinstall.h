/*
** System integration: the changes outside the program that let the
** machine's browsers open .luma sites, made and undone on request, the
** report of which of them are in place, and the small marker files through
** which the desktop program remembers the user's answers.
**
** Per user (no rights needed): the local root in the user's NSS databases
** (Chromium's sql:$HOME/.pki/nssdb, created when missing, and each Firefox
** profile's), the desktop proxy setting (GSettings org.gnome.system.proxy:
** mode 'auto' with the PAC URL of the local proxy) and the start-at-login
** entry ($XDG_CONFIG_HOME/autostart/lumanet.desktop). Machine-wide (root):
** the helper installed from packaging/install-helper.sh, started through
** pkexec from its one fixed path (SYSINSTALL_HELPER_PATH), puts the root in the
** system store, routes ~luma to the local resolver through systemd-resolved
** and redirects port 443 to the proxy.
**
** Certificates are recognised by the SHA-256 fingerprint of their DER
** form only, never by their name: a stale root or someone else's with the
** same name is neither reported as ours nor removed.
**
** Every outside program is started with an argument vector (platform_run),
** never through a shell, and waited for with a deadline. All functions are
** meant for one thread (the interface's).
*/
#ifndef LUMANET_APP_SYSINSTALL_H
#define LUMANET_APP_SYSINSTALL_H

#include <cstddef>

struct sysinstall_probe_t {
  int ca;       /* our root is trusted in the user's Chromium NSS database */
  int resolver; /* systemd-resolved routes ~luma to 127.0.0.1 */
  int pf;       /* the machine-wide part was installed (webinstall-luma) */
  int pac;      /* the desktop proxy setting is mode 'auto' with our PAC URL */
};

/* Reads the four facts; when pf holds but the proxy URL is empty, the PAC
** setting is made again first. */
void sysinstall_probe(sysinstall_probe_t *out);
/* Web access works: ca and resolver and (pac or pf). */
int sysinstall_working(const sysinstall_probe_t *p);

/* Dry run: the machine-wide part is not elevated and changes nothing; the
** helper prints the commands it would run (to standard output), and
** webinstall-luma is never written. Also on with LUMANET_DRYRUN or LUMANET_SYSTEM_DRYRUN set. */
void sysinstall_set_dry_run(int on);
/* The program started at login (default: the running program). */
void sysinstall_set_program(const char *path);

/* Full install; 1 when trust and the machine-wide part both succeeded. */
int sysinstall_install(void);
/* Full removal; the machine-wide part's result. */
int sysinstall_uninstall(void);

int sysinstall_consent_seen(void);
void sysinstall_consent_mark(void);
/* 1 wanted, 0 declined (or empty), -1 not decided (no readable file). */
int sysinstall_web_wanted(void);
void sysinstall_web_set(int on);
/* 1 when the window starts hidden (no fgstart-luma). */
int sysinstall_bgstart_state(void);
void sysinstall_bgstart_set(int on);

/* 1 when the autostart entry exists, is ours and is not disabled. */
int sysinstall_loginitem_state(void);
/* on: writes the entry for the program; off: removes it (a missing entry
** counts as removed). Either way the choice is the user's from now on, so
** the once-only default never overrides it. 1 on success. */
int sysinstall_loginitem_set(int on);
/* Once ever: start at login on. Later: only refreshes an entry that is on. */
void sysinstall_loginitem_default(void);

/* Imports our root into every Firefox profile database; the number of
** profiles that now hold it. */
int sysinstall_firefox_roots(void);

/* Our root (PEM file) trusted for web sites in the user's Chromium database
** (created with an empty password when missing). 1 when it is there. */
int trust_install(const char *pem_path);
/* Removes certificates whose fingerprint equals that of the PEM file from
** the Chromium database and every Firefox profile; 1 when at least one was
** removed. */
int trust_uninstall(const char *pem_path);
/* 1 when the NSS database in dir trusts the certificate of the PEM file for
** web sites (found by its fingerprint under our nickname). */
int trust_present(const char *dir, const char *pem_path);
/* Adds / removes in one NSS database (dir holds cert9.db): as above. */
int trust_install_db(const char *dir, const char *pem_path);
int trust_uninstall_db(const char *dir, const char *pem_path);

/* Where the machine-wide helper is installed; the only copy that is ever
** started elevated. */
#define SYSINSTALL_HELPER_PATH "/usr/local/lib/lumanet/install-helper.sh"
/* 1 when path (symbolic links resolved) is a regular file that it and
** every folder above it are owned by root and writable by no group or
** other user; 0 with the reason. */
int sysinstall_helper_trusted(const char *path, char *why, size_t why_size);

/* ---- Parsers of other programs' output (pure; exposed for tests) ---- */

/* One entry of `certutil -L`: nickname and trust flags ("C,,"). Returns 1
** for an entry line, 0 for headers and anything else. */
int sysinstall_parse_nss_line(const char *line, char *nick, size_t nick_size, char *trust, size_t trust_size);
/* A GVariant string as `gsettings get` prints it ('…' or "…", with escapes);
** 1 with the text, 0 when it is not a string. */
int sysinstall_parse_gvariant_string(const char *text, char *out, size_t size);
/* 1 when `resolvectl domain` and `resolvectl dns` output show one link (or
** the global scope) with the routing domain ~tld and the server 127.0.0.1. */
int sysinstall_parse_resolved(const char *domains, const char *servers, const char *tld);
/* The Exec= value that starts program (quoted per the desktop entry rules);
** 0 when the path cannot be written there (control characters). */
int sysinstall_desktop_exec(const char *program, char *out, size_t size);

#endif
