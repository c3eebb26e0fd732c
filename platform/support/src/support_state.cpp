/*
 * The state the two support-driver stand-ins share: the settable answers and the record of
 * serial-device registrations, behind the test-facing controls of qm71support_control.h.
 */
#include "support_state.h"

#include <algorithm>

namespace ntm::support {

namespace {

struct State {
    NTSTATUS system98GoldStatus = STATUS_NOT_SUPPORTED;
    bool nullHandles = false;
    NTSTATUS reestablishStatus = STATUS_SUCCESS;
    std::vector<SerialCall> calls;
    std::vector<SerialDeviceHandle> live;
    uintptr_t nextHandle = 0;
};

State &St()
{
    static State state;
    return state;
}

}  // namespace

void Reset() { St() = State(); }
void SetSystem98GoldStatus(NTSTATUS status) { St().system98GoldStatus = status; }
void SetNullSerialHandles(bool null) { St().nullHandles = null; }
void SetReestablishStatus(NTSTATUS status) { St().reestablishStatus = status; }
const std::vector<SerialCall> &SerialCalls() { return St().calls; }
std::vector<SerialDeviceHandle> LiveSerialHandles() { return St().live; }

namespace detail {

NTSTATUS System98GoldStatus() { return St().system98GoldStatus; }

SerialDeviceHandle AddSerial(const std::string &driver, PDEVICE_OBJECT device, PDEVICE_OBJECT pdo)
{
    SerialDeviceHandle handle = nullptr;
    if (!St().nullHandles) {
        /* An opaque token, never dereferenced: distinct per registration. */
        handle = reinterpret_cast<SerialDeviceHandle>(0x5e100000u + 0x10u * ++St().nextHandle);
        St().live.push_back(handle);
    }
    St().calls.push_back(SerialCall{SerialCallKind::Add, driver, device, pdo, handle, STATUS_SUCCESS});
    return handle;
}

bool IsLive(SerialDeviceHandle handle)
{
    return std::find(St().live.begin(), St().live.end(), handle) != St().live.end();
}

NTSTATUS Reestablish(const std::string &driver, SerialDeviceHandle handle)
{
    NTSTATUS status = handle == nullptr ? STATUS_INVALID_PARAMETER : St().reestablishStatus;
    St().calls.push_back(SerialCall{SerialCallKind::Reestablish, driver, nullptr, nullptr, handle, status});
    return status;
}

void RemoveSerial(const std::string &driver, SerialDeviceHandle handle)
{
    St().live.erase(std::remove(St().live.begin(), St().live.end(), handle), St().live.end());
    St().calls.push_back(SerialCall{SerialCallKind::Remove, driver, nullptr, nullptr, handle, STATUS_SUCCESS});
}

}  // namespace detail

}  // namespace ntm::support
