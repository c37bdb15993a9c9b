/*
** The final address of a web page after its redirects (the update check
** reads the latest version from it), over libcurl. A file of its own so
** that programs which never ask, the service among them, do not load
** libcurl and what it needs.
*/
#include "platform/platform.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

std::once_flag g_curl_once;

size_t discard_body(char *, size_t, size_t, void *userp) {
  /* The final response's first body bytes: status and URL are known now. */
  *(int *)userp = 1;
  return 0;
}

}  // namespace

int platform_http_final_url(const char *url, char *buf, size_t size) {
  if (!buf || !size) return 0;
  buf[0] = 0;
  if (!url || !*url || strlen(url) > 1024) return 0;
  std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL *c = curl_easy_init();
  if (!c) return 0;
  int body = 0;
  curl_easy_setopt(c, CURLOPT_URL, url);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "desktop-update-check/1");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 15L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 75L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  /* The bundle OpenSSL itself would read when the user names one: a machine
  ** with its own authorities (a company's, a test's) trusts them here too. */
  const char *bundle = getenv("SSL_CERT_FILE");
  if (bundle && *bundle) curl_easy_setopt(c, CURLOPT_CAINFO, bundle);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  char *final_url = nullptr;
  int ok = 0;
  /* A body cut short on purpose is a complete answer. */
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && body)) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &final_url);
    if (status >= 200 && status <= 299 && final_url && strlen(final_url) < size && strlen(final_url) <= 1024) {
      snprintf(buf, size, "%s", final_url);
      ok = 1;
    }
  }
  curl_easy_cleanup(c);
  return ok;
}
