/* The bus interface: who gets it, what it holds, its reference counting on either side of the
 * bus device's removal, and the child lookup through it. */
#include "bus_fixture.h"

namespace bustest {
namespace {

using BusInterfaceTest = BusTest;

/* {11111111-2222-3333-4444-555555555555}: an interface nobody answers. */
const GUID kOtherInterface = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

// One query and its expected outcome. The two flags say whether a pointer is passed or left null,
// so a table of cases needs no addresses of its own: buffer false gives a null Interface, and
// specificData true gives a non-null InterfaceSpecificData.
struct QueryCase {
    const char *name;
    USHORT size;
    USHORT version;
    bool buffer;
    bool specificData;
    const GUID *type;
    NTSTATUS status;     /* the request's final status: the hook's refusals are not stored */
};

/* Queries the interface into *Lookup (zeroed first); returns the request's final status. */
NTSTATUS QueryLookup(BusTest &test, usbsim::Port *port, const QueryCase &c, ChildLookupInterface *lookup,
                     NTSTATUS (BusTest::*send)(usbsim::Port *, UCHAR, UCHAR,
                                               const std::function<void(PIO_STACK_LOCATION)> &, ULONG_PTR *))
{
    // Clearing it first lets a test take a null Context afterwards as proof that the query handed
    // nothing out.
    RtlZeroMemory(lookup, sizeof *lookup);
    // Only its address is used, as a pointer that is not null.
    static ULONG s_specific;
    return (test.*send)(port, IRP_MJ_PNP, IRP_MN_QUERY_INTERFACE,
                        [&](PIO_STACK_LOCATION sp) {
                            sp->Parameters.QueryInterface.InterfaceType = c.type;
                            sp->Parameters.QueryInterface.Size = c.size;
                            sp->Parameters.QueryInterface.Version = c.version;
                            // The caller's structure is passed under the generic interface type,
                            // so c.size, not the type, tells the driver how much room there is.
                            sp->Parameters.QueryInterface.Interface =
                                c.buffer ? reinterpret_cast<PINTERFACE>(lookup) : nullptr;
                            sp->Parameters.QueryInterface.InterfaceSpecificData = c.specificData ? &s_specific : nullptr;
                        },
                        nullptr);
}

// Sends its queries through the bus device's stack, as another driver would, instead of calling
// the bus driver's routines directly.
class LookupTest : public BusInterfaceTest {
protected:
    NTSTATUS Query(usbsim::Port *port, const QueryCase &c, ChildLookupInterface *lookup)
    {
        // SendToBus is protected, and C++ lets a derived class take the address of such a member
        // only through its own name. The resulting pointer still has the BusTest member type that
        // QueryLookup expects.
        return QueryLookup(*this, port, c, lookup, &LookupTest::SendToBus);
    }
    // Exactly the smallest size and version that the first test shows to be accepted.
    static QueryCase Valid() { return {"valid", 48, 1, true, false, &ChildLookupInterfaceGuid, STATUS_SUCCESS}; }
};

// All cases run against one plugged handset, so every successful query must be released in full
// before the next case, which expects the counts to start from zero.
TEST_F(LookupTest, OnlyAWellFormedQueryForTheBusInterfaceGetsIt)
{
    // Each refused case differs from the valid query in one field, so a refusal can be traced to
    // that field. Size and version are lower limits: 47 bytes or version 0 is refused, while 64
    // bytes with version 2 is accepted.
    const QueryCase cases[] = {
        {"47 bytes", 47, 1, true, false, &ChildLookupInterfaceGuid, STATUS_NOT_SUPPORTED},
        {"version 0", 48, 0, true, false, &ChildLookupInterfaceGuid, STATUS_NOT_SUPPORTED},
        {"no buffer", 48, 1, false, false, &ChildLookupInterfaceGuid, STATUS_NOT_SUPPORTED},
        {"interface-specific data", 48, 1, true, true, &ChildLookupInterfaceGuid, STATUS_NOT_SUPPORTED},
        {"another interface", 48, 1, true, false, &kOtherInterface, STATUS_NOT_SUPPORTED},
        {"48 bytes, version 1", 48, 1, true, false, &ChildLookupInterfaceGuid, STATUS_SUCCESS},
        {"a larger buffer", 64, 2, true, false, &ChildLookupInterfaceGuid, STATUS_SUCCESS},
    };
    usbsim::Port *port = PlugHandset();
    FdoExtension *fdo = Fdo(port);
    ASSERT_NE(fdo, nullptr);
    for (const QueryCase &c : cases) {
        SCOPED_TRACE(c.name);
        ChildLookupInterface lookup;
        EXPECT_EQ(Query(port, c, &lookup), c.status);
        if (c.status != STATUS_SUCCESS) {
            EXPECT_EQ(lookup.Header.Context, nullptr) << "nothing handed out";
            // A refused query must not leave a reference behind on the device either.
            EXPECT_EQ(fdo->InterfaceReferenceCount, 0);
            continue;
        }
        // The 48-byte and the 64-byte query expect the same size and version here, so the header
        // describes the interface itself and does not echo the request.
        EXPECT_EQ(lookup.Header.Size, CHILD_LOOKUP_INTERFACE_SIZE);
        EXPECT_EQ(lookup.Header.Version, CHILD_LOOKUP_INTERFACE_VERSION);
        EXPECT_EQ(lookup.Header.InterfaceReference, ORVACDCBUS_InterfaceReference);
        EXPECT_EQ(lookup.Header.InterfaceDereference, ORVACDCBUS_InterfaceDereference);
        EXPECT_EQ(lookup.GetChildPdo, ORVACDCBUS_GetChildPdo);
        EXPECT_EQ(lookup.DereferenceObject, ORVACDCBUS_DereferenceObject);
        auto *context = static_cast<LookupContext *>(lookup.Header.Context);
        ASSERT_NE(context, nullptr);
        EXPECT_EQ(context->BusDevice, BusDevice(port));
        EXPECT_EQ(context->References, 1) << "the first reference is the caller's";
        // There are two counts. References counts the holders of this context, while
        // InterfaceReferenceCount on the device stays at 1 however many holders the context has.
        EXPECT_EQ(fdo->InterfaceReferenceCount, 1);
        EXPECT_EQ(ntm::PoolBlocksInUse(LOOKUP_CONTEXT_POOL_TAG), 1u);

        // The context goes from 1 to 2 and back to 1 with the device's count unchanged. Only the
        // step from 1 to 0 lowers that count and frees the pool block.
        lookup.Header.InterfaceReference(context);
        EXPECT_EQ(context->References, 2);
        lookup.Header.InterfaceDereference(context);
        EXPECT_EQ(fdo->InterfaceReferenceCount, 1);
        // The context is freed by this call, so the checks after it read the device's count and
        // the pool, not the context.
        lookup.Header.InterfaceDereference(context);
        EXPECT_EQ(fdo->InterfaceReferenceCount, 0) << "the last dereference releases";
        EXPECT_EQ(ntm::PoolBlocksInUse(LOOKUP_CONTEXT_POOL_TAG), 0u);
    }
    // The query is well formed this time and only the allocation of its context fails. The caller
    // sees the same status as for a malformed query.
    ntm::FailPoolAllocation(1, LOOKUP_CONTEXT_POOL_TAG);
    ChildLookupInterface lookup;
    EXPECT_EQ(Query(port, Valid(), &lookup), STATUS_NOT_SUPPORTED) << "no memory: nothing handed out";
    EXPECT_EQ(fdo->InterfaceReferenceCount, 0);
}

/* An interface held across the bus device's removal still counts, and its last dereference
 * frees the context and lets the device object go. */
TEST_F(LookupTest, AnInterfaceHeldAcrossTheRemovalIsReleasedByItsLastDereference)
{
    usbsim::Port *port = PlugHandset();
    ChildLookupInterface lookup;
    ASSERT_EQ(Query(port, Valid(), &lookup), STATUS_SUCCESS);
    auto *context = static_cast<LookupContext *>(lookup.Header.Context);
    // Kept from the context because BusDevice finds the device through the port's stack, which the
    // unplug takes apart.
    PDEVICE_OBJECT bus = context->BusDevice;
    Unplug(port);
    // Reading the extension after the removal relies on the interface still held, which keeps the
    // device object in existence. A test that released it first could not look here.
    ASSERT_EQ(FdoOf(bus)->Globals, nullptr) << "the framework has deleted the device";
    EXPECT_EQ(lookup.GetChildPdo(context, 0), nullptr) << "no list once the device is deleted";

    // The reference routines have to work without the framework's device. The count goes 1, 2, 1,
    // 0, and the pool block must survive until the final step.
    lookup.Header.InterfaceReference(context);
    EXPECT_EQ(context->References, 2);
    lookup.Header.InterfaceDereference(context);
    EXPECT_EQ(ntm::PoolBlocksInUse(LOOKUP_CONTEXT_POOL_TAG), 1u);
    lookup.Header.InterfaceDereference(context);
    EXPECT_EQ(ntm::PoolBlocksInUse(LOOKUP_CONTEXT_POOL_TAG), 0u);
    // Lets anything set going by the last release finish before the teardown unloads the driver.
    ntm::RunUntilIdle();
}

/* The lookup finds the child of the function whose first interface has the number, referenced;
 * a member's number, a number without a function, or a device on its way out find none. */
TEST_F(LookupTest, TheChildOfAFunctionIsFoundByItsFirstInterface)
{
    usbsim::Port *port = PlugHandset();
    BusExtension *bus = Bus(port);
    ChildLookupInterface lookup;
    ASSERT_EQ(Query(port, Valid(), &lookup), STATUS_SUCCESS);
    PVOID context = lookup.Header.Context;
    FunctionRecord *first = bus->FunctionList->FirstChild;
    // The expected children are read straight from the function ring, so the lookup is checked
    // against the list and not against another search. The default handset has three functions,
    // which makes two RingNext steps enough.
    const PDEVICE_OBJECT children[] = {first->ChildDevice, first->RingNext->ChildDevice,
                                       first->RingNext->RingNext->ChildDevice};
    const struct {
        LONG number;
        PDEVICE_OBJECT child;
    } cases[] = {{0, children[0]}, {1, nullptr}, {2, children[1]}, {3, nullptr}, {4, children[2]}, {5, nullptr}};
    // Interfaces 0, 2 and 4 each lead a function. Asking for 2 must give the second record's
    // child, while 1, 3 and 5 must give null and not the child of a neighbouring function.
    for (const auto &c : cases) {
        PDEVICE_OBJECT found = lookup.GetChildPdo(context, c.number);
        EXPECT_EQ(found, c.child) << "interface " << c.number;
        // Each child found carries a reference that the caller has to give back, or its device
        // object would outlive the removal.
        if (found != nullptr)
            lookup.DereferenceObject(found);
    }
    // Interface 0 was found in the loop above, so a null result here can come only from the failed
    // reference.
    ntm::FailObjectReference(1);
    EXPECT_EQ(lookup.GetChildPdo(context, 0), nullptr) << "no reference, no child";

    // The pointer is saved and put back because the device's later removal works on the same list.
    // Nothing else runs while it is null.
    FunctionRecord *list = bus->FunctionList;
    bus->FunctionList = nullptr;
    EXPECT_EQ(lookup.GetChildPdo(context, 0), nullptr) << "the list unlinked";
    bus->FunctionList = list;
    FdoExtension *fdo = Fdo(port);
    // This breaks the link one step earlier, from the framework's extension to the bus record,
    // with the list itself back in place. The link is restored before the dereference and the
    // teardown use the device again.
    fdo->DriverExtension = nullptr;
    EXPECT_EQ(lookup.GetChildPdo(context, 0), nullptr) << "the record unlinked";
    fdo->DriverExtension = bus;
    // Gives back the query's own reference, so the teardown starts with no interface outstanding
    // from this test.
    lookup.Header.InterfaceDereference(context);
}

}  // namespace
}  // namespace bustest
