/*
 * The identity of each function's child: the scenario settings of its interface and the
 * hardware, compatible and device identifiers expanded from its templates.
 */
#pragma once

#include <framework/framework.h>

struct BusExtension;
struct FunctionRecord;

extern "C" {

/* PASSIVE_LEVEL, at start. The scenario settings of every function, from FirstFunction on. */
NTSTATUS ORVACDCBUS_ReadScenarioIds(PDEVICE_OBJECT DeviceObject, FunctionRecord *FirstFunction, BusExtension *Bus);
/* PASSIVE_LEVEL, at start after them. The identifier lists of every enabled function. */
NTSTATUS ORVACDCBUS_BuildFunctionIds(PDEVICE_OBJECT DeviceObject, FunctionRecord *FirstFunction);

}  /* extern "C" */
