/* The test port driver's InterfaceBinding table: the CDC data interface, through the vendor class. */
#include "test_port.h"

#include "../../../qm71mdm/qm71mdm.h"

extern "C" const InterfaceBinding ModemInterfaceBindings[] = {
    /* match key       personality           match                        bind  unbind */
    {&VendorMatchKey,  &TestPortPersonality, TestPortMatchDataInterface,  NULL, NULL},  /* the data interface */
    {NULL,             NULL,                 NULL,                        NULL, NULL},  /* end of the table */
};
