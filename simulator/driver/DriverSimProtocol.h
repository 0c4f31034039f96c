#pragma once

#include <cstdint>

// Calls of the simulated driver beyond the user client's 0 to 6: the simulated appliance uses
// them to attach and detach remote interfaces, tests to set up odd records. Same wire form as
// the user-client calls (see DriverChannel).
namespace DriverSim {
// key; scalar = USB address (0: the driver picks a free one, 0xFFFF: none). Output u32 address.
constexpr uint32_t kAttach = 0x100;
// key. Output u32: 0 when a record was removed, 1 when there was none.
constexpr uint32_t kDetach = 0x101;
// key; scalar = connection state (a record is made when missing, with no address).
constexpr uint32_t kSetState = 0x102;
} // namespace DriverSim
