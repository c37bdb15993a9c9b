/* The names screens' rules (being built). */
#include "gui/rules_names.h"
