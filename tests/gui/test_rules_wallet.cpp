#include <gtest/gtest.h>

#include "gui/rules_wallet.h"
