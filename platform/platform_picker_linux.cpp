/* The folder picker (being written). */
#include "platform/platform.h"
int platform_choose_directory(char *buf, size_t size) {
  if (buf && size) buf[0] = 0;
  return 0;
}
