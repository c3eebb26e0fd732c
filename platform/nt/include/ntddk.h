/* The model's ntddk.h: wdm.h plus nothing more the drivers need. */
#pragma once

#include "wdm.h"
