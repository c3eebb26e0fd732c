/* PortParameterTable: the port driver's values of a device's driver key, read when the port is created. */
#include <port/parameters.h>

extern "C" const ParameterTableEntry PortParameterTable[PortParameterCount] = {
    /* value name                               default  narrow name */
    {L"EnableCR1146",                           0,       "EnableCR1146"},                       /* identity codes */
    {L"EnableCR1147",                           0,       "EnableCR1147"},                       /* local break only */
    {L"DisableCR1010",                          0,       "DisableCR1010"},                      /* no MCPC handshake */
    {L"EnableSetClearFeatureIdle",              0,       "EnableSetClearFeatureIdle"},          /* idle comm feature */
    {L"EnableAtCmdFilter",                      0,       "EnableAtCmdFilter"},                  /* AT response filter */
    {L"AtCmdTimeOutInMs",                       5000,    "AtCmdTimeOutInMs"},                   /* AT response wait */
    {L"RingBufferHigh",                         4096,    "RingBufferHigh"},                     /* no effect */
    {L"Isoch_Method",                           0,       "Isoch_Method"},                       /* no effect */
    {L"KlsiProtocol",                           0,       "KlsiProtocol"},                       /* KLSI binding */
    {L"StrictSetHandflow",                      0,       "StrictSetHandflow"},                  /* KLSI handflow */
    {L"SuppressSetFlowControl",                 0,       "SuppressSetFlowControl"},             /* KLSI flow control */
    {L"EnableCR10011",                          0,       "EnableCR10011"},                      /* CTS, write retries */
    {L"SuppressDevicePurge",                    0,       "SuppressDevicePurge"},                /* bridge purge */
    {L"RateLimitPurgeMS",                       0,       "RateLimitPurgeMS"},                   /* bridge purge gap */
    {L"SendRequestForCommStatus",               0,       "SendRequestForCommStatus"},           /* bridge comm status */
    {L"ReceiveQueueSize",                       0,       "ReceiveQueueSize"},                   /* ring size */
    {L"InitialBaudRate",                        1200,    "InitialBaudRate"},                    /* copied, at least 1200 */
    {L"AllowSuspendWhileOpen",                  0,       "AllowSuspendWhileOpen"},              /* copied */
    {L"DisableCommPortRegistration",            0,       "DisableCommPortRegistration"},        /* copied: plain link */
    {L"SuppressDataMasking",                    0,       "SuppressDataMasking"},                /* copied: mask 0xFF */
    {L"MinGetEncapsulatedSize",                 1024,    "MinGetEncapsulatedSize"},             /* copied, at most 4096 */
    {L"WantClearFeaturePriorToClassOpen",       0,       "WantClearFeaturePriorToClassOpen"},   /* receive first */
    {L"NeedInitialTxPipeReset",                 0,       "NeedInitialTxPipeReset"},             /* copied */
    {L"EnablePurgeHeuristics",                  0,       "EnablePurgeHeuristics"},              /* copied */
    {L"EnableMdmStatusHeuristics",              0,       "EnableMdmStatusHeuristics"},          /* copied */
    {L"EnableSurpriseRemovalHeuristics",        0,       "EnableSurpriseRemovalHeuristics"},    /* copied, bit 0 set */
    {L"EnableSuspendHibernateHeuristics",       0,       "EnableSuspendHibernateHeuristics"},   /* copied */
    {L"OverrideTimeoutDelayMS",                 0,       "OverrideTimeoutDelayMS"},             /* URB time-out */
    {L"EnableCloseProcessingHeuristics",        0,       "EnableCloseProcessingHeuristics"},    /* copied */
    {L"EnableXonXoffProcessingHeuristics",      0,       "EnableXonXoffProcessingHeuristics"},  /* copied */
    {L"DelaySetLinkUntilOpen",                  0,       "DelaySetLinkUntilOpen"},              /* copied */
    {L"EnableWriteHeuristics",                  0,       "EnableWriteHeuristics"},              /* copied */
    {L"EnableOpenCloseNotificationControl",     0,       "EnableOpenCloseNotificationControl"}, /* copied */
    {L"EnableSelectiveSuspendHeuristics",       0,       "EnableSelectiveSuspendHeuristics"},   /* copied */
    {L"EnableCR3027",                           0,       "EnableCR3027"},                       /* copied */
    {L"EnableRxBulkStream",                     0,       "EnableRxBulkStream"},                 /* copied */
    {L"nRxBulkStreamObjects",                   2,       "nRxBulkStreamObjects"},               /* 2 to 31 */
    {L"AltModemStatus",                         0,       "AltModemStatus"},                     /* bridge status */
    {L"OverrideDefaultPortSettings",            0,       "OverrideDefaultPortSettings"},        /* COM naming */
    {L"UsePortForMBN",                          0,       "UsePortForMBN"},                      /* copied */
    {L"EnableCR10797",                          0,       "EnableCR10797"},                      /* copied */
};
