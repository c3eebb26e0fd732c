/*
 * The Windows drivers build's wdm.h: the toolchain's header, and the documented query-table flag
 * it lacks (RTL_QUERY_REGISTRY_TYPECHECK, with the shift of the expected type in DefaultType).
 */
#pragma once

#include_next <wdm.h>

#ifndef RTL_QUERY_REGISTRY_TYPECHECK
#define RTL_QUERY_REGISTRY_TYPECHECK 0x00000100
#endif
#ifndef RTL_QUERY_REGISTRY_TYPECHECK_SHIFT
#define RTL_QUERY_REGISTRY_TYPECHECK_SHIFT 24
#endif
