#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

class CommandRegistry;
class SimAppliance;
struct SimCommand;

// The storage, picture-share and online-backup commands on the extended port. GET commands serve
// the appliance's recorded reply data (nothing when none is recorded); SET commands keep what
// they upload and answer "OK"; EXEC commands answer "OK". EXEC and SET need a node address that
// names the appliance, and a refusal fault answers "NG".
void registerRecordCommands(CommandRegistry& registry, uint16_t port);

// For command modules that keep state of their own:
// The reply data the state file records for a GET command (by the field's text with its
// argument, then by the bare text); records take priority, so tests can serve malformed replies.
std::optional<QByteArray> recordedReply(SimAppliance& a, const SimCommand& c);
// The node address of an EXEC or SET command must name this appliance and the command must not
// be refused by a fault; *node gets the requesting machine, *name the text after the address.
bool checkedNode(SimAppliance& a, const SimCommand& c, uint32_t* node, QByteArray* name, QString* why);
