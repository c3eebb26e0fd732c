/* VendorMatchKey: the framework's vendor interface class. Class 0 accepts no vendor-specific
 * interface by itself, so the class binds only through a row's match callback. */
#include <framework/binding.h>

extern "C" const InterfaceMatchKey VendorMatchKey = {
    INTERFACE_MATCH_KEY_SIGNATURE,      /* Signature */
    0,                                  /* InterfaceClass */
    INTERFACE_MATCH_ANY,                /* InterfaceSubClass */
    INTERFACE_MATCH_ANY,                /* InterfaceProtocol */
    ORVAUSB_OpNotSupported,             /* 0 Unsupported */
    ORVAUSB_CreateVendorObject,         /* 1 Create */
    ORVAUSB_StartVendorObject,          /* 2 Start */
    ORVAUSB_FreeVendorObject,           /* 3 Free */
    ORVAUSB_GetVendorPipes,             /* 4 GetPipes */
    NULL,                               /* 5 Unsupported5 */
    NULL,                               /* 6 CreateEx */
    NULL,                               /* 7 StartEx */
    NULL,                               /* 8 FreeEx */
    NULL,                               /* 9 GetPipesEx */
    INTERFACE_MATCH_KEY_END_SIGNATURE,  /* EndSignature */
};
