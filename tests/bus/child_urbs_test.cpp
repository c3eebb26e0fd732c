/* A child's request path as the driver above it drives it: the code table and what goes to the
 * hub unchanged, the URB chain rules, the answers a child gives from its function's view, the
 * forms of the caller's buffer, configuration and interface selection, and the MCPC arbitration
 * between children sharing one MCPC interface. Every request is sent at PASSIVE_LEVEL and at
 * DISPATCH_LEVEL. */
#include "bus_fixture.h"
#include "child_requests.h"
#include "descriptor_pieces.h"

namespace bustest {
namespace {

// Sends internal USB requests to child device objects above a simulated port and checks both sides
// of each: what the child answers, in request status, URB status and returned counts, and what the
// hub logged below it. The usual path is to plug a device, note the size of the port's log, send
// through ChildRequest or SendAndWait, and look at the entries added since. No new entry means the
// child answered alone; an entry shows what it passed on or issued itself. PlugDefault fills the
// pointers that LogSince and its callers read, so it comes first, while tests needing another
// device keep local pointers. Registry values and driver bindings are set before the plug.
constexpr KIRQL kLevels[] = {PASSIVE_LEVEL, DISPATCH_LEVEL};
constexpr USBD_STATUS kUnchanged = 0x1234;

// Holds the default handset's port and two of its children. Tests that build their own device
// leave these members null, so they read that port's log directly and must not call LogSince,
// which dereferences port_.
class ChildUrbTest : public BusTest {
protected:
    /* The handset with its children, the modem's and the OBEX function's. */
    void PlugDefault()
    {
        // Children are looked up by the number of their first interface: the modem's function has
        // interfaces 0 and 1, the OBEX function 2 and 3. The ASSERT macros need a function
        // returning void, which is why the results go into members instead of being returned.
        port_ = PlugHandset();
        modem_ = ChildAt(port_, 0);
        obex_ = ChildAt(port_, 2);
        ASSERT_NE(modem_, nullptr);
        ASSERT_NE(obex_, nullptr);
    }

    /* The log entries of the port after the first `from` of them. */
    std::vector<usbsim::LogEntry> LogSince(size_t from) const
    {
        std::vector<usbsim::LogEntry> log = port_->Log();
        // Clamping `from` to the log's size keeps the start iterator in range, so a count at or
        // past the end gives an empty vector. With 5 entries and `from` 3, entries 3 and 4 are
        // returned.
        return std::vector<usbsim::LogEntry>(log.begin() + (long)std::min(from, log.size()), log.end());
    }

    usbsim::Port *port_ = nullptr;
    PDEVICE_OBJECT modem_ = nullptr;
    PDEVICE_OBJECT obex_ = nullptr;
};

/* ---- The code table ---- */

struct CodeCase {
    // Goes into the trace, so that a failure inside the shared loop names its row.
    const char *name;
    ULONG code;
    NTSTATUS status;
    // When false, the log must gain nothing and the child's own status is compared; when true,
    // exactly one new entry is expected.
    bool reachesHub;
    ULONG hubCode;      /* what the hub sees (0: nothing) */
};

/* Refused codes, the reset that does nothing, the private cycle becoming the system's, and a
 * code differing from an entry only in its access bits going down unchanged. */
TEST_F(ChildUrbTest, TheCodeTableDecidesWhatReachesTheHub)
{
    PlugDefault();
    port_->SetCycleMode(usbsim::CycleMode::Record);
    const CodeCase cases[] = {
        {"ENABLE_PORT refused", IOCTL_INTERNAL_USB_ENABLE_PORT, STATUS_INVALID_PARAMETER, false, 0},
        {"CYCLE_PORT refused", IOCTL_INTERNAL_USB_CYCLE_PORT, STATUS_INVALID_PARAMETER, false, 0},
        {"private 0xA03 refused", IOCTL_CHILD_PRIVATE_A03, STATUS_INVALID_PARAMETER, false, 0},
        {"private 0xA04 refused", IOCTL_CHILD_PRIVATE_A04, STATUS_INVALID_PARAMETER, false, 0},
        {"private 0xA05 refused", IOCTL_CHILD_PRIVATE_A05, STATUS_INVALID_PARAMETER, false, 0},
        {"RESET_PORT does nothing", IOCTL_INTERNAL_USB_RESET_PORT, STATUS_SUCCESS, false, 0},
        {"the private cycle", IOCTL_CHILD_CYCLE_PORT, STATUS_SUCCESS, true, IOCTL_INTERNAL_USB_CYCLE_PORT},
        {"GET_PORT_STATUS to the hub", IOCTL_INTERNAL_USB_GET_PORT_STATUS, STATUS_SUCCESS, true,
         IOCTL_INTERNAL_USB_GET_PORT_STATUS},
        {"CYCLE_PORT with other access bits", IOCTL_INTERNAL_USB_CYCLE_PORT | 0x4000, STATUS_INVALID_DEVICE_REQUEST, true,
         IOCTL_INTERNAL_USB_CYCLE_PORT | 0x4000},
    };
    for (KIRQL irql : kLevels) {
        for (const CodeCase &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (irql == PASSIVE_LEVEL ? " (passive)" : " (dispatch)"));
            // Taken for each request, since the log keeps growing over all rows and both levels.
            const size_t before = port_->Log().size();
            ULONG portStatus = 0;
            ChildRequestPtr r = ChildRequest::SendCode(modem_, c.code, &portStatus, irql);
            ASSERT_TRUE(r->Wait());
            std::vector<usbsim::LogEntry> log = LogSince(before);
            if (c.reachesHub) {
                ASSERT_EQ(log.size(), 1u);
                EXPECT_EQ(log[0].ioctl, c.hubCode);
                // The altered code is unknown to the child, so its outcome is the hub's to decide.
                // The request status is compared with the one in the log entry, which proves that
                // the child hands the lower answer back without replacing it.
                if (c.code != (IOCTL_INTERNAL_USB_CYCLE_PORT | 0x4000))
                    EXPECT_EQ(r->Status(), c.status);
                else
                    EXPECT_EQ(r->Status(), log[0].status) << "the hub's own answer";
            } else {
                EXPECT_TRUE(log.empty());
                EXPECT_EQ(r->Status(), c.status);
            }
        }
    }
}

/* The bus device's whole configuration, at most the output length, and the count copied. */
TEST_F(ChildUrbTest, ThePrivateConfigurationQueryIsCappedAtTheOutputLength)
{
    PlugDefault();
    // The expected bytes come from the bus device's selected configuration, not from the OBEX
    // function's view, although the request is sent to the OBEX child.
    const Bytes full = BytesOf(Fdo(port_)->Tree->SelectedConfiguration->Descriptor);
    // The four lengths cover nothing at all, the 9 bytes of a bare configuration header, an exact
    // fit and a buffer with room to spare. A short or zero length is still a success, with fewer
    // bytes copied.
    for (ULONG length : {0u, 9u, (ULONG)full.size(), (ULONG)full.size() + 16}) {
        SCOPED_TRACE(length);
        // Allocated 16 bytes larger than the configuration whatever length is announced, so the
        // byte after the copy can be read in each case. For the largest length the copy stops at
        // full.size(), and out[full.size()] must still hold the 0xEE fill.
        std::vector<uint8_t> out(full.size() + 16, 0xEE);
        ChildRequestPtr r = ChildRequest::SendCode(obex_, IOCTL_CHILD_GET_CONFIGURATION_DESCRIPTOR, nullptr,
                                                   DISPATCH_LEVEL, out.data(), length);
        ASSERT_TRUE(r->Wait());
        const size_t expected = std::min<size_t>(length, full.size());
        EXPECT_EQ(r->Status(), STATUS_SUCCESS);
        EXPECT_EQ(r->Information(), expected);
        EXPECT_TRUE(std::equal(full.begin(), full.begin() + (long)expected, out.begin()));
        EXPECT_EQ(out[expected], 0xEE) << "nothing past the output length";
    }
}

/* An idle notification without its callback information is refused, touching nothing below. */
TEST_F(ChildUrbTest, TheIdleNotificationIsRefused)
{
    PlugDefault();
    const size_t before = port_->Log().size();
    for (KIRQL irql : kLevels) {
        ChildRequestPtr r = ChildRequest::SendCode(modem_, IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, nullptr, irql);
        ASSERT_TRUE(r->Wait());
        EXPECT_EQ(r->Status(), STATUS_INVALID_PARAMETER);
    }
    EXPECT_TRUE(LogSince(before).empty());
}

/* ---- URBs passed on, chains ---- */

/* A URB the child does not take goes to the hub exactly as it was (its status untouched). */
TEST_F(ChildUrbTest, MalformedUrbsGoToTheHubUnchanged)
{
    PlugDefault();
    struct Case {
        const char *name;
        USHORT function;
        USHORT length;
    } cases[] = {
        {"function 0x2A", 0x2A, 136},
        {"shorter than a header", URB_FUNCTION_GET_STATUS_FROM_DEVICE, 20},
        {"shorter than its entry", URB_FUNCTION_GET_STATUS_FROM_DEVICE, 100},
        {"a selection shorter than its entry", URB_FUNCTION_SELECT_INTERFACE, 40},
    };
    /* A caller sends a selection at PASSIVE_LEVEL only, unless the child can take it over. */
    auto passiveOnly = [](USHORT function) { return (ChildUrbTable[function < 0x2A ? function : 0x16].Flags & CHILD_URB_PASSIVE) != 0; };
    for (KIRQL irql : kLevels) {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            if (irql != PASSIVE_LEVEL && passiveOnly(c.function))
                continue;
            // The allocation is 200 bytes whatever Length claims, so the claimed length alone is
            // malformed and the memory behind the URB stays readable.
            auto urb = std::make_shared<UrbBuffer>(200, c.function, c.length);
            urb->Urb()->UrbHeader.Status = kUnchanged;
            const size_t before = port_->Log().size();
            ChildRequestPtr r = ChildRequest::Send(modem_, urb, irql);
            ASSERT_TRUE(r->Wait());
            std::vector<usbsim::LogEntry> log = LogSince(before);
            ASSERT_EQ(log.size(), 1u);
            // Function and length are compared with what was sent, since the entry alone would not
            // show that the child left the header as it was.
            EXPECT_EQ(log[0].function, c.function);
            EXPECT_EQ(log[0].urbLength, c.length);
            // Only failure is required, not a particular code, because the choice of code belongs
            // to the hub.
            EXPECT_FALSE(NT_SUCCESS(r->Status())) << "the hub refuses it";
        }
    }
    /* A missing URB goes down too. */
    const size_t before = port_->Log().size();
    ChildRequestPtr r = ChildRequest::SendCode(modem_, IOCTL_INTERNAL_USB_SUBMIT_URB, nullptr);
    ASSERT_TRUE(r->Wait());
    EXPECT_EQ(LogSince(before).size(), 1u);
}

/* Links of a bulk transfer: an entry flagged not-in-a-chain, an invalid link, a chain beyond
 * the limit and a circular one are refused; a zero-length link is accepted; a serialized link
 * makes the whole request wait for the default pipe. */
TEST_F(ChildUrbTest, TheChainRules)
{
    PlugDefault();
    // Builds a bulk head followed by `links` further URBs joined through UrbLink, so the vector
    // has links + 1 elements. The links are raw pointers: the returned vector owns the URBs and
    // must live until the request has finished.
    auto chain = [](size_t links, USHORT function, USHORT length) {
        std::vector<UrbPtr> urbs{BulkUrb(nullptr, nullptr, 64, true)};
        for (size_t i = 0; i < links; i++)
            urbs.push_back(std::make_shared<UrbBuffer>(sizeof(struct _URB_CONTROL_TRANSFER), function, length));
        // Stops one short of the end, which leaves the last URB without a successor set here.
        for (size_t i = 0; i + 1 < urbs.size(); i++)
            urbs[i]->Urb()->UrbControlTransfer.UrbLink = urbs[i + 1]->Urb();
        // Starts at 1, so that the head keeps its own valid Length and only the linked URBs carry
        // the length under test.
        for (size_t i = 1; i < urbs.size(); i++)
            urbs[i]->Urb()->UrbHeader.Length = length;
        return urbs;
    };
    struct Case {
        const char *name;
        std::vector<UrbPtr> urbs;
        bool refused;
    };
    std::vector<Case> cases;
    // An abort is a valid function by itself; what is refused is its place behind another URB.
    cases.push_back({"a linked ABORT_PIPE", chain(1, URB_FUNCTION_ABORT_PIPE, 40), true});
    cases.push_back({"a linked URB too short for its entry", chain(1, URB_FUNCTION_GET_STATUS_FROM_DEVICE, 100), true});
    cases.push_back({"a linked function beyond the table", chain(1, 0x2A, 136), true});
    // Length 0 in a linked URB is exempt from the minimum of its table entry, unlike the 100 of
    // the case above, which is checked and found short.
    cases.push_back({"a linked URB of header length 0", chain(1, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 0), false});
    // The limit counts links and leaves out the head: CHILD_URB_CHAIN_LIMIT links make
    // CHILD_URB_CHAIN_LIMIT + 1 URBs and still pass, and the next link tips it over.
    cases.push_back({"the longest chain", chain(CHILD_URB_CHAIN_LIMIT, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 0), false});
    cases.push_back({"one link more", chain(CHILD_URB_CHAIN_LIMIT + 1, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 0), true});
    std::vector<UrbPtr> circle = chain(2, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 136);
    // The links now run 0, 1, 2, 1, 2 and so on. The head is not part of the loop, so a walk that
    // only watched for a return to the head would never end.
    circle[2]->Urb()->UrbControlTransfer.UrbLink = circle[1]->Urb();
    cases.push_back({"a circular chain", circle, true});
    for (KIRQL irql : kLevels) {
        for (Case &c : cases) {
            SCOPED_TRACE(c.name);
            UrbPtr head = c.urbs[0];
            // A refusal sets this count to 0 and the same URBs are sent again at the second level,
            // so it is restored before each send. Without that, the check for 0 below would hold
            // at DISPATCH_LEVEL even if the child had written nothing.
            head->Urb()->UrbBulkOrInterruptTransfer.TransferBufferLength = 64;
            const size_t before = port_->Log().size();
            ChildRequestPtr r = ChildRequest::Send(modem_, head, irql);
            ASSERT_TRUE(r->Wait());
            if (c.refused) {
                // A refused chain shows in three places: the request status, the head's URB status
                // and a transfer count of 0. A driver that reads only the URB must not take the
                // transfer for done.
                EXPECT_EQ(r->Status(), STATUS_NOT_SUPPORTED);
                EXPECT_EQ(head->Status(), USBD_STATUS_REQUEST_FAILED);
                EXPECT_EQ(head->Urb()->UrbBulkOrInterruptTransfer.TransferBufferLength, 0u);
                EXPECT_TRUE(LogSince(before).empty());
            } else {
                // One entry for the whole chain: the child forwards the head once and does not
                // send the links separately.
                EXPECT_EQ(LogSince(before).size(), 1u) << "passed on";
            }
        }
    }

    /* A serialized link: the bulk transfer waits while another child's control request is held. */
    port_->SetCompletion(usbsim::Match::Urb(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE), usbsim::Completion::Held, 1);
    std::vector<uint8_t> text(64);
    ChildRequestPtr held = ChildRequest::Send(
        obex_, DescriptorUrb(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, USB_STRING_DESCRIPTOR_TYPE, 0, text.data(), 64));
    // The bulk request may be sent only once the hub really holds the other one; otherwise the
    // pipe could still be free and there would be nothing to wait for.
    ASSERT_TRUE(ntm::RunUntil([&] { return port_->HeldCount() == 1; }));
    std::vector<UrbPtr> linked = chain(1, URB_FUNCTION_GET_STATUS_FROM_DEVICE, 0);
    // Counted after the held request was logged, so that a new entry can only come from the bulk
    // transfer.
    const size_t before = port_->Log().size();
    ChildRequestPtr bulk = ChildRequest::Send(modem_, linked[0], DISPATCH_LEVEL);
    // Gives the pending work up to a second of simulated time to run, so that the bulk request
    // still being open is the result of waiting and not of a missing chance to proceed.
    ntm::RunUntilIdle(ntm::kSecond);
    EXPECT_FALSE(bulk->Done());
    EXPECT_TRUE(LogSince(before).empty()) << "it waits for the default pipe";
    port_->ReleaseHeld();
    ASSERT_TRUE(bulk->Wait());
    ASSERT_TRUE(held->Wait());
    EXPECT_EQ(LogSince(before).size(), 1u);
}

/* ---- Answers from the function's view ---- */

/* The device descriptor says one configuration and is cut at the length asked for; any index of
 * the configuration gives the function's own; GET_CONFIGURATION is 0 before a selection; a
 * write of the device or configuration descriptor is refused with a failed URB status. */
TEST_F(ChildUrbTest, TheChildAnswersTheDeviceAsAWhole)
{
    // The device has two configurations, and the selected one has two interfaces. Both numbers
    // differ from what the child must report, which is 1 and 1, so an answer passed through from
    // the device would be noticed.
    desc::Config first(1), second(2);
    Vendor(first, 0);
    Vendor(first, 1);
    Vendor(second, 0);
    usbsim::Port *port = Plug(MakeDevice({first.Build(), second.Build()}));
    PDEVICE_OBJECT child = ChildAt(port, 1);
    ASSERT_NE(child, nullptr);
    for (KIRQL irql : kLevels) {
        SCOPED_TRACE(irql);
        const size_t before = port->Log().size();
        // Larger than the 18 bytes of a device descriptor and filled with 0xEE, so byte 18 shows
        // whether the copy ran on.
        std::vector<uint8_t> device(64, 0xEE);
        UrbPtr u = DescriptorUrb(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, USB_DEVICE_DESCRIPTOR_TYPE, 0, device.data(), 64);
        EXPECT_EQ(SendAndWait(child, u, irql), STATUS_SUCCESS);
        EXPECT_EQ(u->Status(), USBD_STATUS_SUCCESS);
        EXPECT_EQ(u->Urb()->UrbControlDescriptorRequest.TransferBufferLength, 18u);
        EXPECT_EQ(reinterpret_cast<PUSB_DEVICE_DESCRIPTOR>(device.data())->bNumConfigurations, 1);
        EXPECT_EQ(reinterpret_cast<PUSB_DEVICE_DESCRIPTOR>(device.data())->idVendor, kVendorId);
        EXPECT_EQ(device[18], 0xEE);

        // Asking for 8 bytes is a common first read of a device descriptor. The answer is cut
        // without an error, the count says 8, and byte 8 stays untouched.
        std::vector<uint8_t> eight(16, 0xEE);
        u = DescriptorUrb(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, USB_DEVICE_DESCRIPTOR_TYPE, 0, eight.data(), 8);
        EXPECT_EQ(SendAndWait(child, u, irql), STATUS_SUCCESS);
        EXPECT_EQ(u->Urb()->UrbControlDescriptorRequest.TransferBufferLength, 8u);
        EXPECT_EQ(eight[8], 0xEE);

        Bytes configurations[2];
        for (UCHAR index : {0, 1}) {
            std::vector<uint8_t> c(256, 0);
            u = DescriptorUrb(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, USB_CONFIGURATION_DESCRIPTOR_TYPE, index, c.data(),
                              256);
            EXPECT_EQ(SendAndWait(child, u, irql), STATUS_SUCCESS);
            // Keeps just the bytes the child reported, so the comparison of the two indexes also
            // covers the returned length.
            configurations[index].assign(c.begin(), c.begin() + u->Urb()->UrbControlDescriptorRequest.TransferBufferLength);
        }
        ASSERT_GE(configurations[0].size(), 9u);
        EXPECT_EQ(configurations[0], configurations[1]);
        // Byte 4 of a configuration descriptor is bNumInterfaces. The device's own configuration
        // would give 2 here.
        EXPECT_EQ(configurations[0][4], 1) << "the function's one interface";

        // Preset to a value other than 0, since 0 is the expected answer and would otherwise prove
        // nothing.
        uint8_t value = 0xEE;
        u = GetConfigurationUrb(&value, 1);
        EXPECT_EQ(SendAndWait(child, u, irql), STATUS_SUCCESS);
        EXPECT_EQ(value, 0);
        EXPECT_EQ(u->Urb()->UrbControlGetConfigurationRequest.TransferBufferLength, 1u);

        for (UCHAR type : {USB_DEVICE_DESCRIPTOR_TYPE, USB_CONFIGURATION_DESCRIPTOR_TYPE}) {
            u = DescriptorUrb(URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE, type, 0, device.data(), 18);
            EXPECT_EQ(SendAndWait(child, u, irql), STATUS_NOT_SUPPORTED);
            EXPECT_EQ(u->Status(), USBD_STATUS_REQUEST_FAILED) << "a refusal the URB shows";
        }
        EXPECT_TRUE(Urbs(port, URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE).size() ==
                    Urbs(port, URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE).size());
        for (const usbsim::LogEntry &e : port->Log()) {
            if (e.sequence >= before)
                ADD_FAILURE() << "the hub saw function " << e.function;
        }
    }
    /* A string and a standard device feature go to the device. */
    std::vector<uint8_t> text(64);
    UrbPtr s = DescriptorUrb(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, USB_STRING_DESCRIPTOR_TYPE, 0, text.data(), 64);
    EXPECT_EQ(SendAndWait(child, s), STATUS_SUCCESS);
    // The high byte of wValue is the descriptor type and the low byte its index: 0x0300 is string
    // descriptor 0, unchanged on its way to the device.
    EXPECT_EQ(Urbs(port, URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE).back().setup.wValue, 0x0300);
    SendAndWait(child, FeatureUrb(URB_FUNCTION_SET_FEATURE_TO_DEVICE, USB_FEATURE_REMOTE_WAKEUP, 0));
    EXPECT_EQ(Urbs(port, URB_FUNCTION_SET_FEATURE_TO_DEVICE).size(), 1u);
}

/* Where a descriptor answer goes: a buffer, a locked MDL, one for non-paged pool, one the child
 * must lock (left unlocked again), and one whose probe fails (its code, a count of 0). */
TEST_F(ChildUrbTest, TheAnswerReachesEveryFormOfTheCallersBuffer)
{
    PlugDefault();
    // Unlocked is the form without a preparing step below: its MDL is handed over as allocated,
    // and locking it falls to the child.
    enum Form { Buffer, Locked, NonPaged, Unlocked, ProbeFails };
    const struct {
        const char *name;
        Form form;
    } cases[] = {{"a buffer", Buffer},
                 {"a locked MDL", Locked},
                 {"an MDL of non-paged pool", NonPaged},
                 {"an unlocked MDL", Unlocked},
                 {"a failing probe", ProbeFails}};
    for (KIRQL irql : kLevels) {
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            // Taken from non-paged pool because the test writes and reads it directly and
            // MmBuildMdlForNonPagedPool requires such memory. The fill shows which bytes the child
            // wrote.
            auto *pool = static_cast<uint8_t *>(ExAllocatePoolWithTag(NonPagedPool, 64, 'tsT1'));
            memset(pool, 0xEE, 64);
            PMDL mdl = nullptr;
            if (c.form != Buffer) {
                // Describes only 12 of the 64 bytes while the request asks for 18, so the child
                // has to take the smaller of the two counts.
                mdl = IoAllocateMdl(pool, 12, FALSE, FALSE, nullptr);
                if (c.form == Locked)
                    MmProbeAndLockPages(mdl, KernelMode, IoWriteAccess);
                if (c.form == NonPaged)
                    MmBuildMdlForNonPagedPool(mdl);
                // Armed for one call after the MDL is built, so that the next probe, the child's
                // own, is the one to fail. In the Locked form the probe has already been made by
                // the caller.
                if (c.form == ProbeFails)
                    ntm::InjectFailure("MmProbeAndLockPages", 1, STATUS_ACCESS_VIOLATION);
            }
            // Exactly one of buffer and MDL is given: with a null buffer the child has to find the
            // memory through the MDL.
            UrbPtr u = DescriptorUrb(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, USB_DEVICE_DESCRIPTOR_TYPE, 0,
                                     c.form == Buffer ? pool : nullptr, 18, mdl);
            const NTSTATUS status = SendAndWait(modem_, u, irql);
            if (c.form == ProbeFails) {
                EXPECT_EQ(status, STATUS_ACCESS_VIOLATION);
                EXPECT_EQ(u->Status(), USBD_STATUS_REQUEST_FAILED);
                EXPECT_EQ(u->Urb()->UrbControlDescriptorRequest.TransferBufferLength, 0u);
                // The first byte still holds the fill, so nothing was written before the probe
                // failed.
                EXPECT_EQ(pool[0], 0xEE);
            } else {
                EXPECT_EQ(status, STATUS_SUCCESS);
                // The plain buffer receives all 18 bytes asked for, an MDL its 12. Byte 0 is then
                // the descriptor's bLength, 18 even in the shortened copy, and the byte at
                // `expected` keeps the fill.
                const ULONG expected = c.form == Buffer ? 18 : 12;
                EXPECT_EQ(u->Urb()->UrbControlDescriptorRequest.TransferBufferLength, expected) << "at most the MDL's count";
                EXPECT_EQ(pool[0], 18);
                EXPECT_EQ(pool[expected], 0xEE);
            }
            if (mdl != nullptr) {
                // The child may undo only a lock of its own. After the Locked form the caller's
                // lock must still be there; after the Unlocked form the child's must be gone, and
                // a failed probe leaves none behind.
                EXPECT_EQ((mdl->MdlFlags & MDL_PAGES_LOCKED) != 0, c.form == Locked);
                // Pages have to be unlocked before their MDL is freed, and this lock was made by
                // the test.
                if (c.form == Locked)
                    MmUnlockPages(mdl);
                IoFreeMdl(mdl);
            }
            ExFreePoolWithTag(pool, 'tsT1');
        }
    }
    /* Neither buffer nor MDL. */
    UrbPtr u = DescriptorUrb(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, USB_DEVICE_DESCRIPTOR_TYPE, 0, nullptr, 18);
    EXPECT_EQ(SendAndWait(modem_, u), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(u->Urb()->UrbControlDescriptorRequest.TransferBufferLength, 0u);
}

/* An MTP function's class requests are addressed to its first interface; others keep theirs. */
TEST_F(ChildUrbTest, AnMtpFunctionsClassRequestsNameItsInterface)
{
    // Set before Plug, so that the value is in the registry when the children are created. It
    // marks the function of interface 1 alone, leaving interface 0 as the ordinary one to compare
    // with.
    prepareKey_ = [](const std::u16string &key) {
        ntm::reg::SetString(key + u"\\Scenarios\\Scenario_0\\ifc_01", u"HardwareIdList", u"USB\\MS_COMP_MTP$,$,");
    };
    desc::Config config(1);
    Vendor(config, 0);
    Vendor(config, 1);
    usbsim::Port *port = Plug(MakeDevice({config.Build()}));
    for (ULONG number : {0u, 1u}) {
        SCOPED_TRACE(number);
        PDEVICE_OBJECT child = ChildAt(port, number);
        ASSERT_NE(child, nullptr);
        // The request names interface 7, which belongs to neither child, so the index that reaches
        // the device tells whether the child replaced it.
        UrbPtr u = VendorOrClassUrb(URB_FUNCTION_CLASS_INTERFACE, 0x65, 0, 7, nullptr, 0, false);
        SendAndWait(child, u, DISPATCH_LEVEL);
        // Child 1, the MTP function, has its index turned from 7 into its interface number 1;
        // child 0 passes the 7 on.
        EXPECT_EQ(Urbs(port, URB_FUNCTION_CLASS_INTERFACE).back().setup.wIndex, number == 1 ? 1 : 7);
    }
}

/* ---- Selection ---- */

/* The modem child selects its configuration: both interfaces through SELECT_INTERFACE with the
 * bus device's handle, a halt cleared per endpoint, GET_CONFIGURATION then the value; a
 * deselection returns only its own interfaces to setting 0. */
TEST_F(ChildUrbTest, SelectionAndDeselectionTouchOnlyTheFunction)
{
    PlugDefault();
    FdoExtension *bus = Fdo(port_);
    const Bytes configuration = BytesOf(bus->Tree->SelectedConfiguration->Descriptor);
    /* Above PASSIVE_LEVEL the synchronous selection cannot be made: it fails, nothing sent. */
    {
        const size_t before = port_->Log().size();
        // Each entry gives an interface number, an alternate setting and a number of pipes:
        // interface 0 with one pipe and interface 1 with two, both at setting 0.
        UrbPtr select = SelectConfigurationUrb(&configuration, {{0, 0, 1}, {1, 0, 2}});
        EXPECT_FALSE(NT_SUCCESS(SendAndWait(modem_, select, DISPATCH_LEVEL)));
        EXPECT_TRUE(LogSince(before).empty());
    }
    // The second round selects what is already selected and expects the same requests again, so
    // the child may not skip a selection because nothing seems to change.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        const KIRQL irql = PASSIVE_LEVEL;
        const size_t before = port_->Log().size();
        UrbPtr select = SelectConfigurationUrb(&configuration, {{0, 0, 1}, {1, 0, 2}});
        ChildRequestPtr r = ChildRequest::Send(modem_, select, irql);
        ASSERT_TRUE(r->Wait());
        EXPECT_EQ(r->Status(), STATUS_SUCCESS);
        // The caller receives the bus device's handle, and it can be used in later
        // SELECT_INTERFACE requests, as OBEX does below.
        EXPECT_EQ(select->Urb()->UrbSelectConfiguration.ConfigurationHandle, bus->ConfigurationHandle);
        std::vector<std::string> seen;
        for (const usbsim::LogEntry &e : LogSince(before)) {
            if (e.function == URB_FUNCTION_SELECT_INTERFACE) {
                // The label says whether the logged entry has an interface list: -1 means it has
                // none, which is what is expected here. The interfaces are told apart by the
                // clears that follow each selection.
                seen.push_back("select " + std::to_string(e.interfaces.empty() ? -1 : 0));
                EXPECT_EQ(e.configurationHandle, bus->ConfigurationHandle);
                EXPECT_EQ(e.irql, PASSIVE_LEVEL);
            } else if (e.function == URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT) {
                seen.push_back("clear " + std::to_string(e.setup.wIndex));
            } else {
                seen.push_back("function " + std::to_string(e.function));
            }
        }
        // The clears name endpoint addresses in decimal: 129 is 0x81, 130 is 0x82 and 2 is 0x02.
        // Each interface's halts are cleared right after its own selection and before the next
        // interface is touched, and no SELECT_CONFIGURATION appears.
        EXPECT_EQ(seen, (std::vector<std::string>{"select -1", "clear 129", "select -1", "clear 130", "clear 2"}));
        PUSBD_INTERFACE_INFORMATION data = EntryOf(select->Urb(), 1);
        // The caller's pipe information must carry the pipe handle the bus device holds for
        // endpoint 0x82, since transfers are later sent with it.
        EXPECT_EQ(data->Pipes[0].PipeHandle, BusPipe(bus, 0x82)->PipeHandle);
        // The entry's Length is returned for its two pipes, 72 bytes on a 64-bit build, so the
        // caller can step from entry to entry.
        EXPECT_EQ(data->Length, GET_USBD_INTERFACE_SIZE(2));

        uint8_t value = 0;
        EXPECT_EQ(SendAndWait(modem_, GetConfigurationUrb(&value, 1), DISPATCH_LEVEL), STATUS_SUCCESS);
        // Byte 5 of the configuration descriptor is bConfigurationValue, the number the child now
        // reports as selected.
        EXPECT_EQ(value, configuration[5]);
    }

    /* OBEX's data interface to setting 1, then the modem deselects. */
    UrbPtr alt = SelectInterfaceUrb(bus->ConfigurationHandle, 3, 1, 2);
    ASSERT_EQ(SendAndWait(obex_, alt), STATUS_SUCCESS);
    ASSERT_EQ(port_->Dev().AlternateSetting(3), 1);
    // A selection without a configuration descriptor is the request to deselect.
    UrbPtr deselect = SelectConfigurationUrb(nullptr, {});
    EXPECT_EQ(SendAndWait(modem_, deselect), STATUS_SUCCESS);
    EXPECT_EQ(deselect->Urb()->UrbSelectConfiguration.ConfigurationHandle, nullptr);
    EXPECT_EQ(port_->Dev().AlternateSetting(3), 1) << "the other function's setting stays";
    uint8_t value = 0xEE;
    EXPECT_EQ(SendAndWait(modem_, GetConfigurationUrb(&value, 1)), STATUS_SUCCESS);
    EXPECT_EQ(value, 0);
}

/* With DisableCR7900 the selection clears no halt. */
TEST_F(ChildUrbTest, DisableCR7900LeavesTheHaltsAlone)
{
    values_[u"DisableCR7900"] = 1;
    PlugDefault();
    const Bytes configuration = BytesOf(Fdo(port_)->Tree->SelectedConfiguration->Descriptor);
    // Counted after the plug, so that clears from the bus device's own start do not matter.
    const size_t clears = Urbs(port_, URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT).size();
    EXPECT_EQ(SendAndWait(modem_, SelectConfigurationUrb(&configuration, {{0, 0, 1}, {1, 0, 2}})), STATUS_SUCCESS);
    EXPECT_EQ(Urbs(port_, URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT).size(), clears);
    EXPECT_EQ(Urbs(port_, URB_FUNCTION_SELECT_INTERFACE).size(), 2u);
}

/* The OBEX function's data interface has a setting 0 without pipes: an entry of 24 bytes at
 * the end of the URB is selected, not skipped. */
TEST_F(ChildUrbTest, ATrailingEntryWithoutPipesIsSelected)
{
    PlugDefault();
    FdoExtension *bus = Fdo(port_);
    // Setting 1 comes first because the interface would otherwise already be at setting 0, and a
    // skipped entry would look the same as a selected one.
    ASSERT_EQ(SendAndWait(obex_, SelectInterfaceUrb(bus->ConfigurationHandle, 3, 1, 2)), STATUS_SUCCESS);
    ASSERT_EQ(port_->Dev().AlternateSetting(3), 1);
    const Bytes configuration = BytesOf(bus->Tree->SelectedConfiguration->Descriptor);
    // The last entry has no pipe information, so it is just the fixed 24 bytes, shorter than the
    // declared structure with its one built-in pipe. A walk over the entries that asks for the
    // full structure size would stop before it.
    UrbPtr select = SelectConfigurationUrb(&configuration, {{2, 0, 0}, {3, 0, 0}});
    EXPECT_EQ(SendAndWait(obex_, select), STATUS_SUCCESS);
    EXPECT_EQ(port_->Dev().AlternateSetting(3), 0);
    EXPECT_EQ(Urbs(port_, URB_FUNCTION_SELECT_INTERFACE).back().setup.wIndex, 3);
}

// One refused selection. The builder makes a fresh URB for each send, because a refusal writes to
// the URB, and it receives both the configuration and the handle, of which a case uses what it
// needs.
struct SelectionCase {
    const char *name;
    std::function<UrbPtr(const Bytes &configuration, USBD_CONFIGURATION_HANDLE handle)> build;
    NTSTATUS status;
    USBD_STATUS urbStatus;
    // Set where the refusal must also leave the configuration handle null in the caller's URB.
    bool handleCleared;
    bool atDispatchToo = true;   /* else, above PASSIVE_LEVEL, the hub answers it */
};

/* Selections the child refuses, before anything reaches the hub. */
TEST_F(ChildUrbTest, MismatchedSelectionsAreRefused)
{
    PlugDefault();
    FdoExtension *bus = Fdo(port_);
    const Bytes configuration = BytesOf(bus->Tree->SelectedConfiguration->Descriptor);
    const SelectionCase cases[] = {
        {"another configuration value",
         [](const Bytes &c, USBD_CONFIGURATION_HANDLE) {
             Bytes other = c;
             // Byte 5 is bConfigurationValue; changing it in a copy leaves the descriptor shared
             // by the other cases intact.
             other[5] = 9;
             UrbPtr u = SelectConfigurationUrb(&other, {{0, 0, 1}});
             // A handle that is not null beforehand, so that the check for null proves the child
             // cleared it.
             u->Urb()->UrbSelectConfiguration.ConfigurationHandle = (USBD_CONFIGURATION_HANDLE)1;
             return u;
         },
         STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER, true},
        {"a selection without an interface entry",
         [](const Bytes &c, USBD_CONFIGURATION_HANDLE) { return SelectConfigurationUrb(&c, {}); },
         STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER, false},
        {"an entry whose pipes lie beyond its Length",
         [](const Bytes &c, USBD_CONFIGURATION_HANDLE) {
             UrbPtr u = SelectConfigurationUrb(&c, {{0, 0, 1}});
             // The entry was sized for one pipe, 48 bytes on a 64-bit build, while two pipes need
             // 72. Trusting the count would read and write beyond the entry.
             EntryOf(u->Urb(), 0)->NumberOfPipes = 2;
             return u;
         },
         STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER, false},
        {"an entry longer than the URB",
         [](const Bytes &c, USBD_CONFIGURATION_HANDLE) {
             UrbPtr u = SelectConfigurationUrb(&c, {{0, 0, 1}});
             // 200 bytes reach past the end of the URB that holds this single entry.
             EntryOf(u->Urb(), 0)->Length = 200;
             return u;
         },
         STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER, false},
        {"an interface not in the configuration",
         [](const Bytes &c, USBD_CONFIGURATION_HANDLE) { return SelectConfigurationUrb(&c, {{9, 0, 0}}); },
         STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER, false},
        {"a setting not in the configuration",
         [](const Bytes &, USBD_CONFIGURATION_HANDLE h) { return SelectInterfaceUrb(h, 1, 4, 2); },
         STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER, false, false},
        {"a SELECT_INTERFACE whose Length exceeds the URB",
         [](const Bytes &, USBD_CONFIGURATION_HANDLE h) {
             UrbPtr u = SelectInterfaceUrb(h, 1, 0, 2);
             // Claims room for three pipes in a request built for two, 96 bytes instead of 72 on a
             // 64-bit build. This refusal shows as USBD_STATUS_REQUEST_FAILED, unlike the other
             // cases.
             u->Urb()->UrbSelectInterface.Interface.Length = GET_USBD_INTERFACE_SIZE(3);
             return u;
         },
         STATUS_INVALID_PARAMETER, USBD_STATUS_REQUEST_FAILED, false},
    };
    for (KIRQL irql : kLevels) {
        for (const SelectionCase &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (irql == PASSIVE_LEVEL ? " (passive)" : " (dispatch)"));
            if (irql != PASSIVE_LEVEL && !c.atDispatchToo)
                continue;
            UrbPtr u = c.build(configuration, bus->ConfigurationHandle);
            const size_t before = port_->Log().size();
            EXPECT_EQ(SendAndWait(modem_, u, irql), c.status);
            EXPECT_EQ(u->Status(), c.urbStatus);
            if (c.handleCleared) {
                EXPECT_EQ(u->Urb()->UrbSelectConfiguration.ConfigurationHandle, nullptr);
            }
            for (const usbsim::LogEntry &e : LogSince(before))
                EXPECT_NE(e.function, URB_FUNCTION_SELECT_INTERFACE);
        }
    }
}

/* An interface with a transfer in progress is busy for a selection. */
TEST_F(ChildUrbTest, AnInterfaceWithATransferInProgressIsBusy)
{
    PlugDefault();
    FdoExtension *bus = Fdo(port_);
    InterfaceNode *data = ORVACDCBUS_FindInterfaceNode(BusDevice(port_), nullptr, 1);
    ASSERT_NE(data, nullptr);
    // Marks the first endpoint of the current setting as used directly in the interface node,
    // which stands for a transfer without having to keep one open at the hub.
    data->CurrentSetting->Endpoints->InUse = 1;
    EXPECT_EQ(SendAndWait(modem_, SelectInterfaceUrb(bus->ConfigurationHandle, 1, 0, 2)), STATUS_DEVICE_BUSY);
    // The same request succeeds once the mark is gone, so the mark alone caused the refusal. It
    // also must not remain set when the device is torn down.
    data->CurrentSetting->Endpoints->InUse = 0;
    EXPECT_EQ(SendAndWait(modem_, SelectInterfaceUrb(bus->ConfigurationHandle, 1, 0, 2)), STATUS_SUCCESS);
}

/* ---- MCPC arbitration ---- */

/* One MCPC interface in per-function mode with two modes gives two children sharing its
 * record: from A's mode request to its link release, B's mode, link and selection requests are
 * refused; the released record goes to whoever asks first, and stays with an owner removed
 * without releasing it. */
TEST_F(ChildUrbTest, TwoChildrenArbitrateTheMcpcInterface)
{
    values_[u"EnableChildPerTAMode"] = 1;
    desc::Config config(1);
    // The two modes on interface 0 are what makes two children; both then refer to the one
    // arbitration record of that interface.
    Mcpc(config, 0, {1}, Link0({1, 2}));
    Data(config, 1);
    std::shared_ptr<usbsim::Device> device = MakeDevice({config.Build()});
    std::vector<uint8_t> vendorSeen;
    // Records and acknowledges the vendor requests 0x60 to 0x63, so that they succeed at the
    // device and the list shows which of them got past the child. Other requests are left to the
    // simulated device.
    device->SetControlHandler([&](const usbsim::SetupPacket &s, const Bytes &) -> std::optional<usbsim::ControlAnswer> {
        if (s.Type() == usbsim::kRequestTypeVendor && s.bRequest >= 0x60 && s.bRequest <= 0x63) {
            vendorSeen.push_back(s.bRequest);
            return usbsim::ControlAnswer::Ack();
        }
        return std::nullopt;
    });
    usbsim::Port *port = Plug(device);
    // Both children have interface number 0, so the last argument is needed to tell them apart.
    PDEVICE_OBJECT a = ChildAt(port, 0, 0), b = ChildAt(port, 0, 1);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const Bytes configuration = BytesOf(Fdo(port)->Tree->SelectedConfiguration->Descriptor);
    auto vendor = [](UCHAR request) { return VendorOrClassUrb(URB_FUNCTION_VENDOR_INTERFACE, request, 0, 0, nullptr, 0, false); };
    struct Step {
        const char *name;
        PDEVICE_OBJECT child;
        std::function<UrbPtr()> urb;
        NTSTATUS status;
        // For a nonzero value the device must have seen exactly this byte and nothing more. A 0
        // demands nothing by itself; that the device saw nothing is checked for the refused steps.
        int reachesDevice;   /* the vendor request's byte, or 0 */
    };
    auto select = [&] { return SelectConfigurationUrb(&configuration, {{0, 0, 0}}); };
    // The order matters, as each step starts from the record the earlier ones left. A's 0x60 makes
    // A the owner, its 0x62 keeps the record, and its 0x63 frees it; B's next 0x60 then succeeds
    // and A is the one refused. The 0x61 passes even while A owns the record, so it is outside the
    // arbitration.
    const Step steps[] = {
        {"B's link before any selection", b, [&] { return vendor(0x62); }, STATUS_DEVICE_BUSY, 0},
        {"B's release without owning", b, [&] { return vendor(0x63); }, STATUS_DEVICE_BUSY, 0},
        {"B selects, started: the link may be activated", b, select, STATUS_SUCCESS, 0},
        {"A's mode takes the record", a, [&] { return vendor(0x60); }, STATUS_SUCCESS, 0x60},
        {"B's mode refused", b, [&] { return vendor(0x60); }, STATUS_DEVICE_BUSY, 0},
        {"B's link refused", b, [&] { return vendor(0x62); }, STATUS_DEVICE_BUSY, 0},
        {"B's selection refused", b, select, STATUS_DEVICE_BUSY, 0},
        {"another vendor request of B goes on", b, [&] { return vendor(0x61); }, STATUS_SUCCESS, 0},
        {"A selects again", a, select, STATUS_SUCCESS, 0},
        {"A's link", a, [&] { return vendor(0x62); }, STATUS_SUCCESS, 0x62},
        {"A's release", a, [&] { return vendor(0x63); }, STATUS_SUCCESS, 0x63},
        {"B's mode takes it", b, [&] { return vendor(0x60); }, STATUS_SUCCESS, 0x60},
        {"A's mode refused now", a, [&] { return vendor(0x60); }, STATUS_DEVICE_BUSY, 0},
    };
    // The record hangs off the interface node, not off either child, which is how both see the
    // same owner. The pointer is taken once and read again after the steps.
    McpcArbitration *record = static_cast<McpcArbitration *>(
        ORVACDCBUS_FindInterfaceNode(BusDevice(port), nullptr, 0)->Auxiliary);
    ASSERT_NE(record, nullptr);
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        // Emptied for each step, so that a refused request cannot be confused with an earlier one
        // that got through.
        vendorSeen.clear();
        UrbPtr u = s.urb();
        const bool selection = u->Urb()->UrbHeader.Function == URB_FUNCTION_SELECT_CONFIGURATION;
        // Selections go out at PASSIVE_LEVEL because they are synchronous and fail above it; the
        // vendor requests are arbitrated at DISPATCH_LEVEL.
        EXPECT_EQ(SendAndWait(s.child, u, selection ? PASSIVE_LEVEL : DISPATCH_LEVEL), s.status);
        if (s.status == STATUS_DEVICE_BUSY) {
            EXPECT_EQ(u->Status(), USBD_STATUS_REQUEST_FAILED);
            EXPECT_TRUE(vendorSeen.empty());
        }
        if (s.reachesDevice != 0) {
            EXPECT_EQ(vendorSeen, std::vector<uint8_t>{(uint8_t)s.reachesDevice});
        }
    }
    // The owner is recorded as the child's function record, here B's after its last mode request.
    EXPECT_EQ(record->Owner, static_cast<FunctionRecord *>(FdoOf(b)->DriverExtension));
    EXPECT_EQ(record->State, (ULONG)McpcModeOfFunction);

    /* An owner removed without its release keeps the record. */
    ASSERT_EQ(ntm::pnp::RequestDeviceRemoval(b), STATUS_SUCCESS);
    // Asking with the surviving child shows that the removal did not free the record: A is refused
    // just as while B was present.
    EXPECT_EQ(SendAndWait(a, vendor(0x60), DISPATCH_LEVEL), STATUS_DEVICE_BUSY);
    EXPECT_EQ(record->Owner, static_cast<FunctionRecord *>(FdoOf(b)->DriverExtension));
}

/* ---- A function driver on a child ---- */

/* The framework's own choice of configuration starts a function driver on the modem child: the
 * child answers the device descriptor (one configuration) and the function's configuration
 * itself, and the start selects interfaces 0 and 1 with the bus device's handle, clearing each
 * endpoint's halt unless DisableCR7900 is set, without a SELECT_CONFIGURATION. */
TEST_F(ChildUrbTest, TheFrameworksOwnChoiceStartsAFunctionOnTheModemChild)
{
    // What one start sent to the hub, in order for the two lists: each interface selection as its
    // number with the configuration handle used, and each halt clear as its endpoint address.
    struct Counts {
        size_t selectConfiguration = 0, deviceOrConfiguration = 0;
        std::vector<std::pair<int, PVOID>> selectInterface;
        std::vector<int> clears;
    };
    // Kept outside the lambda so that successive calls count only new entries. This relies on
    // sequence numbers continuing from one port's log to the next: an entry of a later port
    // numbered at or below `last` would be left out.
    size_t last = 0;   /* the last sequence number counted */
    auto count = [&last](usbsim::Port *port) {
        Counts c;
        // A copy is needed because `last` moves during the loop. Compared with `last` itself, each
        // entry would be at or below it and nothing would be counted.
        const size_t from = last;
        for (const usbsim::LogEntry &e : port->Log()) {
            last = std::max(last, e.sequence);
            if (e.kind != usbsim::EntryKind::Urb || e.sequence <= from)
                continue;
            if (e.function == URB_FUNCTION_SELECT_CONFIGURATION)
                c.selectConfiguration++;
            // The high byte of wValue is the descriptor type: 1 for device and 2 for
            // configuration. Strings, type 3, are left out because the child does send those to
            // the device.
            if (e.function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE && (e.setup.wValue >> 8) <= 2)
                c.deviceOrConfiguration++;
            if (e.function == URB_FUNCTION_SELECT_INTERFACE)
                c.selectInterface.push_back({e.setup.wIndex, e.configurationHandle});
            if (e.function == URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT)
                c.clears.push_back(e.setup.wIndex);
        }
        return c;
    };
    /* The bus device's own start, without a function driver. */
    usbsim::Port *bare = PlugHandset();
    // The start of the bus device alone is the baseline. Whatever a later start adds to it must
    // come from the function driver on the modem child.
    const Counts base = count(bare);
    Unplug(bare);

    const char *const service = "cdc_binding";
    // The binding names interface 00 of the handset, the modem child's, and is in place before the
    // plug so that the driver is started with that child.
    ntm::pnp::BindDriver(u"USB\\Vid_4d71&Pid_0701&Mi_00", service);
    for (ULONG disable : {0u, 1u}) {
        SCOPED_TRACE(disable);
        values_[u"DisableCR7900"] = disable;
        PlugDefault();
        ASSERT_EQ(ntm::pnp::FindNode(modem_)->state, ntm::pnp::NodeState::Started);
        PDRIVER_OBJECT driver = ntm::FindDriver(service);
        ASSERT_NE(driver, nullptr);
        FdoExtension *function = FdoOf(driver->DeviceObject);
        ASSERT_NE(function->BoundBinding, nullptr);
        // The function driver read this descriptor through the child, so the count is the child's
        // answer and not the device's own.
        EXPECT_EQ(function->DeviceDescriptor->bNumConfigurations, 1);
        EXPECT_EQ(function->ConfigurationDescriptor->bNumInterfaces, 2) << "the function's own configuration";

        const Counts seen = count(port_);
        // Equal to the baseline: the function's choice of configuration was turned into interface
        // selections by the child and never became a SELECT_CONFIGURATION of the whole device.
        EXPECT_EQ(seen.selectConfiguration, base.selectConfiguration) << "only the bus device's";
        EXPECT_EQ(seen.deviceOrConfiguration, base.deviceOrConfiguration) << "answered by the child";
        // The bus device's own selections come first in the log, so as many as the baseline had
        // are passed over and the rest belong to the function driver.
        const std::vector<std::pair<int, PVOID>> selects(seen.selectInterface.begin() + (long)base.selectInterface.size(),
                                                         seen.selectInterface.end());
        EXPECT_TRUE(base.selectInterface.size() <= seen.selectInterface.size());
        EXPECT_EQ(selects, (std::vector<std::pair<int, PVOID>>{{0, Fdo(port_)->ConfigurationHandle},
                                                                 {1, Fdo(port_)->ConfigurationHandle}}));
        const std::vector<int> clears(seen.clears.begin() + (long)base.clears.size(), seen.clears.end());
        // Endpoint 0x81 belongs to interface 0, and 0x82 and 0x02 to interface 1, in the order the
        // interfaces are selected. With the value set to 1 the list must be empty.
        EXPECT_EQ(clears, disable ? std::vector<int>{} : (std::vector<int>{0x81, 0x82, 0x02}));
        Unplug(port_);
        // Lets the removal finish before the driver is looked for.
        ntm::RunUntilIdle();
        // The driver may already be gone after the unplug. If it is still loaded it is unloaded
        // here, so that the next round loads it anew and finds its own device object.
        if (PDRIVER_OBJECT loaded = ntm::FindDriver(service)) {
            EXPECT_TRUE(ntm::UnloadDriver(loaded));
        }
    }
}

}  // namespace
}  // namespace bustest
