// Settings window and channel editor tests.
#include <gtest/gtest.h>
