#pragma once

#include <cstdint>

class CommandRegistry;

// The storage, picture-share and online-backup commands on the extended port. GET commands serve
// the appliance's recorded reply data (nothing when none is recorded); SET commands keep what
// they upload and answer "OK"; EXEC commands answer "OK". EXEC and SET need a node address that
// names the appliance, and a refusal fault answers "NG".
void registerRecordCommands(CommandRegistry& registry, uint16_t port);
