/*
** Platform services for a program run by the system's service manager:
** whether one started it and is listening for news, telling it about the
** start and the stop, and the state folder it made for the service. On
** Linux the manager is systemd (Type=notify units, StateDirectory=).
**
** Like the other platform services these keep no state and may be called
** from any thread.
*/
#ifndef LUMANET_PLATFORM_PLATFORM_SERVICE_H
#define LUMANET_PLATFORM_PLATFORM_SERVICE_H

#include <cstddef>

/* 1 when a service manager started the program and waits for its news. */
int platform_service_managed(void);
/* Sends newline-separated "KEY=value" assignments ("READY=1",
** "STOPPING=1", "STATUS=...", "ERRNO=n") to the service manager; 1 when
** delivered, 0 when no manager listens or the send failed. */
int platform_service_notify(const char *state);
/* A listening socket the manager handed over, with the name its unit gave
** it (FileDescriptorName=, "" when unnamed). */
struct platform_listen_fd {
  int fd;
  char name[256];
};
/* Takes the sockets handed to this process (systemd's LISTEN_PID,
** LISTEN_FDS and LISTEN_FDNAMES, cleared once read): fills up to max
** entries, closes any beyond, and returns how many were filled. */
int platform_service_listen_fds(platform_listen_fd *out, int max);
/* The state folder the manager created for the service (the first of a
** list); 0 and an empty buffer when there is none. */
int platform_service_state_dir(char *buf, size_t size);

#endif
