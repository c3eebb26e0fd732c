/*
 * The pieces the function model's files share: making a record, placing it in the rings, and
 * finding the record of an interface number. PASSIVE_LEVEL, in the list build.
 */
#pragma once

#include "function_model.h"
#include "rings.h"

/* A function ring or a member ring, and the ring of all records anchored at the root. */
using FunctionRing = Ring<FunctionRecord, &FunctionRecord::RingNext, &FunctionRecord::RingPrevious>;
using AllRecordsRing = Ring<FunctionRecord, &FunctionRecord::AllNext, &FunctionRecord::AllPrevious>;

/* The interface descriptor of a node's first alternate setting, or none. */
inline PUSB_INTERFACE_DESCRIPTOR FirstSettingOf(const InterfaceNode *Node)
{
    return Node != NULL && Node->Settings != NULL ? Node->Settings->Descriptor : NULL;
}

/* A new record for Interface under Root (non-paged pool, Tag, zeroed) with the class triple and
 * iInterface of the interface's first alternate setting; in no ring yet. None without memory. */
FunctionRecord *NewFunctionRecord(FunctionRecord *Root, InterfaceNode *Interface, ULONG Tag);
/* Appends a record to the end of the all-records ring and of the root's function ring. */
VOID AppendFunction(FunctionRecord *Root, FunctionRecord *Record);
/* The record of interface Number: the first of the function ring whose interface has it. */
FunctionRecord *FunctionOfInterface(FunctionRecord *Root, ULONG Number);
