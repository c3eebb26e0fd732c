/* The simulated mobile-broadband client: see mbn_client.h. */
#include "mbn_client.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace mbnclient {

namespace {

/* The clients alive, for the routines the port calls with a handle or a sharing context. */
std::vector<Client *> &Clients()
{
    // Holds plain pointers and owns none of them: each Client adds itself on construction and
    // takes itself out on destruction.
    static std::vector<Client *> clients;
    return clients;
}

/* The size of the largest record, for poisoned buffers of any size. */
constexpr size_t kRecordBuffer = 256;

// Copies the word out of the raw bytes at the field's offset, so the buffer need not be aligned
// for Record.
template <class Record> uint32_t ResultAt(const std::vector<uint8_t> &buffer)
{
    uint32_t word;
    std::memcpy(&word, buffer.data() + offsetof(Record, Result), sizeof word);
    return word;
}

}  // namespace

/* The sharing interface's type, as a client knows it: {92F05664-5C55-47CC-B59B-A3D20CEE87DC}. */
const GUID Client::kInterfaceType = {0x92F05664, 0x5C55, 0x47CC, {0xB5, 0x9B, 0xA3, 0xD2, 0x0C, 0xEE, 0x87, 0xDC}};

const uint8_t Client::kIdentity[SHARING_IDENTITY_BYTES] = {0x4D, 0x42, 0x4E, 0x2D, 0x63, 0x6C, 0x69, 0x65,
                                                           0x6E, 0x74, 0x2D, 0x71, 0x6D, 0x37, 0x31, 0x00};

Client::Client() { Clients().push_back(this); }

Client::~Client()
{
    auto &clients = Clients();
    // Without this, a later lookup by handle or context would read through a pointer to a
    // destroyed client.
    clients.erase(std::remove(clients.begin(), clients.end(), this), clients.end());
}

// Both handles are accepted because a client set to SetOwnHandle gives the port OwnHandle() in
// place of the one it registered with.
Client *Client::ByHandle(PVOID handle)
{
    for (Client *c : Clients()) {
        if (c->Handle() == handle || c->OwnHandle() == handle)
            return c;
    }
    return nullptr;
}

Client *Client::ByContext(PVOID context)
{
    // Clients are tried in the order they were constructed, so if two hold the same Context the
    // earlier one is returned.
    for (Client *c : Clients()) {
        if (c->interface_.Context == context)
            return c;
    }
    return nullptr;
}

// Each field of the shape alters one part of the query by itself: the type, size, version, output
// buffer or specific data. That lets a test vary a single parameter while the rest stay as they
// were.
NTSTATUS Client::Query(PDEVICE_OBJECT device, const QueryShape &shape)
{
    static const GUID kOtherType = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
    // Only the address is used, as a non-null InterfaceSpecificData.
    static uint8_t specific;
    device_ = device;
    PortSharingInterface received{};
    std::memset(&received, 0, sizeof received);
    PIRP irp = ntm::BuildIrp(device, IRP_MJ_PNP, IRP_MN_QUERY_INTERFACE);
    // Parameters go into the next stack location, since that is the one the called driver receives
    // as its current location.
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->Parameters.QueryInterface.InterfaceType = shape.rightType ? &kInterfaceType : &kOtherType;
    stack->Parameters.QueryInterface.Size = shape.size;
    stack->Parameters.QueryInterface.Version = shape.version;
    stack->Parameters.QueryInterface.Interface = shape.interfaceBuffer ? reinterpret_cast<PINTERFACE>(&received) : nullptr;
    stack->Parameters.QueryInterface.InterfaceSpecificData = shape.specificData ? &specific : nullptr;
    const NTSTATUS status = ntm::SendIrpSync(device, irp);
    // An earlier interface is kept when the query fails or returns no context, so a rejected query
    // does not disturb a client that already has one.
    if (NT_SUCCESS(status) && received.Context != nullptr)
        interface_ = received;
    return status;
}

void Client::PrepareCallbacks()
{
    // With goodMarks off, only this leading mark is wrong; the size and end mark remain correct.
    callbacks_.Mark = goodMarks ? MBN_CLIENT_CALLBACKS_MARK : MBN_CLIENT_CALLBACKS_MARK + 1;
    callbacks_.Size = sizeof(MbnClientCallbacks);
    callbacks_.Indication = withIndication ? IndicationRoutine : nullptr;
    callbacks_.EndMark = MBN_CLIENT_CALLBACKS_END_MARK;
}

ULONG Client::Register(bool connectNow, ULONG size, ULONG mustBeZero, bool identity, uint32_t *resultWord)
{
    // Rebuilt for every registration, so changes to goodMarks or withIndication since the last
    // call take effect.
    PrepareCallbacks();
    // The buffer is larger than the record and filled with 0xA5, so a claimed size above sizeof
    // request, up to 256, still covers owned memory.
    std::vector<uint8_t> buffer(kRecordBuffer, 0xA5);
    SharingRegisterRequest request;
    std::memset(&request, 0, sizeof request);
    request.Identity = identity ? kIdentity : nullptr;
    request.Registration = &callbacks_;
    request.MustBeZero = mustBeZero;
    request.Connect = withConnectRoutine ? ConnectRoutine : nullptr;
    request.Disconnect = DisconnectRoutine;
    request.ConnectNow = connectNow ? 1 : 0;
    // Preset so that a caller can tell from resultWord whether the port wrote a result: an
    // untouched word comes back as kPoison.
    request.Result = kPoison;
    std::memcpy(buffer.data(), &request, sizeof request);
    // The claimed size goes through unchanged and may differ from the real record size.
    const ULONG result = interface_.Register(interface_.Context, buffer.data(), size);
    if (resultWord != nullptr)
        *resultWord = ResultAt<SharingRegisterRequest>(buffer);
    return result;
}

ULONG Client::RegisterNull() { return interface_.Register(interface_.Context, nullptr, sizeof(SharingRegisterRequest)); }

ULONG Client::Open(PVOID handle, ULONG size, uint32_t *resultWord)
{
    std::vector<uint8_t> buffer(kRecordBuffer, 0xA5);
    SharingOpenRequest request;
    std::memset(&request, 0, sizeof request);
    // Passed on as given, so a test can also open with a handle that belongs to no client.
    request.ClientHandle = handle;
    request.Result = kPoison;
    std::memcpy(buffer.data(), &request, sizeof request);
    const ULONG result = interface_.Open(interface_.Context, buffer.data(), size);
    if (resultWord != nullptr)
        *resultWord = ResultAt<SharingOpenRequest>(buffer);
    return result;
}

ULONG Client::Close(ULONG size, uint32_t *resultWord)
{
    std::vector<uint8_t> buffer(kRecordBuffer, 0xA5);
    SharingCloseRequest request;
    std::memset(&request, 0, sizeof request);
    request.Result = kPoison;
    std::memcpy(buffer.data(), &request, sizeof request);
    const ULONG result = interface_.Close(interface_.Context, buffer.data(), size);
    if (resultWord != nullptr)
        *resultWord = ResultAt<SharingCloseRequest>(buffer);
    return result;
}

void Client::Reference() { interface_.InterfaceReference(interface_.Context); }

void Client::Dereference()
{
    interface_.InterfaceDereference(interface_.Context);
}

const AtCommandOps &Client::Ops() const
{
    // OpenPort, ClosePort, Send and Abort all pass through this check, so a missing table shows up
    // as an exception and not as a null dereference.
    if (ops == nullptr)
        throw std::logic_error("the client has no AtCommandOps: its connect routine was never called");
    return *ops;
}

NTSTATUS Client::OpenPort() { return Ops().OpenPort(device_); }

void Client::ClosePort() { Ops().ClosePort(device_); }

NTSTATUS Client::Send(const std::string &command, std::string *response, ULONG *length)
{
    std::vector<UCHAR> buffer(AT_BUFFER_BYTES + 1, 0xA5);
    ULONG got = Client::kPoison;
    const NTSTATUS status = Ops().SendCommand(device_, reinterpret_cast<const UCHAR *>(command.data()), buffer.data(),
                                              nullptr, &got, (ULONG)command.size());
    if (length != nullptr)
        *length = got;
    // The reported length is checked before the copy: 6 yields the first six bytes, while a value
    // above AT_BUFFER_BYTES yields an empty string and no read past the buffer.
    if (response != nullptr)
        *response = got <= AT_BUFFER_BYTES ? std::string(reinterpret_cast<char *>(buffer.data()), got) : std::string();
    return status;
}

void Client::Abort() { Ops().Abort(device_); }

NTSTATUS Client::IndicationRoutine(PVOID handle, ULONG code, ULONG reserved, ULONG length, PUCHAR text)
{
    Client *client = ByHandle(handle);
    if (client == nullptr)
        return STATUS_UNSUCCESSFUL;
    // Recorded before failCodes is consulted, so an indication that gets refused is still listed.
    // The IRQL is taken at the moment of the call, and a null text is stored as an empty string
    // whatever its length.
    client->indications.push_back(Indication{handle, code, reserved,
                                             text != nullptr ? std::string(reinterpret_cast<char *>(text), length)
                                                             : std::string(),
                                             KeGetCurrentIrql()});
    return client->failCodes.count(code) != 0 ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

NTSTATUS Client::ConnectRoutine(SharingConnectRecord *record)
{
    Client *client = ByContext(record->Context);
    if (client == nullptr)
        return STATUS_UNSUCCESSFUL;
    // The count and the table are stored before the behaviour is chosen, so a client that refuses
    // the connection has still recorded the call and received ops.
    client->connectCalls++;
    client->ops = record->Ops;
    switch (client->connect) {
    case ConnectBehaviour::Accept:
        break;
    case ConnectBehaviour::SetOwnHandle:
        record->ClientHandle = client->OwnHandle();
        break;
    case ConnectBehaviour::RefuseByReturn:
        return STATUS_UNSUCCESSFUL;
    case ConnectBehaviour::RefuseByStatus:
        // This refusal travels in the record alone: the routine still returns STATUS_SUCCESS,
        // unlike RefuseByReturn.
        record->RefusalStatus = 1;
        break;
    case ConnectBehaviour::ClearCompletion:
        record->Completion.Routine = nullptr;
        break;
    case ConnectBehaviour::WrapCompletion:
        // The port's routine has to be saved before it is replaced; in the other order
        // WrappingCompletion would end up calling itself.
        client->portCompletion_ = record->Completion.Routine;
        record->Completion.Routine = WrappingCompletion;
        break;
    }
    return STATUS_SUCCESS;
}

VOID Client::DisconnectRoutine(SharingDisconnectRecord *record)
{
    Client *client = ByContext(record->Context);
    // Stores a copy of the record, so tests can look at it after the port's call has returned.
    if (client != nullptr)
        client->disconnects.push_back(*record);
}

VOID Client::WrappingCompletion(SharingCompletionRecord *record)
{
    Client *client = ByContext(record->Context);
    if (client == nullptr)
        return;
    // Noted before forwarding, so the list holds the result as it was when the completion reached
    // the client.
    client->completions.push_back(record->Result);
    if (client->portCompletion_ != nullptr)
        client->portCompletion_(record);
}

// Builds the three linked extension blocks by hand, with no device object or driver load, and sets
// only the fields below; everything else stays zero from calloc.
DetachedPort::DetachedPort(ULONG osVersionCode, bool mbn, Client *client)
{
    port = static_cast<PortExtension *>(std::calloc(1, sizeof(PortExtension)));
    fdo_ = static_cast<FdoExtension *>(std::calloc(1, sizeof(FdoExtension)));
    globals_ = static_cast<DriverGlobals *>(std::calloc(1, sizeof(DriverGlobals)));
    globals_->OsVersionCode = osVersionCode;
    fdo_->Globals = globals_;
    fdo_->DriverExtension = port;
    port->Fdo = fdo_;
    port->UsePortForMBN = mbn ? 1 : 0;
    port->At.AtCmdTimeOutInMs = AT_DEFAULT_ANSWER_TIMEOUT_MS;
    KeInitializeMutex(&port->At.Mutex, 0);
    // Both events start unsignalled and, being notification events, stay signalled once set until
    // something resets them.
    KeInitializeEvent(&port->At.TransmitEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&port->At.ResponseEvent, NotificationEvent, FALSE);
    // Fills in the registration directly, without a call to Register. The port then holds the
    // address of the client's own callback table, so the client must outlive any use of the port.
    if (client != nullptr) {
        client->PrepareCallbacks();
        port->Mbn.Callbacks = &client->Callbacks();
        port->Mbn.ClientHandle = client->Handle();
        port->Mbn.Registration = client;
    }
}

DetachedPort::~DetachedPort()
{
    // The blocks came from calloc and go back through free, with no destructors run for what they
    // contain.
    std::free(port);
    std::free(fdo_);
    std::free(globals_);
}

std::string DetachedPort::Response() const
{
    // Built from the stored length and not from a terminator, so zero bytes within the response
    // are kept.
    return std::string(reinterpret_cast<const char *>(port->At.ResponseBuffer), port->At.ResponseLength);
}

std::string DetachedPort::Collected() const
{
    return std::string(reinterpret_cast<const char *>(port->At.CollectBuffer), port->At.CollectedLength);
}

}  // namespace mbnclient
