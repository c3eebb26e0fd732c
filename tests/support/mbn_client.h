/*
 * A mobile-broadband client driver as the port's sharing interface meets it: it queries the
 * interface from the top of a port's stack with IRP_MN_QUERY_INTERFACE (right or wrong Size,
 * Version, Interface and InterfaceSpecificData), registers with a callbacks record whose marks are
 * right or wrong, connects with a connect routine that accepts, refuses either way, sets a handle
 * of its own or rewrites the completion field, and then opens the port, sends AT commands, aborts,
 * closes and lets the interface go, in the order a client calls them. Its indication routine logs
 * each call (it may run at up to DISPATCH_LEVEL and never blocks) and fails the codes it is told to.
 * Model, test and simulator code; without GoogleTest.
 */
#pragma once

#include <ntmodel/model.h>

#include <port/at_command.h>
#include <port/sharing.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace mbnclient {

/* One call of the indication routine. */
struct Indication {
    PVOID handle;
    ULONG code;
    ULONG reserved;
    std::string text;
    KIRQL irql;
};

/* What the connect routine does with the record it is offered. */
enum class ConnectBehaviour {
    Accept,              // keeps the offered handle
    SetOwnHandle,        // answers with a handle of its own
    RefuseByReturn,      // returns a failure
    RefuseByStatus,      // returns success but sets the refusal status
    ClearCompletion,     // accepts and empties the completion-routine field (the port is not told)
    WrapCompletion,      // accepts and puts its own completion routine there, which forwards to the port's
};

/* How the query is built. */
struct QueryShape {
    bool rightType = true;
    USHORT size = sizeof(PortSharingInterface);
    USHORT version = PORT_SHARING_INTERFACE_VERSION;
    bool interfaceBuffer = true;
    bool specificData = false;
};

class Client {
public:
    Client();
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    /* Settings, before the calls they affect. */
    bool goodMarks = true;                  // the callbacks record's marks and size
    bool withIndication = true;             // the record names the indication routine
    bool withConnectRoutine = true;         // Register names the connect routine
    ConnectBehaviour connect = ConnectBehaviour::Accept;
    std::set<ULONG> failCodes;              // indication codes the routine fails (STATUS_UNSUCCESSFUL)

    /* IRP_MN_QUERY_INTERFACE to the top of device's stack, PASSIVE_LEVEL: the request's final status;
     * on success the interface is kept. The request starts with a poisoned status below the port. */
    NTSTATUS Query(PDEVICE_OBJECT device, const QueryShape &shape = QueryShape());
    bool HasInterface() const { return interface_.Context != nullptr; }
    const PortSharingInterface &Interface() const { return interface_; }

    /* The three operations with a record of the right size, or of `size` bytes (the rest of a larger
     * buffer poisoned). resultWord gets what the record holds afterwards (kPoison when unwritten). */
    ULONG Register(bool connectNow = false, ULONG size = sizeof(SharingRegisterRequest), ULONG mustBeZero = 0,
                   bool identity = true, uint32_t *resultWord = nullptr);
    ULONG Open(PVOID handle, ULONG size = sizeof(SharingOpenRequest), uint32_t *resultWord = nullptr);
    ULONG Close(ULONG size = sizeof(SharingCloseRequest), uint32_t *resultWord = nullptr);
    /* The callbacks record as the settings make it (Register does this first). */
    void PrepareCallbacks();
    /* A null record. */
    ULONG RegisterNull();
    /* InterfaceReference and InterfaceDereference. */
    void Reference();
    void Dereference();

    /* The AtCommandOps operations (from the last connect record) on the queried port, PASSIVE_LEVEL. Send returns the status and fills the response text and length. */
    NTSTATUS OpenPort();
    void ClosePort();
    NTSTATUS Send(const std::string &command, std::string *response = nullptr, ULONG *length = nullptr);
    void Abort();

    /* What the client saw. */
    std::vector<Indication> indications;
    std::vector<SharingDisconnectRecord> disconnects;
    std::vector<ULONG> completions;         // results the wrapping completion routine saw
    int connectCalls = 0;
    const AtCommandOps *ops = nullptr;      // from the last connect record
    PVOID Handle() const { return const_cast<Client *>(this); }
    PVOID OwnHandle() const { return const_cast<uint8_t *>(&ownHandle_); }
    const MbnClientCallbacks &Callbacks() const { return callbacks_; }
    PDEVICE_OBJECT Device() const { return device_; }

    static constexpr uint32_t kPoison = 0xA5A5A5A5u;
    static const GUID kInterfaceType;
    static const uint8_t kIdentity[SHARING_IDENTITY_BYTES];

private:
    static NTSTATUS IndicationRoutine(PVOID handle, ULONG code, ULONG reserved, ULONG length, PUCHAR text);
    static NTSTATUS ConnectRoutine(SharingConnectRecord *record);
    static VOID DisconnectRoutine(SharingDisconnectRecord *record);
    static VOID WrappingCompletion(SharingCompletionRecord *record);
    static Client *ByHandle(PVOID handle);
    static Client *ByContext(PVOID context);
    const AtCommandOps &Ops() const;

    PortSharingInterface interface_{};
    MbnClientCallbacks callbacks_{};
    PDEVICE_OBJECT device_ = nullptr;
    SharingCompletionRoutine *portCompletion_ = nullptr;
    uint8_t ownHandle_ = 0;
};

/* A PortExtension with its FdoExtension and DriverGlobals but no device, for driving the engine's
 * receive routines directly (pure logic, the fuzz target): zeroed, its AT events initialised, the
 * parameter copies as the CDC start takes them, and, in mobile-broadband mode, linked to a client
 * as a connected one is (its callbacks, a registration mark and its handle). Needs a booted model. */
class DetachedPort {
public:
    DetachedPort(ULONG osVersionCode, bool mbn, Client *client = nullptr);
    ~DetachedPort();
    DetachedPort(const DetachedPort &) = delete;
    DetachedPort &operator=(const DetachedPort &) = delete;
    PortExtension *port;
    AtCommandEngine &At() { return port->At; }
    /* The response buffer's text, the accumulator's text. */
    std::string Response() const;
    std::string Collected() const;

private:
    FdoExtension *fdo_;
    DriverGlobals *globals_;
};

}  // namespace mbnclient
