/*
 * The framework device of the fuzz targets: a framework device object with its extension, I/O
 * references and globals as far as the USB request layer needs them, attached above a lower
 * device whose internal device-control requests go to the target's routine (a USB device that
 * answers from the input). Created after the model has booted (once, or once per input's boot);
 * traps on failure.
 */
#pragma once

#include <framework/framework.h>

#include <cstdint>
#include <vector>

PDEVICE_OBJECT CreateFuzzDevice(DriverGlobals *Globals, PDRIVER_DISPATCH LowerInternalControl);

/* Detaches and deletes the framework device and the lower device below it. */
void DeleteFuzzDevice(PDEVICE_OBJECT Device);

/* Answers a GET_DESCRIPTOR_FROM_DEVICE request with as much of Answer as its buffer takes:
 * STATUS_SUCCESS, the length answered and a successful URB status. */
NTSTATUS AnswerDescriptorRead(PURB Urb, const std::vector<uint8_t> &Answer);

/* Completes a request the lower device answered with status. */
NTSTATUS CompleteFuzzRequest(PIRP Irp, NTSTATUS Status);

/* The input as a configuration descriptor in a pool block of exactly the size a reader may
 * use: max(9, wTotalLength) bytes, zero beyond the input. The caller frees it. */
PUSB_CONFIGURATION_DESCRIPTOR CopyConfigurationToPool(const std::vector<uint8_t> &Input);

/* Calls Fill for each interface entry of a SELECT_CONFIGURATION that lies whole within the URB,
 * with the number of pipe records the entry has room for; the walk ends at the first entry that
 * does not fit. */
void ForEachSelectionEntry(PURB Urb, void (*Fill)(PUSBD_INTERFACE_INFORMATION Entry, ULONG Room));
