/*
 * Configuration selection and interface binding: the interface classes (InterfaceMatchKey)
 * and the rows of a driver's binding table (InterfaceBinding), the choice and binding of a
 * configuration, configuration and alternate-setting selection and deselection, and the
 * framework's own vendor interface class (VendorMatchKey). All routines run at PASSIVE_LEVEL,
 * in the start and stop paths or in class and driver calls; nothing here takes a lock.
 */
#pragma once

#include "descriptors.h"

struct InterfacePipes;

/* The operations of an interface class. The plain forms work on the class object the device
 * has bound; the Ex forms on an object the caller names. */
typedef NTSTATUS ClassUnsupportedOperation(PDEVICE_OBJECT DeviceObject);
typedef NTSTATUS ClassCreateOperation(PDEVICE_OBJECT DeviceObject, AlternateSettingNode *Setting, PVOID *ClassObject);
typedef NTSTATUS ClassDeviceOperation(PDEVICE_OBJECT DeviceObject);
typedef NTSTATUS ClassGetPipesOperation(PDEVICE_OBJECT DeviceObject, InterfacePipes *Pipes);
typedef NTSTATUS ClassCreateExOperation(PDEVICE_OBJECT DeviceObject, PVOID CallerValue, AlternateSettingNode *Setting,
                                        PVOID *ClassObject);
typedef NTSTATUS ClassObjectOperation(PVOID ClassObject);
typedef NTSTATUS ClassGetPipesExOperation(PVOID ClassObject, InterfacePipes *Pipes);

#define INTERFACE_MATCH_KEY_SIGNATURE 0x598464C0u
#define INTERFACE_MATCH_KEY_END_SIGNATURE 0xB91811D0u
/* A subclass or protocol of a key that matches any value. */
#define INTERFACE_MATCH_ANY (-1)

/* An interface class (a constant): the interface class it binds, compared exactly, the
 * subclass and protocol (INTERFACE_MATCH_ANY: any), and its operations in slot order. The
 * framework calls Create, Start and Free; the port driver GetPipes. */
struct InterfaceMatchKey {
    ULONG Signature;                          /* INTERFACE_MATCH_KEY_SIGNATURE; not tested */
    ULONG InterfaceClass;
    SHORT InterfaceSubClass;
    SHORT InterfaceProtocol;
    ClassUnsupportedOperation *Unsupported;   /* slot 0 */
    ClassCreateOperation *Create;             /* slot 1 */
    ClassDeviceOperation *Start;              /* slot 2 */
    ClassDeviceOperation *Free;               /* slot 3: frees the object and clears the device's link */
    ClassGetPipesOperation *GetPipes;         /* slot 4 */
    ClassUnsupportedOperation *Unsupported5;  /* slot 5 */
    ClassCreateExOperation *CreateEx;         /* slot 6 */
    ClassObjectOperation *StartEx;            /* slot 7 */
    ClassObjectOperation *FreeEx;             /* slot 8 */
    ClassGetPipesExOperation *GetPipesEx;     /* slot 9 */
    ULONG EndSignature;                       /* INTERFACE_MATCH_KEY_END_SIGNATURE; not tested */
};

/* A row's callbacks. A match callback alone decides: a result of 0 or above accepts. */
typedef NTSTATUS BindingMatchCallback(FdoExtension *Fdo, const InterfaceBinding *Row, AlternateSettingNode *Setting);
typedef NTSTATUS BindingBindCallback(FdoExtension *Fdo, const InterfaceBinding *Row, AlternateSettingNode *Setting);
typedef NTSTATUS BindingUnbindCallback(FdoExtension *Fdo);

/* A row of a driver's constant binding table, which ends with a row without a key. Table
 * order is priority order. */
struct InterfaceBinding {
    const InterfaceMatchKey *MatchKey;
    const VOID *Personality;                  /* the driver's, for this interface; opaque here */
    BindingMatchCallback *Match;
    BindingBindCallback *Bind;
    BindingUnbindCallback *Unbind;            /* result ignored */
};

/* What a class's get-pipes operation fills; a missing pipe is none. */
struct InterfacePipes {
    ULONG Kind;                               /* VENDOR_PIPES_KIND from the vendor class */
    PUSBD_INTERFACE_INFORMATION InterfaceInformation;
    PUSBD_PIPE_INFORMATION InPipe;
    PUSBD_PIPE_INFORMATION OutPipe;
};

#define VENDOR_PIPES_KIND 0xFF
/* The fewest endpoints the vendor class accepts in a setting (the bus build takes any setting). */
#define VENDOR_MINIMUM_ENDPOINTS 2

/* The vendor class object (non-paged pool, zeroed): a two-endpoint vendor interface, in the bus
 * build any interface, whose class code it keeps. The pipe pointers point into the current
 * setting's interface information. */
struct VendorClassObject {
    PDEVICE_OBJECT DeviceObject;
    InterfaceNode *Interface;
    PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor;   /* of the current setting */
    PUSBD_INTERFACE_INFORMATION InterfaceInformation;
    PUSBD_PIPE_INFORMATION InPipe;
    PUSBD_PIPE_INFORMATION OutPipe;
#ifdef ORVAUSB_BUS_VARIANT
    UCHAR InterfaceClass;                            /* bInterfaceClass of the bound interface */
#endif
};

extern "C" {

/* The framework's vendor interface class: class 0, any subclass and protocol, so it binds
 * only through a row's match callback. */
extern const InterfaceMatchKey VendorMatchKey;

/* PASSIVE_LEVEL. Builds the ConfigurationTree once, then binds: the descriptor's
 * choose-configuration hook, or the Configuration value, then indexes 1 to bNumConfigurations. */
NTSTATUS ORVAUSB_ChooseConfiguration(PDEVICE_OBJECT DeviceObject);
#ifdef ORVAUSB_BUS_VARIANT
/* PASSIVE_LEVEL. The choice without the hook (which the bus driver's hook calls itself): the
 * Configuration value when present, then indexes 1 to bNumConfigurations, until one binds; the
 * last attempt's status, or STATUS_DEVICE_CONFIGURATION_ERROR when none was tried. */
NTSTATUS ORVAUSB_SelectConfigurationByNumber(FdoExtension *Fdo);
#endif
/* PASSIVE_LEVEL. Binds the first interface setting of configuration Index (1-based) that a
 * row accepts and whose class object is created and bound. */
NTSTATUS ORVAUSB_BindConfiguration(PDEVICE_OBJECT DeviceObject, LONG Index);
/* The first row of the descriptor's table that accepts Setting, or none. */
const InterfaceBinding *ORVAUSB_FindInterfaceBinding(PDEVICE_OBJECT DeviceObject, AlternateSettingNode *Setting);

/* PASSIVE_LEVEL. Selects the configuration of the tree whose bConfigurationValue Configuration
 * has, with alternate setting 0 of each interface; stores the handle and pipe information. */
NTSTATUS ORVAUSB_SelectConfiguration(PDEVICE_OBJECT DeviceObject, PUSB_CONFIGURATION_DESCRIPTOR Configuration);
/* A zeroed select-configuration URB (pool, the caller frees it) with one filled interface entry
 * per interface, setting 0; *Size is its size. None when the size does not fit in 16 bits
 * (*Size above 0xFFFF) or the allocation failed. */
PURB ORVAUSB_BuildSelectConfigurationUrb(ConfigurationNode *Configuration, PULONG Size);
/* Fills the pipes' requested transfer sizes, Length, InterfaceNumber and AlternateSetting of
 * one interface entry whose NumberOfPipes is set. */
VOID ORVAUSB_FillInterfaceInformation(PUSBD_INTERFACE_INFORMATION Entry, AlternateSettingNode *Setting);
/* Makes the setting that Entry names current in Interface and keeps a copy of Entry and its
 * pipes there. */
NTSTATUS ORVAUSB_StoreInterfaceInformation(PDEVICE_OBJECT DeviceObject, InterfaceNode *Interface,
                                           PUSBD_INTERFACE_INFORMATION Entry);
/* OsVersionCode 1: mends the system's record of a configuration whose first interface has no
 * endpoints. Writes through the opaque handle only after checking both records' marks. */
VOID ORVAUSB_PatchLegacyConfigRecord(PDEVICE_OBJECT DeviceObject, USBD_CONFIGURATION_HANDLE Handle,
                                     PUSB_CONFIGURATION_DESCRIPTOR Configuration);
/* PASSIVE_LEVEL. Selects an alternate setting of an interface of the selected configuration. */
NTSTATUS ORVAUSB_SelectAlternateSetting(PDEVICE_OBJECT DeviceObject, ULONG InterfaceNumber, ULONG AlternateSetting);
/* PASSIVE_LEVEL. Unconfigures the device and drops the configuration handle. The tree keeps its
 * selection state (selected node, current settings, interface and pipe information). */
NTSTATUS ORVAUSB_DeselectConfiguration(PDEVICE_OBJECT DeviceObject);

/* The unsupported slots of every key: STATUS_UNSUCCESSFUL. */
NTSTATUS ORVAUSB_OpNotSupported(PDEVICE_OBJECT DeviceObject);

/* The vendor class's operations (PASSIVE_LEVEL). Create selects the setting's configuration and
 * the setting; Start picks the pipes (a bulk IN before an interrupt IN, the first OUT); Free
 * frees the object and clears the device's class object and key. The bus build's Start succeeds
 * with whatever pipes it finds and its GetPipes reports the interface class as the kind. */
NTSTATUS ORVAUSB_CreateVendorObject(PDEVICE_OBJECT DeviceObject, AlternateSettingNode *Setting, PVOID *ClassObject);
NTSTATUS ORVAUSB_StartVendorObject(PDEVICE_OBJECT DeviceObject);
NTSTATUS ORVAUSB_FreeVendorObject(PDEVICE_OBJECT DeviceObject);
NTSTATUS ORVAUSB_GetVendorPipes(PDEVICE_OBJECT DeviceObject, InterfacePipes *Pipes);

}  /* extern "C" */
