/* The model's wdm.h: everything a WDM driver of this package includes. */
#pragma once

#include "ntdef.h"
#include "ntstatus.h"
#include "ntmodel/ke.h"
#include "ntmodel/ex.h"
#include "ntmodel/po.h"
#include "ntmodel/io.h"
#include "ntmodel/reg.h"
#include "ntmodel/rtl.h"
