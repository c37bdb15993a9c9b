#include <gtest/gtest.h>

#include "gui/rules_discover.h"
