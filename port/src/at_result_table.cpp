/* AtResultTable: how a received line begins and the class it has; searched in this order, the
 * first match wins, and a text matches only a line at least as long as itself. */
#include <port/at_command.h>

#define AT_PATTERN(text, code) {text, sizeof(text) - 1, code}

extern "C" const AtResultPattern AtResultTable[] = {
    /* line begins with                        class */
    AT_PATTERN("\r\nOK\r\n",                   AtResultOk),                   /* 1 */
    AT_PATTERN("OK\r\n",                       AtResultOk),                   /* 2 */
    AT_PATTERN("\r\nERROR\r\n",                AtResultError),                /* 3 */
    AT_PATTERN("\r\n+CME ERROR:",              AtResultError),                /* 4 */
    AT_PATTERN("\r\n+CMS ERROR:",              AtResultError),                /* 5 */
    AT_PATTERN("\r\nCONNECT\r\n",              AtResultConnect),              /* 6 */
    AT_PATTERN("CONNECT\r\n",                  AtResultConnect),              /* 7 */
    AT_PATTERN("\r\nBUSY\r\n",                 AtResultBusy),                 /* 8 */
    AT_PATTERN("\r\nNO ANSWER\r\n",            AtResultNoAnswer),             /* 9 */
    AT_PATTERN("\r\nNO DIALTONE\r\n",          AtResultNoDialtone),           /* 10 */
    AT_PATTERN("\r\nNO CARRIER\r\n",           AtResultNoCarrier),            /* 11 */
    AT_PATTERN("\r\n> ",                       AtResultTextPrompt),           /* 12 */
    AT_PATTERN("\r\n+CMTI:",                   AtResultMessageIndication),    /* 13 */
    AT_PATTERN("\r\n+CBMI:",                   AtResultMessageIndication),    /* 14 */
    AT_PATTERN("\r\n+CDSI:",                   AtResultMessageIndication),    /* 15 */
    AT_PATTERN("\r\n+CREG:",                   AtResultNetworkRegistration),  /* 16 */
    AT_PATTERN("\r\n+CGREG:",                  AtResultPacketRegistration),   /* 17 */
    AT_PATTERN("\r\n+CMGL:",                   AtResultMessageListEntry),     /* 18 */
};

extern "C" const ULONG AtResultTableCount = sizeof AtResultTable / sizeof AtResultTable[0];
