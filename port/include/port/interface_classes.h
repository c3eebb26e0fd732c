/* The device interface classes every port build registers: the class marking every port of the
 * package and the product class, which every driver of the package registers. */
#pragma once

#include <ntddk.h>

extern "C" {

extern const GUID PortDeviceInterfaceClass;     /* {6BAFC5D1-EDF0-417E-8E85-EA89D17F14CB} */
extern const GUID ProductDeviceInterfaceClass;  /* {17164E14-E08E-4801-8468-6F251B600881} */

}  /* extern "C" */
