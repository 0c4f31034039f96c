// Appliances' device-list replies: the entry parser and the merge of its entries into a device
// list, twice over, so the lookups and the attachment of secondary interfaces run on what the
// first pass made.
//
// Input: the reply as GET USB_DEVICE_LIST returns it (a count byte, then the entries).
#include "DeviceListController.h"

#include "ServerObject.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const QList<USBDeviceInfo> entries = USBDeviceInfo::parseList(data + 1, size - 1, data[0]);
    for (const USBDeviceInfo& info : entries)
        (void)DeviceListController::checkChildrenInterface(info);

    ServerObject server;
    const uint8_t mac[6] = {0x00, 0x1d, 0x73, 0x00, 0x00, 0x02};
    server.setHardwareAddress(mac);
    server.setIPAddress(0x7F000002);
    DeviceListController list;
    list.setIsMyIPAddress([](uint32_t address) { return address == 0x7F000001; });
    for (int pass = 0; pass < 2; ++pass) {
        list.setAllDeviceStatusWithBits(0, DeviceObject::kOptionNotSeen, true);
        list.addDevicesToArray(data + 1, size - 1, data[0], server);
    }
    for (const auto& device : list.devices())
        (void)list.findDeviceInArray(nullptr, *device);
    return 0;
}
