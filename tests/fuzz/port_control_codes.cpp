/*
 * Fuzz target: arbitrary device-control codes, buffer lengths and bytes through DeviceIoControl on
 * a started test port (the modem build's descriptor on a simulated CDC modem, the identity codes
 * on), and arbitrary InitialLineControl and COM naming values through the port's AddDevice. The model is booted
 * once; every input must leave the port's settings within their ranges and no pool behind.
 *
 * Input: a mode byte. Even: requests, each a selector byte (0 a serial function, 1 a private code,
 * 2 a raw code, 3 a serial function with the raw method and access bits), a 32-bit code word, the
 * input and output lengths (one byte each) and the input bytes. Odd: a flags byte (bit 2:
 * SuppressDataMasking; bit 3: the text as a DWORD instead of a string; bits 4 to 7: the COM
 * naming values PortName and Identifier in the device key, OverrideDefaultPortSettings and
 * SuccesfulStop in the driver key, the last with EnableCR10797 set), then for each of those bits
 * set, in that order, the value's type byte, its length byte and its bytes; then the
 * InitialLineControl text, one character per byte. (The OsVersionCode stays that of the boot: the
 * driver, loaded for the port the requests go to, keeps the code it read first.)
 */
#include "test_port_plug.h"
#include "qm71mdm.h"
#include "test_port.h"

#include <ntmodel/model.h>
#include <ntmodel/pnp.h>
#include <ntmodel/registry.h>
#include <usbmodel/cdc_modem.h>
#include <usbmodel/usbsim.h>

#include <windows.h>

#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr ULONG kSerialFunctions = 40;   /* the 36 of the table and a few beyond */
const std::u16string kSerialComm = u"\\Registry\\Machine\\Hardware\\DeviceMap\\SerialComm";

PDEVICE_OBJECT g_port = nullptr;
HANDLE g_handle = INVALID_HANDLE_VALUE;

/* The port's settings stay within what the handlers accept. */
void CheckSettings(const PortExtension *port)
{
    if (port->WordLength < 5 || port->WordLength > 8 || port->StopBitsCode > STOP_BITS_2 ||
        port->ParityCode > SPACE_PARITY || port->BaudRate == 0)
        __builtin_trap();
    if (port->DataMask != 0xFF && port->DataMask != (UCHAR)((1u << port->WordLength) - 1))
        __builtin_trap();
    if (port->WaitMask > 0x1FFF || (port->LineState & ~3u) != 0)
        __builtin_trap();
    if (port->Ring->Read < port->Ring->Base || port->Ring->Read >= port->Ring->End)
        __builtin_trap();
}

ULONG CodeOf(uint8_t selector, ULONG word)
{
    switch (selector % 4) {
    case 0: return CTL_CODE(FILE_DEVICE_SERIAL_PORT, word % kSerialFunctions, METHOD_BUFFERED, FILE_ANY_ACCESS);
    case 1: return (word & 1) ? IOCTL_PORT_GET_IDENTITY : IOCTL_PORT_WAIT_DETACH;
    case 2: return word;
    default: return CTL_CODE(FILE_DEVICE_SERIAL_PORT, word % kSerialFunctions, word >> 30, (word >> 28) & 3);
    }
}

void FuzzRequests(const uint8_t *data, size_t size)
{
    std::vector<OVERLAPPED *> pending;
    std::vector<std::vector<uint8_t> *> buffers;
    size_t at = 0;
    while (at + 7 <= size) {
        const uint8_t selector = data[at];
        ULONG word;
        memcpy(&word, data + at + 1, sizeof word);
        const ULONG inLength = data[at + 5];
        const ULONG outLength = data[at + 6];
        at += 7;
        std::vector<uint8_t> input(inLength, 0);
        const size_t take = size - at < inLength ? size - at : inLength;
        memcpy(input.data(), data + at, take);
        at += take;
        auto *output = new std::vector<uint8_t>(outLength, 0xEE);
        auto *overlapped = new OVERLAPPED{};
        DWORD returned = 0;
        if (!DeviceIoControl(g_handle, CodeOf(selector, word), inLength ? input.data() : nullptr, inLength,
                             outLength ? output->data() : nullptr, outLength, &returned, overlapped) &&
            GetLastError() == ERROR_IO_PENDING) {
            pending.push_back(overlapped);
            buffers.push_back(output);
            continue;
        }
        if (returned > outLength)
            __builtin_trap();
        delete overlapped;
        delete output;
    }
    /* What is still pending ends with the handle's requests. */
    CancelIo(g_handle);
    ntm::RunUntilIdle();
    for (OVERLAPPED *o : pending) {
        if (o->Internal == (ULONG_PTR)STATUS_PENDING || o->InternalHigh > 0xFF)
            __builtin_trap();
        delete o;
    }
    for (std::vector<uint8_t> *b : buffers)
        delete b;
    CheckSettings(PortOf(g_port));
}

/* A value of any type and content: its type byte, length byte and bytes at *at. */
ntm::reg::Value TakeValue(const char16_t *name, const uint8_t *data, size_t size, size_t *at)
{
    ntm::reg::Value v;
    v.name = name;
    v.type = *at < size ? data[(*at)++] : REG_SZ;
    const size_t length = *at < size ? data[(*at)++] : 0;
    const size_t take = size - *at < length ? size - *at : length;
    v.data.assign(data + *at, data + *at + take);
    *at += take;
    return v;
}

void FuzzLineControl(const uint8_t *data, size_t size)
{
    if (size < 1)
        return;
    const uint8_t flags = data[0];
    size_t at = 1;
    std::vector<ntm::reg::Value> staged;
    std::vector<ntm::reg::Value> device;
    if (flags & 0x10)
        device.push_back(TakeValue(u"PortName", data, size, &at));
    if (flags & 0x20)
        device.push_back(TakeValue(u"Identifier", data, size, &at));
    if (flags & 0x40)
        staged.push_back(TakeValue(u"OverrideDefaultPortSettings", data, size, &at));
    if (flags & 0x80) {
        staged.push_back(TakeValue(u"SuccesfulStop", data, size, &at));
        staged.push_back(ntm::reg::Value{u"EnableCR10797", REG_DWORD, {1, 0, 0, 0}});
    }
    std::u16string text;
    for (size_t i = at; i < size && i < at + 63; i++)
        text.push_back((char16_t)data[i]);
    ntm::reg::Value v;
    v.name = u"InitialLineControl";
    if (flags & 8) {
        v.type = REG_DWORD;
        v.data.assign(data + at, data + (size - at < 4 ? size : at + 4));
    } else {
        v.type = REG_SZ;
        v.data.resize((text.size() + 1) * sizeof(char16_t));
        memcpy(v.data.data(), text.c_str(), v.data.size());
    }
    staged.push_back(v);
    if (flags & 4) {
        ntm::reg::Value mask{u"SuppressDataMasking", REG_DWORD, {1, 0, 0, 0}};
        staged.push_back(mask);
    }
    testport::Stage(staged, device);
    const size_t names = ntm::reg::ListValues(kSerialComm).size();
    usbsim::Port *port = nullptr;
    PDEVICE_OBJECT added = testport::Plug(std::make_shared<usbsim::CdcAcmModem>(), usbsim::Speed::Full, &port);
    /* A driver-key value that cannot be read as a DWORD (the port's parameters, the clean-stop
     * marker) or a refused marker fails the AddDevice; the device key's names never do. */
    if (added == nullptr && (flags & 0xC0) == 0)
        __builtin_trap();
    if (added != nullptr)
        CheckSettings(PortOf(added));
    testport::Unplug(port);
    testport::Stage({});
    /* The port's SERIALCOMM value goes with it; the Ports value is the system's and stays. */
    if (ntm::reg::ListValues(kSerialComm).size() != names)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    ntm::Boot();
    TestPortReset();
    TestPort.IdentityCodes = TRUE;
    usbsim::Start();
    testport::Bind();
    usbsim::Port *port = nullptr;
    g_port = testport::Plug(std::make_shared<usbsim::CdcAcmModem>(), usbsim::Speed::Full, &port);
    g_handle = g_port != nullptr ? testport::Open(g_port) : INVALID_HANDLE_VALUE;
    if (g_handle == INVALID_HANDLE_VALUE)
        __builtin_trap();
    /* When the run ends, the model's contexts end with it. */
    atexit([] {
        usbsim::Abandon();
        ntm::Shutdown();
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t before = ntm::PoolBlocks().size();
    if (data[0] & 1)
        FuzzLineControl(data + 1, size - 1);
    else
        FuzzRequests(data + 1, size - 1);
    if (ntm::PoolBlocks().size() != before || !ntm::Stops().empty())
        __builtin_trap();
    return 0;
}
