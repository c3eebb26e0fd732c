/*
 * Fuzz target: arbitrary device answers through the converter personalities: IN transfers of any
 * content and length through the KLSI receive decoding, and answers of any content and length
 * through the UART bridge's properties, communication-status and modem-status finishing routines.
 * Each input gets a fresh boot of the model with a framework device whose PortExtension holds what
 * those routines use; the boot is shut down after it (libFuzzer's leak check stays on). Decoded
 * data must lie within the transfer, and no routine may report more than the caller's buffer.
 *
 * Input: a flags byte (bit 0: AltModemStatus; bits 1-2: EnableMdmStatusHeuristics; bit 3: the
 * request failed; bit 4: two packets requested), the IN pipe's packet size (0 counts as 64), the
 * properties output length beyond 64 (times 4), then the answer.
 */
#include "converters.h"

#include <ntmodel/model.h>

#include "fuzz_device.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr ULONG kTag = 'vnoF';

DriverGlobals g_globals;

NTSTATUS LowerInternalControl(PDEVICE_OBJECT, PIRP irp) { return CompleteFuzzRequest(irp, STATUS_NOT_SUPPORTED); }

template <typename T>
T *Allocate(size_t bytes)
{
    void *p = ExAllocatePoolWithTag(NonPagedPool, bytes, kTag);
    if (p == nullptr)
        __builtin_trap();
    memset(p, 0, bytes);
    return static_cast<T *>(p);
}

/* A request with a current stack location of the given output length and a system buffer. */
PIRP ControlIrp(FdoExtension *fdo, ULONG outputLength, NTSTATUS status)
{
    PIRP irp = ORVAMODEM_AllocateIrp(fdo, nullptr);
    if (irp == nullptr)
        __builtin_trap();
    IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
    irp->AssociatedIrp.SystemBuffer = Allocate<UCHAR>(outputLength);
    irp->IoStatus.Status = status;
    return irp;
}

void FreeIrp(PIRP irp)
{
    ExFreePoolWithTag(irp->AssociatedIrp.SystemBuffer, kTag);
    ExFreePoolWithTag(irp, PORT_POOL_TAG);
}

/* The answer in a pool block of exactly its length. */
PUCHAR Answer(const std::vector<uint8_t> &answer, size_t length)
{
    PUCHAR block = Allocate<UCHAR>(length != 0 ? length : 1);
    if (length != 0)
        memcpy(block, answer.data(), length);
    return block;
}

void FuzzDecode(PortExtension *port, const std::vector<uint8_t> &answer)
{
    PUCHAR data = Answer(answer, answer.size());
    PUCHAR left = nullptr;
    ULONG length = 0;
    ORVAMODEM_KlsiDecodeRx(port, data, (ULONG)answer.size(), &left, &length, 0);
    if (length != 0 && (left < data || left + length > data + answer.size()))
        __builtin_trap();
    ExFreePoolWithTag(data, kTag);
}

void FuzzProperties(PortExtension *port, const std::vector<uint8_t> &answer, ULONG outputLength, NTSTATUS status)
{
    PIRP irp = ControlIrp(port->Fdo, outputLength, status);
    const size_t n = answer.size() < outputLength ? answer.size() : outputLength;
    PUCHAR buffer = Answer(answer, n);
    ControlRequestContext context{};
    ORVAMODEM_BridgeGetPropertiesDone(port, irp, nullptr, &context, buffer, (ULONG)n);
    if (irp->IoStatus.Information > outputLength)
        __builtin_trap();
    ExFreePoolWithTag(buffer, kTag);
    FreeIrp(irp);
}

void FuzzCommStatus(PortExtension *port, const std::vector<uint8_t> &answer, NTSTATUS status)
{
    PIRP irp = ControlIrp(port->Fdo, sizeof(SERIAL_STATUS), status);
    const size_t n = answer.size() < BRIDGE_COMM_STATUS_BYTES ? answer.size() : BRIDGE_COMM_STATUS_BYTES;
    PUCHAR buffer = Answer(answer, n);
    ControlRequestContext context{};
    ORVAMODEM_BridgeGetCommStatusDone(port, irp, nullptr, &context, buffer, (ULONG)n);
    if (irp->IoStatus.Information > sizeof(SERIAL_STATUS))
        __builtin_trap();
    ExFreePoolWithTag(buffer, kTag);
    FreeIrp(irp);
}

void FuzzModemStatus(PortExtension *port, const std::vector<uint8_t> &answer, NTSTATUS status)
{
    PIRP irp = ControlIrp(port->Fdo, sizeof(ULONG), status);
    const size_t n = answer.empty() ? 0 : 1;
    PUCHAR buffer = Answer(answer, n);
    ControlRequestContext context{};
    ORVAMODEM_BridgeModemStatusDone(port, irp, nullptr, &context, buffer, (ULONG)n);
    if (irp->IoStatus.Information > sizeof(ULONG))
        __builtin_trap();
    ExFreePoolWithTag(buffer, kTag);
    FreeIrp(irp);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    ntm::Boot();
    g_globals.OsVersionCode = 12;
    PDEVICE_OBJECT device = CreateFuzzDevice(&g_globals, LowerInternalControl);
    FdoExtension *fdo = FdoOf(device);
    auto *port = Allocate<PortExtension>(sizeof(PortExtension));
    auto *ring = Allocate<ReceiveRing>(sizeof(ReceiveRing));
    USBD_PIPE_INFORMATION in{};
    fdo->DriverExtension = port;
    port->DeviceObject = device;
    port->Fdo = fdo;
    port->Ring = ring;
    KeInitializeSpinLock(&port->MainLock);
    KeInitializeSpinLock(&port->SecondLock);
    port->AltModemStatus = (data[0] & 1) != 0;
    port->EnableMdmStatusHeuristics = (data[0] >> 1) & 3;
    const NTSTATUS status = (data[0] & 8) != 0 ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
    in.MaximumPacketSize = data[1] != 0 ? data[1] : 64;
    port->InPipe = &in;
    port->PacketsRequested = (data[0] & 0x10) != 0 ? 2 : 1;
    const ULONG propertiesLength = PORT_COMMPROP_BYTES + 4u * data[2];
    const std::vector<uint8_t> answer(data + 3, data + size);

    FuzzDecode(port, answer);
    FuzzProperties(port, answer, propertiesLength, status);
    FuzzCommStatus(port, answer, status);
    FuzzModemStatus(port, answer, status);

    ExFreePoolWithTag(ring, kTag);
    ExFreePoolWithTag(port, kTag);
    fdo->DriverExtension = nullptr;
    DeleteFuzzDevice(device);
    bool stopped = !ntm::Stops().empty();
    if (!ntm::Shutdown().empty() || stopped)
        __builtin_trap();
    return 0;
}
