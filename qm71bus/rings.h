/*
 * The rings of the bus driver's records (functions and members, all records of a list, instance
 * nodes, the bus devices of a node): circular and doubly linked through two fields of the record,
 * held by a pointer to their first member. Callers hold whatever guards the ring.
 */
#pragma once

#include <ntddk.h>

template <typename Record, Record *Record::*Next, Record *Record::*Previous>
struct Ring {
    /* The member after Member, or none once the walk from First is back at First. */
    static Record *After(Record *First, Record *Member)
    {
        return Member->*Next != First ? Member->*Next : NULL;
    }

    /* Appends Member at the end, before *First; in an empty ring it is the first. */
    static VOID Append(Record **First, Record *Member)
    {
        Record *first = *First;
        if (first == NULL) {
            Member->*Next = Member;
            Member->*Previous = Member;
            *First = Member;
            return;
        }
        Member->*Next = first;
        Member->*Previous = first->*Previous;
        (first->*Previous)->*Next = Member;
        first->*Previous = Member;
    }

    /* Takes Member out and clears its links; its successor becomes first when it was. */
    static VOID Remove(Record **First, Record *Member)
    {
        if (Member->*Next == Member) {
            *First = NULL;
        } else {
            (Member->*Previous)->*Next = Member->*Next;
            (Member->*Next)->*Previous = Member->*Previous;
            if (*First == Member)
                *First = Member->*Next;
        }
        Member->*Next = NULL;
        Member->*Previous = NULL;
    }
};
