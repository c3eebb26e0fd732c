/* The identifier keywords, the default templates of each kind of function, and the nibble tables
 * of the CRC-16/ARC the descriptor hash uses. */
#include "bus.h"

/* The generic hardware identifiers, which the MDLM list ends with too. */
#define GENERIC_HARDWARE_IDS                                                                              \
    L"USB\\Vid_$VID&Pid_$PID&Rev_$REV&Mi_$IFC&Os_$OS$,"                                                   \
    L"USB\\Vid_$VID&Pid_$PID&Rev_$REV&Mi_$IFC$,"                                                          \
    L"USB\\Vid_$VID&Pid_$PID&Mi_$IFC&Os_$OS$,"                                                            \
    L"USB\\Vid_$VID&Pid_$PID&Mi_$IFC$,"                                                                   \
    L"USB\\Vid_$VID&Pid_$PID&Class_$CLASS&SubClass_$SUBCLASS&Prot_$PROT&Os_$OS$,"                         \
    L"USB\\Vid_$VID&Pid_$PID&Class_$CLASS&SubClass_$SUBCLASS&Prot_$PROT$,"                                \
    L"USB\\Vid_$VID&Pid_$PID&Class_$CLASS&SubClass_$SUBCLASS&Os_$OS$,"                                    \
    L"USB\\Vid_$VID&Pid_$PID&Class_$CLASS&SubClass_$SUBCLASS$,"                                           \
    L"USB\\Vid_$VID&Pid_$PID&Class_$CLASS&Os_$OS$,"                                                       \
    L"USB\\Vid_$VID&Pid_$PID&Class_$CLASS$,"                                                              \
    L"$,"

// Names pair with values by index, so this order must match the Keyword enumerators that
// FormatKeywordValues fills by. A lookup sees just the first KnownCount entries, which is why
// GUID, LINK and MODE stay at the end. Names match whole and case-sensitively, and may hold only
// ASCII letters and digits, where the scan ends a name.
const PCWSTR IdKeywordNames[IdKeywordCount] = {
    L"VID",        /* KeywordVid */
    L"PID",        /* KeywordPid */
    L"REV",        /* KeywordRev */
    L"OS",         /* KeywordOs */
    L"IFC",        /* KeywordIfc */
    L"CLASS",      /* KeywordClass */
    L"SUBCLASS",   /* KeywordSubClass */
    L"PROT",       /* KeywordProt */
    L"GUID",       /* KeywordGuid */
    L"LINK",       /* KeywordLink */
    L"MODE",       /* KeywordMode */
};

// Each "$," expands to a NUL, so the last one, alone, adds the empty string that closes a list.
// Link 0 and mode 1 give "Link_00&Mode_01". If either value is above 255 and no GUID is known,
// $LINK is not found and the expansion fails.
const DefaultIdTemplates McpcIdTemplates = {
    /* DeviceId */
    L"USB\\Vid_$VID&Pid_$PID&Mi_$IFC&Link_$LINK&Mode_$MODE$,",
    /* HardwareIds */
    L"USB\\Vid_$VID&Pid_$PID&Mi_$IFC&Link_$LINK&Mode_$MODE&Os_$OS$,"
    L"USB\\Vid_$VID&Pid_$PID&Class_$CLASS&SubClass_$SUBCLASS&Prot_$PROT&Link_$LINK&Mode_$MODE&Os_$OS$,"
    L"USB\\Vid_$VID&Pid_$PID&Class_$CLASS&SubClass_$SUBCLASS&Link_$LINK&Mode_$MODE&Os_$OS$,"
    L"$,",
    /* CompatibleIds */
    L"USB\\Class_$CLASS&SubClass_$SUBCLASS&Prot_$PROT&Link_$LINK&Mode_$MODE$,"
    L"USB\\Class_$CLASS&SubClass_$SUBCLASS&Link_$LINK&Mode_$MODE$,"
    L"$,",
};

// $GUID prints the descriptor bytes in stored order, without swapping: 00 11 22 33 begins
// "{00112233-". Without a usable GUID the expansion fails instead of falling back to the generic
// identifiers. GENERIC_HARDWARE_IDS carries the closing empty string, so it must stay last.
const DefaultIdTemplates MdlmIdTemplates = {
    /* DeviceId */
    L"USB\\Vid_$VID&Pid_$PID&Mi_$IFC$,",
    /* HardwareIds */
    L"USB\\Vid_$VID&Pid_$PID&Mi_$IFC&MDLM_$GUID&Os_$OS$,"
    L"USB\\Vid_$VID&Pid_$PID&Mi_$IFC&MDLM_$GUID$,"
    L"USB\\Vid_$VID&Pid_$PID&MDLM_$GUID&Os_$OS$,"
    L"USB\\Vid_$VID&Pid_$PID&MDLM_$GUID$,"
    GENERIC_HARDWARE_IDS,
    /* CompatibleIds */
    L"USB\\Class_$CLASS&SubClass_$SUBCLASS&Prot_$PROT&MDLM_$GUID$,"
    L"USB\\Class_$CLASS&SubClass_$SUBCLASS&MDLM_$GUID$,"
    L"USB\\Class_$CLASS&SubClass_$SUBCLASS&Prot_$PROT$,"
    L"USB\\Class_$CLASS&SubClass_$SUBCLASS$,"
    L"USB\\Class_$CLASS$,"
    L"$,",
};

// These need no GUID, link or mode. Identifiers run from narrow to wide, since Windows prefers
// earlier matches. Records sharing an interface number get the same DeviceId, so
// ORVACDCBUS_DisableDuplicateFunction keeps the first enabled one.
const DefaultIdTemplates GenericIdTemplates = {
    /* DeviceId */
    L"USB\\Vid_$VID&Pid_$PID&Mi_$IFC$,",
    /* HardwareIds */
    GENERIC_HARDWARE_IDS,
    /* CompatibleIds */
    L"USB\\Class_$CLASS&SubClass_$SUBCLASS&Prot_$PROT$,"
    L"USB\\Class_$CLASS&SubClass_$SUBCLASS$,"
    L"USB\\Class_$CLASS$,"
    L"$,",
};

/* The byte table of the reflected polynomial 0xA001 is the sum (exclusive or) of these two. */
const USHORT Crc16LowNibble[16] = {
    0x0000, 0xC0C1, 0xC181, 0x0140, 0xC301, 0x03C0, 0x0280, 0xC241,
    0xC601, 0x06C0, 0x0780, 0xC741, 0x0500, 0xC5C1, 0xC481, 0x0440,
};

// Indexed by the byte's upper four bits, the other table by its lower four. Byte 0x12 gives 0xCC01
// ^ 0xC181 = 0x0D80.
const USHORT Crc16HighNibble[16] = {
    0x0000, 0xCC01, 0xD801, 0x1400, 0xF001, 0x3C00, 0x2800, 0xE401,
    0xA001, 0x6C00, 0x7800, 0xB401, 0x5000, 0x9C01, 0x8801, 0x4400,
};
