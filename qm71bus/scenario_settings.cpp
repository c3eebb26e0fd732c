/*
 * The scenario settings of each function: its templates, disabled and hidden flags, MCPC link,
 * mode and per-function choice, merged interfaces and description, read from the scenario tree
 * of the bus device's driver key, and the default templates of its kind. Registry values are
 * outside input: strings are REG_SZ only and always end in a NUL. PASSIVE_LEVEL, at the bus
 * device's start or in a child's text query.
 */
#include "bus.h"
#include "function_parts.h"

namespace {

constexpr ULONG kInterfaceNumberLimit = 255;
constexpr ULONG kDisableValue = 1;
constexpr ULONG kPerTaModeOn = 1;
constexpr ULONG kPerTaModeOff = 0;
constexpr ULONG kMcpcValueLimit = 255;

ULONG InterfaceNumberOf(const FunctionRecord *Function)
{
    return Function->Interface != NULL ? Function->Interface->InterfaceNumber : 0;
}

/* A path of the function's scenario subtree; Extra serves the paths with a third number. */
NTSTATUS FormatPath(PUNICODE_STRING Path, PCWSTR Format, ULONG Scenario, const FunctionRecord *Function,
                    ULONG Extra = 0)
{
    Path->Length = Path->MaximumLength = 0;
    Path->Buffer = NULL;
    NTSTATUS status = ORVAUSB_FormatUnicodeString(Path, TRUE, Format, Scenario, InterfaceNumberOf(Function), Extra);
    if (!NT_SUCCESS(status))
        ORVAUSB_FreeUnicodeString(Path);
    return status;
}

/* Reads the DWORD of a scenario path into *Value (untouched when it cannot be read) and its
 * read status into *ReadStatus; returns the formatting status. */
NTSTATUS ReadScenarioDword(PDEVICE_OBJECT Pdo, PCWSTR Format, ULONG Scenario, const FunctionRecord *Function,
                           ULONG Extra, PULONG Value, NTSTATUS *ReadStatus)
{
    UNICODE_STRING path;
    NTSTATUS status = FormatPath(&path, Format, Scenario, Function, Extra);
    if (!NT_SUCCESS(status))
        return status;
    *ReadStatus = ORVAUSB_ReadDeviceRegistryPathDword(Pdo, path.Buffer, Value);
    ORVAUSB_FreeUnicodeString(&path);
    return STATUS_SUCCESS;
}

/* Reads the string of a scenario path into *Text (none when it cannot be read); returns the
 * formatting status. */
NTSTATUS ReadScenarioText(PDEVICE_OBJECT Pdo, PCWSTR Format, ULONG Scenario, const FunctionRecord *Function,
                          ULONG Extra, PWSTR *Text)
{
    *Text = NULL;
    UNICODE_STRING path;
    NTSTATUS status = FormatPath(&path, Format, Scenario, Function, Extra);
    if (!NT_SUCCESS(status))
        return status;
    ORVACDCBUS_ReadScenarioString(Pdo, path.Buffer, Text);
    ORVAUSB_FreeUnicodeString(&path);
    return STATUS_SUCCESS;
}

BOOLEAN BeginsWith(PCWSTR Text, PCWSTR Prefix)
{
    for (; *Prefix != 0; Text++, Prefix++) {
        if (*Text != *Prefix)
            return FALSE;
    }
    return TRUE;
}

VOID ReplaceTemplate(PWSTR *Slot, PWSTR Text)
{
    if (*Slot != NULL)
        ExFreePool(*Slot);
    *Slot = Text;
}

/* The three default templates of a kind into the function's empty slots. */
NTSTATUS SetDefaultTemplates(NTSTATUS Status, FunctionRecord *Function, const DefaultIdTemplates &Defaults)
{
    Status = ORVACDCBUS_SetDefaultTemplate(Status, &Function->DeviceIdTemplate, Defaults.DeviceId);
    Status = ORVACDCBUS_SetDefaultTemplate(Status, &Function->HardwareIdTemplate, Defaults.HardwareIds);
    return ORVACDCBUS_SetDefaultTemplate(Status, &Function->CompatibleIdTemplate, Defaults.CompatibleIds);
}

/* The interface's own EnableChildPerTAMode value (its McpcArbitration's per-function choice). */
VOID ApplyPerTaMode(McpcArbitration *Arbitration, FunctionRecord *Function, ULONG Value)
{
    KIRQL irql;
    KeAcquireSpinLock(&Arbitration->Lock, &irql);
    if (Value == kPerTaModeOn) {
        Arbitration->PerInterfacePerFunctionMode = 1;
        Arbitration->PerFunctionMode = 1;
        if (!Arbitration->PerFunctionModeAtGrouping) {
            Arbitration->Owner = NULL;
            Arbitration->CurrentMode = MCPC_NO_MODE;
            Function->Disabled = 0;
        }
    } else if (Value == kPerTaModeOff) {
        Arbitration->PerInterfacePerFunctionMode = 0;
        Arbitration->PerFunctionMode = 0;
        if (Arbitration->PerFunctionModeAtGrouping) {
            if (Function->McpcInterfaceMark && Arbitration->Initialised) {
                Arbitration->Owner = Function;
                Arbitration->CurrentMode = Arbitration->InitialMode;
                Function->Disabled = 0;
            } else {
                Function->Disabled = 1;
            }
        }
    }
    KeReleaseSpinLock(&Arbitration->Lock, irql);
}

/* The settings of one function by its kind and its interface's own class (first alternate
 * setting). */
NTSTATUS ReadKindSettings(PDEVICE_OBJECT Pdo, ULONG Scenario, FunctionRecord *Function, ULONG EnableWhcm)
{
    PUSB_INTERFACE_DESCRIPTOR d = FirstSettingOf(Function->Interface);
    const BOOLEAN communication = Function->Kind == FunctionCdcCommunication && d != NULL &&
                                  d->bInterfaceClass == CDC_COMMUNICATION_INTERFACE_CLASS;
    if (communication && d->bInterfaceSubClass == MCPC_SUBCLASS)
        return ORVACDCBUS_ReadMcpcScenario(Pdo, Scenario, Function);
    if (communication && d->bInterfaceSubClass == CDC_MDLM_SUBCLASS) {
        Function->McpcLink = 0;
        Function->McpcMode = 0;
        NTSTATUS status = ORVACDCBUS_MergeAdditionalInterfaces(Pdo, Scenario, Function);
        return SetDefaultTemplates(status, Function, MdlmIdTemplates);
    }
    if (Function->Kind == FunctionCdcCommunication) {
        Function->McpcLink = 0;
        Function->McpcMode = 0;
        if (communication && d->bInterfaceSubClass == CDC_WHCM_SUBCLASS && Function->Interface->Settings->NumEndpoints == 0 &&
            EnableWhcm == 0)
            Function->Disabled = 1;
        /* This kind's failures are ignored. */
        ORVACDCBUS_SetGenericTemplates(ORVACDCBUS_MergeAdditionalInterfaces(Pdo, Scenario, Function), Function);
        return STATUS_SUCCESS;
    }
    return ORVACDCBUS_SetGenericTemplates(ORVACDCBUS_MergeAdditionalInterfaces(Pdo, Scenario, Function), Function);
}

}  // namespace

extern "C" {

/* The walk reads the ring's first function afresh at every step: a merge may have taken it
 * into a member ring. */
NTSTATUS ORVACDCBUS_ReadScenarioIds(PDEVICE_OBJECT DeviceObject, FunctionRecord *FirstFunction, BusExtension *Bus)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (fdo == NULL || Bus == NULL)
        return STATUS_INVALID_PARAMETER;
    ULONG scenario = 0;
    ORVAUSB_ReadDeviceRegistryPathDword(fdo->Pdo, SCENARIO_NUMBER_PATH, &scenario);
    NTSTATUS status = STATUS_SUCCESS;
    FunctionRecord *root = FirstFunction != NULL ? FirstFunction->Parent : NULL;
    for (FunctionRecord *f = FirstFunction; f != NULL && NT_SUCCESS(status); f = FunctionRing::After(root->FirstChild, f)) {
        status = ORVACDCBUS_ReadScenarioTemplates(fdo->Pdo, scenario, f);
        if (NT_SUCCESS(status))
            status = ORVACDCBUS_ReadScenarioFlags(fdo->Pdo, scenario, f);
        if (NT_SUCCESS(status))
            status = ReadKindSettings(fdo->Pdo, scenario, f, Bus->EnableWHCM);
    }
    if (scenario == VIRTUAL_DEVICE_SCENARIO)
        ORVACDCBUS_CreateVirtualDevices(fdo, Bus);
    return status;
}

NTSTATUS ORVACDCBUS_ReadScenarioTemplates(PDEVICE_OBJECT Pdo, ULONG Scenario, FunctionRecord *Function)
{
    PWSTR text;
    NTSTATUS status = ReadScenarioText(Pdo, SCENARIO_HARDWARE_ID_PATH, Scenario, Function, 0, &text);
    if (!NT_SUCCESS(status))
        return status;
    ReplaceTemplate(&Function->DeviceIdTemplate, text);
    status = ReadScenarioText(Pdo, SCENARIO_HARDWARE_ID_LIST_PATH, Scenario, Function, 0, &text);
    if (!NT_SUCCESS(status))
        return status;
    ReplaceTemplate(&Function->HardwareIdTemplate, text);
    if (text != NULL && BeginsWith(text, MTP_HARDWARE_ID_PREFIX))
        Function->MtpMark = 1;
    status = ReadScenarioText(Pdo, SCENARIO_COMPATIBLE_ID_LIST_PATH, Scenario, Function, 0, &text);
    if (!NT_SUCCESS(status))
        return status;
    ReplaceTemplate(&Function->CompatibleIdTemplate, text);
    return STATUS_SUCCESS;
}

/* A missing DisableIfc disables a filler interface; NoDisplayInUI of the wrong type fails the
 * step, unless the interface's own MCPC choice is read, whose outcome then is the result. */
NTSTATUS ORVACDCBUS_ReadScenarioFlags(PDEVICE_OBJECT Pdo, ULONG Scenario, FunctionRecord *Function)
{
    ULONG disable = 0;
    NTSTATUS read = STATUS_SUCCESS;
    NTSTATUS status = ReadScenarioDword(Pdo, SCENARIO_DISABLE_PATH, Scenario, Function, 0, &disable, &read);
    if (!NT_SUCCESS(status))
        return status;
    const BOOLEAN disableRead = NT_SUCCESS(read);
    if (disableRead && disable == kDisableValue)
        Function->Disabled = 1;
    else if (read == STATUS_OBJECT_NAME_NOT_FOUND && Function->Interface != NULL && Function->Interface->Fake)
        Function->Disabled = 1;

    ULONG hidden = 0;
    status = ReadScenarioDword(Pdo, SCENARIO_NO_DISPLAY_PATH, Scenario, Function, 0, &hidden, &read);
    if (!NT_SUCCESS(status))
        return status;
    if (NT_SUCCESS(read) && hidden != 0)
        Function->NoDisplayInUI = 1;
    else if (!NT_SUCCESS(read) && read != STATUS_OBJECT_NAME_NOT_FOUND)
        status = read;

    auto *arbitration = Function->Interface != NULL ? static_cast<McpcArbitration *>(Function->Interface->Auxiliary)
                                                    : NULL;
    if (arbitration == NULL || (disableRead && disable != 0))
        return status;
    ULONG choice = 0;
    status = ReadScenarioDword(Pdo, SCENARIO_PER_TA_MODE_PATH, Scenario, Function, 0, &choice, &read);
    if (!NT_SUCCESS(status))
        return status;
    if (NT_SUCCESS(read))
        ApplyPerTaMode(arbitration, Function, choice);
    return STATUS_SUCCESS;
}

NTSTATUS ORVACDCBUS_ReadMcpcScenario(PDEVICE_OBJECT Pdo, ULONG Scenario, FunctionRecord *Function)
{
    NTSTATUS status = ORVACDCBUS_MergeAdditionalInterfaces(Pdo, Scenario, Function);
    if (!NT_SUCCESS(status))
        return status;
    auto *arbitration = static_cast<McpcArbitration *>(Function->Interface->Auxiliary);
    const BOOLEAN perFunction =
        arbitration != NULL && (arbitration->PerFunctionMode || arbitration->PerInterfacePerFunctionMode);
    ULONG link = Function->McpcLink;
    ULONG mode = Function->McpcMode;
    if (!perFunction) {
        NTSTATUS read;
        status = ReadScenarioDword(Pdo, SCENARIO_LINK_PATH, Scenario, Function, 0, &link, &read);
        if (NT_SUCCESS(status))
            status = ReadScenarioDword(Pdo, SCENARIO_MODE_PATH, Scenario, Function, 0, &mode, &read);
        if (!NT_SUCCESS(status))
            return status;
    }
    Function->McpcLink = link;
    Function->McpcMode = mode;
    if (link > kMcpcValueLimit || mode > kMcpcValueLimit)
        Function->Disabled = 1;
    return SetDefaultTemplates(STATUS_SUCCESS, Function, McpcIdTemplates);
}

/* Indexes from 0000 up to the first that cannot be read; numbers above 255 are skipped. */
NTSTATUS ORVACDCBUS_MergeAdditionalInterfaces(PDEVICE_OBJECT Pdo, ULONG Scenario, FunctionRecord *Function)
{
    for (ULONG index = 0;; index++) {
        ULONG number = 0;
        NTSTATUS read;
        NTSTATUS status = ReadScenarioDword(Pdo, SCENARIO_ADDITIONAL_PATH, Scenario, Function, index, &number, &read);
        if (!NT_SUCCESS(status))
            return status;
        if (!NT_SUCCESS(read))
            return STATUS_SUCCESS;
        if (number <= kInterfaceNumberLimit && Function->Parent != NULL)
            ORVACDCBUS_MergeFunction(Function, FunctionOfInterface(Function->Parent, number));
    }
}

NTSTATUS ORVACDCBUS_SetGenericTemplates(NTSTATUS Status, FunctionRecord *Function)
{
    return SetDefaultTemplates(Status, Function, GenericIdTemplates);
}

NTSTATUS ORVACDCBUS_SetDefaultTemplate(NTSTATUS Status, PWSTR *Slot, IdTemplate Default)
{
    if (!NT_SUCCESS(Status) || *Slot != NULL)
        return Status;
    SIZE_T chars = 0;
    while (Default[chars] != 0)
        chars++;
    const SIZE_T bytes = (chars + 2) * sizeof(WCHAR);
    auto *copy = static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPool, bytes, FRAMEWORK_POOL_TAG));
    if (copy == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlCopyMemory(copy, Default, chars * sizeof(WCHAR));
    copy[chars] = 0;
    copy[chars + 1] = 0;
    *Slot = copy;
    return STATUS_SUCCESS;
}

NTSTATUS ORVACDCBUS_ReadScenarioString(PDEVICE_OBJECT Pdo, PCWSTR ValuePath, PWSTR *String)
{
    if (String == NULL)
        return STATUS_INVALID_PARAMETER;
    PWSTR copy = NULL;
    NTSTATUS status = ORVAUSB_QueryDeviceRegistryPath(Pdo, ValuePath, ORVACDCBUS_StringQueryRoutine, &copy);
    if (!NT_SUCCESS(status)) {
        if (copy != NULL)
            ExFreePool(copy);
        return status;
    }
    *String = copy;
    return STATUS_SUCCESS;
}

/* The query does not expand or split values (RTL_QUERY_REGISTRY_NOEXPAND), so a multi-string or
 * an expandable string arrives with its own type and is refused. */
NTSTATUS NTAPI ORVACDCBUS_StringQueryRoutine(PWSTR ValueName, ULONG ValueType, PVOID ValueData, ULONG ValueLength,
                                             PVOID Context, PVOID EntryContext)
{
    UNREFERENCED_PARAMETER(ValueName);
    UNREFERENCED_PARAMETER(Context);
    auto *out = static_cast<PWSTR *>(EntryContext);
    if (ValueType != REG_SZ || out == NULL)
        return STATUS_UNSUCCESSFUL;
    if (ValueLength == 0)
        return STATUS_INVALID_PARAMETER;
    if (ValueData == NULL)
        return STATUS_UNSUCCESSFUL;
    const ULONG chars = ValueLength / sizeof(WCHAR);
    auto *copy = static_cast<PWSTR>(
        ExAllocatePoolWithTag(NonPagedPool, (SIZE_T)ValueLength + sizeof(WCHAR), FRAMEWORK_POOL_TAG));
    if (copy == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlCopyMemory(copy, ValueData, (SIZE_T)chars * sizeof(WCHAR));
    copy[chars] = 0;
    if (*out != NULL)
        ExFreePool(*out);
    *out = copy;
    return STATUS_SUCCESS;
}

NTSTATUS ORVACDCBUS_ReadScenarioDescription(PDEVICE_OBJECT DeviceObject, FunctionRecord *Function, PWSTR *Text,
                                            LCID Locale)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (fdo == NULL || Function == NULL || Text == NULL)
        return STATUS_INVALID_PARAMETER;
    ULONG scenario = 0;
    ORVAUSB_ReadDeviceRegistryPathDword(fdo->Pdo, SCENARIO_NUMBER_PATH, &scenario);
    NTSTATUS status = ReadScenarioText(fdo->Pdo, SCENARIO_LOCALE_DESCRIPTION_PATH, scenario, Function, Locale, Text);
    if (!NT_SUCCESS(status) || *Text != NULL)
        return status;
    return ReadScenarioText(fdo->Pdo, SCENARIO_DEFAULT_DESCRIPTION_PATH, scenario, Function, 0, Text);
}

}  /* extern "C" */
