/* The test port driver's match callback. PASSIVE_LEVEL, from the framework's binding. */
#include "test_port.h"

#include <framework/descriptors.h>

extern "C" NTSTATUS TestPortMatchDataInterface(FdoExtension *Fdo, const InterfaceBinding *Row,
                                               AlternateSettingNode *Setting)
{
    UNREFERENCED_PARAMETER(Fdo);
    UNREFERENCED_PARAMETER(Row);
    return Setting->Descriptor->bInterfaceClass == TEST_PORT_DATA_INTERFACE_CLASS ? STATUS_SUCCESS
                                                                                  : STATUS_UNSUCCESSFUL;
}
