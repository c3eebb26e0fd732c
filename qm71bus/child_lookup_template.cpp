/* The bus interface as it is copied into a query-interface request's buffer (its Context is
 * set per request), and the GUID that names it. */
#include "bus.h"

/* {829F33B5-4A97-49B2-9DC4-6A6532DDE7AF} */
const GUID ChildLookupInterfaceGuid = {0x829f33b5, 0x4a97, 0x49b2, {0x9d, 0xc4, 0x6a, 0x65, 0x32, 0xdd, 0xe7, 0xaf}};

const ChildLookupInterface ChildLookupTemplate = {
    {
        CHILD_LOOKUP_INTERFACE_SIZE,       /* Size */
        CHILD_LOOKUP_INTERFACE_VERSION,    /* Version */
        NULL,                              /* Context */
        ORVACDCBUS_InterfaceReference,     /* InterfaceReference */
        ORVACDCBUS_InterfaceDereference,   /* InterfaceDereference */
    },
    ORVACDCBUS_GetChildPdo,                /* GetChildPdo */
    ORVACDCBUS_DereferenceObject,          /* DereferenceObject */
};
