/*
** The secret store on Linux: the desktop's Secret Service over D-Bus,
** through libsecret. libsecret and GLib are loaded on the first use of a
** secret, not when the program starts: a program that never touches one
** (the service, unless its console runs a wallet) neither loads them nor
** the dozen libraries they bring. A store that cannot be loaded or reached
** refuses, exactly as a locked one does: never "no secret".
*/
#include "platform/platform.h"

#include <dlfcn.h>
#include <libsecret/secret.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

/* Every libsecret and GLib function used here, looked up by name. */
#define SECRET_FUNCTIONS(X)                                                                                   \
  X(secret_service_get_sync) X(secret_collection_for_alias_sync) X(secret_collection_get_locked)              \
  X(secret_service_search_sync) X(secret_item_get_locked) X(secret_item_load_secret_sync)                     \
  X(secret_item_get_secret) X(secret_value_get) X(secret_value_unref) X(secret_value_new)                     \
  X(secret_service_store_sync) X(secret_item_delete_sync) X(g_error_free) X(g_object_unref) X(g_list_free_full) \
  X(g_hash_table_new) X(g_hash_table_insert) X(g_hash_table_unref) X(g_str_hash) X(g_str_equal)

struct secret_lib {
#define SECRET_FIELD(f) decltype(&::f) f = nullptr;
  SECRET_FUNCTIONS(SECRET_FIELD)
#undef SECRET_FIELD
};

std::once_flag g_lib_once;
secret_lib g_lib;
bool g_lib_ok = false;
char g_lib_error[256] = "";

/* Loads libsecret once (dlsym on its handle also finds GLib, which it
** needs); false when it is missing or lacks a function. */
bool lib_load() {
  std::call_once(g_lib_once, [] {
    void *h = dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      const char *e = dlerror();
      snprintf(g_lib_error, sizeof g_lib_error, "cannot load libsecret: %s", e ? e : "?");
      return;
    }
    bool ok = true;
#define SECRET_LOOKUP(f)                                                        \
  g_lib.f = reinterpret_cast<decltype(&::f)>(dlsym(h, #f));                   \
  if (!g_lib.f && ok) {                                                         \
    snprintf(g_lib_error, sizeof g_lib_error, "libsecret lacks %s", #f);        \
    ok = false;                                                                 \
  }
    SECRET_FUNCTIONS(SECRET_LOOKUP)
#undef SECRET_LOOKUP
    g_lib_ok = ok; /* the handle stays open for the process's life */
  });
  return g_lib_ok;
}

const secret_lib *lib() { return &g_lib; }

const char *env_nonempty(const char *name) {
  const char *v = getenv(name);
  return v && *v ? v : nullptr;
}

/* ---- Secret Service ----------------------------------------------------- */

const SecretSchema SECRET_SCHEMA = {
    "org.lumanet.Secret", SECRET_SCHEMA_NONE, {{"target", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

struct gerror_holder {
  GError *e = nullptr;
  ~gerror_holder() {
    if (e) lib()->g_error_free(e);
  }
};

struct service_ref {
  SecretService *s = nullptr;
  ~service_ref() {
    if (s) lib()->g_object_unref(s);
  }
};

struct item_list {
  GList *l = nullptr;
  ~item_list() {
    if (l) lib()->g_list_free_full(l, lib()->g_object_unref);
  }
};

struct attr_table {
  GHashTable *t = lib()->g_hash_table_new(lib()->g_str_hash, lib()->g_str_equal);
  explicit attr_table(const char *target) { lib()->g_hash_table_insert(t, (gpointer) "target", (gpointer)target); }
  ~attr_table() { lib()->g_hash_table_unref(t); }
};

bool connect_service(service_ref *svc) {
  if (!lib_load()) {
    fprintf(stderr, "platform: secret service unreachable: %s\n", g_lib_error);
    return false;
  }
  gerror_holder err;
  svc->s = lib()->secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err.e);
  if (!svc->s) fprintf(stderr, "platform: secret service unreachable: %s\n", err.e ? err.e->message : "?");
  return svc->s != nullptr;
}

/* The default collection's lock state: 1 locked or unanswerable, 0 open,
** -1 there is none. */
int default_locked(SecretService *svc) {
  gerror_holder err;
  SecretCollection *c = lib()->secret_collection_for_alias_sync(svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                                         nullptr, &err.e);
  if (err.e) return 1;
  if (!c) return -1;
  int locked = lib()->secret_collection_get_locked(c) ? 1 : 0;
  lib()->g_object_unref(c);
  return locked;
}

/* All items of a target, locked ones included; false when the store failed. */
bool find_items(SecretService *svc, const char *target, item_list *out) {
  attr_table attrs(target);
  gerror_holder err;
  out->l = lib()->secret_service_search_sync(svc, &SECRET_SCHEMA, attrs.t, SECRET_SEARCH_ALL, nullptr, &err.e);
  return err.e == nullptr;
}

}  // namespace

/* ---- Secret store --------------------------------------------------------------- */

int platform_secret_target(const char *name, char *buf, size_t size) {
  if (!name || !*name || !buf || !size) return 0;
  const char *svc = env_nonempty("LUMANET_KEYCHAIN_SERVICE");
  int n = snprintf(buf, size, "%s/%s", svc ? svc : "lumanet", name);
  if (n < 0 || n > 255 || (size_t)n >= size) {
    buf[0] = 0;
    return 0;
  }
  return 1;
}

int platform_secret_get_sized(const char *name, unsigned char *buf, size_t size, size_t *stored) {
  if (stored) *stored = 0;
  char target[256];
  if (!buf || !size || !platform_secret_target(name, target, sizeof target)) return 0;
  service_ref svc;
  if (!connect_service(&svc)) return -1;
  item_list items;
  if (!find_items(svc.s, target, &items)) return -1;
  if (!items.l) {
    /* Nothing found in a locked default collection proves nothing: some
    ** stores hide what a locked collection holds. */
    return default_locked(svc.s) == 1 ? -1 : 0;
  }
  SecretItem *item = nullptr;
  for (GList *l = items.l; l && !item; l = l->next)
    if (!lib()->secret_item_get_locked((SecretItem *)l->data)) item = (SecretItem *)l->data;
  if (!item) return -1; /* the entry exists but is locked away */
  gerror_holder err;
  if (!lib()->secret_item_load_secret_sync(item, nullptr, &err.e)) return -1;
  SecretValue *v = lib()->secret_item_get_secret(item);
  if (!v) return -1;
  gsize len = 0;
  const gchar *p = lib()->secret_value_get(v, &len);
  if (stored) *stored = len;
  int n = 0;
  if (p && len > 0 && len <= size) {
    memcpy(buf, p, len);
    n = (int)len;
  }
  lib()->secret_value_unref(v);
  return n;
}

int platform_secret_get(const char *name, unsigned char *buf, size_t size) {
  return platform_secret_get_sized(name, buf, size, nullptr);
}

int platform_secret_set(const char *name, const unsigned char *data, size_t len) {
  char target[256];
  if (!data || !len || !platform_secret_target(name, target, sizeof target)) return 0;
  service_ref svc;
  if (!connect_service(&svc)) return 0;
  /* A locked or missing collection would raise a prompt: refuse instead. */
  if (default_locked(svc.s) != 0) return 0;
  attr_table attrs(target);
  SecretValue *v = lib()->secret_value_new((const gchar *)data, (gssize)len, "application/octet-stream");
  gerror_holder err;
  gboolean ok = lib()->secret_service_store_sync(svc.s, &SECRET_SCHEMA, attrs.t, SECRET_COLLECTION_DEFAULT, target, v,
                                          nullptr, &err.e);
  lib()->secret_value_unref(v);
  return ok && !err.e ? 1 : 0;
}

int platform_secret_del(const char *name) {
  char target[256];
  if (!platform_secret_target(name, target, sizeof target)) return 0;
  service_ref svc;
  if (!connect_service(&svc)) return 0;
  item_list items;
  if (!find_items(svc.s, target, &items)) return 0;
  for (GList *l = items.l; l; l = l->next) {
    auto *item = (SecretItem *)l->data;
    gerror_holder err;
    if (lib()->secret_item_get_locked(item) || !lib()->secret_item_delete_sync(item, nullptr, &err.e)) return 0;
  }
  return 1;
}
