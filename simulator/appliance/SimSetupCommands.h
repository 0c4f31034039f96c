#pragma once

#include <cstdint>

class CommandRegistry;

// The setup wizard's commands, served on port (the extended port): the settings blocks, saving,
// polling, the address change, the restart and the wireless scan.
void registerSetupCommands(CommandRegistry& registry, uint16_t port);
