// Counts heap allocations of the whole process (operator new replaced).
#pragma once

#include <cstdint>

namespace kv3::bench {
std::uint64_t allocation_count();
}
