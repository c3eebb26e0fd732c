/* The stand-ins' shared state, as their routines reach it (qm71support_state). */
#pragma once

#include <qm71support_control.h>

namespace ntm::support::detail {

NTSTATUS System98GoldStatus();
SerialDeviceHandle AddSerial(const std::string &driver, PDEVICE_OBJECT device, PDEVICE_OBJECT pdo);
bool IsLive(SerialDeviceHandle handle);
NTSTATUS Reestablish(const std::string &driver, SerialDeviceHandle handle);
void RemoveSerial(const std::string &driver, SerialDeviceHandle handle);

}  // namespace ntm::support::detail
