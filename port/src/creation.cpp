/*
 * Creation of a port (the DeviceAdded hook), its deletion (the DeviceDeleted hook) and the IRPs
 * the port owns. Creation sets up in order and links the PortExtension from the FdoExtension right
 * after the parameter read; a failure returns at once and the framework's deletion runs
 * ORVAMODEM_DeletePort, which undoes only what was set up.
 */
#include <port/com_name.h>
#include <port/control_codes.h>
#include <port/creation.h>
#include <port/hooks.h>
#include <port/modem_status.h>
#include <port/parameters.h>
#include <port/read_write.h>

#include <framework/device.h>
#include <framework/usb_requests.h>

namespace {

/* Read interval constants (100-ns units). */
constexpr LONGLONG kShortPollingPeriod = -1;
// Due times for kernel timers are relative when negative, so the short period is 100 ns and this
// one is 10,000,000 units, or one second. The cut-over below is positive, a plain length of 20
// seconds.
constexpr LONGLONG kLongPollingPeriod = -10000000;
constexpr LONGLONG kIntervalCutOver = 200000000;
constexpr UCHAR kDefaultWordLength = 7;
// Goes with the default word length: 0xFF shifted right by 8 - 7 gives 0x7F, as
// ORVAMODEM_ParseLineControl computes it for seven bits.
constexpr UCHAR kDefaultDataMask = 0x7F;
constexpr UCHAR kXonChar = 0x11;
constexpr UCHAR kXoffChar = 0x13;
constexpr UCHAR kFullDataMask = 0xFF;
constexpr ULONG kSuspendHibernateCodeFourMask = 0x80000004u;   /* bits 31 and 2 */
constexpr ULONG kOsVersionFour = 4;

// Reads the value without looking at Present. Where an absent parameter must act differently from
// a stored one, as for the ring size and the time-out override, the caller tests Present as well.
ULONG Value(const PortExtension *Port, PortParameterIndex Index) { return Port->Parameters[Index].Value; }
BOOLEAN Present(const PortExtension *Port, PortParameterIndex Index) { return Port->Parameters[Index].Present; }

/* A zeroed URB of PORT_URB_BYTES, or null. */
PURB AllocateUrb()
{
    static_assert(sizeof(URB) <= PORT_URB_BYTES, "a port URB holds any URB");
    PURB urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, PORT_URB_BYTES, PORT_POOL_TAG));
    if (urb != NULL)
        RtlZeroMemory(urb, PORT_URB_BYTES);
    return urb;
}

// Takes the address of the pointer so that it can clear it, which makes a second call on the same
// field harmless. Only blocks allocated with PORT_POOL_TAG may be passed.
template <typename T>
VOID FreeIfSet(T **Block)
{
    if (*Block != NULL)
        ExFreePoolWithTag(*Block, PORT_POOL_TAG);
    *Block = NULL;
}

/* The ring size: ReceiveQueueSize when present and at least 512, else the default of the code. */
ULONG RingSizeOf(const PortExtension *Port, ULONG OsVersionCode)
{
    // A value that is too small is not raised to the minimum but dropped: 256 gives the default
    // for the system, while 512 is taken as it stands. The parameters must have been read before
    // this runs.
    if (Present(Port, ReceiveQueueSizeParam) && Value(Port, ReceiveQueueSizeParam) >= PORT_RING_SIZE_MINIMUM)
        return Value(Port, ReceiveQueueSizeParam);
    return OsVersionInPortRange(OsVersionCode) ? PORT_RING_SIZE_IN_RANGE : PORT_RING_SIZE_OTHER;
}

/* The ring header and its data area, both zeroed, read = write = base. */
NTSTATUS CreateRing(PortExtension *Port)
{
    auto *ring = static_cast<ReceiveRing *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(ReceiveRing), PORT_POOL_TAG));
    if (ring == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(ring, sizeof *ring);
    // The header is linked before the data area is allocated, so that ORVAMODEM_DeletePort finds
    // and frees it if the second allocation fails. Base is then still null from the zeroing.
    Port->Ring = ring;
    PUCHAR data = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, Port->RingSize, PORT_POOL_TAG));
    if (data == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(data, Port->RingSize);
    ring->HeadSignature = RECEIVE_RING_HEAD_SIGNATURE;
    ring->Base = data;
    // End points one past the last byte. Read equal to Write is the starting state, with no data
    // held.
    ring->End = data + Port->RingSize;
    ring->Read = data;
    ring->Write = data;
    ring->TailSignature = RECEIVE_RING_TAIL_SIGNATURE;
    return STATUS_SUCCESS;
}

/* The port-owned IRPs and URBs, in order; each failure is STATUS_INSUFFICIENT_RESOURCES. */
NTSTATUS AllocateTransfers(PortExtension *Port)
{
    NTSTATUS status;
    // The || chain stops at the first null, and each block is stored in the port before the next
    // is tried. After a failure the port therefore holds exactly the blocks obtained, and the rest
    // stay null for the deletion to skip. The null pointer decides the outcome, not the status
    // variable.
    if ((Port->ReceiveIrp = ORVAMODEM_AllocateIrp(Port->Fdo, &status)) == NULL ||
        (Port->ReceiveUrb = AllocateUrb()) == NULL ||
        (Port->InResetIrp = ORVAMODEM_AllocateIrp(Port->Fdo, &status)) == NULL ||
        (Port->InResetUrb = AllocateUrb()) == NULL ||
        (Port->OutResetIrp = ORVAMODEM_AllocateIrp(Port->Fdo, &status)) == NULL ||
        (Port->TransmitUrb = AllocateUrb()) == NULL ||
        (Port->OutResetUrb = AllocateUrb()) == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    return STATUS_SUCCESS;
}

/* Queues, locks, timers and DPCs, with the PortExtension as every DPC's context. */
VOID InitializeQueuesAndTimers(PortExtension *Port)
{
    Port->UserOpenCount = 0;
    Port->PersonalityOpenCount = 0;
    KeInitializeMutex(&Port->OpenMutex, 0);
    // Initializing a list head points it at itself, so ReadQueue.Flink is no longer null.
    // QueuesInitialized relies on this, and on the port having been zeroed, to tell whether the
    // timers and DPCs below may be cancelled.
    InitializeListHead(&Port->ReadQueue);
    InitializeListHead(&Port->WriteQueue);
    InitializeListHead(&Port->MaskQueue);
    InitializeListHead(&Port->PurgeQueue);
    KeInitializeSpinLock(&Port->MainLock);
    KeInitializeSpinLock(&Port->SecondLock);
    KeInitializeTimer(&Port->ReadTotalTimer);
    KeInitializeTimer(&Port->ReadIntervalTimer);
    KeInitializeTimer(&Port->WriteTotalTimer);
    KeInitializeDpc(&Port->WriteCompleteDpc, ORVAMODEM_WriteCompleteDpc, Port);
    KeInitializeDpc(&Port->ReadCompleteDpc, ORVAMODEM_ReadCompleteDpc, Port);
    KeInitializeDpc(&Port->ReadTotalTimeoutDpc, ORVAMODEM_ReadTotalTimeoutDpc, Port);
    KeInitializeDpc(&Port->ReadIntervalTimeoutDpc, ORVAMODEM_ReadIntervalTimeoutDpc, Port);
    KeInitializeDpc(&Port->WriteTimeoutDpc, ORVAMODEM_WriteTimeoutDpc, Port);
    KeInitializeDpc(&Port->ErrorAbortDpc, ORVAMODEM_ErrorAbortDpc, Port);
    KeInitializeDpc(&Port->CompleteWaitDpc, ORVAMODEM_CompleteWaitDpc, Port);
}

/* Creation steps 12 onwards have run: the queues exist (and with them the timers and DPCs). */
BOOLEAN QueuesInitialized(const PortExtension *Port) { return Port->ReadQueue.Flink != NULL; }

/* Special characters, handflow and the line state they give. */
VOID SetInitialFlowControl(PortExtension *Port)
{
    RtlZeroMemory(&Port->Chars, sizeof Port->Chars);
    Port->Chars.XonChar = kXonChar;
    Port->Chars.XoffChar = kXoffChar;
    Port->Handflow.ControlHandShake = SERIAL_DTR_CONTROL;
    Port->Handflow.FlowReplace = SERIAL_RTS_CONTROL;
    // Derived from the handshake fields, so it must come after both are set. The Xon and Xoff
    // limits depend on the ring size and are filled in by CopyParameters.
    Port->LineState = ORVAMODEM_LineStateOf(&Port->Handflow);
}

/* Line control: 7 data bits, no parity, one stop bit, then InitialLineControl where it matches. */
VOID SetInitialLineControl(PortExtension *Port)
{
    // The defaults go in first because the parser writes only the fields it recognizes. A missing
    // or partly valid string leaves the remaining defaults in force.
    Port->WordLength = kDefaultWordLength;
    Port->DataMask = kDefaultDataMask;
    Port->StopBitsCode = STOP_BIT_1;
    Port->ParityCode = NO_PARITY;
    PWSTR text = NULL;
    if (NT_SUCCESS(ORVAUSB_ReadDeviceRegistryString(Port->Fdo->Pdo, PLUGPLAY_REGKEY_DRIVER, L"InitialLineControl",
                                                    &text)) &&
        text != NULL)
        ORVAMODEM_ParseLineControl(text, &Port->WordLength, &Port->DataMask, &Port->ParityCode, &Port->StopBitsCode);
    // Tested separately from the status, so a buffer handed back is released on every path, after
    // the parser has finished with it.
    if (text != NULL)
        ExFreePool(text);
}

/* The parameter copies (creation steps 15 to 21). */
VOID CopyParameters(PortExtension *Port, ULONG OsVersionCode)
{
    FdoExtension *fdo = Port->Fdo;
    ULONG baud = Value(Port, InitialBaudRateParam);
    // A lower bound only: a configured rate below the minimum is raised to it, and a higher one is
    // kept unchanged.
    Port->BaudRate = baud < PORT_MINIMUM_BAUD_RATE ? PORT_MINIMUM_BAUD_RATE : baud;

    Port->AllowSuspendWhileOpen = Value(Port, AllowSuspendWhileOpenParam);
    Port->DisableCommPortRegistration = Value(Port, DisableCommPortRegistrationParam);
    Port->SuppressDataMasking = Value(Port, SuppressDataMaskingParam);
    // Overrides the mask chosen by SetInitialLineControl, which must therefore have run already.
    // With seven data bits the mask goes from 0x7F to 0xFF while WordLength stays 7.
    if (Port->SuppressDataMasking != 0)
        Port->DataMask = kFullDataMask;
    ULONG encapsulated = Value(Port, MinGetEncapsulatedSizeParam);
    Port->MinGetEncapsulatedSize =
        encapsulated > PORT_MAXIMUM_ENCAPSULATED_SIZE ? PORT_MAXIMUM_ENCAPSULATED_SIZE : encapsulated;
    // The sense is inverted: OpenOrder is true when the parameter is zero.
    Port->OpenOrder = Value(Port, WantClearFeaturePriorToClassOpenParam) == 0;
    Port->NeedInitialTxPipeReset = Value(Port, NeedInitialTxPipeResetParam);
    Port->EnablePurgeHeuristics = Value(Port, EnablePurgeHeuristicsParam);
    Port->EnableMdmStatusHeuristics = Value(Port, EnableMdmStatusHeuristicsParam);
    // The delete-pending bit is set whatever the parameter holds, so a configured zero does not
    // turn it off.
    Port->EnableSurpriseRemovalHeuristics =
        Value(Port, EnableSurpriseRemovalHeuristicsParam) | SURPRISE_REMOVAL_DELETE_PENDING;

    ULONG hibernate = Value(Port, EnableSuspendHibernateHeuristicsParam);
    Port->EnableSuspendHibernateHeuristics =
        hibernate == 0 && Port->AllowSuspendWhileOpen != 0 ? SUSPEND_HIBERNATE_LOW_POWER_WHILE_OPEN : hibernate;

    // Presence is tested rather than a nonzero value: an absent parameter leaves the device's
    // time-out alone, while a present zero is raised to the minimum.
    if (Present(Port, OverrideTimeoutDelayMSParam)) {
        ULONG ms = Value(Port, OverrideTimeoutDelayMSParam);
        // Widened to 64 bits before the multiplication so that a large millisecond count does not
        // wrap. The result lives in the FdoExtension, where RemovalWait also reads it for the
        // device check's wait.
        fdo->UrbTimeout = (LONGLONG)(ms < PORT_MINIMUM_URB_TIMEOUT_MS ? PORT_MINIMUM_URB_TIMEOUT_MS : ms) *
                          TIMEOUT_UNITS_PER_MS;
    }

    const BOOLEAN selectiveSuspend = fdo->SsConfiguredFlags != 0;
    Port->EnableCloseProcessingHeuristics = Value(Port, EnableCloseProcessingHeuristicsParam);
    Port->EnableXonXoffProcessingHeuristics = Value(Port, EnableXonXoffProcessingHeuristicsParam);
    Port->DelaySetLinkUntilOpen = Value(Port, DelaySetLinkUntilOpenParam);
    Port->EnableWriteHeuristics = Value(Port, EnableWriteHeuristicsParam);
    // Configured selective suspend forces this to 1, and the parameter counts only without it.
    Port->EnableOpenCloseNotificationControl =
        selectiveSuspend ? 1 : Value(Port, EnableOpenCloseNotificationControlParam);
    Port->EnableCR10797 = Value(Port, EnableCR10797Param);
    Port->EnableSelectiveSuspendHeuristics = Value(Port, EnableSelectiveSuspendHeuristicsParam);
    Port->EnableCR3027 = Value(Port, EnableCR3027Param);
    Port->UsePortForMBN = Value(Port, UsePortForMBNParam);
    /* The driver creates no receive-stream objects: the two values are kept and change nothing
     * (the ring size stays the ring's allocated capacity). */
    Port->EnableRxBulkStream = Value(Port, EnableRxBulkStreamParam);
    if (Port->EnableRxBulkStream != 0) {
        ULONG count = Value(Port, nRxBulkStreamObjectsParam);
        // Clamped to the range from minimum to maximum. With streams disabled this is skipped and
        // the count stays zero from the allocation.
        Port->ReceiveStreamCount = count < PORT_RX_STREAM_OBJECTS_MINIMUM   ? PORT_RX_STREAM_OBJECTS_MINIMUM
                                   : count > PORT_RX_STREAM_OBJECTS_MAXIMUM ? PORT_RX_STREAM_OBJECTS_MAXIMUM
                                                                             : count;
    }
    // The bit is set for every configuration first and then taken away in one case: both mask bits
    // set and system code 4. Having only one of the two mask bits, or another system code, keeps
    // it. Reversing the two steps would undo the exception.
    Port->EnableSuspendHibernateHeuristics |= SUSPEND_HIBERNATE_LOW_POWER_WHILE_OPEN;
    if ((Port->EnableSuspendHibernateHeuristics & kSuspendHibernateCodeFourMask) == kSuspendHibernateCodeFourMask &&
        OsVersionCode == kOsVersionFour)
        Port->EnableSuspendHibernateHeuristics &= ~SUSPEND_HIBERNATE_LOW_POWER_WHILE_OPEN;

    // The idle callback and the close-processing bit are switched on together. This must follow
    // the plain assignment of EnableCloseProcessingHeuristics above, which would otherwise
    // overwrite the added bit.
    if (selectiveSuspend && (Port->EnableSelectiveSuspendHeuristics & SELECTIVE_SUSPEND_IDLE_CHECK)) {
        fdo->SsIsIdle = ORVAMODEM_IsPortIdle;
        Port->EnableCloseProcessingHeuristics |= CLOSE_PROCESSING_IDLE_CHECK;
    }

    Port->ShortPollingPeriod = kShortPollingPeriod;
    Port->LongPollingPeriod = kLongPollingPeriod;
    Port->IntervalCutOver = kIntervalCutOver;
    // All three marks derive from RingSize, which must be final by now. For a ring of 4096 bytes
    // XonLimit is 2048, XoffLimit is 512 and HighWaterMark is 256 + 3 * 1024 = 3328, or 13/16 of
    // the ring. Dividing before multiplying keeps the sum within the ring size.
    Port->Handflow.XonLimit = (LONG)(Port->RingSize / 2);
    Port->Handflow.XoffLimit = (LONG)(Port->RingSize / 8);
    Port->HighWaterMark = Port->RingSize / 16 + (Port->RingSize / 4) * 3;
    Port->AltModemStatus = Value(Port, AltModemStatusParam) != 0;
}

/* The descriptor's device interfaces, with its second list in mobile-broadband mode. */
NTSTATUS RegisterInterfaces(PortExtension *Port, ULONG OsVersionCode)
{
    // Either list may be null when passed on. The second needs a next holder, a recent enough
    // system and UsePortForMBN, so CopyParameters has to run before this.
    const DeviceInterfaceHolder *holder = Port->Fdo->Descriptor->DeviceInterfaces;
    const DeviceInterfaceList *first = holder != NULL ? holder->List : NULL;
    const DeviceInterfaceList *second = NULL;
    if (holder != NULL && holder->Next != NULL && OsVersionCode >= OS_VERSION_MBN && Port->UsePortForMBN != 0)
        second = holder->Next->List;
    return ORVAUSB_RegisterDeviceInterfaces(Port->DeviceObject, first, second);
}

/* The line-control character at Index, or 0 past the end. */
WCHAR CharAt(PCWSTR Text, ULONG Index)
{
    // Looks at each character before Index and stops at the terminator, so nothing beyond it is
    // read. For "8", index 1 passes the digit and returns the terminator itself.
    for (ULONG i = 0; i < Index; i++) {
        if (Text[i] == 0)
            return 0;
    }
    return Text[Index];
}

// An exact, case-sensitive comparison. The loop ends when either text does, and the last test is
// true only if both ended together: "1" against "1.5" stops at index 1 with the terminator against
// '.', and fails.
BOOLEAN SameText(PCWSTR Text, PCWSTR Expected)
{
    ULONG i = 0;
    for (; Text[i] != 0 && Expected[i] != 0; i++) {
        if (Text[i] != Expected[i])
            return FALSE;
    }
    return Text[i] == Expected[i];
}

}  // namespace

extern "C" {

// Reads the text by position: data bits, parity, then stop bits as the whole remainder. "7E1"
// gives length 7, mask 0x7F, even parity and one stop bit. A part that is not recognized leaves
// its output unchanged and does not stop the later parts from being read, so the caller must
// supply starting values.
VOID ORVAMODEM_ParseLineControl(PCWSTR Text, UCHAR *WordLength, UCHAR *DataMask, UCHAR *Parity, UCHAR *StopBits)
{
    const WCHAR bits = CharAt(Text, 0);
    if (bits >= L'5' && bits <= L'8') {
        *WordLength = (UCHAR)(bits - L'0');
        *DataMask = (UCHAR)(0xFFu >> (8 - *WordLength));
    }
    if (bits == 0)
        return;
    static const struct {
        WCHAR Upper;
        WCHAR Lower;
        UCHAR Code;
    } parities[] = {{L'N', L'n', NO_PARITY},
                    {L'O', L'o', ODD_PARITY},
                    {L'E', L'e', EVEN_PARITY},
                    {L'M', L'm', MARK_PARITY},
                    {L'S', L's', SPACE_PARITY}};
    const WCHAR parity = CharAt(Text, 1);
    for (const auto &p : parities) {
        if (parity == p.Upper || parity == p.Lower)
            *Parity = p.Code;
    }
    // Without this return, a text of one character would make Text + 2 point past its terminator.
    if (parity == 0)
        return;
    PCWSTR stop = Text + 2;
    if (SameText(stop, L"1"))
        *StopBits = STOP_BIT_1;
    else if (SameText(stop, L"1.5"))
        *StopBits = STOP_BITS_1_5;
    else if (SameText(stop, L"2"))
        *StopBits = STOP_BITS_2;
}

// The IRP is built in tagged pool rather than by IoAllocateIrp, so it is released with
// ExFreePoolWithTag, as ORVAMODEM_DeletePort does, and not with IoFreeIrp. Status is optional, and
// a null return alone marks failure.
PIRP ORVAMODEM_AllocateIrp(FdoExtension *Fdo, NTSTATUS *Status)
{
    const CCHAR stackSize = (CCHAR)(Fdo->LowerDevice->StackSize + 1);
    const USHORT size = IoSizeOfIrp(stackSize);
    PIRP irp = static_cast<PIRP>(ExAllocatePoolWithTag(NonPagedPool, size, PORT_POOL_TAG));
    if (irp != NULL) {
        RtlZeroMemory(irp, size);
        ORVAMODEM_ReinitializeIrp(Fdo, irp);
    }
    if (Status != NULL)
        *Status = irp != NULL ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    return irp;
}

// Resets an IRP for another use, so it must not be in flight. The stack size has to match the one
// used for allocation. The location beyond what the lower device needs becomes the current one,
// leaving the next location for the lower driver.
VOID ORVAMODEM_ReinitializeIrp(FdoExtension *Fdo, PIRP Irp)
{
    const CCHAR stackSize = (CCHAR)(Fdo->LowerDevice->StackSize + 1);
    IoInitializeIrp(Irp, IoSizeOfIrp(stackSize), stackSize);
    IoSetNextIrpStackLocation(Irp);
}

NTSTATUS ORVAMODEM_CreatePort(PDEVICE_OBJECT DeviceObject)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (fdo == NULL)
        return STATUS_INVALID_PARAMETER;
    const ULONG os = PortOsVersion(fdo);
    DeviceObject->Flags &= ~DO_DIRECT_IO;
    DeviceObject->Flags |= DO_BUFFERED_IO | DO_EXCLUSIVE;

    auto *port = static_cast<PortExtension *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(PortExtension), PORT_POOL_TAG));
    if (port == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    // The zeroing is what makes partial deletion work: a null pointer or an empty Flink means that
    // step was not reached.
    RtlZeroMemory(port, sizeof *port);
    NTSTATUS status = ORVAUSB_ReadDeviceParameters(&port->Parameters, PortParameterTable, PortParameterCount, fdo->Pdo);
    // Linked before the status is checked, so that the deletion can find and free the port even
    // when the parameter read failed.
    fdo->DriverExtension = port;
    if (!NT_SUCCESS(status))
        return status;

    // These assignments feed the calls below: CreateRing takes its length from RingSize, and
    // AllocateTransfers needs Fdo to size the IRPs.
    port->RingSize = RingSizeOf(port, os);
    port->DeviceObject = DeviceObject;
    port->Fdo = fdo;
    status = CreateRing(port);
    if (NT_SUCCESS(status))
        status = AllocateTransfers(port);
    if (NT_SUCCESS(status) && (port->RemovalWork = IoAllocateWorkItem(DeviceObject)) == NULL)
        status = STATUS_INSUFFICIENT_RESOURCES;
    if (!NT_SUCCESS(status))
        return status;

    // Notification events stay signalled until reset. SurpriseRemovalEvent is the one
    // ORVAMODEM_CheckDeviceWork waits on.
    KeInitializeEvent(&port->ReceiveStoppedEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&port->SurpriseRemovalEvent, NotificationEvent, FALSE);
    KeInitializeMutex(&port->At.Mutex, 0);
    KeInitializeEvent(&port->At.TransmitEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&port->At.ResponseEvent, NotificationEvent, FALSE);
    port->DefaultIoctlTable = DefaultSerialIoctlTable;
    port->DefaultIoctlSlotCount = SERIAL_IOCTL_SLOT_COUNT;

    if (OsVersionInPortRange(os)) {
        // Runs before the queues exist. If it fails, QueuesInitialized is still false and the
        // deletion leaves the port's timers and DPCs alone.
        status = ORVAMODEM_InitStatusPoller(DeviceObject);
        if (!NT_SUCCESS(status))
            return status;
    }

    InitializeQueuesAndTimers(port);
    SetInitialFlowControl(port);
    // Must precede CopyParameters, which may replace the data mask chosen here.
    SetInitialLineControl(port);
    CopyParameters(port, os);

    status = RegisterInterfaces(port, os);
    if (!NT_SUCCESS(status))
        return status;
    // The device gets either a bare symbolic link or the COM port registration. Only the link's
    // status can fail creation here; on the other path status keeps the success of the interface
    // registration.
    if (port->DisableCommPortRegistration != 0)
        status = IoCreateUnprotectedSymbolicLink(&fdo->LinkName, &fdo->DeviceName);
    else
        ORVAMODEM_RegisterComPort(DeviceObject);
    if (NT_SUCCESS(status) && port->EnableCR10797 != 0)
        status = ORVAMODEM_CheckCleanStop(fdo);
    return status;
}

// Names and interfaces are withdrawn first, then timers and DPCs are stopped, and memory is freed
// last. Does nothing when the device has no port.
VOID ORVAMODEM_DeletePort(PDEVICE_OBJECT DeviceObject)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    PortExtension *port = PortOf(DeviceObject);
    if (port == NULL)
        return;
    ORVAMODEM_UnpublishPort(DeviceObject);
    if (port->SerialHandle != NULL) {
        SerialDeviceHandle handle = port->SerialHandle;
        // Cleared before the removal call, so the port no longer offers the handle while it is
        // being removed.
        port->SerialHandle = NULL;
        ORVACM_RemoveSerialDevice(handle);
    }
    ORVAUSB_DisableDeviceInterfaces(DeviceObject);

    if (QueuesInitialized(port)) {
        // Timers are cancelled before the DPCs are dequeued, since an expiring timer could queue
        // its DPC again.
        KeCancelTimer(&port->ReadTotalTimer);
        KeCancelTimer(&port->ReadIntervalTimer);
        KeCancelTimer(&port->WriteTotalTimer);
        PRKDPC dpcs[] = {&port->WriteCompleteDpc,    &port->ReadCompleteDpc, &port->ReadTotalTimeoutDpc,
                         &port->ReadIntervalTimeoutDpc, &port->WriteTimeoutDpc, &port->ErrorAbortDpc,
                         &port->CompleteWaitDpc};
        for (PRKDPC dpc : dpcs)
            KeRemoveQueueDpc(dpc);
    }

    if (port->RemovalWork != NULL)
        IoFreeWorkItem(port->RemovalWork);
    port->RemovalWork = NULL;
    FreeIfSet(&port->TransmitUrb);
    FreeIfSet(&port->OutResetIrp);
    FreeIfSet(&port->OutResetUrb);
    FreeIfSet(&port->InResetUrb);
    FreeIfSet(&port->ReceiveUrb);
    FreeIfSet(&port->ReceiveIrp);
    FreeIfSet(&port->InResetIrp);
    FreeIfSet(&port->SideBuffer);
    FreeIfSet(&port->PaddingBuffer);   /* a padded write may use it until the port goes */

    if (port->Ring != NULL) {
        // The data area is reachable only through the header, so it goes first. A null Base, left
        // by a failed data allocation, is skipped.
        FreeIfSet(&port->Ring->Base);
        RtlZeroMemory(port->Ring, sizeof *port->Ring);
        FreeIfSet(&port->Ring);
    }

    // Checked apart from the queues because the poller is set up before them and only on some
    // systems. Its IRP carries a tag of its own, so FreeIfSet cannot release it.
    if (port->Poller.Irp != NULL) {
        KeCancelTimer(&port->Poller.Timer);
        KeRemoveQueueDpc(&port->Poller.Dpc);
        ExFreePoolWithTag(port->Poller.Irp, PORT_POLL_IRP_TAG);
        port->Poller.Irp = NULL;
    }

    // The parameter array comes from ORVAUSB_ReadDeviceParameters, not from this file's tagged
    // allocations, hence the untagged free. It must go before the port that holds the pointer.
    if (port->Parameters != NULL)
        ExFreePool(port->Parameters);
    ExFreePoolWithTag(port, PORT_POOL_TAG);
    // Removes the link made in ORVAMODEM_CreatePort, so the FdoExtension does not keep a pointer
    // to freed memory.
    fdo->DriverExtension = NULL;
}

}  /* extern "C" */
