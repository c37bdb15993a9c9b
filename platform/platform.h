/*
** Platform services: everything the program needs from the operating system
** that differs between systems, behind one set of functions. A configuration
** store, the data folder, the program's own paths, opening a web page or
** revealing a file, following a URL to its final address, and the secret
** store that holds the wallet's key.
**
** String results are NUL-terminated and cut to the caller's buffer. Every
** function refuses absent buffers, zero sizes and absent names with 0 and
** then changes nothing. None keeps state; all may be called from any thread.
*/
#ifndef LUMANET_PLATFORM_PLATFORM_H
#define LUMANET_PLATFORM_PLATFORM_H

#include <cstddef>

/* Configuration values ("data_dir"). get: 1 when a non-empty value was read
** (else the buffer is empty). set: a non-empty value is stored, an empty or
** absent one is removed (a missing value counts as removed). */
int platform_config_get(const char *name, char *buf, size_t size);
int platform_config_set(const char *name, const char *value);

/* The data folder, created when missing; returns buf. */
char *platform_data_dir(char *buf, size_t size);
/* "%s/%s" of the data folder and a file name; returns buf. */
char *platform_data_path(const char *file, char *buf, size_t size);

/* Asks the user for a folder with the desktop's folder picker, titled
** "Choose a data folder": the desktop portal's FileChooser, else zenity
** started without a shell. 1 and the chosen absolute path; 0 when cancelled
** or no picker could be shown. UI thread only: it waits for the user. */
int platform_choose_directory(char *buf, size_t size);

/* SIGINT and SIGTERM call handler (which may only raise a flag), and a
** peer that goes away mid-write no longer ends the process (SIGPIPE). */
void platform_stop_signals(void (*handler)(int));

/* Full path of the running program. */
int platform_executable_path(char *buf, size_t size);
/* A resource in "resources/" beside the program, else beside it; 0 and an
** empty buffer when neither exists. */
int platform_resource_path(const char *name, char *buf, size_t size);

/* Opens an https://, http:// or file:// URL with the desktop's handler; 1
** when the handler was started. Anything else is refused. */
int platform_open_url(const char *url);
/* Opens the file manager on the folder holding a file (or on a folder). */
int platform_reveal_file(const char *path);

/* One GET following redirects; 1 with the final URL when the final status
** is 2xx, else 0 and an empty buffer. */
int platform_http_final_url(const char *url, char *buf, size_t size);

/*
** The secret store. Entries are named "%s/%s" of the service (the
** environment variable LUMANET_KEYCHAIN_SERVICE when set and not empty, else
** "lumanet") and the entry name; the secret is a raw byte blob.
**
** get: the byte count; 0 when there is no such entry (or it is empty or
** larger than the buffer); -1 when the store refuses: locked, unreachable
** or failing. A store that cannot answer is never reported as empty.
*/
int platform_secret_get(const char *name, unsigned char *buf, size_t size);
/* As get, and *stored receives the entry's true length even when it does
** not fit (0 when absent): the caller can tell an oversized entry from a
** missing one. */
int platform_secret_get_sized(const char *name, unsigned char *buf, size_t size, size_t *stored);
/* Creates or replaces an entry; 0 for an absent name or data or length 0,
** or when the store refuses. */
int platform_secret_set(const char *name, const unsigned char *data, size_t len);
/* 1 when the entry is gone (also when it never existed). */
int platform_secret_del(const char *name);
/* The full entry name "%s/%s"; 0 when it does not fit 255 characters. */
int platform_secret_target(const char *name, char *buf, size_t size);

/*
** Runs a program (argv[0], looked up on PATH) with argv as given: never
** through a shell, standard input from /dev/null, the environment
** inherited. Its standard output is captured into out (at most
** out_size - 1 bytes kept, NUL-terminated; *out_len, when given, receives
** the count kept: output may be binary), its standard error into err when
** given (else discarded). A child still running after timeout_ms is
** killed. Result: the exit status 0-255; PLATFORM_RUN_NOSTART when it could
** not be started (no such program), PLATFORM_RUN_TIMEOUT when it was killed
** for running too long, PLATFORM_RUN_SIGNAL when it died of a signal.
*/
enum { PLATFORM_RUN_NOSTART = -1, PLATFORM_RUN_TIMEOUT = -2, PLATFORM_RUN_SIGNAL = -3 };
int platform_run(const char *const argv[], char *out, size_t out_size, size_t *out_len, char *err, size_t err_size,
                 int timeout_ms);

/* Start-at-login is handled by the system integration here: -1. */
int platform_loginitem_state(void);
int platform_loginitem_set(int on);

#endif
