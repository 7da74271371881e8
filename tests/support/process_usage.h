#pragma once
// What the test process itself holds: open file descriptors, address space.
#include <cstddef>
#include <cstdint>

namespace vantorix::testing {

// The file descriptors the process has open now.
std::size_t open_descriptors();
// The address space the process has reserved (VmSize), in bytes.
std::uint64_t address_space_bytes();

}  // namespace vantorix::testing
