#pragma once

#include "SetupFixture.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <array>
#include <cstdint>

// One network of the wireless scan list (GET WNETWORK_LIST).
struct SimScanEntry {
    uint8_t type = 0;
    uint8_t mode = 1;       // 2: ad hoc
    QByteArray essid;       // 32 bytes at most
    std::array<uint8_t, 6> bssid{};
    uint8_t encryption = 1; // 1 open, 2 WEP, 3 WPA-AES, 4 WPA-TKIP, 5 WPA2-AES, 6 WPA2-auto
    uint32_t frequency = 2437;
    uint8_t channel = 6;
    uint8_t rssi = 60;
    uint8_t dbm = 40;
};

// What an appliance serves the setup wizard: its settings blocks and how it behaves while it
// is saved, polled and restarted. State file key "setup" of an appliance entry.
struct SimSetupState {
    bool unconfigured = false;      // reports 0.0.0.0 until it is given an address
    SetupFixture::Values values;    // the values the blocks are built from
    SetupFixture::Blocks blocks;    // served by GET CONTEXT, EEP_DATA and ENUM_DATA
    int pollSilentAfterSave = 0;    // POLLING goes unanswered this many times after a save
    int restartMs = 2000;           // silence after EXEC REBOOT SYSTEM (scaled)
    QList<SimScanEntry> scanList;
    int scanEntrySize = 49;         // bytes per entry in the list as sent
    // Run time.
    int pollSilentLeft = 0;
    bool restarting = false;
};

// Reads an appliance entry's "setup" object (absent: the defaults) into state->setup, building
// its blocks from the entry's address and wireless name. False with *why set.
struct SimApplianceState;
bool parseSetupState(const QJsonObject& appliance, SimApplianceState* state, QString* why);

// The scan list as GET WNETWORK_LIST sends it: count, entry size, the entries.
QByteArray scanListBytes(const SimSetupState& setup);
