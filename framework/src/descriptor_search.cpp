/*
 * Searches over a configuration descriptor: the next descriptor of a type, the next interface
 * descriptor of a number and setting, the next class-specific descriptor of an interface. The
 * buffers may come straight from a device: a descriptor that is shorter than 2 bytes or runs
 * past wTotalLength ends every walk. Any IRQL; nothing is written.
 */
#include "descriptor_internal.h"

namespace {

/* The descriptor at Position when a walk may stand on it, else none. */
PUCHAR WalkablePosition(PUSB_CONFIGURATION_DESCRIPTOR Configuration, PVOID Position)
{
    if (Configuration == NULL || Configuration->bLength < CONFIGURATION_DESCRIPTOR_LENGTH ||
        Configuration->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE)
        return NULL;
    PUCHAR start = reinterpret_cast<PUCHAR>(Configuration);
    PUCHAR end = ConfigurationEnd(Configuration);
    PUCHAR at = Position != NULL ? static_cast<PUCHAR>(Position) : start;
    if (at < start || at >= end || at[0] < 2)
        return NULL;
    return at;
}

/* The descriptor after At, or none at the end or where the next one is malformed. */
PUCHAR StepDescriptor(PUSB_CONFIGURATION_DESCRIPTOR Configuration, PUCHAR At)
{
    PUCHAR end = ConfigurationEnd(Configuration);
    if ((ULONG_PTR)(end - At) <= At[0])
        return NULL;
    PUCHAR next = At + At[0];
    if (next[0] < 2 || (ULONG_PTR)(end - next) < next[0])
        return NULL;
    return next;
}

}  // namespace

extern "C" {

PUSB_COMMON_DESCRIPTOR ORVAUSB_NextDescriptor(PUSB_CONFIGURATION_DESCRIPTOR Configuration, PVOID Position, LONG Type)
{
    PUCHAR at = WalkablePosition(Configuration, Position);
    while (at != NULL) {
        at = StepDescriptor(Configuration, at);
        if (at != NULL && (Type == DESCRIPTOR_MATCH_ANY || at[1] == (UCHAR)Type))
            return reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(at);
    }
    return NULL;
}

PUSB_INTERFACE_DESCRIPTOR ORVAUSB_FindInterfaceDescriptor(PUSB_CONFIGURATION_DESCRIPTOR Configuration, PVOID Position,
                                                          LONG InterfaceNumber, LONG AlternateSetting)
{
    PVOID at = Position;
    for (;;) {
        PUSB_COMMON_DESCRIPTOR next = ORVAUSB_NextDescriptor(Configuration, at, USB_INTERFACE_DESCRIPTOR_TYPE);
        if (next == NULL || next->bLength < INTERFACE_DESCRIPTOR_LENGTH)
            return NULL;
        auto *candidate = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(next);
        if ((InterfaceNumber == DESCRIPTOR_MATCH_ANY || candidate->bInterfaceNumber == (UCHAR)InterfaceNumber) &&
            (AlternateSetting == DESCRIPTOR_MATCH_ANY || candidate->bAlternateSetting == (UCHAR)AlternateSetting))
            return candidate;
        at = next;
    }
}

/* The functional-descriptor search: the subtype is byte 2, so only descriptors of 3 bytes or
 * more can match one. */
PUSB_COMMON_DESCRIPTOR ORVAUSB_FindClassDescriptor(PUSB_CONFIGURATION_DESCRIPTOR Configuration, PVOID Position,
                                                   LONG Type, LONG Subtype)
{
    PVOID at = Position;
    for (;;) {
        PUSB_COMMON_DESCRIPTOR next = ORVAUSB_NextDescriptor(Configuration, at, DESCRIPTOR_MATCH_ANY);
        if (next == NULL || next->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE)
            return NULL;
        const PUCHAR bytes = reinterpret_cast<PUCHAR>(next);
        if ((Type == DESCRIPTOR_MATCH_ANY || next->bDescriptorType == (UCHAR)(Type & 0xFF)) &&
            (Subtype == DESCRIPTOR_MATCH_ANY || (next->bLength >= 3 && bytes[2] == (UCHAR)Subtype)))
            return next;
        at = next;
    }
}

}  /* extern "C" */
