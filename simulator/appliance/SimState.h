#pragma once

#include "SimSetupState.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <array>
#include <cstdint>

// Fault switches of one simulated appliance.
struct SimFaults {
    bool silent = false;          // answers nothing at all, discovery included
    int dropPacket = 0;           // the Nth reply packet (from 1) is not sent; 0: none
    uint32_t replyFrom = 0;       // host-order address replies are sent from instead; 0: own
    bool truncatedChunks = false; // data packets carry half the bytes their size field claims
    bool oversizedChunks = false; // data packets grow past the 1600 bytes a client keeps
    bool neverClose = false;      // the exchange is never closed: every request gets "more"
    QList<QByteArray> refuse;     // EXEC and SET command texts answered "NG"
    QList<QByteArray> loseClose;  // command texts whose exchange is carried out but never closed
};

// One USB interface an appliance shares, as GET USB_DEVICE_LIST reports it.
struct SimUsbPort {
    QByteArray port;              // port name, 63 bytes at most
    QByteArray device;            // device name, 63 bytes at most
    uint32_t holder = 0;          // host-order address of the machine that holds it; 0: free
    uint16_t status = 0;          // status bits (0x0400 isochronous)
    uint16_t vid = 0;
    uint16_t pid = 0;
    QByteArray location;          // 16 bytes at most
    uint16_t usbClass = 0;
    uint32_t reserved = 0;        // the entry's last 32-bit field
};

// One share of a disk, as GET STORAGE_LIST reports it (sizes in MB; status 1: shared).
struct SimStorageVolume {
    QByteArray label;
    QByteArray share;
    uint32_t totalMB = 0;
    uint32_t usedMB = 0;
    uint8_t status = 1;
};

// One USB disk on an appliance port, with its shares.
struct SimStorageDisk {
    QByteArray port;
    QByteArray serial;
    uint16_t vid = 0;
    uint16_t pid = 0;
    QList<SimStorageVolume> volumes;
};

// The GET STORAGE_LIST reply of a list of disks (255 at most, each with 255 shares at most).
QByteArray simStorageListReply(const QList<SimStorageDisk>& disks);

// Reads one disk as the state file writes it ({"port": ..., "serial": ..., "volumes": [...]}).
bool parseSimStorageDisk(const QJsonObject& object, SimStorageDisk* disk, QString* why);

// Reads one USB port as the state file writes it ({"port": ..., "device": ..., "holder": ...}).
bool parseSimUsbPort(const QJsonObject& object, SimUsbPort* port, QString* why);

// One simulated appliance as its state file describes it.
struct SimApplianceState {
    uint32_t address = 0;         // host order, in 127/8
    QByteArray machineType = "Ombrel";
    std::array<uint8_t, 6> mac{};
    QByteArray hostName;
    QByteArray version;
    QByteArray modelId;           // 9 bytes at most
    QByteArray ssid;
    uint8_t features = 0;
    uint16_t status = 0;
    SimFaults faults;
    QByteArray blob;              // served by GET SIM_BLOB, replaced by SET SIM_BLOB
    QList<SimUsbPort> usbPorts;   // the shared interfaces, in list order (255 at most)
    QList<SimStorageDisk> storage; // disks and shares; GET STORAGE_LIST is built from them
    // Opaque reply data of GET commands, by the command field's text ("GET STORAGE_LIST",
    // "GET PICTJOB_INFO:Holiday"); also overrides the generated device list.
    QHash<QByteArray, QByteArray> records;
    // The last data each SET command uploaded, by its text and job name ("SET PICT_JOB:Holiday").
    QHash<QByteArray, QByteArray> uploads;
    QJsonObject raw;              // the whole entry, for command handlers
    SimSetupState setup;          // what the setup wizard's commands serve
};

// The simulator's state file.
struct SimConfig {
    uint32_t broadcast = 0x7FFFFFFF; // 127.255.255.255
    uint16_t port = 19540;
    uint16_t extPort = 19541;
    uint16_t keepAlivePort = 49235;  // where the appliances hear keep-alives; 0: not at all
    int replyChunkSize = 1024;       // data bytes per download packet
    QList<SimApplianceState> appliances;
    QJsonObject raw;

    // Reads and checks a state file; *error names the file and the problem.
    static bool load(const QString& path, SimConfig* out, QString* error);
    static bool parse(const QByteArray& json, SimConfig* out, QString* error);
};
