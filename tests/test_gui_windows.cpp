// Help, EULA, About and firewall tests.
#include <gtest/gtest.h>
