/* The URB functions the hub PDO serves: one handler per family, and the table that names them. */
#pragma once

#include "hub_internal.h"

namespace usbsim {

/* A handler validates the URB, builds the request's transfer and dispatches it; it returns
 * what the dispatch routine returns. log is the request's log entry. */
using UrbHandler = NTSTATUS (*)(Port::State *port, PIRP irp, PURB urb, size_t log);

struct UrbFunctionEntry {
    USHORT function;
    const char *name;
    USHORT minimumLength;   // of the URB header's Length
    bool passiveOnly;       // must be sent at PASSIVE_LEVEL
    UrbHandler handler;
};

const UrbFunctionEntry *FindUrbFunction(USHORT function);

NTSTATUS UrbSelectConfiguration(Port::State *port, PIRP irp, PURB urb, size_t log);
NTSTATUS UrbSelectInterface(Port::State *port, PIRP irp, PURB urb, size_t log);
NTSTATUS UrbPipeRequest(Port::State *port, PIRP irp, PURB urb, size_t log);
NTSTATUS UrbControlTransfer(Port::State *port, PIRP irp, PURB urb, size_t log);
NTSTATUS UrbBulkOrInterrupt(Port::State *port, PIRP irp, PURB urb, size_t log);
NTSTATUS UrbDescriptor(Port::State *port, PIRP irp, PURB urb, size_t log);
NTSTATUS UrbFeature(Port::State *port, PIRP irp, PURB urb, size_t log);
NTSTATUS UrbGetStatus(Port::State *port, PIRP irp, PURB urb, size_t log);
NTSTATUS UrbVendorOrClass(Port::State *port, PIRP irp, PURB urb, size_t log);
NTSTATUS UrbGetConfiguration(Port::State *port, PIRP irp, PURB urb, size_t log);
NTSTATUS UrbGetInterface(Port::State *port, PIRP irp, PURB urb, size_t log);
NTSTATUS UrbFrameNumber(Port::State *port, PIRP irp, PURB urb, size_t log);
NTSTATUS UrbNotSupported(Port::State *port, PIRP irp, PURB urb, size_t log);

}  // namespace usbsim
