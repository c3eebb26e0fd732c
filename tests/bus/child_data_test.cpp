/* The data path through a child: a test acting as the modem function's driver selects its
 * configuration through the child and moves bulk transfers on the pipe handles it got back. The
 * child passes them on without the serializer and without pool of its own, taking the same
 * virtual time as transfers sent straight to the hub. */
#include "bus_fixture.h"
#include "child_requests.h"

#include <usbmodel/handset.h>

namespace bustest {
namespace {

constexpr size_t kTotal = 1 << 20;
constexpr ULONG kChunk = 64 * 1024;

class ChildDataTest : public BusTest {};

/* Loops Data through the modem's loopback on the two pipes, one chunk out and back at a time,
 * through Target; the bytes that came back. */
Bytes Loop(PDEVICE_OBJECT target, USBD_PIPE_HANDLE out, USBD_PIPE_HANDLE in, const Bytes &data)
{
    Bytes back;
    back.reserve(data.size());
    for (size_t pos = 0; pos < data.size(); pos += kChunk) {
        Bytes chunk(data.begin() + (long)pos, data.begin() + (long)std::min(data.size(), pos + kChunk));
        UrbPtr o = BulkUrb(out, chunk.data(), (ULONG)chunk.size(), false);
        EXPECT_EQ(SendAndWait(target, o, DISPATCH_LEVEL), STATUS_SUCCESS);
        Bytes answer(kChunk);
        size_t got = 0;
        while (got < chunk.size()) {
            UrbPtr i = BulkUrb(in, answer.data() + got, (ULONG)(chunk.size() - got), true);
            if (SendAndWait(target, i, DISPATCH_LEVEL) != STATUS_SUCCESS)
                return back;
            got += i->Urb()->UrbBulkOrInterruptTransfer.TransferBufferLength;
        }
        back.insert(back.end(), answer.begin(), answer.begin() + (long)got);
    }
    return back;
}

/* 1 MiB out and back through the child intact, no pool of the bus driver's taken on the way
 * (every allocation with its tag would fail), in the virtual time the same transfers take
 * straight to the hub PDO, with none of them waiting in the serializer. */
TEST_F(ChildDataTest, OneMebibyteLoopsBackThroughTheChildAtTheBusRate)
{
    usbsim::Port *port = PlugHandset();
    PDEVICE_OBJECT modem = ChildAt(port, 0);
    ASSERT_NE(modem, nullptr);
    const Bytes configuration = BytesOf(Fdo(port)->Tree->SelectedConfiguration->Descriptor);
    UrbPtr select = SelectConfigurationUrb(&configuration, {{0, 0, 1}, {1, 0, 2}});
    ASSERT_EQ(SendAndWait(modem, select), STATUS_SUCCESS);
    PUSBD_INTERFACE_INFORMATION data = EntryOf(select->Urb(), 1);
    USBD_PIPE_HANDLE in = nullptr, out = nullptr;
    for (ULONG p = 0; p < data->NumberOfPipes; p++)
        (USB_ENDPOINT_DIRECTION_IN(data->Pipes[p].EndpointAddress) ? in : out) = data->Pipes[p].PipeHandle;
    ASSERT_NE(in, nullptr);
    ASSERT_NE(out, nullptr);
    static_cast<usbsim::Handset &>(port->Dev()).Modem().SetDataMode(true);

    Bytes pattern(kTotal);
    for (size_t i = 0; i < pattern.size(); i++)
        pattern[i] = (uint8_t)(i * 7 + (i >> 12));
    const size_t controls = port->MaxControlOutstanding();
    const ULONG tag = Fdo(port)->PoolTag;
    const size_t blocks = ntm::PoolBlocksInUse(tag);

    LONGLONG start = ntm::Now();
    ntm::FailAllPoolAllocations(tag);
    const Bytes viaChild = Loop(modem, out, in, pattern);
    ntm::ClearPoolFailures();
    const LONGLONG childTime = ntm::Now() - start;
    EXPECT_TRUE(viaChild == pattern) << "the data came back intact";
    EXPECT_EQ(ntm::PoolBlocksInUse(tag), blocks);
    EXPECT_EQ(Bus(port)->Serializer.RequestCount, 0);

    start = ntm::Now();
    const Bytes direct = Loop(port->Pdo(), out, in, pattern);
    const LONGLONG hubTime = ntm::Now() - start;
    EXPECT_TRUE(direct == pattern);
    EXPECT_EQ(childTime, hubTime) << "the child adds no bus time";
    EXPECT_GT(childTime, 0);
    EXPECT_EQ(port->MaxControlOutstanding(), controls);
}

}  // namespace
}  // namespace bustest
