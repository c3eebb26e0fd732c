/*
 * The data interface of a port bound to a CDC class object: the object's first union subordinate
 * (or the communication interface itself), its first setting with bulk or isochronous endpoints
 * selected at the first open, the data pipes taken through the personality and the one-packet side
 * buffer. Shared by the CDC modem personality and the OBEX and diagnostic-serial personalities.
 * PASSIVE_LEVEL, in the first open under the open mutex.
 */
#pragma once

#include "cdc_modem.h"

extern "C" {

/* The interface that carries the data, or none without an object. */
InterfaceNode *ORVAMODEM_DataInterfaceOf(const CdcClassObject *Object);

/* Selects the data interface's first setting (ascending) with a bulk or isochronous endpoint;
 * STATUS_UNSUCCESSFUL without one. With more than one union subordinate the IN pipe is not reset
 * before the first transfer. */
NTSTATUS ORVAMODEM_SelectBulkAlternate(PDEVICE_OBJECT DeviceObject);

/* The open-data-interface step: the side buffer of an earlier open freed, the bulk setting
 * selected, the personality's get-data-pipes asked (once more while a pipe is missing), then a
 * zeroed side buffer of the IN pipe's packet size. No IN pipe: STATUS_NO_SUCH_DEVICE; packet size
 * 0: STATUS_INVALID_PARAMETER; no side buffer is left on any failure. With KeepPipeAtPowerUp the
 * reopen inside a device power-up keeps the IN pipe as it was (no reset before its transfer). */
NTSTATUS ORVAMODEM_OpenBulkDataInterface(PDEVICE_OBJECT DeviceObject, BOOLEAN KeepPipeAtPowerUp);

}  /* extern "C" */
