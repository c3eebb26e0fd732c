/*
 * PortParameterTable: the port driver's values of a device's driver key, read into the port's
 * ParameterValue records when the port is created; the entries' positions.
 */
#pragma once

#include <framework/parameters.h>

/* Each enumerator is a row number of PortParameterTable, counted up from 0 with no explicit
   values, so AtCmdTimeOutInMsParam is 5. Inserting, removing or moving a name renumbers those
   after it, so the table's rows must change in the same order. */
enum PortParameterIndex {
    EnableCR1146Param,
    EnableCR1147Param,
    DisableCR1010Param,
    EnableSetClearFeatureIdleParam,
    EnableAtCmdFilterParam,
    AtCmdTimeOutInMsParam,
    RingBufferHighParam,
    IsochMethodParam,
    KlsiProtocolParam,
    StrictSetHandflowParam,
    SuppressSetFlowControlParam,
    EnableCR10011Param,
    SuppressDevicePurgeParam,
    RateLimitPurgeMSParam,
    SendRequestForCommStatusParam,
    ReceiveQueueSizeParam,
    InitialBaudRateParam,
    AllowSuspendWhileOpenParam,
    DisableCommPortRegistrationParam,
    SuppressDataMaskingParam,
    MinGetEncapsulatedSizeParam,
    WantClearFeaturePriorToClassOpenParam,
    NeedInitialTxPipeResetParam,
    EnablePurgeHeuristicsParam,
    EnableMdmStatusHeuristicsParam,
    EnableSurpriseRemovalHeuristicsParam,
    EnableSuspendHibernateHeuristicsParam,
    OverrideTimeoutDelayMSParam,
    EnableCloseProcessingHeuristicsParam,
    EnableXonXoffProcessingHeuristicsParam,
    DelaySetLinkUntilOpenParam,
    EnableWriteHeuristicsParam,
    EnableOpenCloseNotificationControlParam,
    EnableSelectiveSuspendHeuristicsParam,
    EnableCR3027Param,
    EnableRxBulkStreamParam,
    nRxBulkStreamObjectsParam,
    AltModemStatusParam,
    OverrideDefaultPortSettingsParam,
    UsePortForMBNParam,
    EnableCR10797Param,
    /* Stays last so that its value is the number of names above it: the last index is 40, so this
       is 41. It is a size, not a valid index. */
    PortParameterCount
};

extern "C" {

/* The bound makes a definition with too many rows fail to compile, but one row too few can pass
   unnoticed, with the last entry zero-initialized. */
extern const ParameterTableEntry PortParameterTable[PortParameterCount];

}  /* extern "C" */
