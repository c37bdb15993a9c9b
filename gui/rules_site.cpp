/* The site screens' rules (being built). */
#include "gui/rules_site.h"
