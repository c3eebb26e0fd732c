/*
 * File objects: the create path (name resolution through links, the exclusive-device and
 * share-access rules, IRP_MJ_CREATE with the rest of the path in FileName, an open reference on
 * the device so that a deleted device goes only after its last close), the cleanup at the close
 * of the handle and IRP_MJ_CLOSE at the last reference, and the requests applications make on a
 * file (read, write, device control, flush) built as the I/O manager builds them.
 *
 * Share access follows the documented CreateFile contract for application (user-mode) opens:
 * an open that asks for read, write or delete access must be allowed by every open already
 * made, and must itself allow the access those opens have. Kernel-mode opens
 * (IoGetDeviceObjectPointer) are not share-checked, as device opens in the kernel are not.
 */
#include "io_file.h"
#include "io_internal.h"
#include "irp.h"
#include "pnp_internal.h"
#include "pool.h"
#include "scheduler.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

namespace ntm::io {

namespace {

constexpr ULONG kSystemBufferTag = MakeTag("IoSb");
constexpr int kMustSucceedAttempts = 64;

struct FileRec {
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = nullptr;    // the device the name resolved to
    std::u16string fileName;            // FileName's buffer
    ACCESS_MASK access = 0;
    ULONG share = 0;
    KPROCESSOR_MODE mode = UserMode;
    bool opened = false;                // IRP_MJ_CREATE succeeded
    bool cleanedUp = false;             // the handle was closed
    bool shareCounted = false;
    bool busy = false;                  // a synchronous request is in progress
    std::vector<PIRP> irps;             // requests outstanding
};

struct ShareState {
    ULONG opens = 0, readers = 0, writers = 0, deleters = 0;
    ULONG sharedRead = 0, sharedWrite = 0, sharedDelete = 0;
};

std::vector<std::unique_ptr<FileRec>> g_files;   // in creation order
std::map<PDEVICE_OBJECT, ShareState> g_shares;
uint64_t g_generation = 0;

FileRec *Find(PVOID file)
{
    for (const auto &f : g_files) {
        if (f->file == file)
            return f.get();
    }
    return nullptr;
}

FileRec *Require(PFILE_OBJECT file, const char *routine)
{
    FileRec *rec = Find(file);
    if (rec == nullptr)
        Stop(Rule::InvalidParameter, Hex(file), std::string(routine) + " on something that is no open file object");
    return rec;
}

bool Reads(ACCESS_MASK a) { return (a & (FILE_READ_DATA | GENERIC_READ)) != 0; }
bool Writes(ACCESS_MASK a) { return (a & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0; }
bool Deletes(ACCESS_MASK a) { return (a & DELETE) != 0; }

bool ShareAllowed(PDEVICE_OBJECT device, ACCESS_MASK access, ULONG share)
{
    bool r = Reads(access), w = Writes(access), d = Deletes(access);
    if (!r && !w && !d)
        return true;
    const ShareState &s = g_shares[device];
    if ((r && s.sharedRead < s.opens) || (w && s.sharedWrite < s.opens) || (d && s.sharedDelete < s.opens))
        return false;
    if ((s.readers != 0 && !(share & FILE_SHARE_READ)) || (s.writers != 0 && !(share & FILE_SHARE_WRITE)) ||
        (s.deleters != 0 && !(share & FILE_SHARE_DELETE)))
        return false;
    return true;
}

void CountShare(FileRec *rec, int delta)
{
    bool r = Reads(rec->access), w = Writes(rec->access), d = Deletes(rec->access);
    if (!r && !w && !d)
        return;
    ShareState &s = g_shares[rec->device];
    s.opens += delta;
    s.readers += r ? delta : 0;
    s.writers += w ? delta : 0;
    s.deleters += d ? delta : 0;
    s.sharedRead += (rec->share & FILE_SHARE_READ) ? delta : 0;
    s.sharedWrite += (rec->share & FILE_SHARE_WRITE) ? delta : 0;
    s.sharedDelete += (rec->share & FILE_SHARE_DELETE) ? delta : 0;
    if (s.opens == 0)
        g_shares.erase(rec->device);
}

struct Completion {
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
};

/* An IRP of the I/O manager that signals done when completion reaches the top. */
PIRP AllocateWaitable(CCHAR stackSize, const std::shared_ptr<Completion> &done, bool mustSucceed)
{
    KeInitializeEvent(&done->event, NotificationEvent, FALSE);
    for (int attempt = 0; attempt < (mustSucceed ? kMustSucceedAttempts : 1); attempt++) {
        PIRP irp = AllocateIoManagerIrp(stackSize, [done](PIRP p) {
            done->iosb = p->IoStatus;
            FreeIoManagerIrp(p);
            KeSetEvent(&done->event, IO_NO_INCREMENT, FALSE);
        });
        if (irp != nullptr) {
            SetPoolBlockDriver(irp, nullptr);
            return irp;
        }
    }
    if (mustSucceed)
        Stop(Rule::InvalidParameter, "I/O manager", "cannot allocate a cleanup or close request");
    return nullptr;
}

NTSTATUS CallAndWait(PDEVICE_OBJECT top, PIRP irp, const std::shared_ptr<Completion> &done)
{
    NTSTATUS status = IoCallDriver(top, irp);
    KeWaitForSingleObject(&done->event, Executive, KernelMode, FALSE, nullptr);
    return status == STATUS_PENDING ? done->iosb.Status : status;
}

void PrepareFileIrp(PIRP irp, FileRec *rec, UCHAR major)
{
    irp->RequestorMode = rec->mode;
    irp->Tail.Overlay.OriginalFileObject = rec->file;
    irp->Tail.Overlay.Thread = KeGetCurrentThread();
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->MajorFunction = major;
    sp->FileObject = rec->file;
}

void FreeFile(FileRec *rec)
{
    auto it = std::find_if(g_files.begin(), g_files.end(), [rec](const std::unique_ptr<FileRec> &f) { return f.get() == rec; });
    free(rec->file);
    g_files.erase(it);
}

/* IRP_MJ_CLOSE, then the open reference on the device goes. PASSIVE_LEVEL. */
void SendClose(FileRec *rec)
{
    PDEVICE_OBJECT device = rec->device;
    PDEVICE_OBJECT top = IoGetAttachedDevice(device);
    auto done = std::make_shared<Completion>();
    PIRP irp = AllocateWaitable(top->StackSize, done, true);
    PrepareFileIrp(irp, rec, IRP_MJ_CLOSE);
    irp->Flags |= IRP_CLOSE_OPERATION | IRP_SYNCHRONOUS_API;
    CallAndWait(top, irp, done);
    FreeFile(rec);
    InterlockedDecrement(&device->ReferenceCount);
    NoteDeviceClosed(device);
    pnp::RunAction("unload of idle drivers", [] { pnp::UnloadIdleDrivers(); }, false);
}

/* The last reference to a file object went: a file that was opened gets IRP_MJ_CLOSE (from a
 * worker when the reference went above PASSIVE_LEVEL). */
void OnLastReference(FileRec *rec)
{
    if (!rec->opened) {
        FreeFile(rec);
        return;
    }
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        QueueModelWork(DelayedWorkQueue, [rec] { SendClose(rec); });
        return;
    }
    SendClose(rec);
}

/* The system buffer of a buffered request. */
PVOID AllocateSystemBuffer(ULONG length)
{
    PVOID p = ExAllocatePoolWithTag(NonPagedPool, length, kSystemBufferTag);
    if (p != nullptr)
        SetPoolBlockDriver(p, nullptr);
    return p;
}

/* An MDL for the caller's buffer, probed and locked for the access given. */
bool AttachMdl(PIRP irp, PVOID buffer, ULONG length, LOCK_OPERATION operation)
{
    PMDL mdl = IoAllocateMdl(buffer, length, FALSE, FALSE, irp);
    if (mdl == nullptr)
        return false;
    SetPoolBlockDriver(mdl, nullptr);
    MmProbeAndLockPages(mdl, irp->RequestorMode, operation);
    return true;
}

bool UseSystemBuffer(PIRP irp, PVOID input, ULONG inputLength, ULONG length, bool output)
{
    if (length == 0)
        return true;
    PVOID buffer = AllocateSystemBuffer(length);
    if (buffer == nullptr)
        return false;
    memset(buffer, 0, length);
    if (input != nullptr && inputLength != 0)
        memcpy(buffer, input, inputLength);
    irp->AssociatedIrp.SystemBuffer = buffer;
    irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | (output ? IRP_INPUT_OPERATION : 0);
    return true;
}

/* Fills the request's location and buffers; false when an allocation failed. */
bool BuildRequest(PIRP irp, PDEVICE_OBJECT top, const Request &r)
{
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    switch (r.major) {
    case IRP_MJ_READ:
    case IRP_MJ_WRITE: {
        bool read = r.major == IRP_MJ_READ;
        PVOID buffer = read ? r.outputBuffer : r.inputBuffer;
        ULONG length = read ? r.outputLength : r.inputLength;
        sp->Parameters.Read.Length = length;
        sp->Parameters.Read.ByteOffset = r.byteOffset;
        irp->Flags |= read ? IRP_READ_OPERATION : IRP_WRITE_OPERATION;
        irp->UserBuffer = buffer;
        if (top->Flags & DO_BUFFERED_IO)
            return UseSystemBuffer(irp, read ? nullptr : buffer, read ? 0 : length, length, read);
        if ((top->Flags & DO_DIRECT_IO) && length != 0)
            return AttachMdl(irp, buffer, length, read ? IoWriteAccess : IoReadAccess);
        return true;
    }
    case IRP_MJ_DEVICE_CONTROL:
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
        sp->Parameters.DeviceIoControl.OutputBufferLength = r.outputLength;
        sp->Parameters.DeviceIoControl.InputBufferLength = r.inputLength;
        sp->Parameters.DeviceIoControl.IoControlCode = r.ioControlCode;
        irp->UserBuffer = r.outputBuffer;
        switch (METHOD_FROM_CTL_CODE(r.ioControlCode)) {
        case METHOD_BUFFERED:
            return UseSystemBuffer(irp, r.inputBuffer, r.inputLength, std::max(r.inputLength, r.outputLength),
                                   r.outputLength != 0);
        case METHOD_IN_DIRECT:
        case METHOD_OUT_DIRECT:
            if (!UseSystemBuffer(irp, r.inputBuffer, r.inputLength, r.inputBuffer != nullptr ? r.inputLength : 0, false))
                return false;
            if (r.outputBuffer != nullptr && r.outputLength != 0)
                return AttachMdl(irp, r.outputBuffer, r.outputLength,
                                 METHOD_FROM_CTL_CODE(r.ioControlCode) == METHOD_IN_DIRECT ? IoReadAccess : IoWriteAccess);
            return true;
        default:
            sp->Parameters.DeviceIoControl.Type3InputBuffer = r.inputBuffer;
            return true;
        }
    default:
        return true;
    }
}

NTSTATUS CheckAccess(const FileRec *rec, const Request &r)
{
    if (rec->mode == KernelMode)
        return STATUS_SUCCESS;
    bool needRead = false, needWrite = false;
    if (r.major == IRP_MJ_READ)
        needRead = true;
    else if (r.major == IRP_MJ_WRITE)
        needWrite = true;
    else if (r.major == IRP_MJ_DEVICE_CONTROL || r.major == IRP_MJ_INTERNAL_DEVICE_CONTROL) {
        ULONG required = (r.ioControlCode >> 14) & 3;
        needRead = (required & FILE_READ_ACCESS) != 0;
        needWrite = (required & FILE_WRITE_ACCESS) != 0;
    }
    if ((needRead && !(rec->access & FILE_READ_DATA)) || (needWrite && !(rec->access & (FILE_WRITE_DATA | FILE_APPEND_DATA))))
        return STATUS_ACCESS_DENIED;
    return STATUS_SUCCESS;
}

}  // namespace

ACCESS_MASK MapGenericFileAccess(ACCESS_MASK access)
{
    constexpr ACCESS_MASK kFileReadEa = 0x0008, kFileWriteEa = 0x0010, kFileExecute = 0x0020, kFileSpecificAll = 0x01FF;
    constexpr ACCESS_MASK kFileGenericRead = READ_CONTROL | FILE_READ_DATA | FILE_READ_ATTRIBUTES | kFileReadEa | SYNCHRONIZE;
    constexpr ACCESS_MASK kFileGenericWrite =
        READ_CONTROL | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES | kFileWriteEa | FILE_APPEND_DATA | SYNCHRONIZE;
    constexpr ACCESS_MASK kFileGenericExecute = READ_CONTROL | FILE_READ_ATTRIBUTES | kFileExecute | SYNCHRONIZE;
    constexpr ACCESS_MASK kFileAllAccess = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | kFileSpecificAll;
    ACCESS_MASK out = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
    if (access & GENERIC_READ)
        out |= kFileGenericRead;
    if (access & GENERIC_WRITE)
        out |= kFileGenericWrite;
    if (access & GENERIC_EXECUTE)
        out |= kFileGenericExecute;
    if (access & GENERIC_ALL)
        out |= kFileAllAccess;
    return out;
}

NTSTATUS OpenFile(const std::u16string &name, const OpenParameters &p, PFILE_OBJECT *fileOut)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "NtCreateFile");
    *fileOut = nullptr;
    std::u16string rest;
    PDEVICE_OBJECT device = ResolveDevice(name, &rest);
    if (device == nullptr)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    if (RecOf(device)->deletePending || (device->Flags & DO_DEVICE_INITIALIZING))
        return STATUS_NO_SUCH_DEVICE;
    NTSTATUS status = pnp::CheckOpenAllowed(device);
    if (!NT_SUCCESS(status))
        return status;
    if ((device->Flags & DO_EXCLUSIVE) && device->ReferenceCount != 0)
        return STATUS_ACCESS_DENIED;
    ACCESS_MASK access = MapGenericFileAccess(p.desiredAccess);
    bool checkShare = p.mode == UserMode;
    if (checkShare && !ShareAllowed(device, access, p.shareAccess))
        return STATUS_SHARING_VIOLATION;

    auto owned = std::make_unique<FileRec>();
    FileRec *rec = owned.get();
    auto *file = static_cast<PFILE_OBJECT>(calloc(1, sizeof(FILE_OBJECT)));
    rec->file = file;
    rec->device = device;
    rec->fileName = rest;
    rec->access = access;
    rec->share = p.shareAccess;
    rec->mode = p.mode;
    g_files.push_back(std::move(owned));
    file->Type = 5;
    file->Size = sizeof(FILE_OBJECT);
    file->DeviceObject = device;
    file->FileName.Buffer = rec->fileName.empty() ? nullptr : reinterpret_cast<PWSTR>(&rec->fileName[0]);
    file->FileName.Length = file->FileName.MaximumLength = (USHORT)(rec->fileName.size() * sizeof(WCHAR));
    if (p.createOptions & (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT))
        file->Flags |= kFileSynchronousIo | ((p.createOptions & FILE_SYNCHRONOUS_IO_ALERT) ? kFileAlertableIo : 0);
    file->ReadAccess = Reads(access);
    file->WriteAccess = Writes(access);
    file->DeleteAccess = Deletes(access);
    file->SharedRead = (p.shareAccess & FILE_SHARE_READ) != 0;
    file->SharedWrite = (p.shareAccess & FILE_SHARE_WRITE) != 0;
    file->SharedDelete = (p.shareAccess & FILE_SHARE_DELETE) != 0;
    KeInitializeEvent(&file->Event, NotificationEvent, FALSE);
    KeInitializeEvent(&file->Lock, SynchronizationEvent, FALSE);
    InitializeListHead(&file->IrpList);
    RegisterObject(file, [rec] { OnLastReference(rec); });

    InterlockedIncrement(&device->ReferenceCount);
    PDEVICE_OBJECT top = IoGetAttachedDevice(device);
    auto done = std::make_shared<Completion>();
    PIRP irp = AllocateWaitable(top->StackSize, done, false);
    if (irp == nullptr) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        IO_SECURITY_CONTEXT security{};
        security.DesiredAccess = access;
        security.FullCreateOptions = p.createOptions;
        PrepareFileIrp(irp, rec, IRP_MJ_CREATE);
        irp->Flags |= IRP_CREATE_OPERATION | IRP_SYNCHRONOUS_API;
        PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
        sp->Parameters.Create.SecurityContext = &security;
        sp->Parameters.Create.Options = (p.disposition << 24) | (p.createOptions & 0x00FFFFFF);
        sp->Parameters.Create.FileAttributes = p.fileAttributes;
        sp->Parameters.Create.ShareAccess = (USHORT)p.shareAccess;
        status = CallAndWait(top, irp, done);
    }
    if (!NT_SUCCESS(status)) {
        InterlockedDecrement(&device->ReferenceCount);
        ObDereferenceObject(file);
        NoteDeviceClosed(device);
        return status;
    }
    rec->opened = true;
    if (checkShare) {
        CountShare(rec, +1);
        rec->shareCounted = true;
    }
    if (p.mode == UserMode)
        pnp::QueryTargetRelation(device);
    *fileOut = file;
    return status;
}

void CloseFileHandle(PFILE_OBJECT file)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "NtClose");
    FileRec *rec = Require(file, "NtClose");
    if (rec->cleanedUp)
        Stop(Rule::InvalidParameter, Hex(file), "the handle of this file object was closed already");
    rec->cleanedUp = true;
    PDEVICE_OBJECT top = IoGetAttachedDevice(rec->device);
    auto done = std::make_shared<Completion>();
    PIRP irp = AllocateWaitable(top->StackSize, done, true);
    PrepareFileIrp(irp, rec, IRP_MJ_CLEANUP);
    irp->Flags |= IRP_CLOSE_OPERATION | IRP_SYNCHRONOUS_API;
    CallAndWait(top, irp, done);
    if (rec->shareCounted) {
        CountShare(rec, -1);
        rec->shareCounted = false;
    }
    ObDereferenceObject(file);
}

bool IsSynchronous(PFILE_OBJECT file) { return (file->Flags & kFileSynchronousIo) != 0; }

ACCESS_MASK GrantedAccess(PFILE_OBJECT file) { return Require(file, "GrantedAccess")->access; }

PKEVENT FileEvent(PFILE_OBJECT file) { return &file->Event; }

bool IsOpenFile(PVOID object)
{
    FileRec *rec = Find(object);
    return rec != nullptr && rec->opened && !rec->cleanedUp;
}

NTSTATUS IssueRequest(PFILE_OBJECT file, const Request &r)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "the I/O manager's request path");
    FileRec *rec = Require(file, "an I/O request");
    if (!rec->opened || rec->cleanedUp)
        return STATUS_INVALID_HANDLE;
    NTSTATUS status = CheckAccess(rec, r);
    if (!NT_SUCCESS(status))
        return status;
    bool synchronous = IsSynchronous(file);
    if (synchronous && rec->busy) {
        WaitSpec spec;
        spec.condition = [file] {
            FileRec *f = Find(file);
            return f == nullptr || !f->busy;
        };
        spec.what = "the synchronous file object " + Hex(file) + " to finish its request";
        Sched().Block(std::move(spec));
    }
    struct Busy {
        FileRec *rec;
        bool held;
        ~Busy()
        {
            if (held)
                rec->busy = false;
        }
    } busy{rec, synchronous};
    rec->busy = synchronous;

    IO_STATUS_BLOCK local{};
    PIO_STATUS_BLOCK iosb = r.iosb != nullptr ? r.iosb : &local;
    PKEVENT event = r.event != nullptr ? r.event : &file->Event;
    Request request = r;
    if (!request.hasByteOffset)
        request.byteOffset = file->CurrentByteOffset;
    ULONG outputLength = r.major == IRP_MJ_WRITE ? 0 : r.outputLength;
    PDEVICE_OBJECT top = IoGetAttachedDevice(file->DeviceObject);
    PIRP irp = AllocateIoManagerIrp(top->StackSize, [file, iosb, event, outputLength](PIRP p) {
        for (PMDL m = p->MdlAddress; m != nullptr; m = m->Next) {
            if (m->MdlFlags & MDL_PAGES_LOCKED)
                MmUnlockPages(m);
        }
        CopyBufferedOutput(p, outputLength);
        IO_STATUS_BLOCK final = p->IoStatus;
        bool pending = p->PendingReturned != 0;
        FileRec *f = Find(file);
        if (f != nullptr)
            f->irps.erase(std::remove(f->irps.begin(), f->irps.end(), p), f->irps.end());
        FreeIoManagerIrp(p);
        if (!NT_ERROR(final.Status) || pending) {
            *iosb = final;
            KeSetEvent(event, IO_NO_INCREMENT, FALSE);
        }
        ObDereferenceObject(file);
    });
    if (irp == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    SetPoolBlockDriver(irp, nullptr);
    PrepareFileIrp(irp, rec, r.major);
    irp->UserIosb = iosb;
    irp->UserEvent = event;
    if (synchronous)
        irp->Flags |= IRP_SYNCHRONOUS_API;
    if (!BuildRequest(irp, top, request)) {
        for (PMDL m = irp->MdlAddress; m != nullptr; m = m->Next) {
            if (m->MdlFlags & MDL_PAGES_LOCKED)
                MmUnlockPages(m);
        }
        FreeIoManagerIrp(irp);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    KeClearEvent(event);
    ObReferenceObject(file);
    rec->irps.push_back(irp);
    status = IoCallDriver(top, irp);
    if (!synchronous)
        return status;
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
        status = iosb->Status;
    }
    if (NT_SUCCESS(status) && (r.major == IRP_MJ_READ || r.major == IRP_MJ_WRITE))
        file->CurrentByteOffset.QuadPart += (LONGLONG)iosb->Information;
    return status;
}

void CancelThreadRequests(PFILE_OBJECT file)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "NtCancelIoFile");
    FileRec *rec = Require(file, "NtCancelIoFile");
    PETHREAD self = KeGetCurrentThread();
    std::vector<PIRP> mine;
    for (PIRP irp : rec->irps) {
        if (irp->Tail.Overlay.Thread == self)
            mine.push_back(irp);
    }
    for (PIRP irp : mine) {
        FileRec *current = Find(file);
        if (current != nullptr && std::find(current->irps.begin(), current->irps.end(), irp) != current->irps.end())
            IoCancelIrp(irp);
    }
}

uint64_t BootGeneration() { return g_generation; }

void ResetFiles()
{
    for (const auto &f : g_files)
        free(f->file);
    g_files.clear();
    g_shares.clear();
    g_generation++;
}

std::vector<std::string> FileLeaks()
{
    std::vector<std::string> out;
    for (const auto &f : g_files) {
        std::u16string name = RecOf(f->device)->name;
        out.push_back("file object " + Hex(f->file) + " on " + (name.empty() ? Hex(f->device) : Narrow(name)) +
                      (f->cleanedUp ? " (handle closed, still referenced)" : " still open"));
    }
    return out;
}

}  // namespace ntm::io

namespace ntm {

NTSTATUS OpenFile(const std::u16string &name, ACCESS_MASK access, ULONG createOptions, PFILE_OBJECT *file)
{
    io::OpenParameters p;
    p.desiredAccess = access | SYNCHRONIZE | FILE_READ_ATTRIBUTES;
    p.createOptions = createOptions;
    p.mode = UserMode;
    return io::OpenFile(name, p, file);
}

void CloseFile(PFILE_OBJECT file) { io::CloseFileHandle(file); }

}  // namespace ntm
