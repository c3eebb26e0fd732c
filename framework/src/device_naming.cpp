/*
 * Creation and naming of a framework device object: the instance number (the wanted
 * SavedInstanceNumber unless another device of the driver object holds it), the device and
 * link names built from the descriptor's templates or from PublishedDeviceName with the
 * number in their trailing characters, and publishing.
 */
#include <framework/device.h>
#include <framework/strings.h>

namespace {

constexpr ULONG kInstanceMapBytes = INSTANCE_NUMBER_LIMIT / 8;
constexpr ULONG kDigitsReplaced = 3;
constexpr WCHAR kNumberMark = L'#';

/* The two single values naming uses; the bus build's reader and writer name them themselves. */
NTSTATUS SaveInstanceNumber(PDEVICE_OBJECT Pdo, ULONG Number)
{
#ifdef ORVAUSB_BUS_VARIANT
    return ORVAUSB_WriteDeviceRegistryDword(Pdo, PLUGPLAY_REGKEY_DRIVER, &Number);
#else
    return ORVAUSB_WriteDeviceRegistryDword(Pdo, PLUGPLAY_REGKEY_DRIVER, L"SavedInstanceNumber", &Number);
#endif
}

NTSTATUS ReadPublishedName(PDEVICE_OBJECT Pdo, PWSTR *Name)
{
#ifdef ORVAUSB_BUS_VARIANT
    return ORVAUSB_ReadDeviceRegistryString(Pdo, PLUGPLAY_REGKEY_DRIVER, Name);
#else
    return ORVAUSB_ReadDeviceRegistryString(Pdo, PLUGPLAY_REGKEY_DRIVER, L"PublishedDeviceName", Name);
#endif
}

struct InstanceMap {
    UCHAR Bits[kInstanceMapBytes];
};

BOOLEAN Taken(const InstanceMap &Map, ULONG Number) { return (Map.Bits[Number / 8] & (1u << (Number % 8))) != 0; }

/* What the driver object's devices use: their numbers, one past the highest, and how many
 * are not removed. A number beyond the map is refused. */
NTSTATUS SurveyInstances(DriverGlobals *Globals, InstanceMap *Map, ULONG *End, ULONG *Live)
{
    RtlZeroMemory(Map, sizeof *Map);
    *End = 0;
    *Live = 0;
    for (PLIST_ENTRY link = Globals->FrameworkDeviceList.Flink; link != &Globals->FrameworkDeviceList;
         link = link->Flink) {
        const FdoExtension *other = CONTAINING_RECORD(link, FdoExtension, FrameworkDeviceLink);
        if (other->InstanceNumber >= INSTANCE_NUMBER_LIMIT)
            return STATUS_UNSUCCESSFUL;
        Map->Bits[other->InstanceNumber / 8] |= (UCHAR)(1u << (other->InstanceNumber % 8));
        if (other->InstanceNumber + 1 > *End)
            *End = other->InstanceNumber + 1;
        if (!other->Removed)
            (*Live)++;
    }
    return STATUS_SUCCESS;
}

/* The lowest number the map leaves free below End, scanned a byte at a time; End rounded up to
 * a whole byte when every one of them is taken. */
ULONG LowestFree(const InstanceMap &Map, ULONG End)
{
    ULONG bytes = (End + 7) / 8;
    for (ULONG i = 0; i < bytes; i++) {
        if (Map.Bits[i] == 0xFF)
            continue;
        for (ULONG bit = 0; bit < 8; bit++) {
            if ((Map.Bits[i] & (1u << bit)) == 0)
                return i * 8 + bit;
        }
    }
    return bytes * 8;
}

/* Writes each other live device's own number into its key where the key has none. */
VOID SaveOtherInstanceNumbers(DriverGlobals *Globals)
{
    for (PLIST_ENTRY link = Globals->FrameworkDeviceList.Flink; link != &Globals->FrameworkDeviceList;
         link = link->Flink) {
        const FdoExtension *other = CONTAINING_RECORD(link, FdoExtension, FrameworkDeviceLink);
        if (other->Removed || other->Pdo == NULL)
            continue;
        ULONG saved;
        if (ORVAUSB_ReadDeviceRegistryDword(other->Pdo, PLUGPLAY_REGKEY_DRIVER, L"SavedInstanceNumber", &saved) ==
            STATUS_OBJECT_NAME_NOT_FOUND)
            SaveInstanceNumber(other->Pdo, other->InstanceNumber);
    }
}

/* The instance number, and SavedInstanceNumber written once a second
 * device exists so that each keeps its number. A saved number beyond the map counts as absent. */
NTSTATUS ChooseInstanceNumber(DriverGlobals *Globals, PDEVICE_OBJECT Pdo, ULONG *Number)
{
    ULONG wanted = 0;
    BOOLEAN saved = NT_SUCCESS(
        ORVAUSB_ReadDeviceRegistryDword(Pdo, PLUGPLAY_REGKEY_DRIVER, L"SavedInstanceNumber", &wanted));
    if (saved && (LONG)wanted < 0)
        wanted = 0;
    if (saved && wanted >= INSTANCE_NUMBER_LIMIT) {
        saved = FALSE;
        wanted = 0;
    }
    if (!saved)
        wanted = 0;

    InstanceMap map;
    ULONG end, live;
    NTSTATUS status = SurveyInstances(Globals, &map, &end, &live);
    if (!NT_SUCCESS(status))
        return status;
    ULONG number = wanted < end && Taken(map, wanted) ? LowestFree(map, end) : wanted;

    if (!saved && live > 0) {
        SaveInstanceNumber(Pdo, number);
        SaveOtherInstanceNumbers(Globals);
    }
    *Number = number;
    return STATUS_SUCCESS;
}

/* A counted view of a template: at most its buffer size, up to its terminating zero. */
UNICODE_STRING TemplateView(PCWSTR Template, ULONGLONG BufferBytes)
{
    UNICODE_STRING view;
    view.Buffer = const_cast<PWSTR>(Template);
    ULONG chars = 0;
    if (Template != NULL) {
        ULONGLONG limit = BufferBytes != 0 ? BufferBytes / sizeof(WCHAR) : 0x7FFE;
        while (chars < limit && Template[chars] != 0)
            chars++;
    }
    view.Length = (USHORT)(chars * sizeof(WCHAR));
    view.MaximumLength = view.Length;
    return view;
}

UNICODE_STRING View(PCWSTR Text)
{
    UNICODE_STRING view;
    RtlInitUnicodeString(&view, Text);
    return view;
}

/* The characters a PublishedDeviceName needs after it for the number to go in. */
PCWSTR SuffixFor(PCWSTR Name)
{
    ULONG chars = 0;
    while (Name[chars] != 0)
        chars++;
    if (chars > kDigitsReplaced && Name[chars - 1] == kNumberMark && Name[chars - 2] == kNumberMark &&
        Name[chars - 3] == kNumberMark)
        return L"";
    if (chars >= 1 && Name[chars - 1] == kNumberMark && (chars == 1 || Name[chars - 2] != kNumberMark))
        return L"##";
    return L"xxx";
}

/* The link and device names, from PublishedDeviceName or the descriptor's templates. */
NTSTATUS BuildNames(const DriverDescriptor *Descriptor, PDEVICE_OBJECT Pdo, PUNICODE_STRING LinkName,
                    PUNICODE_STRING DeviceName)
{
    RtlZeroMemory(LinkName, sizeof *LinkName);
    RtlZeroMemory(DeviceName, sizeof *DeviceName);
    PWSTR published = NULL;
    NTSTATUS status;
    if (NT_SUCCESS(ReadPublishedName(Pdo, &published)) && published != NULL) {
        UNICODE_STRING name = View(published);
        UNICODE_STRING suffix = View(SuffixFor(published));
        UNICODE_STRING dosDevices = View(L"\\DosDevices\\");
        UNICODE_STRING device = View(L"\\Device\\");
        status = ORVAUSB_ConcatUnicodeStrings(LinkName, &dosDevices, &name, &suffix);
        if (NT_SUCCESS(status))
            status = ORVAUSB_ConcatUnicodeStrings(DeviceName, &device, &name, &suffix);
        ExFreePool(published);
    } else {
        UNICODE_STRING link = TemplateView(Descriptor->LinkNameTemplate, Descriptor->LinkNameBufferSize);
        UNICODE_STRING device = TemplateView(Descriptor->DeviceNameTemplate, Descriptor->DeviceNameBufferSize);
        status = ORVAUSB_DuplicateUnicodeString(LinkName, &link);
        if (NT_SUCCESS(status))
            status = ORVAUSB_DuplicateUnicodeString(DeviceName, &device);
    }
    if (!NT_SUCCESS(status)) {
        ORVAUSB_FreeUnicodeString(LinkName);
        ORVAUSB_FreeUnicodeString(DeviceName);
    }
    return status;
}

/* IoCreateDevice with a zeroed FdoExtension whose reference counts and events rest; a name
 * below the device is always checked against the device's own security. */
NTSTATUS CreateFrameworkDeviceObject(PDRIVER_OBJECT DriverObject, PUNICODE_STRING DeviceName, ULONG DeviceType,
                                     ULONG Characteristics, BOOLEAN Exclusive, PDEVICE_OBJECT *DeviceObject)
{
    *DeviceObject = NULL;
    PDEVICE_OBJECT device = NULL;
    NTSTATUS status = IoCreateDevice(DriverObject, sizeof(FdoExtension), DeviceName, DeviceType,
                                     Characteristics | FILE_DEVICE_SECURE_OPEN, Exclusive, &device);
    if (!NT_SUCCESS(status))
        return status;
    FdoExtension *fdo = FdoOf(device);
    RtlZeroMemory(fdo, sizeof *fdo);
    fdo->IoCount = 0;
    fdo->PowerIoCount = 0;
    KeInitializeEvent(&fdo->RemoveEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&fdo->IoQuietEvent, NotificationEvent, TRUE);
    KeInitializeEvent(&fdo->PowerDrainEvent, NotificationEvent, TRUE);
    *DeviceObject = device;
    return STATUS_SUCCESS;
}

/* Takes the device back out of its driver object's list and count, frees its names and
 * deletes the device object: what a failed publish leaves. */
VOID UndoCreation(PDEVICE_OBJECT DeviceObject, FdoExtension *Fdo)
{
    RemoveEntryList(&Fdo->FrameworkDeviceLink);
    InterlockedDecrement(&Fdo->Globals->DeviceCount);
    Fdo->Globals = NULL;
    ORVAUSB_FreeUnicodeString(&Fdo->LinkName);
    ORVAUSB_FreeUnicodeString(&Fdo->DeviceName);
    IoDeleteDevice(DeviceObject);
}

}  // namespace

extern "C" {

ULONG ORVAUSB_FormatInstanceName(PUNICODE_STRING Name, ULONG Number)
{
    ULONG chars = Name->Length / sizeof(WCHAR);
    PWSTR text = Name->Buffer;
    const ULONG lastThree = Number % 1000;
    WCHAR digits[kDigitsReplaced] = {(WCHAR)(L'0' + lastThree / 100), (WCHAR)(L'0' + lastThree / 10 % 10),
                                     (WCHAR)(L'0' + lastThree % 10)};
    ULONG first, count;
    if (chars >= kDigitsReplaced && text[chars - 1] == kNumberMark && text[chars - 2] == kNumberMark &&
        text[chars - 3] == kNumberMark) {
        count = Number >= 1000 || lastThree >= 100 ? 3 : lastThree >= 10 ? 2 : 1;
        first = chars - kDigitsReplaced;
        chars = first + count;
    } else {
        count = chars < kDigitsReplaced ? chars : kDigitsReplaced;
        first = chars - count;
    }
    for (ULONG i = 0; i < count; i++)
        text[first + i] = digits[kDigitsReplaced - count + i];
    Name->Length = (USHORT)(chars * sizeof(WCHAR));
    if (Name->MaximumLength >= Name->Length + sizeof(WCHAR))
        text[chars] = 0;
    return chars;
}

NTSTATUS ORVAUSB_CreateDevice(const DriverDescriptor *Descriptor, PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT Pdo,
                              DriverGlobals *Globals, PDEVICE_OBJECT *DeviceObject)
{
    *DeviceObject = NULL;
    ULONG instance = 0;
    NTSTATUS status = ChooseInstanceNumber(Globals, Pdo, &instance);
    if (!NT_SUCCESS(status))
        return status;

    UNICODE_STRING linkName, deviceName;
    status = BuildNames(Descriptor, Pdo, &linkName, &deviceName);
    if (!NT_SUCCESS(status))
        return status;
    ULONG byInstance = 0;
    if (!NT_SUCCESS(ORVAUSB_ReadDeviceRegistryDword(Pdo, PLUGPLAY_REGKEY_DRIVER, L"UseInstanceNumberForSymLink",
                                                    &byInstance)))
        byInstance = 0;
    ORVAUSB_FormatInstanceName(&linkName, byInstance != 0 ? instance : instance + 1);
    ORVAUSB_FormatInstanceName(&deviceName, instance);

    PDEVICE_OBJECT device = NULL;
    status = CreateFrameworkDeviceObject(DriverObject, deviceName.Length != 0 ? &deviceName : NULL,
                                         Descriptor->DeviceType, 0, TRUE, &device);
    if (!NT_SUCCESS(status)) {
        ORVAUSB_FreeUnicodeString(&linkName);
        ORVAUSB_FreeUnicodeString(&deviceName);
        return status;
    }

    FdoExtension *fdo = FdoOf(device);
    KeInitializeSpinLock(&fdo->ExtensionLock);
    InitializeListHead(&fdo->HoldQueue);
    fdo->PnpState = PnpNotStarted;
    fdo->PreviousPnpState = PnpNotStarted;

    fdo->NotStarted = TRUE;
    fdo->DriverObject = DriverObject;
    fdo->Globals = Globals;
    InterlockedIncrement(&Globals->DeviceCount);
    fdo->DeviceObject = device;
    fdo->UrbTimeout = 0;
    fdo->InstanceNumber = instance;
    fdo->UseInstanceNumberForSymLink = byInstance;
    /* A PublishDevice hook may look at its device through these. */
    fdo->Descriptor = Descriptor;
    fdo->Pdo = Pdo;
    InsertTailList(&Globals->FrameworkDeviceList, &fdo->FrameworkDeviceLink);
    for (ULONG major = 0; major < FRAMEWORK_MAJOR_COUNT; major++)
        fdo->DispatchTable[major] = Globals->SavedDispatch[major];
    fdo->DeviceName = deviceName;
    fdo->LinkName = linkName;

    /* A descriptor without templates makes an unnamed device, which has nothing to publish. */
    if (Descriptor->PublishDevice != NULL)
        status = Descriptor->PublishDevice(device);
    else if (fdo->LinkName.Length != 0 && fdo->DeviceName.Length != 0)
        status = IoCreateUnprotectedSymbolicLink(&fdo->LinkName, &fdo->DeviceName);
    if (!NT_SUCCESS(status)) {
        UndoCreation(device, fdo);
        return status;
    }
    *DeviceObject = device;
    return STATUS_SUCCESS;
}

#ifdef ORVAUSB_BUS_VARIANT
NTSTATUS ORVAUSB_CreateDeviceObject(PDRIVER_OBJECT DriverObject, PUNICODE_STRING DeviceName, ULONG DeviceType,
                                    ULONG Characteristics, BOOLEAN Exclusive, PDEVICE_OBJECT *DeviceObject)
{
    return CreateFrameworkDeviceObject(DriverObject, DeviceName, DeviceType, Characteristics, Exclusive, DeviceObject);
}
#endif

}  /* extern "C" */
