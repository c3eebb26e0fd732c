/* FrameworkParameterTable: the framework's own values of a device's driver key, read when the device is added. */
#include <framework/parameters.h>

extern "C" const ParameterTableEntry FrameworkParameterTable[FrameworkParameterCount] = {
    /* value name                            default  narrow name */
    {L"MCPCOperationalLink",                 0,       "MCPCOperationalLink"},           /* MCPC link value */
    {L"MCPCOperationalMode",                 0,       "MCPCOperationalMode"},           /* MCPC mode value */
    {L"MinimumIntPipeInterval",              0,       "MinimumIntPipeInterval"},        /* capped at 32 */
    {L"EnableCR3329",                        0,       "EnableCR3329"},                  /* large transfer sizes */
    {L"AllowRemoteWakeup",                   0,       "AllowRemoteWakeup"},             /* arm wait-wake */
    {L"EnableSelectiveSuspend",              0,       "EnableSelectiveSuspend"},        /* selective-suspend flags */
    {L"SSIdleDetectionInterval",             5000,    "SSIdleDetectionInterval"},       /* idle timer period, ms */
    {L"RemovableChildren",                   1,       "RemovableChildren"},             /* children's Removable */
    {L"EnableCR3840",                        0,       "EnableCR3840"},                  /* power variant */
    {L"EnableCR6394",                        0,       "EnableCR6394"},                  /* power and resume variant */
    {L"Configuration",                       0,       "Configuration"},                 /* configuration tried first */
    {L"ORVAUSB_DebugLevel",                  0,       "ORVAUSB_DebugLevel"},            /* debug level of the waits */
    {L"EnableAssert",                        0,       "EnableAssert"},                  /* consistency checks */
    {L"DeviceWatchdogIntervalInMsec",        1000,    "DeviceWatchdogIntervalInMsec"},  /* presence watchdog */
    {L"CUSBDTimeoutInMsec",                  30000,   "CUSBDTimeoutInMsec"},            /* default USB time-out */
    {L"RemoveDelayInMsec",                   50,      "RemoveDelayInMsec"},             /* sleep at removal */
    {L"NotifyIoRetries",                     5,       "NotifyIoRetries"},               /* notification retries */
    {L"SSPwrUpRetries",                      2,       "SSPwrUpRetries"},                /* power-up retries */
    {L"PowerHeuristics",                     0,       "PowerHeuristics"},               /* power state remap */
    {L"EnableRndisBug12630Workaround",       0,       "EnableRndisBug12630Workaround"}, /* bus serializer */
};
