/* The requests and URBs the bus tests send straight to a child. */
#include "child_requests.h"

#include <stdexcept>

namespace bustest {

// Zero-fills size bytes, then writes the header only if the buffer can hold one; a smaller buffer
// stays all zero, and Status() must not be read on it. A length of 0 means the real size, cast to
// USHORT; any other value goes in as given, so a test can send a header length that disagrees with
// its buffer.
UrbBuffer::UrbBuffer(size_t size, USHORT function, USHORT length) : bytes(size, 0)
{
    if (size >= sizeof(struct _URB_HEADER)) {
        Urb()->UrbHeader.Function = function;
        Urb()->UrbHeader.Length = length != 0 ? length : (USHORT)size;
    }
}

// The buffer and the MDL are stored as bare pointers, so the caller keeps them alive until the
// request completes.
UrbPtr DescriptorUrb(USHORT function, UCHAR type, UCHAR index, PVOID buffer, ULONG length, PMDL mdl)
{
    auto u = std::make_shared<UrbBuffer>(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), function);
    struct _URB_CONTROL_DESCRIPTOR_REQUEST &r = u->Urb()->UrbControlDescriptorRequest;
    r.DescriptorType = type;
    r.Index = index;
    // String index 0 is the table of supported languages and takes no language; other strings are
    // asked for in US English, 0x0409. Non-string descriptors carry 0.
    r.LanguageId = type == USB_STRING_DESCRIPTOR_TYPE && index != 0 ? 0x0409 : 0;
    r.TransferBuffer = buffer;
    r.TransferBufferMDL = mdl;
    r.TransferBufferLength = length;
    return u;
}

UrbPtr VendorOrClassUrb(USHORT function, UCHAR request, USHORT value, USHORT index, PVOID buffer, ULONG length, bool in)
{
    auto u = std::make_shared<UrbBuffer>(sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST), function);
    struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST &r = u->Urb()->UrbControlVendorClassRequest;
    // Without the short-transfer flag, an IN transfer returning less than the buffer's length
    // would count as an error.
    r.TransferFlags = in ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : USBD_TRANSFER_DIRECTION_OUT;
    r.Request = request;
    r.Value = value;
    r.Index = index;
    r.TransferBuffer = buffer;
    r.TransferBufferLength = length;
    return u;
}

UrbPtr BulkUrb(USBD_PIPE_HANDLE pipe, PVOID buffer, ULONG length, bool in)
{
    auto u = std::make_shared<UrbBuffer>(sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER),
                                         URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER);
    struct _URB_BULK_OR_INTERRUPT_TRANSFER &r = u->Urb()->UrbBulkOrInterruptTransfer;
    r.PipeHandle = pipe;
    r.TransferFlags = in ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : USBD_TRANSFER_DIRECTION_OUT;
    r.TransferBuffer = buffer;
    r.TransferBufferLength = length;
    return u;
}

UrbPtr PipeUrb(USHORT function, USBD_PIPE_HANDLE pipe)
{
    auto u = std::make_shared<UrbBuffer>(sizeof(struct _URB_PIPE_REQUEST), function);
    u->Urb()->UrbPipeRequest.PipeHandle = pipe;
    return u;
}

UrbPtr FeatureUrb(USHORT function, USHORT selector, USHORT index)
{
    auto u = std::make_shared<UrbBuffer>(sizeof(struct _URB_CONTROL_FEATURE_REQUEST), function);
    u->Urb()->UrbControlFeatureRequest.FeatureSelector = selector;
    u->Urb()->UrbControlFeatureRequest.Index = index;
    return u;
}

UrbPtr GetConfigurationUrb(PVOID buffer, ULONG length, PMDL mdl)
{
    auto u = std::make_shared<UrbBuffer>(sizeof(struct _URB_CONTROL_GET_CONFIGURATION_REQUEST),
                                         URB_FUNCTION_GET_CONFIGURATION);
    u->Urb()->UrbControlGetConfigurationRequest.TransferBuffer = buffer;
    u->Urb()->UrbControlGetConfigurationRequest.TransferBufferMDL = mdl;
    u->Urb()->UrbControlGetConfigurationRequest.TransferBufferLength = length;
    return u;
}

UrbPtr SelectConfigurationUrb(const Bytes *configuration, const std::vector<EntrySpec> &entries)
{
    // Counts from the offset of Interface, not sizeof, because the structure already embeds one
    // entry. Entries of 2 and 3 pipes give the offset plus the interface sizes for 2 and for 3
    // pipes, packed back to back.
    size_t size = FIELD_OFFSET(struct _URB_SELECT_CONFIGURATION, Interface);
    for (const EntrySpec &e : entries)
        size += GET_USBD_INTERFACE_SIZE(e.pipes);
    // With no entries the URB still has the full fixed structure, not just the part before
    // Interface.
    if (entries.empty())
        size = sizeof(struct _URB_SELECT_CONFIGURATION);
    auto u = std::make_shared<UrbBuffer>(size, URB_FUNCTION_SELECT_CONFIGURATION);
    if (configuration != nullptr) {
        // The copy lives in the UrbBuffer, so the descriptor pointer stays valid as long as the
        // URB does, whatever the caller does with its own bytes.
        u->attached = *configuration;
        u->Urb()->UrbSelectConfiguration.ConfigurationDescriptor =
            reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(u->attached.data());
    }
    uint8_t *cursor = reinterpret_cast<uint8_t *>(&u->Urb()->UrbSelectConfiguration.Interface);
    for (const EntrySpec &e : entries) {
        auto *entry = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(cursor);
        // Length is also the stride to the next entry, both for the cursor here and for EntryOf.
        entry->Length = (USHORT)GET_USBD_INTERFACE_SIZE(e.pipes);
        entry->InterfaceNumber = e.number;
        entry->AlternateSetting = e.alternate;
        entry->NumberOfPipes = e.pipes;
        for (ULONG p = 0; p < e.pipes; p++)
            entry->Pipes[p].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
        cursor += entry->Length;
    }
    return u;
}

UrbPtr SelectInterfaceUrb(USBD_CONFIGURATION_HANDLE handle, UCHAR number, UCHAR alternate, ULONG pipes)
{
    auto u = std::make_shared<UrbBuffer>(FIELD_OFFSET(struct _URB_SELECT_INTERFACE, Interface) +
                                             GET_USBD_INTERFACE_SIZE(pipes),
                                         URB_FUNCTION_SELECT_INTERFACE);
    struct _URB_SELECT_INTERFACE &s = u->Urb()->UrbSelectInterface;
    s.ConfigurationHandle = handle;
    s.Interface.Length = (USHORT)GET_USBD_INTERFACE_SIZE(pipes);
    s.Interface.InterfaceNumber = number;
    s.Interface.AlternateSetting = alternate;
    s.Interface.NumberOfPipes = pipes;
    for (ULONG p = 0; p < pipes; p++)
        s.Interface.Pipes[p].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
    return u;
}

// Entries vary in size, so the i-th is reached by adding up the Lengths before it; i must be below
// the number of entries.
PUSBD_INTERFACE_INFORMATION EntryOf(PURB select, size_t i)
{
    uint8_t *cursor = reinterpret_cast<uint8_t *>(&select->UrbSelectConfiguration.Interface);
    for (size_t k = 0; k < i; k++)
        cursor += reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(cursor)->Length;
    return reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(cursor);
}

std::shared_ptr<ChildRequest> ChildRequest::Send(PDEVICE_OBJECT child, UrbPtr urb, KIRQL irql)
{
    std::shared_ptr<ChildRequest> r = SendCode(child, IOCTL_INTERNAL_USB_SUBMIT_URB, urb != nullptr ? urb->Urb() : nullptr,
                                               irql);
    // The urb parameter keeps the buffer alive during the call, even if the request completes
    // inside it; from here the request object owns it.
    r->urb_ = std::move(urb);
    return r;
}

// The IRP points at event_ and iosb_ inside the returned object, so the caller must hold that
// object until the request is done.
std::shared_ptr<ChildRequest> ChildRequest::SendCode(PDEVICE_OBJECT child, ULONG code, PVOID argument1, KIRQL irql,
                                                     PVOID systemBuffer, ULONG outputLength, bool cancelled)
{
    auto r = std::make_shared<ChildRequest>();
    // A notification event stays signalled, so Done can be asked repeatedly after completion.
    KeInitializeEvent(&r->event_, NotificationEvent, FALSE);
    r->iosb_.Status = STATUS_PENDING;
    // TRUE makes it an internal device control request, whatever the code.
    r->irp_ = IoBuildDeviceIoControlRequest(code, child, nullptr, 0, nullptr, outputLength, TRUE, &r->event_, &r->iosb_);
    if (r->irp_ == nullptr)
        throw std::runtime_error("IoBuildDeviceIoControlRequest failed");
    /* Argument1 shares its place with the lengths: a request with an output length has none. */
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(r->irp_);
    if (outputLength == 0)
        next->Parameters.Others.Argument1 = argument1;
    if (systemBuffer != nullptr)
        r->irp_->AssociatedIrp.SystemBuffer = systemBuffer;
    // Has to precede the send: once IoCallDriver is entered, the IRP may complete and be freed.
    r->irp_->Cancel = cancelled;
    if (irql == PASSIVE_LEVEL)
        r->returned_ = IoCallDriver(child, r->irp_);
    else
        ntm::RunAtIrql(irql, [&] { r->returned_ = IoCallDriver(child, r->irp_); });
    return r;
}

bool ChildRequest::Done() const { return KeReadStateEvent(const_cast<PKEVENT>(&event_)) != 0; }

bool ChildRequest::Wait(LONGLONG timeout)
{
    return ntm::RunUntil([this] { return Done(); }, timeout);
}

// A completed IRP has already been freed, so irp_ is handed to IoCancelIrp only while the event is
// unsignalled.
BOOLEAN ChildRequest::Cancel() { return Done() ? FALSE : IoCancelIrp(irp_); }

// Throws if the request is still pending when Wait's default timeout passes, so a status returned
// is a final one.
NTSTATUS SendAndWait(PDEVICE_OBJECT child, UrbPtr urb, KIRQL irql)
{
    ChildRequestPtr r = ChildRequest::Send(child, std::move(urb), irql);
    if (!r->Wait())
        throw std::runtime_error("a request to the child did not complete");
    return r->Status();
}

// Needs a selected configuration, as the pointer is followed unchecked. Returns null when no
// current setting has the endpoint.
PUSBD_PIPE_INFORMATION BusPipe(FdoExtension *bus, uint8_t endpoint)
{
    ConfigurationNode *c = bus->Tree->SelectedConfiguration;
    for (InterfaceNode *i = c->Interfaces; i != nullptr; i = NextTreeNode(c->Interfaces, i)) {
        AlternateSettingNode *s = i->CurrentSetting;
        // An interface without a current setting is passed over.
        for (EndpointNode *e = s != nullptr ? s->Endpoints : nullptr; e != nullptr; e = NextTreeNode(s->Endpoints, e)) {
            // The address includes the direction bit, so 0x81 and 0x01 are different endpoints.
            if (e->Descriptor->bEndpointAddress == endpoint)
                return e->PipeInformation;
        }
    }
    return nullptr;
}

}  // namespace bustest
