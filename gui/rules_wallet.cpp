/* The wallet screens' rules (being built). */
#include "gui/rules_wallet.h"
