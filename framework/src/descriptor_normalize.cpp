/*
 * The normalised copy of a configuration descriptor: filler interfaces where the numbering has
 * gaps (on request of the bus driver), a filler endpoint behind interfaces without endpoints and
 * a doubled interval of 1 on OsVersionCode 1, and the minimum interrupt interval on codes 4 and
 * 5. The raw descriptor is outside input: it is walked within wTotalLength and refused when a
 * descriptor does not parse or the copy's counts would overflow.
 */
#include "descriptor_internal.h"

namespace {

/* The copy grows in steps of this many bytes. */
constexpr ULONG kGrowthStep = 64;
constexpr ULONG kMaximumTotalLength = 0xFFFF;
constexpr ULONG kMaximumInterfaces = 0xFF;
/* An interrupt interval of 1 on OsVersionCode 1 becomes this. */
constexpr UCHAR kLegacyMinimumInterval = 2;

const UCHAR FillerInterface[INTERFACE_DESCRIPTOR_LENGTH] = {
    INTERFACE_DESCRIPTOR_LENGTH, USB_INTERFACE_DESCRIPTOR_TYPE, 0 /* bInterfaceNumber */, 0, 0,
    FILLER_INTERFACE_CLASS, FILLER_INTERFACE_SUBCLASS, FILLER_INTERFACE_PROTOCOL, 0};
const UCHAR FillerEndpoint[ENDPOINT_DESCRIPTOR_LENGTH] = {
    ENDPOINT_DESCRIPTOR_LENGTH, USB_ENDPOINT_DESCRIPTOR_TYPE, FILLER_ENDPOINT_ADDRESS, USB_ENDPOINT_TYPE_BULK,
    FILLER_ENDPOINT_PACKET_SIZE, 0, 0};

/* Whether the raw descriptor holds an interface descriptor of this number with setting 0. */
BOOLEAN HasFirstSetting(PUSB_CONFIGURATION_DESCRIPTOR Raw, UCHAR InterfaceNumber)
{
    return ORVAUSB_FindInterfaceDescriptor(Raw, NULL, InterfaceNumber, 0) != NULL;
}

/* State of one normalisation: the copy, its length, and the counters the walk keeps. */
struct Normalization {
    PUSB_CONFIGURATION_DESCRIPTOR Copy;
    ULONG Length;
    ULONG NumInterfaces;
    ULONG NextInterface;       /* the next interface number expected (filler rule) */
    BOOLEAN FillerPending;     /* an interface without endpoints still wants its filler endpoint */
};

NTSTATUS Append(Normalization &N, const VOID *Descriptor) { return ORVAUSB_AppendDescriptor(&N.Copy, &N.Length, Descriptor); }

NTSTATUS AppendPendingFiller(Normalization &N)
{
    if (!N.FillerPending)
        return STATUS_SUCCESS;
    N.FillerPending = FALSE;
    return Append(N, FillerEndpoint);
}

/* Filler interfaces for the numbers below Number that the raw descriptor lacks. */
NTSTATUS AppendMissingInterfaces(Normalization &N, PUSB_CONFIGURATION_DESCRIPTOR Raw, ULONG Number)
{
    UCHAR filler[INTERFACE_DESCRIPTOR_LENGTH];
    RtlCopyMemory(filler, FillerInterface, sizeof filler);
    for (ULONG missing = N.NextInterface; missing < Number; missing++) {
        if (HasFirstSetting(Raw, (UCHAR)missing))
            continue;
        if (N.NumInterfaces >= kMaximumInterfaces)
            return STATUS_INVALID_PARAMETER;
        filler[2] = (UCHAR)missing;
        NTSTATUS status = Append(N, filler);
        if (!NT_SUCCESS(status))
            return status;
        N.NumInterfaces++;
    }
    return STATUS_SUCCESS;
}

NTSTATUS AppendInterface(Normalization &N, PUSB_CONFIGURATION_DESCRIPTOR Raw, PUCHAR Descriptor, BOOLEAN Fake,
                         ULONG OsVersion)
{
    NTSTATUS status = AppendPendingFiller(N);
    if (!NT_SUCCESS(status))
        return status;
    auto *in = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(Descriptor);
    if (Fake) {
        if (in->bInterfaceNumber > N.NextInterface) {
            status = AppendMissingInterfaces(N, Raw, in->bInterfaceNumber);
            if (!NT_SUCCESS(status))
                return status;
            N.NextInterface = in->bInterfaceNumber + 1u;
        } else if (in->bInterfaceNumber == N.NextInterface) {
            N.NextInterface++;
        }
    }
    ULONG at = N.Length;
    status = Append(N, Descriptor);
    if (NT_SUCCESS(status) && OsVersion == OS_VERSION_LEGACY && in->bNumEndpoints == 0) {
        reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(reinterpret_cast<PUCHAR>(N.Copy) + at)->bNumEndpoints = 1;
        N.FillerPending = TRUE;
    }
    return status;
}

/* The interval an interrupt endpoint is given in the copy. */
UCHAR NormalizedInterval(const FdoExtension *Fdo, ULONG OsVersion, UCHAR Interval)
{
    if (OsVersion == OS_VERSION_LEGACY && Interval == 1)
        return kLegacyMinimumInterval;
    ULONG minimum = Fdo->MinimumIntPipeInterval;
    if (minimum != 0 && Interval < minimum && OsVersion >= OS_VERSION_MINIMUM_INTERVAL_FIRST &&
        OsVersion <= OS_VERSION_MINIMUM_INTERVAL_LAST)
        return (UCHAR)minimum;
    return Interval;
}

NTSTATUS AppendEndpoint(Normalization &N, const FdoExtension *Fdo, PUCHAR Descriptor, ULONG OsVersion)
{
    ULONG at = N.Length;
    NTSTATUS status = Append(N, Descriptor);
    auto *in = reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(Descriptor);
    if (NT_SUCCESS(status) && (in->bmAttributes & USB_ENDPOINT_TYPE_MASK) == USB_ENDPOINT_TYPE_INTERRUPT)
        reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(reinterpret_cast<PUCHAR>(N.Copy) + at)->bInterval =
            NormalizedInterval(Fdo, OsVersion, in->bInterval);
    return status;
}

}  // namespace

extern "C" {

/* Capacity and length are bounded by the 16-bit wTotalLength: a copy that would grow past it is
 * refused with STATUS_INVALID_PARAMETER. */
NTSTATUS ORVAUSB_AppendDescriptor(PUSB_CONFIGURATION_DESCRIPTOR *Buffer, PULONG Length, const VOID *Descriptor)
{
    if (Descriptor == NULL)
        return STATUS_SUCCESS;
    if (Buffer == NULL || *Buffer == NULL || Length == NULL)
        return STATUS_INVALID_PARAMETER;
    const ULONG size = static_cast<const UCHAR *>(Descriptor)[0];
    const ULONG needed = *Length + size;
    if (needed > kMaximumTotalLength) {
        ExFreePool(*Buffer);
        *Buffer = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    if (needed > (*Buffer)->wTotalLength) {
        const ULONG capacity = (needed + kGrowthStep - 1) / kGrowthStep * kGrowthStep;
        auto *grown = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(
            ExAllocatePoolWithTag(NonPagedPool, capacity, FRAMEWORK_STRING_TAG));
        if (grown == NULL) {
            ExFreePool(*Buffer);
            *Buffer = NULL;
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        RtlCopyMemory(grown, *Buffer, *Length);
        ExFreePool(*Buffer);
        *Buffer = grown;
        grown->wTotalLength = (USHORT)(capacity > kMaximumTotalLength ? kMaximumTotalLength : capacity);
    }
    RtlCopyMemory(reinterpret_cast<PUCHAR>(*Buffer) + *Length, Descriptor, size);
    *Length = needed;
    return STATUS_SUCCESS;
}

NTSTATUS ORVAUSB_NormalizeConfigurationDescriptor(PUSB_CONFIGURATION_DESCRIPTOR *Copy, FdoExtension *Fdo,
                                                  PUSB_CONFIGURATION_DESCRIPTOR Raw, BOOLEAN FakeMissingInterfaces)
{
    if (Copy == NULL)
        return STATUS_INVALID_PARAMETER;
    *Copy = NULL;
    if (Fdo == NULL || Raw == NULL || Raw->bLength < CONFIGURATION_DESCRIPTOR_LENGTH ||
        Raw->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE || Raw->wTotalLength < CONFIGURATION_DESCRIPTOR_LENGTH)
        return STATUS_INVALID_PARAMETER;

    const ULONG osVersion = OsVersionOf(Fdo);
    Normalization n = {};
    n.Copy = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(
        ExAllocatePoolWithTag(NonPagedPool, Raw->wTotalLength, FRAMEWORK_STRING_TAG));
    if (n.Copy == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    /* The copy's header is always 9 bytes long, wherever the raw header's extra bytes went. */
    RtlCopyMemory(n.Copy, Raw, CONFIGURATION_DESCRIPTOR_LENGTH);
    n.Copy->bLength = CONFIGURATION_DESCRIPTOR_LENGTH;
    n.Copy->wTotalLength = Raw->wTotalLength;
    n.Length = CONFIGURATION_DESCRIPTOR_LENGTH;
    n.NumInterfaces = Raw->bNumInterfaces;

    NTSTATUS status = STATUS_SUCCESS;
    const PUCHAR raw = reinterpret_cast<PUCHAR>(Raw);
    const ULONG total = Raw->wTotalLength;
    for (ULONG offset = Raw->bLength; NT_SUCCESS(status) && offset < total;) {
        PUCHAR at = raw + offset;
        const ULONG length = at[0];
        if (length < 2 || total - offset < length) {
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        if (at[1] == USB_INTERFACE_DESCRIPTOR_TYPE && length >= INTERFACE_DESCRIPTOR_LENGTH)
            status = AppendInterface(n, Raw, at, FakeMissingInterfaces, osVersion);
        else if (at[1] == USB_ENDPOINT_DESCRIPTOR_TYPE && length >= ENDPOINT_DESCRIPTOR_LENGTH)
            status = AppendEndpoint(n, Fdo, at, osVersion);
        else
            status = Append(n, at);
        offset += length;
    }
    if (NT_SUCCESS(status))
        status = AppendPendingFiller(n);
    if (!NT_SUCCESS(status)) {
        if (n.Copy != NULL)
            ExFreePool(n.Copy);
        return status;
    }
    n.Copy->wTotalLength = (USHORT)n.Length;
    n.Copy->bNumInterfaces = (UCHAR)n.NumInterfaces;
    *Copy = n.Copy;
    return STATUS_SUCCESS;
}

}  /* extern "C" */
