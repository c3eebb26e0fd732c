/* The OBEX build's FixedCommProp: the properties of both builds with the provider text
 * "WMC OBEX Serial V1.0". */
#include "qm71obex.h"

extern "C" constexpr FixedCommProperties FixedCommProp = FixedCommPropWith(L"WMC OBEX Serial V1.0");
