#pragma once

#include <QByteArray>

#include <cstdint>

class CommandRegistry;
struct SimApplianceState;

// The USB-port commands on the management port: EXEC SCANNER CONNECT and DISCONNECT (the holder
// is the requesting node), GET SCANNER_STATUS and GET USB_DEVICE_LIST.
void registerUsbCommands(CommandRegistry& registry, uint16_t port);

// The GET USB_DEVICE_LIST reply of the appliance's ports: a count byte, then per port its name
// and device name (each NUL-terminated) and a 32-byte block of big-endian numbers (holder,
// status, vendor, product, 16-byte location, class, reserved).
QByteArray usbDeviceListBytes(const SimApplianceState& state);
