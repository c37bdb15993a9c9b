/*
** Owning handles for sd-bus objects (connections, slots, messages, errors,
** string lists), shared by everything that speaks D-Bus: the folder
** picker, the tray and their tests. A connection is flushed before it is
** closed so a last signal or reply is not lost.
*/
#ifndef LUMANET_PLATFORM_PLATFORM_BUS_H
#define LUMANET_PLATFORM_PLATFORM_BUS_H

#include <systemd/sd-bus.h>

#include <cstdlib>
#include <cstring>
#include <memory>

struct platform_bus_close {
  void operator()(sd_bus *b) const { sd_bus_flush_close_unref(b); }
};
struct platform_slot_unref {
  void operator()(sd_bus_slot *s) const { sd_bus_slot_unref(s); }
};
struct platform_msg_unref {
  void operator()(sd_bus_message *m) const { sd_bus_message_unref(m); }
};
struct platform_strv_free {
  void operator()(char **v) const {
    for (char **p = v; p && *p; p++) free(*p);
    free(v);
  }
};
typedef std::unique_ptr<sd_bus, platform_bus_close> platform_bus_ptr;
typedef std::unique_ptr<sd_bus_slot, platform_slot_unref> platform_slot_ptr;
typedef std::unique_ptr<sd_bus_message, platform_msg_unref> platform_msg_ptr;
typedef std::unique_ptr<char *, platform_strv_free> platform_strv_ptr;

/* An error a call may fill, freed with its scope. */
struct platform_bus_error {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~platform_bus_error() { sd_bus_error_free(&e); }
  /* The bus's message, else the errno text of a negative result. */
  const char *text(int r) const { return e.message ? e.message : strerror(-r); }
};

#endif
