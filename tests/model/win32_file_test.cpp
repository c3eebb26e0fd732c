/* An application drives a test device through the Win32 file API: names, buffers, overlapped
 * I/O and CancelIo, cleanup and close, sharing, errors, events. */
#include "pnp_test_drivers.h"

#include <windows.h>
#include <winternl.h>

#include <cstring>
#include <string>

using namespace pnptest;

namespace {

/* A root device whose function FDO is \Device\TestPort0, linked as COM9. */
class Win32FileTest : public PnpTest {
protected:
    void SetUp() override
    {
        PnpTest::SetUp();
        ntm::pnp::BindDriver(u"TestPort", "testfunc", FunctionEntry);
        options_.deviceName = L"\\Device\\TestPort0";
        options_.dosName = L"\\DosDevices\\COM9";
    }

    FunctionDevice *Build()
    {
        Drivers().nextFunction = options_;
        pdo_ = ntm::pnp::AddRootDevice(u"ROOT\\TESTPORT\\0000", {u"TestPort"});
        port_ = FunctionAbove(pdo_);
        return port_;
    }

    /* Records the major functions the port receives, completing them as given. */
    void RecordMajors(std::vector<UCHAR> *majors, std::initializer_list<UCHAR> which)
    {
        for (UCHAR m : which) {
            port_->handlers[m] = [majors](PDEVICE_OBJECT, PIRP irp) {
                majors->push_back(IoGetCurrentIrpStackLocation(irp)->MajorFunction);
                return Complete(irp, STATUS_SUCCESS);
            };
        }
    }

    static HANDLE Open(const wchar_t *name, DWORD access = GENERIC_READ | GENERIC_WRITE, DWORD share = 0,
                       DWORD flags = 0)
    {
        return CreateFileW(name, access, share, nullptr, OPEN_EXISTING, flags, nullptr);
    }

    FunctionOptions options_;
    PDEVICE_OBJECT pdo_ = nullptr;
    FunctionDevice *port_ = nullptr;
};

/* Holds the requests of one major function, with a cancel routine, until the test completes them. */
struct Held {
    std::vector<PIRP> irps;
};
Held *g_held = nullptr;

VOID CancelHeld(PDEVICE_OBJECT, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    if (g_held != nullptr)
        g_held->irps.erase(std::remove(g_held->irps.begin(), g_held->irps.end(), irp), g_held->irps.end());
    Complete(irp, STATUS_CANCELLED);
}

NTSTATUS HoldIrp(Held *held, PIRP irp)
{
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, CancelHeld);
    held->irps.push_back(irp);
    return STATUS_PENDING;
}

/* Completes a held request outside its cancel routine. */
void CompleteHeld(Held *held, PIRP irp, NTSTATUS status, const void *data, ULONG length)
{
    if (IoSetCancelRoutine(irp, nullptr) == nullptr)
        return;
    held->irps.erase(std::remove(held->irps.begin(), held->irps.end(), irp), held->irps.end());
    if (data != nullptr && length != 0)
        memcpy(irp->AssociatedIrp.SystemBuffer, data, length);
    Complete(irp, status, length);
}

}  // namespace

TEST_F(Win32FileTest, NamesResolveThroughLinksAndTheRestOfThePathReachesTheCreate)
{
    options_.referenceString = L"Ref";
    Build();
    std::u16string seenName;
    PDEVICE_OBJECT seenFileDevice = nullptr;
    port_->handlers[IRP_MJ_CREATE] = [&](PDEVICE_OBJECT device, PIRP irp) {
        PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
        EXPECT_EQ(sp->DeviceObject, device);
        EXPECT_EQ(irp->RequestorMode, UserMode);
        seenName = ntm::U16(&sp->FileObject->FileName);
        seenFileDevice = sp->FileObject->DeviceObject;
        return Complete(irp, STATUS_SUCCESS);
    };
    std::u16string interfacePath = ntm::pnp::DeviceInterfaces(kTestInterface).at(0).path;
    std::vector<WCHAR> interfaceName(interfacePath.begin(), interfacePath.end());
    interfaceName.push_back(0);
    struct Case {
        const wchar_t *path;
        DWORD error;            // 0: opens
        const char *rest;
        bool throughPdo;        // the name resolved to the PDO (an interface), not to the FDO
    };
    const Case cases[] = {
        {L"\\\\.\\COM9", 0, "", false},
        {L"\\\\.\\com9\\Tsp", 0, "\\Tsp", false},
        {L"\\\\?\\COM9", 0, "", false},
        {L"\\\\.\\GLOBALROOT\\Device\\TestPort0", 0, "", false},
        {interfaceName.data(), 0, "\\Ref", true},
        {L"\\\\.\\COM8", ERROR_FILE_NOT_FOUND, "", false},
        {L"C:\\Windows\\win.ini", ERROR_FILE_NOT_FOUND, "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(ntm::Narrow(c.path));
        seenName = u"?";
        ntm::pnp::ClearIrpLog();
        HANDLE h = Open(c.path);
        if (c.error != 0) {
            EXPECT_EQ(h, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), c.error);
            continue;
        }
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(ntm::Narrow(seenName), c.rest);
        EXPECT_EQ(seenFileDevice, c.throughPdo ? pdo_ : port_->fdo);
        EXPECT_EQ(ntm::pnp::IrpNames(pdo_), std::vector<std::string>{"QUERY_DEVICE_RELATIONS(TargetDeviceRelation)"})
            << "an application handle asks for the target relation";
        EXPECT_TRUE(CloseHandle(h));
    }
}

TEST_F(Win32FileTest, CloseSendsCleanupAndTheCloseWaitsForTheLastReference)
{
    Build();
    std::vector<UCHAR> majors;
    RecordMajors(&majors, {IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE});
    Held held;
    port_->handlers[IRP_MJ_READ] = [&](PDEVICE_OBJECT, PIRP irp) {
        majors.push_back(IRP_MJ_READ);
        return HoldIrp(&held, irp);
    };
    HANDLE h = Open(L"\\\\.\\COM9", GENERIC_READ, 0, FILE_FLAG_OVERLAPPED);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char buffer[8];
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(ReadFile(h, buffer, sizeof buffer, nullptr, &ov));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(majors, (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_READ, IRP_MJ_CLEANUP}))
        << "the outstanding read still references the file";
    ASSERT_EQ(held.irps.size(), 1u);
    CompleteHeld(&held, held.irps[0], STATUS_SUCCESS, "ab", 2);
    ntm::RunUntilIdle();
    EXPECT_EQ(majors, (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_READ, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
    EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), WAIT_OBJECT_0);
    EXPECT_EQ(ov.InternalHigh, 2u);
    CloseHandle(ov.hEvent);
}

TEST_F(Win32FileTest, ReadAndWriteBuffersFollowTheDeviceFlags)
{
    struct Case {
        ULONG flags;
        const char *name;
    };
    const Case cases[] = {{DO_BUFFERED_IO, "buffered"}, {DO_DIRECT_IO, "direct"}, {0, "neither"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        options_.ioFlags = c.flags;
        Build();
        char app[16] = "..............";
        std::string written;
        port_->handlers[IRP_MJ_READ] = [&](PDEVICE_OBJECT, PIRP irp) {
            ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
            EXPECT_EQ(length, 10u);
            char *target;
            if (c.flags == DO_BUFFERED_IO) {
                EXPECT_EQ(irp->MdlAddress, nullptr);
                target = static_cast<char *>(irp->AssociatedIrp.SystemBuffer);
                EXPECT_NE(target, app);
            } else if (c.flags == DO_DIRECT_IO) {
                EXPECT_EQ(MmGetMdlByteCount(irp->MdlAddress), length);
                target = static_cast<char *>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
            } else {
                EXPECT_EQ(irp->MdlAddress, nullptr);
                EXPECT_EQ(irp->AssociatedIrp.SystemBuffer, nullptr);
                target = static_cast<char *>(irp->UserBuffer);
            }
            memcpy(target, "hello", 5);
            return Complete(irp, STATUS_SUCCESS, 5);
        };
        port_->handlers[IRP_MJ_WRITE] = [&](PDEVICE_OBJECT, PIRP irp) {
            ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
            const char *source = c.flags == DO_BUFFERED_IO ? static_cast<const char *>(irp->AssociatedIrp.SystemBuffer)
                                 : c.flags == DO_DIRECT_IO
                                     ? static_cast<const char *>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority))
                                     : static_cast<const char *>(irp->UserBuffer);
            written.assign(source, length);
            return Complete(irp, STATUS_SUCCESS, length);
        };
        HANDLE h = Open(L"\\\\.\\COM9");
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DWORD n = 0;
        EXPECT_TRUE(ReadFile(h, app, 10, &n, nullptr));
        EXPECT_EQ(n, 5u);
        EXPECT_EQ(std::string(app, 6), "hello.");
        EXPECT_TRUE(WriteFile(h, "payload", 7, &n, nullptr));
        EXPECT_EQ(n, 7u);
        EXPECT_EQ(written, "payload");
        EXPECT_TRUE(CloseHandle(h));
        TearDown();
        SetUp();
    }
}

TEST_F(Win32FileTest, DeviceControlBuffersFollowTheMethodOfTheCode)
{
    Build();
    struct Case {
        ULONG method;
        const char *name;
    };
    const Case cases[] = {{METHOD_BUFFERED, "buffered"},
                          {METHOD_IN_DIRECT, "in direct"},
                          {METHOD_OUT_DIRECT, "out direct"},
                          {METHOD_NEITHER, "neither"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ULONG code = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, c.method, FILE_ANY_ACCESS);
        char in[4] = {'i', 'n', 'p', 't'};
        char out[8];
        memset(out, '.', sizeof out);
        port_->handlers[IRP_MJ_DEVICE_CONTROL] = [&](PDEVICE_OBJECT, PIRP irp) {
            PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
            EXPECT_EQ(sp->Parameters.DeviceIoControl.IoControlCode, code);
            EXPECT_EQ(sp->Parameters.DeviceIoControl.InputBufferLength, 4u);
            EXPECT_EQ(sp->Parameters.DeviceIoControl.OutputBufferLength, 8u);
            char *output = nullptr;
            const char *input = nullptr;
            switch (c.method) {
            case METHOD_BUFFERED:
                input = output = static_cast<char *>(irp->AssociatedIrp.SystemBuffer);
                EXPECT_NE(output, out);
                break;
            case METHOD_IN_DIRECT:
            case METHOD_OUT_DIRECT:
                input = static_cast<const char *>(irp->AssociatedIrp.SystemBuffer);
                output = static_cast<char *>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
                EXPECT_EQ(output, out);
                EXPECT_EQ((irp->MdlAddress->MdlFlags & MDL_WRITE_OPERATION) != 0, c.method == METHOD_OUT_DIRECT);
                break;
            default:
                input = static_cast<const char *>(sp->Parameters.DeviceIoControl.Type3InputBuffer);
                output = static_cast<char *>(irp->UserBuffer);
                EXPECT_EQ(input, in);
                EXPECT_EQ(output, out);
                break;
            }
            EXPECT_EQ(std::string(input, 4), "inpt");
            memcpy(output, "RESULT!!", 8);
            return Complete(irp, STATUS_SUCCESS, 3);
        };
        HANDLE h = Open(L"\\\\.\\COM9");
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DWORD returned = 0;
        EXPECT_TRUE(DeviceIoControl(h, code, in, sizeof in, out, sizeof out, &returned, nullptr));
        EXPECT_EQ(returned, 3u);
        /* A buffered request copies back only the bytes the driver reported. */
        EXPECT_EQ(std::string(out, 8), c.method == METHOD_BUFFERED ? "RES....." : "RESULT!!");
        EXPECT_TRUE(CloseHandle(h));
    }
}

TEST_F(Win32FileTest, RequestsNeedTheAccessTheHandleWasGranted)
{
    Build();
    std::vector<UCHAR> majors;
    RecordMajors(&majors, {IRP_MJ_READ, IRP_MJ_DEVICE_CONTROL});
    HANDLE h = Open(L"\\\\.\\COM9", GENERIC_WRITE);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char b[4];
    DWORD n;
    EXPECT_FALSE(ReadFile(h, b, sizeof b, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(DeviceIoControl(h, CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_BUFFERED, FILE_READ_ACCESS), nullptr, 0,
                                 nullptr, 0, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(majors.empty());
    EXPECT_TRUE(DeviceIoControl(h, CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_BUFFERED, FILE_WRITE_ACCESS), nullptr, 0,
                                nullptr, 0, &n, nullptr));
    EXPECT_EQ(majors, std::vector<UCHAR>{IRP_MJ_DEVICE_CONTROL});
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(Win32FileTest, OverlappedReadCompletesLaterAndGetOverlappedResultWaitsForIt)
{
    Build();
    PIRP pending = nullptr;
    port_->handlers[IRP_MJ_READ] = [&](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        pending = irp;
        ntm::ScheduleDeviceEvent(ntm::Now() + 100 * ntm::kMillisecond, [irp] {
            memcpy(irp->AssociatedIrp.SystemBuffer, "xyz", 3);
            Complete(irp, STATUS_SUCCESS, 3);
        });
        return STATUS_PENDING;
    };
    HANDLE h = Open(L"\\\\.\\COM9", GENERIC_READ | GENERIC_WRITE, 0, FILE_FLAG_OVERLAPPED);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char buffer[8] = {};
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD n = 99;
    EXPECT_FALSE(ReadFile(h, buffer, sizeof buffer, &n, &ov));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_EQ(ov.Internal, (ULONG_PTR)STATUS_PENDING);
    EXPECT_FALSE(GetOverlappedResult(h, &ov, &n, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
    EXPECT_EQ(WaitForSingleObject(ov.hEvent, 20), WAIT_TIMEOUT);
    EXPECT_TRUE(GetOverlappedResult(h, &ov, &n, TRUE));
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(std::string(buffer, 3), "xyz");
    EXPECT_GE(ntm::Now(), 100 * ntm::kMillisecond);
    EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), WAIT_OBJECT_0);
    CloseHandle(ov.hEvent);
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(Win32FileTest, CancelIoCancelsOnlyTheCallingThreadsRequests)
{
    Build();
    Held held;
    g_held = &held;
    port_->handlers[IRP_MJ_READ] = [&](PDEVICE_OBJECT, PIRP irp) { return HoldIrp(&held, irp); };
    HANDLE h = Open(L"\\\\.\\COM9", GENERIC_READ, 0, FILE_FLAG_OVERLAPPED);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char mine[4], theirs[4];
    OVERLAPPED ovMine{}, ovTheirs{};
    ovMine.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ovTheirs.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE go = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    DWORD theirResult = 0, theirError = 0;
    ntm::Thread other = ntm::StartThread("other", [&] {
        EXPECT_FALSE(ReadFile(h, theirs, sizeof theirs, nullptr, &ovTheirs));
        WaitForSingleObject(go, INFINITE);
        CancelIo(h);
        DWORD n;
        theirResult = GetOverlappedResult(h, &ovTheirs, &n, TRUE);
        theirError = GetLastError();
    });
    EXPECT_FALSE(ReadFile(h, mine, sizeof mine, nullptr, &ovMine));
    ntm::RunUntilIdle();
    ASSERT_EQ(held.irps.size(), 2u);

    EXPECT_TRUE(CancelIo(h));
    DWORD n;
    EXPECT_FALSE(GetOverlappedResult(h, &ovMine, &n, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(held.irps.size(), 1u) << "the other thread's read is still pending";
    EXPECT_EQ(WaitForSingleObject(ovTheirs.hEvent, 0), WAIT_TIMEOUT);

    SetEvent(go);
    other.Join();
    EXPECT_FALSE(theirResult);
    EXPECT_EQ(theirError, ERROR_OPERATION_ABORTED);
    EXPECT_TRUE(held.irps.empty());
    for (HANDLE e : {ovMine.hEvent, ovTheirs.hEvent, go})
        CloseHandle(e);
    EXPECT_TRUE(CloseHandle(h));
    g_held = nullptr;
}

TEST_F(Win32FileTest, ASynchronousHandleRunsOneRequestAtATime)
{
    Build();
    Held held;
    g_held = &held;
    std::vector<UCHAR> majors;
    port_->handlers[IRP_MJ_READ] = [&](PDEVICE_OBJECT, PIRP irp) {
        majors.push_back(IRP_MJ_READ);
        return HoldIrp(&held, irp);
    };
    port_->handlers[IRP_MJ_WRITE] = [&](PDEVICE_OBJECT, PIRP irp) {
        majors.push_back(IRP_MJ_WRITE);
        return Complete(irp, STATUS_SUCCESS, IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length);
    };
    HANDLE h = Open(L"\\\\.\\COM9");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char buffer[4] = {};
    DWORD read = 0, written = 0;
    BOOL readOk = FALSE, writeOk = FALSE;
    ntm::Thread reader = ntm::StartThread("reader", [&] { readOk = ReadFile(h, buffer, sizeof buffer, &read, nullptr); });
    ntm::RunUntilIdle();
    ntm::Thread writer = ntm::StartThread("writer", [&] { writeOk = WriteFile(h, "w", 1, &written, nullptr); });
    ntm::RunUntilIdle();
    EXPECT_EQ(majors, std::vector<UCHAR>{IRP_MJ_READ}) << "the write waits for the read on a synchronous handle";
    EXPECT_FALSE(reader.Done());
    ASSERT_EQ(held.irps.size(), 1u);
    CompleteHeld(&held, held.irps[0], STATUS_SUCCESS, "rd", 2);
    reader.Join();
    writer.Join();
    EXPECT_EQ(majors, (std::vector<UCHAR>{IRP_MJ_READ, IRP_MJ_WRITE}));
    EXPECT_TRUE(readOk);
    EXPECT_EQ(read, 2u);
    EXPECT_TRUE(writeOk);
    EXPECT_EQ(written, 1u);
    EXPECT_TRUE(CloseHandle(h));
    g_held = nullptr;
}

TEST_F(Win32FileTest, SharingAndExclusiveDeviceRules)
{
    struct Case {
        const char *name;
        bool exclusive;
        DWORD firstAccess, firstShare, secondAccess, secondShare;
        DWORD error;   // of the second open; 0: it opens
    };
    const DWORD rw = GENERIC_READ | GENERIC_WRITE, both = FILE_SHARE_READ | FILE_SHARE_WRITE;
    const Case cases[] = {
        {"exclusive device", true, rw, both, rw, both, ERROR_ACCESS_DENIED},
        {"no sharing", false, rw, 0, GENERIC_READ, both, ERROR_SHARING_VIOLATION},
        {"readers sharing reads", false, GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, 0},
        {"a writer where only reads are shared", false, GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE, both,
         ERROR_SHARING_VIOLATION},
        {"a second open that does not share the first's reads", false, GENERIC_READ, both, GENERIC_READ,
         FILE_SHARE_WRITE, ERROR_SHARING_VIOLATION},
        {"an open without data access does not take part", false, 0, 0, rw, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        options_.exclusive = c.exclusive;
        Build();
        HANDLE first = Open(L"\\\\.\\COM9", c.firstAccess, c.firstShare);
        ASSERT_NE(first, INVALID_HANDLE_VALUE);
        HANDLE second = Open(L"\\\\.\\COM9", c.secondAccess, c.secondShare);
        if (c.error == 0) {
            EXPECT_NE(second, INVALID_HANDLE_VALUE);
            CloseHandle(second);
        } else {
            EXPECT_EQ(second, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), c.error);
        }
        EXPECT_TRUE(CloseHandle(first));
        second = Open(L"\\\\.\\COM9", c.secondAccess, c.secondShare);
        EXPECT_NE(second, INVALID_HANDLE_VALUE) << "once the first handle is closed";
        CloseHandle(second);
        TearDown();
        SetUp();
    }
}

TEST_F(Win32FileTest, ARemovedDeviceStaysUntilItsLastHandleIsClosed)
{
    Build();
    std::vector<UCHAR> majors;
    RecordMajors(&majors, {IRP_MJ_CLEANUP, IRP_MJ_CLOSE});
    HANDLE h = Open(L"\\\\.\\COM9");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ntm::pnp::SurpriseRemoveDevice(pdo_);
    EXPECT_TRUE(port_->deleted);
    EXPECT_NE(ntm::FindDriver("testfunc"), nullptr) << "its deleted device is still open";
    HANDLE again = Open(L"\\\\.\\COM9");
    EXPECT_EQ(again, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(majors.empty());
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(majors, (std::vector<UCHAR>{IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
    ntm::RunUntilIdle();
    EXPECT_EQ(ntm::FindDriver("testfunc"), nullptr);
    EXPECT_EQ(Drivers().functionUnloads, 1);
}

TEST_F(Win32FileTest, FailedRequestsReportTheDocumentedWin32Errors)
{
    Build();
    port_->handlers[IRP_MJ_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP irp) {
        NTSTATUS status = *static_cast<NTSTATUS *>(irp->AssociatedIrp.SystemBuffer);
        return Complete(irp, status, 0);
    };
    const struct {
        NTSTATUS status;
        DWORD error;
    } cases[] = {
        {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
        {STATUS_CANCELLED, ERROR_OPERATION_ABORTED},
        {STATUS_DELETE_PENDING, ERROR_ACCESS_DENIED},
        {STATUS_DEVICE_BUSY, ERROR_BUSY},
        {STATUS_IO_TIMEOUT, ERROR_SEM_TIMEOUT},
        {STATUS_BUFFER_TOO_SMALL, ERROR_INSUFFICIENT_BUFFER},
        {STATUS_INVALID_DEVICE_REQUEST, ERROR_INVALID_FUNCTION},
        {STATUS_NOT_SUPPORTED, ERROR_NOT_SUPPORTED},
        {STATUS_INSUFFICIENT_RESOURCES, ERROR_NO_SYSTEM_RESOURCES},
        {STATUS_DEVICE_NOT_READY, ERROR_NOT_READY},
        {STATUS_NO_SUCH_DEVICE, ERROR_FILE_NOT_FOUND},
        {STATUS_INVALID_DEVICE_STATE, ERROR_BAD_COMMAND},
        {STATUS_UNSUCCESSFUL, ERROR_GEN_FAILURE},
        {STATUS_NONCONTINUABLE_EXCEPTION, ERROR_MR_MID_NOT_FOUND},
    };
    HANDLE h = Open(L"\\\\.\\COM9");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ULONG code = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x803, METHOD_BUFFERED, FILE_ANY_ACCESS);
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string((ULONG)c.status));
        NTSTATUS status = c.status;
        DWORD n;
        SetLastError(0);
        EXPECT_FALSE(DeviceIoControl(h, code, &status, sizeof status, nullptr, 0, &n, nullptr));
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(RtlGetLastNtStatus(), c.status) << "the status behind the error";
    }
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(RtlGetLastNtStatus(), STATUS_NONCONTINUABLE_EXCEPTION) << "SetLastError leaves the status";
    /* A warning returns the data it carries. */
    port_->handlers[IRP_MJ_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP irp) {
        memcpy(irp->AssociatedIrp.SystemBuffer, "part", 4);
        return Complete(irp, STATUS_BUFFER_OVERFLOW, 4);
    };
    char out[4];
    DWORD n = 0;
    EXPECT_FALSE(DeviceIoControl(h, code, nullptr, 0, out, sizeof out, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(std::string(out, 4), "part");
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(Win32FileTest, FlushReachesTheDriverAndReportsItsStatus)
{
    Build();
    NTSTATUS answer = STATUS_SUCCESS;
    int flushes = 0;
    port_->handlers[IRP_MJ_FLUSH_BUFFERS] = [&](PDEVICE_OBJECT, PIRP irp) {
        flushes++;
        return Complete(irp, answer);
    };
    HANDLE h = Open(L"\\\\.\\COM9");
    EXPECT_TRUE(FlushFileBuffers(h));
    answer = STATUS_DEVICE_NOT_READY;
    EXPECT_FALSE(FlushFileBuffers(h));
    EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
    EXPECT_EQ(flushes, 2);
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(Win32FileTest, EventsAndWaitsRunOnTheVirtualClock)
{
    HANDLE manual = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE automatic = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT) << "an auto-reset event is consumed by a wait";
    LONGLONG before = ntm::Now();
    EXPECT_EQ(WaitForSingleObject(manual, 1000), WAIT_TIMEOUT);
    EXPECT_GE(ntm::Now() - before, 1000 * ntm::kMillisecond);
    HANDLE both[] = {manual, automatic};
    ntm::Thread setter = ntm::StartThread("setter", [&] {
        Sleep(50);
        SetEvent(automatic);
    });
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, INFINITE), WAIT_OBJECT_0 + 1);
    SetEvent(manual);
    SetEvent(automatic);
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0) << "a manual-reset event stays signalled";
    setter.Join();

    HANDLE named = CreateEventW(nullptr, TRUE, FALSE, L"Shared");
    HANDLE same = CreateEventW(nullptr, TRUE, FALSE, L"Shared");
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    SetEvent(named);
    EXPECT_EQ(WaitForSingleObject(same, 0), WAIT_OBJECT_0);
    for (HANDLE e : {manual, automatic, named, same})
        EXPECT_TRUE(CloseHandle(e));
    EXPECT_FALSE(CloseHandle(manual));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_FAILED);
}

TEST_F(Win32FileTest, APdoGoneWhileItsDeviceIsOpenStaysUntilTheDeviceLetsGoOfIt)
{
    BindFunction(u"TESTBUS\\CHILD");
    options_.deleteAtLastClose = true;
    Drivers().nextFunction = options_;
    PDEVICE_OBJECT bus = AddBus({ChildSpec()});
    PDEVICE_OBJECT childPdo = FirstChild(bus);
    FunctionDevice *f = FunctionAbove(childPdo);
    ASSERT_NE(f, nullptr);
    HANDLE h = Open(L"\\\\.\\COM9");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    Child *child = ChildOf(childPdo);
    UnplugChild(child);
    ntm::RunUntilIdle();
    EXPECT_TRUE(child->deleted) << "the bus deleted the PDO at its REMOVE";
    EXPECT_TRUE(f->removedWhileOpen);
    EXPECT_FALSE(ntm::pnp::FindNode(childPdo));
    EXPECT_EQ(f->fdo->AttachedDevice, nullptr);
    EXPECT_TRUE(CloseHandle(h));   // the function device detaches from the PDO and deletes itself
    ntm::RunUntilIdle();
    EXPECT_TRUE(f->deleted);
    EXPECT_EQ(ntm::FindDriver("testfunc"), nullptr);
    EXPECT_NE(ntm::FindDriver("testbus"), nullptr);
}

TEST_F(Win32FileTest, ARequestKeptWithoutBeingPendedIsAVerifierStop)
{
    Build();
    PIRP kept = nullptr;
    port_->handlers[IRP_MJ_READ] = [&](PDEVICE_OBJECT, PIRP irp) {
        kept = irp;
        return STATUS_SUCCESS;   // neither completed nor marked pending
    };
    HANDLE h = Open(L"\\\\.\\COM9", GENERIC_READ, 0, FILE_FLAG_OVERLAPPED);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char buffer[4];
    OVERLAPPED ov{};
    EXPECT_VERIFIER_STOP(ntm::Rule::IrpPendingNotMarked, ReadFile(h, buffer, sizeof buffer, nullptr, &ov));
    EXPECT_NE(kept, nullptr);
}
