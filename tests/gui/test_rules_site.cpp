#include <gtest/gtest.h>

#include "gui/rules_site.h"
