/* MdlmMatchKey: the Mobile Direct Line Model interface of the CDC class (class 2, subclass 0x0A,
 * any protocol), bound only when its MDLM functional descriptor carries the diagnostic GUID. */
#include <cdc/cdc_class.h>

extern "C" const InterfaceMatchKey MdlmMatchKey = {
    INTERFACE_MATCH_KEY_SIGNATURE,          /* Signature */
    CDC_INTERFACE_CLASS,                /* InterfaceClass */
    CDC_SUBCLASS_MDLM,                  /* InterfaceSubClass */
    INTERFACE_MATCH_ANY,                /* InterfaceProtocol */
    ORVAUSB_OpNotSupported,             /* 0 Unsupported */
    ORVACDC_CreateMdlmObject,           /* 1 Create */
    ORVACDC_StartMdlmObject,            /* 2 Start: nothing to start */
    ORVACDC_ReleaseMdlmObject,          /* 3 Free */
    ORVACDC_GetMdlmPipes,               /* 4 GetPipes */
    NULL,                               /* 5 Unsupported5 */
    NULL,                               /* 6 CreateEx */
    NULL,                               /* 7 StartEx */
    NULL,                               /* 8 FreeEx */
    NULL,                               /* 9 GetPipesEx */
    INTERFACE_MATCH_KEY_END_SIGNATURE,  /* EndSignature */
};
