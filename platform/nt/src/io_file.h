/*
 * File objects and the requests the I/O manager builds on them: the create, cleanup and close
 * path and the read, write, device-control and flush requests of NtReadFile, NtWriteFile,
 * NtDeviceIoControlFile and NtFlushBuffersFile. The application side (platform/win32) and
 * IoGetDeviceObjectPointer use it.
 */
#pragma once

#include "internal.h"

#include <string>
#include <vector>

namespace ntm::io {

/* FILE_OBJECT.Flags */
constexpr ULONG kFileSynchronousIo = 0x00000002;   // FO_SYNCHRONOUS_IO
constexpr ULONG kFileAlertableIo = 0x00000004;     // FO_ALERTABLE_IO

struct OpenParameters {
    ACCESS_MASK desiredAccess = 0;   // specific rights (generic rights already mapped)
    ULONG shareAccess = 0;           // FILE_SHARE_*
    ULONG createOptions = 0;         // FILE_SYNCHRONOUS_IO_NONALERT, FILE_NON_DIRECTORY_FILE, ...
    ULONG disposition = FILE_OPEN;
    USHORT fileAttributes = 0;
    KPROCESSOR_MODE mode = UserMode; // user-mode opens are share-checked and ask for the target relation
};

/* Maps GENERIC_* rights to the file rights they stand for. */
ACCESS_MASK MapGenericFileAccess(ACCESS_MASK access);

/* Opens name (a device name, or a name that resolves to one through symbolic links, with the
 * rest of the path passed in the file object's FileName). PASSIVE_LEVEL; sends IRP_MJ_CREATE
 * and waits. On success *file holds the handle's reference. */
NTSTATUS OpenFile(const std::u16string &name, const OpenParameters &parameters, PFILE_OBJECT *file);

/* The close of the handle: IRP_MJ_CLEANUP (waited for), then the handle's reference is dropped;
 * IRP_MJ_CLOSE follows when the last reference goes. PASSIVE_LEVEL. */
void CloseFileHandle(PFILE_OBJECT file);

bool IsSynchronous(PFILE_OBJECT file);
ACCESS_MASK GrantedAccess(PFILE_OBJECT file);
/* The event the I/O manager signals for requests that name no event of their own. */
PKEVENT FileEvent(PFILE_OBJECT file);
bool IsOpenFile(PVOID object);

/* One request on an open file. For READ the output buffer receives the data; for WRITE the
 * input buffer holds it. */
struct Request {
    UCHAR major = IRP_MJ_READ;        // READ, WRITE, DEVICE_CONTROL, INTERNAL_DEVICE_CONTROL, FLUSH_BUFFERS
    ULONG ioControlCode = 0;
    PVOID inputBuffer = nullptr;
    ULONG inputLength = 0;
    PVOID outputBuffer = nullptr;
    ULONG outputLength = 0;
    bool hasByteOffset = false;       // otherwise the file's current offset
    LARGE_INTEGER byteOffset{};
    PKEVENT event = nullptr;          // signalled at completion; null: the file object's event
    PIO_STATUS_BLOCK iosb = nullptr;  // written at completion
};

/* Builds and sends the IRP as the I/O manager does (buffers by the device's DO_BUFFERED_IO or
 * DO_DIRECT_IO flag, or by the control code's method). On a synchronous file, requests are
 * serialised and the call waits for completion and returns the final status; otherwise a
 * pending request returns STATUS_PENDING and completion writes *iosb and signals the event.
 * A request that fails at once touches neither. PASSIVE_LEVEL. */
NTSTATUS IssueRequest(PFILE_OBJECT file, const Request &request);

/* Cancels the calling thread's outstanding requests on file (CancelIo). */
void CancelThreadRequests(PFILE_OBJECT file);

/* Changes at every boot, so that the application side can drop what it kept. */
uint64_t BootGeneration();

void ResetFiles();
std::vector<std::string> FileLeaks();

}  // namespace ntm::io
