/*
 * The configuration step of the bus device's start. Until the readiness poll and the start
 * command exist, the configuration is the framework's choice by number.
 */
#include "bus.h"

extern "C" {

/* PASSIVE_LEVEL, after the start request went down. */
NTSTATUS ORVACDCBUS_ConfigureDevice(PDEVICE_OBJECT DeviceObject)
{
    return ORVAUSB_ChooseConfiguration(DeviceObject);
}

/* PASSIVE_LEVEL, from ORVAUSB_ChooseConfiguration once the tree exists. */
NTSTATUS ORVACDCBUS_ChooseConfiguration(FdoExtension *Fdo)
{
    return ORVAUSB_SelectConfigurationByNumber(Fdo);
}

}  /* extern "C" */
