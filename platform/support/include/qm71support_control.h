/*
 * Test-facing controls of the support-driver stand-ins qm71cm and qm71wh: the answer of
 * ORVAWH_QuerySystem98Gold, the serial-device registrations they record, and null handles.
 * The OsVersionCode they report is the model's (ntm::OsVersionCode()); any of their routines
 * fails on demand through ntm::InjectFailure with the routine's name ("ORVAWH_FindPoCallDriver").
 * Model, simulator and test code only.
 */
#pragma once

#include <qm71support.h>

#include <string>
#include <vector>

namespace ntm::support {

/* Back to the defaults: ORVAWH_QuerySystem98Gold fails, handles are non-null, nothing recorded. */
void Reset();

/* What ORVAWH_QuerySystem98Gold returns (STATUS_NOT_SUPPORTED by default: not that system). */
void SetSystem98GoldStatus(NTSTATUS status);

/* When set, ORVACM_AddSerialDevice records the call and returns a null handle. */
void SetNullSerialHandles(bool null);
/* What ORVACM_ReestablishSerialConnection returns for a live handle (STATUS_SUCCESS by default). */
void SetReestablishStatus(NTSTATUS status);

enum class SerialCallKind { Add, Reestablish, Remove };

struct SerialCall {
    SerialCallKind kind;
    std::string driver;            // the driver whose code made the call
    PDEVICE_OBJECT device = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    SerialDeviceHandle handle = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
};

/* Every ORVACM_ call since the last Reset, in order. */
const std::vector<SerialCall> &SerialCalls();
/* Handles returned by ORVACM_AddSerialDevice and not yet removed. */
std::vector<SerialDeviceHandle> LiveSerialHandles();

}  // namespace ntm::support
