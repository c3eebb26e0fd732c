/*
 * The identifier lists of each function: its keyword values (device and interface codes, the
 * MDLM GUID, the MCPC link and mode) and the expansion of its three templates through the
 * formatter's sink. Templates come from the registry: the scan stops at the template's NUL and
 * refuses every escape it does not know. PASSIVE_LEVEL at the bus device's start; the expansion
 * itself runs at any IRQL up to DISPATCH_LEVEL.
 */
#include "bus.h"
#include "function_parts.h"

namespace {

constexpr WCHAR kEscape = L'$';
constexpr WCHAR kListSeparator = L',';
constexpr WCHAR kOpenBrace = L'{';
constexpr WCHAR kCloseBrace = L'}';
constexpr ULONG kMcpcValueLimit = 255;
/* The MDLM functional descriptor: its GUID at offsets 5 to 20, trusted only when another
 * class-specific descriptor of the interface starts at least this far after it. */
constexpr UCHAR kMdlmSubtype = 0x12;
constexpr UCHAR kMdlmGuidOffset = 5;
constexpr ULONG kMdlmDescriptorSpan = 21;
/* OsVersionCode values of the OS keyword. */
constexpr ULONG kOsNtFirst = 4;
constexpr ULONG kOsNtLast = 12;

BOOLEAN IsKeywordCharacter(WCHAR c)
{
    return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9');
}

/* The keyword Length characters at Name names among the known ones, or none. */
const IdTemplateKeyword *FindKeyword(const IdTemplateKeyword *Keywords, ULONG KnownCount, const WCHAR *Name,
                                     ULONG Length)
{
    for (ULONG k = 0; k < KnownCount; k++) {
        PCWSTR known = Keywords[k].Name;
        ULONG i = 0;
        while (i < Length && known[i] != 0 && known[i] == Name[i])
            i++;
        if (i == Length && known[i] == 0)
            return &Keywords[k];
    }
    return NULL;
}

/* Appends through the sink; FALSE when it did not take them all. */
BOOLEAN Append(FormatSinkContext *Sink, const WCHAR *Chars, ULONG Count)
{
    return Count == 0 || ORVAUSB_FormatSink(Sink, Chars, Count) == (LONG)Count;
}

/* The failure of a scan: the sink's own, or STATUS_UNSUCCESSFUL for the template. */
NTSTATUS ScanFailure(const FormatSinkContext *Sink)
{
    return NT_SUCCESS(Sink->Status) ? STATUS_UNSUCCESSFUL : Sink->Status;
}

/* The 16 GUID bytes of the interface's MDLM descriptor, or none. */
const UCHAR *MdlmGuidOf(const FunctionRecord *Function)
{
    PUSB_INTERFACE_DESCRIPTOR setting = FirstSettingOf(Function->Interface);
    PUSB_CONFIGURATION_DESCRIPTOR kept =
        Function->Interface != NULL && Function->Interface->Configuration != NULL
            ? Function->Interface->Configuration->Descriptor
            : NULL;
    if (setting == NULL || kept == NULL)
        return NULL;
    PUSB_COMMON_DESCRIPTOR mdlm = ORVAUSB_FindClassDescriptor(kept, setting, CS_INTERFACE_DESCRIPTOR_TYPE, kMdlmSubtype);
    if (mdlm == NULL)
        return NULL;
    PUSB_COMMON_DESCRIPTOR next = ORVAUSB_FindClassDescriptor(kept, mdlm, CS_INTERFACE_DESCRIPTOR_TYPE, DESCRIPTOR_MATCH_ANY);
    if (next == NULL || (ULONG_PTR)(reinterpret_cast<PUCHAR>(next) - reinterpret_cast<PUCHAR>(mdlm)) < kMdlmDescriptorSpan)
        return NULL;
    return reinterpret_cast<const UCHAR *>(mdlm) + kMdlmGuidOffset;
}

PCWSTR OsTextOf(ULONG OsVersionCode)
{
    if (OsVersionCode == OS_VERSION_LEGACY)
        return L"95";
    return OsVersionCode >= kOsNtFirst && OsVersionCode <= kOsNtLast ? L"NT" : L"9x";
}

/* The keyword values of one function, in their order; the first failure stops the formatting
 * and leaves the rest empty. *Known is how many of the table are known. */
NTSTATUS FormatKeywordValues(FdoExtension *Bus, const FunctionRecord *Function, IdTemplateKeyword *Keywords,
                             ULONG *Known)
{
    const PUSB_DEVICE_DESCRIPTOR device = Bus->DeviceDescriptor;
    if (device == NULL || Function->Interface == NULL)
        return STATUS_INVALID_PARAMETER;
    const BOOLEAN mdlm = Function->Class == CDC_COMMUNICATION_INTERFACE_CLASS && Function->SubClass == CDC_MDLM_SUBCLASS;
    const UCHAR *guid = mdlm ? MdlmGuidOf(Function) : NULL;
    const BOOLEAN linkAndMode = Function->Kind == FunctionCdcCommunication && Function->McpcLink <= kMcpcValueLimit &&
                                Function->McpcMode <= kMcpcValueLimit;
    *Known = guid != NULL || linkAndMode ? IdKeywordCount : ID_KEYWORDS_ALWAYS;

    NTSTATUS status = ORVAUSB_FormatUnicodeString(&Keywords[KeywordVid].Value, TRUE, L"%04x", device->idVendor);
    if (NT_SUCCESS(status))
        status = ORVAUSB_FormatUnicodeString(&Keywords[KeywordPid].Value, TRUE, L"%04x", device->idProduct);
    if (NT_SUCCESS(status))
        status = ORVAUSB_FormatUnicodeString(&Keywords[KeywordRev].Value, TRUE, L"%04x", device->bcdDevice);
    if (NT_SUCCESS(status))
        status = ORVAUSB_FormatUnicodeString(&Keywords[KeywordOs].Value, TRUE, L"%ls",
                                             OsTextOf(Bus->Globals->OsVersionCode));
    if (NT_SUCCESS(status))
        status = ORVAUSB_FormatUnicodeString(&Keywords[KeywordIfc].Value, TRUE, L"%02x",
                                             Function->Interface->InterfaceNumber);
    if (NT_SUCCESS(status))
        status = ORVAUSB_FormatUnicodeString(&Keywords[KeywordClass].Value, TRUE, L"%02x", Function->Class);
    if (NT_SUCCESS(status))
        status = ORVAUSB_FormatUnicodeString(&Keywords[KeywordSubClass].Value, TRUE, L"%02x", Function->SubClass);
    if (NT_SUCCESS(status))
        status = ORVAUSB_FormatUnicodeString(&Keywords[KeywordProt].Value, TRUE, L"%02x", Function->Protocol);
    if (NT_SUCCESS(status) && guid != NULL)
        status = ORVAUSB_FormatUnicodeString(&Keywords[KeywordGuid].Value, TRUE,
                                             L"{%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                                             guid[0], guid[1], guid[2], guid[3], guid[4], guid[5], guid[6], guid[7],
                                             guid[8], guid[9], guid[10], guid[11], guid[12], guid[13], guid[14],
                                             guid[15]);
    if (NT_SUCCESS(status) && linkAndMode)
        status = ORVAUSB_FormatUnicodeString(&Keywords[KeywordLink].Value, TRUE, L"%02x", Function->McpcLink);
    if (NT_SUCCESS(status) && linkAndMode)
        status = ORVAUSB_FormatUnicodeString(&Keywords[KeywordMode].Value, TRUE, L"%02x", Function->McpcMode);
    return status;
}

VOID FreeLists(FunctionRecord *Function)
{
    ORVAUSB_FreeUnicodeString(&Function->DeviceIdList);
    ORVAUSB_FreeUnicodeString(&Function->HardwareIdList);
    ORVAUSB_FreeUnicodeString(&Function->CompatibleIdList);
}

BOOLEAN IsEmptyTemplate(PCWSTR Template) { return Template == NULL || Template[0] == 0; }

/* An earlier enabled function of the ring with the same device identifier and interface number:
 * its child would have the same instance path. */
BOOLEAN DuplicatesEarlierFunction(FunctionRecord *First, FunctionRecord *Function)
{
    const PCUNICODE_STRING id = &Function->DeviceIdList;
    for (FunctionRecord *f = First; f != NULL && f != Function; f = FunctionRing::After(First, f)) {
        if (f->Disabled || f->Interface == NULL ||
            f->Interface->InterfaceNumber != Function->Interface->InterfaceNumber || f->DeviceIdList.Length != id->Length)
            continue;
        if (RtlCompareMemory(f->DeviceIdList.Buffer, id->Buffer, id->Length) == id->Length)
            return TRUE;
    }
    return FALSE;
}

}  // namespace

extern "C" {

NTSTATUS ORVACDCBUS_BuildFunctionIds(PDEVICE_OBJECT DeviceObject, FunctionRecord *FirstFunction)
{
    for (FunctionRecord *f = FirstFunction; f != NULL; f = FunctionRing::After(FirstFunction, f)) {
        if (f->Disabled)
            continue;
        NTSTATUS status = ORVACDCBUS_SetTemplateValues(DeviceObject, f);
        if (!NT_SUCCESS(status))
            return status;
        ORVACDCBUS_DisableDuplicateFunction(FirstFunction, f);
    }
    return STATUS_SUCCESS;
}

BOOLEAN ORVACDCBUS_DisableDuplicateFunction(FunctionRecord *FirstFunction, FunctionRecord *Function)
{
    if (Function->Disabled || Function->Interface == NULL || !DuplicatesEarlierFunction(FirstFunction, Function))
        return FALSE;
    Function->Disabled = 1;
    FreeLists(Function);
    return TRUE;
}

NTSTATUS ORVACDCBUS_SetTemplateValues(PDEVICE_OBJECT DeviceObject, FunctionRecord *Function)
{
    FdoExtension *bus = FdoOf(DeviceObject);
    if (bus == NULL || Function == NULL)
        return STATUS_INVALID_PARAMETER;
    IdTemplateKeyword keywords[IdKeywordCount];
    for (ULONG k = 0; k < IdKeywordCount; k++) {
        keywords[k].Name = IdKeywordNames[k];
        keywords[k].Value.Length = keywords[k].Value.MaximumLength = 0;
        keywords[k].Value.Buffer = NULL;
    }
    ULONG known = ID_KEYWORDS_ALWAYS;
    NTSTATUS status = FormatKeywordValues(bus, Function, keywords, &known);
    FreeLists(Function);
    if (IsEmptyTemplate(Function->DeviceIdTemplate) || IsEmptyTemplate(Function->HardwareIdTemplate) ||
        IsEmptyTemplate(Function->CompatibleIdTemplate)) {
        Function->Disabled = 1;
    } else {
        status = ORVACDCBUS_ExpandIdTemplate(&Function->DeviceIdList, keywords, known, Function->DeviceIdTemplate);
        if (NT_SUCCESS(status))
            Function->DeviceIdList.Length += sizeof(WCHAR);
        if (NT_SUCCESS(status))
            status = ORVACDCBUS_ExpandIdTemplate(&Function->HardwareIdList, keywords, known, Function->HardwareIdTemplate);
        if (NT_SUCCESS(status))
            status = ORVACDCBUS_ExpandIdTemplate(&Function->CompatibleIdList, keywords, known,
                                                 Function->CompatibleIdTemplate);
    }
    for (ULONG k = 0; k < IdKeywordCount; k++)
        ORVAUSB_FreeUnicodeString(&keywords[k].Value);
    return status;
}

NTSTATUS ORVACDCBUS_ExpandIdTemplate(PUNICODE_STRING Out, const IdTemplateKeyword *Keywords, ULONG KnownCount,
                                     IdTemplate Template)
{
    if (Out == NULL || Template == NULL || (Keywords == NULL && KnownCount != 0))
        return STATUS_INVALID_PARAMETER;
    FormatSinkContext sink = {Out, STATUS_SUCCESS, TRUE};
    NTSTATUS status = ORVACDCBUS_ExpandTemplateText(&sink, Keywords, KnownCount, Template);
    /* The NUL after the text, through the bounded copy: without room the last character goes. */
    const WCHAR zero = 0;
    if (ORVAUSB_CopyToBufferAt(Out->Buffer, Out->MaximumLength, Out->Length, &zero, sizeof zero) != sizeof zero) {
        if (Out->Length >= sizeof(WCHAR)) {
            Out->Length -= sizeof(WCHAR);
            Out->Buffer[Out->Length / sizeof(WCHAR)] = 0;
        }
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    return status;
}

NTSTATUS ORVACDCBUS_ExpandTemplateText(FormatSinkContext *Sink, const IdTemplateKeyword *Keywords, ULONG KnownCount,
                                       IdTemplate Template)
{
    const WCHAR *p = Template;
    for (;;) {
        const WCHAR *literal = p;
        while (*p != 0 && *p != kEscape)
            p++;
        if (!Append(Sink, literal, (ULONG)(p - literal)))
            return ScanFailure(Sink);
        if (*p == 0)
            return STATUS_SUCCESS;
        p++;
        if (*p == kEscape || *p == kListSeparator) {
            const WCHAR one = *p == kEscape ? kEscape : 0;
            if (!Append(Sink, &one, 1))
                return ScanFailure(Sink);
            p++;
            continue;
        }
        const BOOLEAN braced = *p == kOpenBrace;
        if (braced)
            p++;
        const WCHAR *name = p;
        while (IsKeywordCharacter(*p))
            p++;
        const ULONG length = (ULONG)(p - name);
        if (braced) {
            if (*p != kCloseBrace)
                return STATUS_UNSUCCESSFUL;
            p++;
        } else if (length == 0) {
            return STATUS_UNSUCCESSFUL;
        }
        const IdTemplateKeyword *keyword = FindKeyword(Keywords, KnownCount, name, length);
        if (keyword == NULL)
            return STATUS_UNSUCCESSFUL;
        if (!Append(Sink, keyword->Value.Buffer, keyword->Value.Length / sizeof(WCHAR)))
            return ScanFailure(Sink);
    }
}

}  /* extern "C" */
