/*
** lumanet-setup: the system integration from the command line. Reports
** which of the outside changes web access needs are in place, makes and
** undoes them, and reads and sets the markers the desktop program keeps.
** Results are `key value` lines on standard output; the install helper's
** own report (or, with --dry-run, the commands it would run) comes first.
*/
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "app/sysinstall.h"

namespace {

const char USAGE[] =
    "usage: lumanet-setup [--dry-run] [--program PATH] VERB\n"
    "  (--program: what starts at login; default lumanet beside this tool)\n"
    "  probe                    ca, resolver, pf, pac, working\n"
    "  install | uninstall      the whole web-access set-up (--dry-run: the\n"
    "                           machine-wide part only prints its commands)\n"
    "  consent-seen | consent-mark\n"
    "  web-wanted | web-set 0|1\n"
    "  bgstart-state | bgstart-set 0|1\n"
    "  loginitem-state | loginitem-set 0|1 | loginitem-default\n"
    "  firefox-roots            imports the root into every Firefox profile\n";

int usage() {
  fputs(USAGE, stderr);
  return 2;
}

/* "0" or "1" only. */
bool flag_arg(const std::vector<std::string> &a, int *v) {
  if (a.size() != 2 || (a[1] != "0" && a[1] != "1")) return false;
  *v = a[1] == "1";
  return true;
}

void line(const char *key, int v) { printf("%s %d\n", key, v); }

}  // namespace

int main(int argc, char **argv) {
  /* What starts at login is the desktop program, installed beside this tool. */
  char exe[1024];
  if (platform_executable_path(exe, sizeof exe)) {
    std::string beside(exe);
    beside = beside.substr(0, beside.rfind('/') + 1) + "lumanet";
    sysinstall_set_program(beside.c_str());
  }
  std::vector<std::string> a;
  for (int i = 1; i < argc; i++) {
    if (!strcmp(argv[i], "--dry-run")) sysinstall_set_dry_run(1);
    else if (!strcmp(argv[i], "--program") && i + 1 < argc) sysinstall_set_program(argv[++i]);
    else a.emplace_back(argv[i]);
  }
  if (a.empty()) return usage();
  const std::string &verb = a[0];
  int v = 0;
  if (verb == "probe" && a.size() == 1) {
    sysinstall_probe_t p;
    sysinstall_probe(&p);
    line("ca", p.ca);
    line("resolver", p.resolver);
    line("pf", p.pf);
    line("pac", p.pac);
    line("working", sysinstall_working(&p));
    return 0;
  }
  if ((verb == "install" || verb == "uninstall") && a.size() == 1) {
    int ok = verb == "install" ? sysinstall_install() : sysinstall_uninstall();
    line(verb == "install" ? "installed" : "uninstalled", ok);
    return ok ? 0 : 1;
  }
  if (verb == "consent-seen" && a.size() == 1) {
    line("consent_seen", sysinstall_consent_seen());
    return 0;
  }
  if (verb == "consent-mark" && a.size() == 1) {
    sysinstall_consent_mark();
    line("consent_seen", sysinstall_consent_seen());
    return 0;
  }
  if (verb == "web-wanted" && a.size() == 1) {
    line("web_wanted", sysinstall_web_wanted());
    return 0;
  }
  if (verb == "web-set" && flag_arg(a, &v)) {
    sysinstall_web_set(v);
    line("web_wanted", sysinstall_web_wanted());
    return 0;
  }
  if (verb == "bgstart-state" && a.size() == 1) {
    line("bgstart", sysinstall_bgstart_state());
    return 0;
  }
  if (verb == "bgstart-set" && flag_arg(a, &v)) {
    sysinstall_bgstart_set(v);
    line("bgstart", sysinstall_bgstart_state());
    return 0;
  }
  if (verb == "loginitem-state" && a.size() == 1) {
    line("loginitem", sysinstall_loginitem_state());
    return 0;
  }
  if (verb == "loginitem-set" && flag_arg(a, &v)) {
    int ok = sysinstall_loginitem_set(v);
    line("loginitem", sysinstall_loginitem_state());
    return ok ? 0 : 1;
  }
  if (verb == "loginitem-default" && a.size() == 1) {
    sysinstall_loginitem_default();
    line("loginitem", sysinstall_loginitem_state());
    return 0;
  }
  if (verb == "firefox-roots" && a.size() == 1) {
    line("firefox_profiles", sysinstall_firefox_roots());
    return 0;
  }
  return usage();
}
