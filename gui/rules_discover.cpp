/* The discover screens' rules (being built). */
#include "gui/rules_discover.h"
