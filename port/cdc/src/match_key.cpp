/* CdcMatchKey: the CDC interface class, bound for any communication interface whose subclass
 * the class library creates an object for. */
#include <cdc/cdc_class.h>

extern "C" const InterfaceMatchKey CdcMatchKey = {
    INTERFACE_MATCH_KEY_SIGNATURE,      /* Signature */
    CDC_INTERFACE_CLASS,                /* InterfaceClass */
    INTERFACE_MATCH_ANY,                /* InterfaceSubClass */
    INTERFACE_MATCH_ANY,                /* InterfaceProtocol */
    ORVAUSB_OpNotSupported,             /* 0 Unsupported */
    ORVACDC_CreateObject,               /* 1 Create */
    ORVACDC_StartObject,                /* 2 Start */
    ORVACDC_FreeObject,                 /* 3 Free */
    ORVACDC_GetPipes,                   /* 4 GetPipes */
    ORVAUSB_OpNotSupported,             /* 5 Unsupported5 */
    ORVACDC_CreateObjectEx,             /* 6 CreateEx */
    ORVACDC_StartObjectEx,              /* 7 StartEx */
    ORVACDC_FreeObjectEx,               /* 8 FreeEx */
    ORVACDC_GetPipesEx,                 /* 9 GetPipesEx */
    INTERFACE_MATCH_KEY_END_SIGNATURE,  /* EndSignature */
};
