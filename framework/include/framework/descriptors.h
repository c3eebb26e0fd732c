/*
 * USB descriptors of a framework device: the device-descriptor copy, the two-phase read and
 * the normalised copy of each configuration descriptor, the ConfigurationTree built from them
 * (configurations, interfaces, alternate settings, endpoints), the search routines over a
 * configuration descriptor and the string-descriptor reads. Descriptors come from the device:
 * every routine bounds its walk by wTotalLength and refuses what does not parse.
 */
#pragma once

#include "extension.h"

#include <usb.h>

/* A node's links: lists are circular and doubly linked, and held by a pointer to their first
 * node. Every tree node starts with its links. */
struct TreeNodeLinks {
    TreeNodeLinks *Next;
    TreeNodeLinks *Previous;
};

struct ConfigurationNode;
struct InterfaceNode;
struct AlternateSettingNode;
struct EndpointNode;

/* One per device (non-paged pool, zeroed). Freed by its owner: the device deletion, or the
 * tree builder when the build fails. */
struct ConfigurationTree {
    PUSB_DEVICE_DESCRIPTOR DeviceDescriptor;   /* owned by the FdoExtension, not by the tree */
    ULONG NumConfigurations;                   /* bNumConfigurations */
    ConfigurationNode *SelectedConfiguration;  /* set by configuration selection; never cleared */
    ConfigurationNode *Configurations;         /* in index order */
    PDEVICE_OBJECT DeviceObject;
};

struct ConfigurationNode {
    TreeNodeLinks Links;
    ConfigurationTree *Tree;
    PUSB_CONFIGURATION_DESCRIPTOR Descriptor;  /* the normalised copy, owned */
    LONG Index;                                /* 1-based: read with descriptor index Index - 1 */
    UCHAR ConfigurationValue;
    ULONG NumInterfaces;
    InterfaceNode *BoundInterface;             /* recorded by a binding after an earlier selection */
    InterfaceNode *Interfaces;                 /* in the order of their alternate-setting-0 descriptors */
    /* The select-configuration URB a class library's selection of this node kept (owned, freed
     * with the node or by the next such selection); none after the framework's own selection. */
    PURB SelectionUrb;
};

struct InterfaceNode {
    TreeNodeLinks Links;
    ConfigurationNode *Configuration;
    ULONG InterfaceNumber;
    ULONG Position;                            /* in the configuration, from 0 */
    ULONG NumAlternateSettings;
    UCHAR Fake;                                /* a filler made by normalisation */
    AlternateSettingNode *CurrentSetting;      /* set by selection */
    AlternateSettingNode *Settings;            /* ascending bAlternateSetting */
    PVOID Auxiliary;                           /* one pool block a class library may hang here; freed with the node */
};

struct AlternateSettingNode {
    TreeNodeLinks Links;
    InterfaceNode *Interface;
    /* The copy the last selection of this setting returned: the tree's, kept across stop and
     * deselection, freed only with the node or when a selection replaces it. */
    PUSBD_INTERFACE_INFORMATION InterfaceInformation;
    PUSB_INTERFACE_DESCRIPTOR Descriptor;      /* points into the configuration copy */
    ULONG AlternateSetting;
    ULONG NumEndpoints;
    EndpointNode *Endpoints;                   /* in descriptor order */
};

struct EndpointNode {
    TreeNodeLinks Links;
    AlternateSettingNode *Setting;
    PUSB_ENDPOINT_DESCRIPTOR Descriptor;       /* points into the configuration copy */
    ULONG Index;                               /* in its setting, from 0 */
    PUSBD_PIPE_INFORMATION PipeInformation;    /* owned, zero until a selection fills it */
    ULONG RequestedMaximumTransferSize;        /* USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE when built */
    UCHAR InUse;                               /* the alternate setting may not change while set */
};

/* The filler descriptors of normalisation: an interface of class 0x46, subclass 0x41,
 * protocol 0x4B without endpoints, and a bulk IN endpoint 0x8F of 16 bytes. */
#define FILLER_INTERFACE_CLASS 0x46
#define FILLER_INTERFACE_SUBCLASS 0x41
#define FILLER_INTERFACE_PROTOCOL 0x4B
#define FILLER_ENDPOINT_ADDRESS 0x8F
#define FILLER_ENDPOINT_PACKET_SIZE 16

/* The size of every string-descriptor transfer and buffer. */
#define STRING_DESCRIPTOR_BUFFER_SIZE 255

/* "Any" for the type, subtype, number and setting arguments of the search routines. */
#define DESCRIPTOR_MATCH_ANY (-1)

extern "C" {

/* PASSIVE_LEVEL. Reads the device descriptor once into the FdoExtension's 18-byte copy (a
 * shorter bLength is kept zero-padded). */
NTSTATUS ORVAUSB_ReadDeviceDescriptor(PDEVICE_OBJECT DeviceObject);
/* PASSIVE_LEVEL. Reads configuration Index (1-based) in two phases (9 bytes, then wTotalLength)
 * and returns its normalised copy in *Copy (pool; the caller frees it with ExFreePool). */
NTSTATUS ORVAUSB_ReadConfigurationDescriptor(PDEVICE_OBJECT DeviceObject, LONG Index,
                                             PUSB_CONFIGURATION_DESCRIPTOR *Copy);
/* Any IRQL up to DISPATCH_LEVEL. Makes the normalised copy of Raw, which holds at least
 * max(9, wTotalLength) bytes: filler interfaces (FakeMissingInterfaces), the zero-endpoint and
 * interval fixes of the FdoExtension's OsVersionCode and MinimumIntPipeInterval. *Copy is pool
 * the caller frees; none on failure. */
NTSTATUS ORVAUSB_NormalizeConfigurationDescriptor(PUSB_CONFIGURATION_DESCRIPTOR *Copy, FdoExtension *Fdo,
                                                  PUSB_CONFIGURATION_DESCRIPTOR Raw, BOOLEAN FakeMissingInterfaces);
/* Appends Descriptor (none: nothing) to the growing copy *Buffer of *Length bytes, whose
 * wTotalLength holds its capacity while it is built; the buffer may move. On failure the
 * buffer is freed and *Buffer is none. */
NTSTATUS ORVAUSB_AppendDescriptor(PUSB_CONFIGURATION_DESCRIPTOR *Buffer, PULONG Length, const VOID *Descriptor);

/* PASSIVE_LEVEL. The tree of every configuration of the device, or none with *Status set. */
ConfigurationTree *ORVAUSB_BuildConfigurationTree(PDEVICE_OBJECT DeviceObject, FdoExtension *Fdo, NTSTATUS *Status);
ConfigurationNode *ORVAUSB_BuildConfigurationNode(PDEVICE_OBJECT DeviceObject, FdoExtension *Fdo, LONG Index,
                                                  ConfigurationTree *Tree, NTSTATUS *Status);
InterfaceNode *ORVAUSB_BuildInterfaceNode(PDEVICE_OBJECT DeviceObject, ULONG InterfaceNumber, ULONG Position,
                                          ConfigurationNode *Configuration, NTSTATUS *Status);
AlternateSettingNode *ORVAUSB_BuildAlternateSetting(PDEVICE_OBJECT DeviceObject, InterfaceNode *Interface,
                                                    PUSB_INTERFACE_DESCRIPTOR Descriptor, NTSTATUS *Status);

/* PASSIVE_LEVEL. Free a record and everything below it. The tree routine frees the
 * configuration nodes, not the tree record; a configuration node also clears the
 * FdoExtension's bound configuration descriptor when it is this node's copy. */
VOID ORVAUSB_FreeConfigurationTree(PDEVICE_OBJECT DeviceObject, ConfigurationTree *Tree);
VOID ORVAUSB_FreeConfigurationNode(PDEVICE_OBJECT DeviceObject, ConfigurationNode *Node);
VOID ORVAUSB_FreeInterfaceNode(PDEVICE_OBJECT DeviceObject, InterfaceNode *Node);
VOID ORVAUSB_FreeAlternateSetting(PDEVICE_OBJECT DeviceObject, AlternateSettingNode *Node);

/* Unlinks the first node of the list *List; returns it, or none for an empty list. */
TreeNodeLinks *ORVAUSB_UnlinkFirstNode(TreeNodeLinks **List);

/* Any IRQL. Searches over a configuration descriptor, from the descriptor after Position
 * (none: the start) and never past wTotalLength: the next descriptor of Type; the next
 * interface descriptor of this number and setting; the next descriptor of Type and Subtype
 * before the next interface descriptor. DESCRIPTOR_MATCH_ANY matches anything; none when
 * nothing matches or the walk meets a malformed descriptor. */
PUSB_COMMON_DESCRIPTOR ORVAUSB_NextDescriptor(PUSB_CONFIGURATION_DESCRIPTOR Configuration, PVOID Position, LONG Type);
PUSB_INTERFACE_DESCRIPTOR ORVAUSB_FindInterfaceDescriptor(PUSB_CONFIGURATION_DESCRIPTOR Configuration, PVOID Position,
                                                          LONG InterfaceNumber, LONG AlternateSetting);
PUSB_COMMON_DESCRIPTOR ORVAUSB_FindClassDescriptor(PUSB_CONFIGURATION_DESCRIPTOR Configuration, PVOID Position,
                                                   LONG Type, LONG Subtype);

/* PASSIVE_LEVEL. Reads string Index in LanguageId into Buffer (STRING_DESCRIPTOR_BUFFER_SIZE
 * bytes); *Transferred is the byte count the device returned. */
NTSTATUS ORVAUSB_GetDescriptor(PDEVICE_OBJECT DeviceObject, UCHAR Index, USHORT LanguageId, PVOID Buffer,
                               PULONG Transferred);
/* PASSIVE_LEVEL. String Index in the device's first language (0 without a language list), as a
 * new STRING_DESCRIPTOR_BUFFER_SIZE-byte pool buffer the caller frees; none when the string is
 * unreadable or malformed. Status may be none. The bus build takes the language wanted: 0 and
 * 0xFFFF are asked for as they are first; otherwise, and after a malformed answer to them, the
 * wanted language when the device lists it, else its first listed one (0 without a list). */
#ifdef ORVAUSB_BUS_VARIANT
PUSB_STRING_DESCRIPTOR ORVAUSB_GetStringDescriptor(NTSTATUS *Status, PDEVICE_OBJECT DeviceObject, UCHAR Index,
                                                   USHORT LanguageId);
#else
PUSB_STRING_DESCRIPTOR ORVAUSB_GetStringDescriptor(NTSTATUS *Status, PDEVICE_OBJECT DeviceObject, UCHAR Index);
#endif

}  /* extern "C" */

/* Typed forms of the list routines: the node of a link, the one after Node (none at the end of
 * the circle), unlinking the first node, a search and an insertion. */
template <typename NodeType>
inline NodeType *TreeNodeOf(TreeNodeLinks *Links)
{
    return Links != NULL ? CONTAINING_RECORD(Links, NodeType, Links) : NULL;
}

template <typename NodeType>
inline NodeType *NextTreeNode(NodeType *First, NodeType *Current)
{
    return Current == NULL || Current->Links.Next == &First->Links ? NULL : TreeNodeOf<NodeType>(Current->Links.Next);
}

template <typename NodeType>
inline NodeType *UnlinkFirstTreeNode(NodeType **List)
{
    TreeNodeLinks *head = *List != NULL ? &(*List)->Links : NULL;
    TreeNodeLinks *node = ORVAUSB_UnlinkFirstNode(&head);
    *List = TreeNodeOf<NodeType>(head);
    return TreeNodeOf<NodeType>(node);
}

/* The first node of the list for which Matches(node) holds, or none. */
template <typename NodeType, typename Predicate>
inline NodeType *FindTreeNode(NodeType *First, Predicate Matches)
{
    for (NodeType *node = First; node != NULL; node = NextTreeNode(First, node)) {
        if (Matches(node))
            return node;
    }
    return NULL;
}

/* Inserts Node before Before (none: at the end); it becomes the first node when Before was. */
template <typename NodeType>
inline VOID InsertTreeNode(NodeType **List, NodeType *Node, NodeType *Before)
{
    if (*List == NULL) {
        Node->Links.Next = &Node->Links;
        Node->Links.Previous = &Node->Links;
        *List = Node;
        return;
    }
    TreeNodeLinks *next = Before != NULL ? &Before->Links : &(*List)->Links;
    Node->Links.Next = next;
    Node->Links.Previous = next->Previous;
    next->Previous->Next = &Node->Links;
    next->Previous = &Node->Links;
    if (Before == *List)
        *List = Node;
}
