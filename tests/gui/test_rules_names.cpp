#include <gtest/gtest.h>

#include "gui/rules_names.h"
