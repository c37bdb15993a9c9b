/*
** The environment a desktop-program run gets in tests and benchmarks: its
** own home, settings and data folder, the private display, SDL's software
** renderer without GL, a session bus only when one is given, the key
** store's test service, a dry-run system integration, and the engines on
** free loopback ports (no port 53, no port 443).
*/
#ifndef LUMANET_TESTS_SUPPORT_GUI_ENV_H
#define LUMANET_TESTS_SUPPORT_GUI_ENV_H

#include <string>
#include <utility>
#include <vector>

#include "tests/support/process.h"

typedef std::vector<std::pair<std::string, std::string>> gui_env_list;

inline gui_env_list gui_env(const std::string &home, const std::string &display, const std::string &bus,
                            const std::string &lsan_supp) {
  return {{"HOME", home},
          {"XDG_CONFIG_HOME", home + "/config"},
          {"XDG_DATA_HOME", home + "/share"},
          {"DISPLAY", display},
          {"SDL_RENDER_DRIVER", "software"},
          {"SDL_FRAMEBUFFER_ACCELERATION", "0"},
          {"LSAN_OPTIONS", "suppressions=" + lsan_supp},
          {"DBUS_SESSION_BUS_ADDRESS", bus.empty() ? "unix:path=" + home + "/no-bus" : bus},
          {"LUMANET_KEYCHAIN_SERVICE", "lumanet-test-gui"},
          {"LUMANET_DRYRUN", "1"},
          {"LUMANET_UPDATE_CHECK", "0"},
          {"LUMANET_DNS_PORT", std::to_string(free_port())},
          {"LUMANET_DNS_LISTEN", "0"},
          {"LUMANET_DNS_SYSTEM_PORT", "0"},
          {"LUMANET_PROXY_PORT", std::to_string(free_port())},
          {"LUMANET_PAC_PORT", std::to_string(free_port())},
          {"LUMANET_HTTPS_PORT", "0"}};
}

#endif
