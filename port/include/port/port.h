/* Everything a build of the port driver includes. */
#pragma once

#include <framework/framework.h>

#include "cdc_modem.h"
#include "com_name.h"
#include "control_codes.h"
#include "control_requests.h"
#include "creation.h"
#include "dispatch.h"
#include "extension.h"
#include "fillers.h"
#include "hooks.h"
#include "immediate_char.h"
#include "interface_classes.h"
#include "modem_status.h"
#include "parameters.h"
#include "personality.h"
#include "queues.h"
#include "read_write.h"
#include "receive.h"
#include "sharing.h"
