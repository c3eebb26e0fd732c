/* The children's control requests on the handset's one default pipe: one outstanding at a time
 * in arrival order whatever IRQL they come at, a synchronous completion starting the next on
 * the same context, waiting requests cancelled (with and without DPC completion), a child's
 * default-pipe abort cancelling only its own, and a selection at DISPATCH_LEVEL moved to a work
 * item at PASSIVE_LEVEL. */
#include "bus_fixture.h"
#include "child_requests.h"

#include <ntmodel/force.h>

namespace bustest {
namespace {

class SerializerTest : public BusTest {
protected:
    void PlugDefault()
    {
        port_ = PlugHandset();
        modem_ = ChildAt(port_, 0);
        obex_ = ChildAt(port_, 2);
        diag_ = ChildAt(port_, 4);
        ASSERT_NE(modem_, nullptr);
        ASSERT_NE(obex_, nullptr);
        ASSERT_NE(diag_, nullptr);
        stringsBefore_ = 0;
        stringsBefore_ = StringsAtHub().size();
    }

    /* A string descriptor request whose buffer the URB keeps. */
    static UrbPtr StringUrb(UCHAR index)
    {
        UrbPtr u = DescriptorUrb(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, USB_STRING_DESCRIPTOR_TYPE, index, nullptr, 0);
        u->attached.assign(64, 0);
        u->Urb()->UrbControlDescriptorRequest.TransferBuffer = u->attached.data();
        u->Urb()->UrbControlDescriptorRequest.TransferBufferLength = 64;
        return u;
    }

    /* The string indexes of the descriptor requests the hub received since the plug, in order. */
    std::vector<int> StringsAtHub() const
    {
        std::vector<int> out;
        size_t skip = stringsBefore_;
        for (const usbsim::LogEntry &e : Urbs(port_, URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE)) {
            if ((e.setup.wValue >> 8) != USB_STRING_DESCRIPTOR_TYPE)
                continue;
            if (skip > 0)
                skip--;
            else
                out.push_back(e.setup.wValue & 0xFF);
        }
        return out;
    }

    /* Whether a request's answer is the device's string of that index (a missing one: failed). */
    void ExpectOwnResult(ChildRequest &r, UCHAR index)
    {
        const std::u16string text = port_->Dev().StringText(index);
        if (text.empty()) {
            EXPECT_FALSE(NT_SUCCESS(r.Status())) << "string " << (int)index;
            return;
        }
        EXPECT_EQ(r.Status(), STATUS_SUCCESS) << "string " << (int)index;
        EXPECT_EQ(r.Urb()->UrbControlDescriptorRequest.TransferBufferLength, 2 + 2 * text.size()) << "string " << (int)index;
    }

    /* Holds every string request at the hub from now on. */
    void HoldStrings()
    {
        port_->SetCompletion(usbsim::Match::Urb(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE), usbsim::Completion::Held);
    }

    usbsim::Port *port_ = nullptr;
    PDEVICE_OBJECT modem_ = nullptr, obex_ = nullptr, diag_ = nullptr;
    size_t stringsBefore_ = 0;
};

struct Sent {
    PDEVICE_OBJECT child;
    UCHAR index;
    ChildRequestPtr request;
};

/* Five requests of three children, at PASSIVE_LEVEL and DISPATCH_LEVEL, with the hub holding
 * each: one reaches the hub at a time, each completes with its own answer, in arrival order. */
TEST_F(SerializerTest, OneRequestAtATimeInArrivalOrder)
{
    PlugDefault();
    HoldStrings();
    std::vector<Sent> sent = {{modem_, 1, nullptr}, {obex_, 2, nullptr}, {diag_, 3, nullptr}, {modem_, 9, nullptr},
                              {obex_, 1, nullptr}};
    for (size_t i = 0; i < sent.size(); i++)
        sent[i].request = ChildRequest::Send(sent[i].child, StringUrb(sent[i].index), i % 2 ? DISPATCH_LEVEL : PASSIVE_LEVEL);
    for (size_t i = 0; i < sent.size(); i++) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(ntm::RunUntil([&] { return port_->HeldCount() == 1; }));
        ntm::RunUntilIdle(ntm::kSecond);
        EXPECT_EQ(port_->HeldCount(), 1u);
        for (size_t k = 0; k < sent.size(); k++)
            EXPECT_EQ(sent[k].request->Done(), k < i) << "request " << k;
        EXPECT_EQ(sent[i].request->Returned(), STATUS_PENDING);
        port_->ReleaseHeld();
        ASSERT_TRUE(sent[i].request->Wait());
        ExpectOwnResult(*sent[i].request, sent[i].index);
    }
    EXPECT_EQ(StringsAtHub(), (std::vector<int>{1, 2, 3, 9, 1}));
    EXPECT_EQ(port_->MaxControlOutstanding(), 1u);
    EXPECT_EQ(Bus(port_)->Serializer.RequestCount, 0);
}

/* Requests the hub completes inside IoCallDriver are started one after another by the thread
 * that finished the one before, before it returns. */
TEST_F(SerializerTest, ASynchronousCompletionStartsTheNextOnTheSameContext)
{
    PlugDefault();
    port_->SetCompletion(usbsim::Match::Urb(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE), usbsim::Completion::Held, 1);
    ChildRequestPtr first = ChildRequest::Send(modem_, StringUrb(1));
    ASSERT_TRUE(ntm::RunUntil([&] { return port_->HeldCount() == 1; }));
    port_->SetCompletion(usbsim::Match::Urb(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE), usbsim::Completion::Inline);
    std::vector<Sent> waiting = {{obex_, 2, nullptr}, {diag_, 3, nullptr}, {modem_, 2, nullptr}};
    for (Sent &s : waiting)
        s.request = ChildRequest::Send(s.child, StringUrb(s.index), DISPATCH_LEVEL);
    for (Sent &s : waiting)
        EXPECT_FALSE(s.request->Done());
    port_->ReleaseHeld();
    ASSERT_TRUE(ntm::RunUntil([&] { return first->Done(); }));
    for (Sent &s : waiting) {
        EXPECT_TRUE(s.request->Done()) << "drained by the completing thread";
        ExpectOwnResult(*s.request, s.index);
    }
    EXPECT_EQ(StringsAtHub(), (std::vector<int>{1, 2, 3, 2}));
    EXPECT_EQ(Bus(port_)->Serializer.Current, nullptr);
}

/* A waiting request cancelled completes with STATUS_CANCELLED (through the serializer's DPC when
 * the workaround value is set) and the others keep their order; a request already cancelled
 * when it arrives completes cancelled, while IoCallDriver returns STATUS_PENDING as marked. */
TEST_F(SerializerTest, CancellingAWaitingRequestLeavesTheOthersInOrder)
{
    for (ULONG workaround : {0u, 1u}) {
        SCOPED_TRACE(workaround);
        values_[u"EnableRndisBug12630Workaround"] = workaround;
        PlugDefault();
        ASSERT_EQ(Bus(port_)->Serializer.DpcCompletion, workaround);
        HoldStrings();
        std::vector<Sent> sent = {{modem_, 1, nullptr}, {obex_, 2, nullptr}, {diag_, 3, nullptr}, {modem_, 2, nullptr}};
        for (Sent &s : sent)
            s.request = ChildRequest::Send(s.child, StringUrb(s.index), DISPATCH_LEVEL);
        ASSERT_TRUE(ntm::RunUntil([&] { return port_->HeldCount() == 1; }));
        EXPECT_TRUE(sent[2].request->Cancel());
        ASSERT_TRUE(sent[2].request->Wait());
        EXPECT_EQ(sent[2].request->Status(), STATUS_CANCELLED);

        UrbPtr cancelledUrb = StringUrb(3);
        ChildRequestPtr cancelled = ChildRequest::SendCode(diag_, IOCTL_INTERNAL_USB_SUBMIT_URB, cancelledUrb->Urb(),
                                                           DISPATCH_LEVEL, nullptr, 0, true);
        EXPECT_EQ(cancelled->Returned(), STATUS_PENDING) << "it was marked pending";
        ASSERT_TRUE(cancelled->Wait());
        EXPECT_EQ(cancelled->Status(), STATUS_CANCELLED);

        for (size_t i : {0u, 1u, 3u}) {
            ASSERT_TRUE(ntm::RunUntil([&] { return port_->HeldCount() == 1; }));
            port_->ReleaseHeld();
            ASSERT_TRUE(sent[i].request->Wait());
            ExpectOwnResult(*sent[i].request, sent[i].index);
        }
        EXPECT_EQ(StringsAtHub(), (std::vector<int>{1, 2, 2}));
        EXPECT_EQ(Bus(port_)->Serializer.RequestCount, 0);
        port_->ClearRules();
        Unplug(port_);
    }
}

/* The current request completes in the window where the head of the waiting ones is being
 * cancelled (its cancel routine taken, the serializer's lock not yet): the next one behind it is
 * sent all the same, and the cancelled head completes cancelled. */
TEST_F(SerializerTest, ACompletionWhileTheHeadIsBeingCancelledStartsTheNext)
{
    PlugDefault();
    HoldStrings();
    std::vector<Sent> sent = {{modem_, 1, nullptr}, {obex_, 2, nullptr}, {diag_, 3, nullptr}};
    for (Sent &s : sent)
        s.request = ChildRequest::Send(s.child, StringUrb(s.index), DISPATCH_LEVEL);
    ASSERT_TRUE(ntm::RunUntil([&] { return port_->HeldCount() == 1; }));
    /* The first one's completion becomes the next device event, which runs in the window. */
    port_->ReleaseHeld();
    ntm::Forcing forcing = ntm::ForceAtSpinLockRelease(ntm::CancelSpinLock(), ntm::forced::DeviceEvent());
    EXPECT_TRUE(sent[1].request->Cancel());
    EXPECT_TRUE(forcing.Ran());
    EXPECT_TRUE(sent[0].request->Done());
    ASSERT_TRUE(sent[1].request->Wait());
    EXPECT_EQ(sent[1].request->Status(), STATUS_CANCELLED);
    ASSERT_TRUE(ntm::RunUntil([&] { return port_->HeldCount() == 1; }, 60 * ntm::kSecond)) << "the third was sent";
    port_->ReleaseHeld();
    ASSERT_TRUE(sent[2].request->Wait());
    ExpectOwnResult(*sent[2].request, 3);
    EXPECT_EQ(StringsAtHub(), (std::vector<int>{1, 3}));
    EXPECT_EQ(Bus(port_)->Serializer.RequestCount, 0);
}

/* A child's abort of the default pipe cancels its request in progress and its waiting ones;
 * the other child's requests go on, the first of them at once. */
TEST_F(SerializerTest, ADefaultPipeAbortCancelsOnlyTheChildsOwnRequests)
{
    PlugDefault();
    HoldStrings();
    std::vector<Sent> sent = {{modem_, 1, nullptr}, {obex_, 2, nullptr}, {modem_, 3, nullptr}, {obex_, 3, nullptr}};
    for (Sent &s : sent)
        s.request = ChildRequest::Send(s.child, StringUrb(s.index));
    ASSERT_TRUE(ntm::RunUntil([&] { return port_->HeldCount() == 1; }));
    ChildRequestPtr abort = ChildRequest::Send(modem_, PipeUrb(URB_FUNCTION_ABORT_PIPE, nullptr));
    ASSERT_TRUE(abort->Wait());
    EXPECT_EQ(abort->Status(), STATUS_SUCCESS);
    EXPECT_EQ(abort->Urb()->UrbHeader.Status, USBD_STATUS_PENDING);
    for (size_t i : {0u, 2u}) {
        ASSERT_TRUE(sent[i].request->Wait());
        EXPECT_EQ(sent[i].request->Status(), STATUS_CANCELLED);
    }
    for (size_t i : {1u, 3u}) {
        ASSERT_TRUE(ntm::RunUntil([&] { return port_->HeldCount() == 1; })) << "the other child's request was sent";
        port_->ReleaseHeld();
        ASSERT_TRUE(sent[i].request->Wait());
        ExpectOwnResult(*sent[i].request, sent[i].index);
    }
    EXPECT_EQ(StringsAtHub(), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(Bus(port_)->Serializer.RequestCount, 0);
}

/* A SELECT_INTERFACE sent at DISPATCH_LEVEL reaches the hub at PASSIVE_LEVEL; while the bus
 * device is stopped it fails with STATUS_DEVICE_BUSY. */
TEST_F(SerializerTest, ASelectionAtDispatchLevelIsSentAtPassiveLevel)
{
    PlugDefault();
    USBD_CONFIGURATION_HANDLE handle = Fdo(port_)->ConfigurationHandle;
    EXPECT_EQ(SendAndWait(modem_, SelectInterfaceUrb(handle, 1, 0, 2), DISPATCH_LEVEL), STATUS_SUCCESS);
    std::vector<usbsim::LogEntry> selects = Urbs(port_, URB_FUNCTION_SELECT_INTERFACE);
    ASSERT_FALSE(selects.empty());
    EXPECT_EQ(selects.back().irql, PASSIVE_LEVEL);
    EXPECT_EQ(selects.back().configurationHandle, handle);

    ASSERT_EQ(SendToBus(port_, IRP_MJ_PNP, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    ASSERT_EQ(SendToBus(port_, IRP_MJ_PNP, IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
    const size_t count = Urbs(port_, URB_FUNCTION_SELECT_INTERFACE).size();
    EXPECT_EQ(SendAndWait(modem_, SelectInterfaceUrb(handle, 1, 0, 2), DISPATCH_LEVEL), STATUS_DEVICE_BUSY);
    EXPECT_EQ(Urbs(port_, URB_FUNCTION_SELECT_INTERFACE).size(), count);
    EXPECT_EQ(Bus(port_)->Serializer.Current, nullptr);
    EXPECT_EQ(SendToBus(port_, IRP_MJ_PNP, IRP_MN_START_DEVICE), STATUS_SUCCESS);
}

}  // namespace
}  // namespace bustest
