/*
 * The identity of each function's child: the scenario settings of its interface (the
 * "Scenarios" subkey of the bus device's driver key), the identifier templates and their
 * keywords, the hardware, compatible and device identifier lists expanded from them, and the
 * answers to the identifier and device-text queries of a child. Everything runs at
 * PASSIVE_LEVEL: at the bus device's start or in a child's Plug and Play requests.
 */
#pragma once

#include <framework/framework.h>

#include <usb.h>

struct BusExtension;
struct FunctionRecord;

/* An identifier template: literal text and "$" escapes, ended by a NUL. "$$" stands for "$",
 * "$," for a NUL (so "A$,B$,$," is a REG_MULTI_SZ list), "$NAME" or "${NAME}" for a keyword. */
typedef const WCHAR *IdTemplate;

/* One keyword of the templates and its value for one function (the value buffer is owned). */
struct IdTemplateKeyword {
    PCWSTR Name;
    UNICODE_STRING Value;
};

/* The keyword table, in the order the values are formatted. The first ID_KEYWORDS_ALWAYS are
 * always known; GUID, LINK and MODE only when one of them has a value. */
enum IdKeywordIndex {
    KeywordVid,
    KeywordPid,
    KeywordRev,
    KeywordOs,
    KeywordIfc,
    KeywordClass,
    KeywordSubClass,
    KeywordProt,
    KeywordGuid,
    KeywordLink,
    KeywordMode,
    IdKeywordCount
};
#define ID_KEYWORDS_ALWAYS 8

/* The three default templates of one kind of function. */
struct DefaultIdTemplates {
    IdTemplate DeviceId;
    IdTemplate HardwareIds;
    IdTemplate CompatibleIds;
};

extern const PCWSTR IdKeywordNames[IdKeywordCount];
extern const DefaultIdTemplates McpcIdTemplates;
extern const DefaultIdTemplates MdlmIdTemplates;
extern const DefaultIdTemplates GenericIdTemplates;
/* The two 16-entry tables of ORVACDCBUS_Crc16: the low and the high nibble of a byte. */
extern const USHORT Crc16LowNibble[16];
extern const USHORT Crc16HighNibble[16];

/* The scenario tree: the number of the scenario in force, and the paths below it (%u the
 * scenario, %02x the interface number, %04u an index, %04x a locale). */
#define SCENARIO_NUMBER_PATH L"Scenarios\\Scenario"
#define SCENARIO_HARDWARE_ID_PATH L"Scenarios\\Scenario_%u\\ifc_%02x\\HardwareId"
#define SCENARIO_HARDWARE_ID_LIST_PATH L"Scenarios\\Scenario_%u\\ifc_%02x\\HardwareIdList"
#define SCENARIO_COMPATIBLE_ID_LIST_PATH L"Scenarios\\scenario_%u\\ifc_%02x\\CompatibleIdList"
#define SCENARIO_DISABLE_PATH L"Scenarios\\scenario_%u\\ifc_%02x\\DisableIfc"
#define SCENARIO_NO_DISPLAY_PATH L"Scenarios\\scenario_%u\\ifc_%02x\\NoDisplayInUI"
#define SCENARIO_PER_TA_MODE_PATH L"Scenarios\\scenario_%u\\ifc_%02x\\EnableChildPerTAMode"
#define SCENARIO_LINK_PATH L"Scenarios\\Scenario_%u\\ifc_%02x\\link"
#define SCENARIO_MODE_PATH L"Scenarios\\Scenario_%u\\ifc_%02x\\mode"
#define SCENARIO_ADDITIONAL_PATH L"Scenarios\\Scenario_%u\\ifc_%02x\\AdditionalIfcs\\%04u"
#define SCENARIO_LOCALE_DESCRIPTION_PATH L"Scenarios\\Scenario_%u\\ifc_%02x\\Description\\lang_%04x"
#define SCENARIO_DEFAULT_DESCRIPTION_PATH L"Scenarios\\Scenario_%u\\ifc_%02x\\Description\\default"

/* The scenario whose number makes the virtual devices. */
#define VIRTUAL_DEVICE_SCENARIO 15

/* A hardware-identifier list beginning so marks an MTP function (compared exactly). */
#define MTP_HARDWARE_ID_PREFIX L"USB\\MS_COMP_MTP"

/* IdDescriptorHashPolicy values. */
#define ID_HASH_NEVER 0
#define ID_HASH_ALWAYS 1
#define ID_HASH_BY_PARENT_ID 2

extern "C" {

/* ---- Scenario settings (scenario_settings.cpp) ---- */

/* At start. The scenario settings and default templates of every function from FirstFunction on,
 * in ring order (members are not visited); the first failure ends the walk and is the result.
 * Scenario 15 then makes the virtual devices, whatever that gives. */
NTSTATUS ORVACDCBUS_ReadScenarioIds(PDEVICE_OBJECT DeviceObject, FunctionRecord *FirstFunction, BusExtension *Bus);
/* The per-function steps. Each reads below "Scenarios\Scenario_<Scenario>\ifc_<nn>" of the
 * bus device's driver key (Pdo: the USB device's PDO); a path that cannot be formatted is the
 * only failure of the template, MCPC and merging steps. */
NTSTATUS ORVACDCBUS_ReadScenarioTemplates(PDEVICE_OBJECT Pdo, ULONG Scenario, FunctionRecord *Function);
NTSTATUS ORVACDCBUS_ReadScenarioFlags(PDEVICE_OBJECT Pdo, ULONG Scenario, FunctionRecord *Function);
NTSTATUS ORVACDCBUS_ReadMcpcScenario(PDEVICE_OBJECT Pdo, ULONG Scenario, FunctionRecord *Function);
NTSTATUS ORVACDCBUS_MergeAdditionalInterfaces(PDEVICE_OBJECT Pdo, ULONG Scenario, FunctionRecord *Function);
/* The three generic default templates into the function's empty slots (ORVACDCBUS_SetDefaultTemplate). */
NTSTATUS ORVACDCBUS_SetGenericTemplates(NTSTATUS Status, FunctionRecord *Function);
/* A failing Status is passed on; a slot holding a template keeps it; an empty slot gets a pool
 * copy of Default with one more NUL. STATUS_INSUFFICIENT_RESOURCES when the copy fails. */
NTSTATUS ORVACDCBUS_SetDefaultTemplate(NTSTATUS Status, PWSTR *Slot, IdTemplate Default);

/* A REG_SZ value named by a path of the PDO's driver key, as a new NUL-terminated pool string
 * (FRAMEWORK_POOL_TAG) the caller frees with ExFreePool. Another type gives STATUS_UNSUCCESSFUL,
 * a value of length 0 STATUS_INVALID_PARAMETER, a missing one STATUS_OBJECT_NAME_NOT_FOUND;
 * *String is untouched on failure. */
NTSTATUS ORVACDCBUS_ReadScenarioString(PDEVICE_OBJECT Pdo, PCWSTR ValuePath, PWSTR *String);
/* Its query routine; EntryContext is the PWSTR it stores the copy in. An odd last byte is
 * dropped and the copy always ends in a NUL, so nothing past the value is ever read. */
NTSTATUS NTAPI ORVACDCBUS_StringQueryRoutine(PWSTR ValueName, ULONG ValueType, PVOID ValueData, ULONG ValueLength,
                                             PVOID Context, PVOID EntryContext);
/* The scenario description of a function for Locale, or its default one, or none (*Text null);
 * the caller frees a text with ExFreePool. Fails only when a path cannot be formatted. */
NTSTATUS ORVACDCBUS_ReadScenarioDescription(PDEVICE_OBJECT DeviceObject, FunctionRecord *Function, PWSTR *Text,
                                            LCID Locale);

/* ---- Identifier lists (id_expansion.cpp) ---- */

/* At start, after the scenario settings. The identifier lists of every enabled function, in
 * ring order; the first failure ends the walk and is the result. A function whose device
 * identifier and interface number an earlier enabled function already has (so its child would
 * have that one's instance path) is disabled. */
NTSTATUS ORVACDCBUS_BuildFunctionIds(PDEVICE_OBJECT DeviceObject, FunctionRecord *FirstFunction);
/* Disables Function, freeing its lists, when an enabled function of FirstFunction's ring before
 * it (the whole ring when it is not in it) has its device identifier and interface number; its
 * child would have that one's instance path. */
BOOLEAN ORVACDCBUS_DisableDuplicateFunction(FunctionRecord *FirstFunction, FunctionRecord *Function);
/* The keyword values and the three lists of one function (DeviceObject: the bus device). A
 * function with a missing or empty template is disabled. The device identifier list's counted
 * length includes its final NUL. */
NTSTATUS ORVACDCBUS_SetTemplateValues(PDEVICE_OBJECT DeviceObject, FunctionRecord *Function);
/* Expands Template into Out (an empty string on entry, grown through the formatter's sink),
 * looking keywords up in the first KnownCount entries of Keywords, and stores a NUL after the
 * text, outside its counted length. STATUS_UNSUCCESSFUL for a bad escape or an unknown keyword
 * (the text made so far stays for the caller to free), or the sink's own failure. Any IRQL up
 * to DISPATCH_LEVEL. */
NTSTATUS ORVACDCBUS_ExpandIdTemplate(PUNICODE_STRING Out, const IdTemplateKeyword *Keywords, ULONG KnownCount,
                                     IdTemplate Template);
/* The scanning of ORVACDCBUS_ExpandIdTemplate, appending through ORVAUSB_FormatSink. */
NTSTATUS ORVACDCBUS_ExpandTemplateText(FormatSinkContext *Sink, const IdTemplateKeyword *Keywords, ULONG KnownCount,
                                       IdTemplate Template);

/* ---- Identifier and text queries of a child (child_identity.cpp) ---- */

/* IRP_MN_QUERY_ID on a child (Fdo: its FdoExtension): a copy of one of its function's lists, or
 * its instance identifier, as the request's information (replacing and freeing what it held).
 * Other types, and a child without function, return the request's status unchanged. */
NTSTATUS ORVACDCBUS_QueryChildId(FdoExtension *Fdo, PIRP Irp, BUS_QUERY_ID_TYPE IdType);
/* A pool copy of List (FRAMEWORK_POOL_TAG) of its counted length, which a multi-string copy
 * extends so that it ends in two NULs, as the request's information (freeing what it held). An
 * empty list gives STATUS_INVALID_PARAMETER; the request is then unchanged. */
NTSTATUS ORVACDCBUS_CopyIdList(PIRP Irp, PCUNICODE_STRING List, BOOLEAN MultiString);
/* Whether the child's instance identifier takes the descriptor hash, by IdDescriptorHashPolicy. */
BOOLEAN ORVACDCBUS_UseDescriptorHash(FdoExtension *Fdo, PCWSTR ParentInstanceId);
/* Whether the first Count characters of two NUL-terminated texts are equal, ignoring case (a
 * shorter text is equal only up to its NUL, where the other must end too). */
BOOLEAN ORVACDCBUS_EqualTextNoCase(PCWSTR Text, PCWSTR Other, ULONG Count);
/* Any IRQL. CRC-16/ARC of Count bytes, continuing from Start. */
USHORT ORVACDCBUS_Crc16(const VOID *Bytes, ULONG Count, USHORT Start);
/* The characters of a string descriptor as a new text ("%B"; ExFreePool), or none (*Text null,
 * STATUS_SUCCESS) when it holds no character. */
NTSTATUS ORVACDCBUS_StringDescriptorText(const USB_STRING_DESCRIPTOR *String, PWSTR *Text);
/* IRP_MN_QUERY_DEVICE_TEXT on a child: the location from the device's iProduct, the description
 * from the function's string or its scenario values, in Locale. A text the request held is
 * replaced and freed. */
NTSTATUS ORVACDCBUS_QueryChildText(FdoExtension *Fdo, PIRP Irp, DEVICE_TEXT_TYPE TextType, LCID Locale);

}  /* extern "C" */
