/*
 * Counted wide strings that own their buffers: duplicate, concatenate, free, and the bounded
 * copy into a caller's buffer. Lengths are bytes; a string's buffer always holds a
 * terminating zero after its characters.
 */
#include <framework/extension.h>
#include <framework/strings.h>

namespace {

constexpr ULONG kMaxCountedBytes = 0xFFFC; /* leaves room for the terminator in a USHORT */

VOID Empty(PUNICODE_STRING String)
{
    String->Length = 0;
    String->MaximumLength = 0;
    String->Buffer = NULL;
}

}  // namespace

extern "C" {

VOID ORVAUSB_FreeUnicodeString(PUNICODE_STRING String)
{
    if (String == NULL)
        return;
    if (String->Buffer != NULL)
        ExFreePool(String->Buffer);
    Empty(String);
}

NTSTATUS ORVAUSB_DuplicateUnicodeString(PUNICODE_STRING Destination, PCUNICODE_STRING Source)
{
    Empty(Destination);
    ULONG length = Source != NULL ? Source->Length : 0;
    if ((length & 1) != 0 || length > kMaxCountedBytes)
        return STATUS_INVALID_PARAMETER;
    PWSTR buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPool, length + sizeof(WCHAR), FRAMEWORK_STRING_TAG));
    if (buffer == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    if (length != 0)
        RtlCopyMemory(buffer, Source->Buffer, length);
    buffer[length / sizeof(WCHAR)] = 0;
    Destination->Buffer = buffer;
    Destination->Length = (USHORT)length;
    Destination->MaximumLength = (USHORT)(length + sizeof(WCHAR));
    return STATUS_SUCCESS;
}

/* Refuses a total above what a counted string can hold with its terminator, and parts of an
 * odd byte length, whose characters would not line up. */
NTSTATUS ORVAUSB_ConcatUnicodeStrings(PUNICODE_STRING Destination, PCUNICODE_STRING First, PCUNICODE_STRING Second,
                                      PCUNICODE_STRING Third)
{
    Empty(Destination);
    if (First == NULL || Second == NULL || Third == NULL)
        return STATUS_INVALID_PARAMETER;
    PCUNICODE_STRING parts[] = {First, Second, Third};
    ULONG total = 0;
    for (PCUNICODE_STRING part : parts) {
        if ((part->Length & 1) != 0)
            return STATUS_INVALID_PARAMETER;
        total += part->Length;
    }
    if (total > kMaxCountedBytes)
        return STATUS_INVALID_PARAMETER;
    ULONG size = total + sizeof(WCHAR);
    PWSTR buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPool, size, FRAMEWORK_STRING_TAG));
    if (buffer == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(buffer, size);
    ULONG at = 0;
    for (PCUNICODE_STRING part : parts) {
        if (part->Length != 0)
            RtlCopyMemory(reinterpret_cast<PUCHAR>(buffer) + at, part->Buffer, part->Length);
        at += part->Length;
    }
    Destination->Buffer = buffer;
    Destination->Length = (USHORT)total;
    Destination->MaximumLength = (USHORT)size;
    return STATUS_SUCCESS;
}

ULONG ORVAUSB_CopyToBufferAt(PVOID Buffer, ULONG Length, ULONG Offset, const VOID *Source, ULONG Count)
{
    if (Offset >= Length)
        return 0;
    ULONG n = Length - Offset < Count ? Length - Offset : Count;
    if (Buffer != NULL && n != 0) {
        PUCHAR at = static_cast<PUCHAR>(Buffer) + Offset;
        if (Source != NULL)
            RtlCopyMemory(at, Source, n);
        else
            RtlZeroMemory(at, n);
    }
    return n;
}

}  /* extern "C" */
