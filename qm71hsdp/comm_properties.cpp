/* The diagnostic-serial build's FixedCommProp: the properties of both builds with the provider
 * text "VELTDIAG Serial V1.0". */
#include "qm71hsdp.h"

extern "C" constexpr FixedCommProperties FixedCommProp = FixedCommPropWith(L"VELTDIAG Serial V1.0");
