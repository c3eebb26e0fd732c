/*
 * Fuzz target: AT answers are outside input. Arbitrary answer streams, cut anywhere, through the
 * AT-command engine's collector (with or without its filter and an expected echo) and through the
 * MBN line parser with a recording client that may refuse indications, with the senders' empty
 * requests between chunks. Each input gets a boot of its own, shut down after it. The accumulator
 * and the response stay within their buffers, every text the client is given lies in the
 * accumulator's bytes (the client copies it), and nothing is left at the end.
 *
 * Input: a flags byte (bit 0 the MBN parser, else the collector; bit 1 the filter; bit 2 a command
 * in flight; bit 3 the client refuses registration lines; bit 4 wrong callback marks), an echo
 * length (modulo 32) and its bytes, then chunks: a length byte (bit 7 set: (low bits + 1) x 64
 * bytes, repeating the chunk's first byte) and its bytes, or 0xFF: an empty request.
 */
#include "../support/mbn_client.h"

#include <ntmodel/model.h>

#include <port/at_command.h>
#include <port/receive.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr uint8_t kEmptyRequest = 0xFF;
constexpr uint8_t kLongChunk = 0x80;
constexpr size_t kLongUnit = 64;
constexpr size_t kMaxEcho = 32;

struct Reader {
    const uint8_t *data;
    size_t size;
    size_t at = 0;
    bool More() const { return at < size; }
    uint8_t Byte() { return at < size ? data[at++] : 0; }
};

void Run(Reader &in)
{
    const uint8_t flags = in.Byte();
    const bool mbn = (flags & 1) != 0;
    mbnclient::Client client;
    client.goodMarks = (flags & 0x10) == 0;
    if (flags & 8) {
        client.failCodes = {MbnIndicationNetworkRegistration, MbnIndicationPacketRegistration};
    }
    mbnclient::DetachedPort bench(12, mbn, mbn ? &client : nullptr);
    AtCommandEngine &at = bench.At();
    at.EnableAtCmdFilter = (flags & 2) ? 1 : 0;
    at.CommandInFlight = (flags & 4) ? TRUE : FALSE;
    at.EchoLength = (ULONG)(in.Byte() % kMaxEcho);
    for (ULONG i = 0; i < at.EchoLength; i++)
        at.EchoBuffer[i] = in.Byte();
    while (in.More()) {
        const uint8_t length = in.Byte();
        if (length == kEmptyRequest) {
            InterlockedExchange(&at.EmptyRequested, 1);
            continue;
        }
        std::vector<uint8_t> chunk;
        if (length & kLongChunk) {
            chunk.assign(((length & 0x7F) + 1) * kLongUnit, in.Byte());
        } else {
            for (uint8_t i = 0; i < length; i++)
                chunk.push_back(in.Byte());
        }
        /* The chunk in a pool block of exactly its length, as a transfer buffer would hold it. */
        auto *data = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, chunk.size() + 1, 'zFtA'));
        if (!chunk.empty())
            memcpy(data, chunk.data(), chunk.size());
        const ULONG n = (ULONG)chunk.size();
        if (mbn) {
            ORVAMODEM_CollectMbnRx(bench.port, data, n);
        } else if (n > 0) {
            BOOLEAN consumed = FALSE;
            ORVAMODEM_CollectAtResponse(bench.port, data, n, &consumed);
        }
        ExFreePoolWithTag(data, 'zFtA');
        if (at.CollectedLength > AT_BUFFER_BYTES || at.ResponseLength > AT_BUFFER_BYTES)
            __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    ntm::Boot();
    Reader in{data, size};
    Run(in);
    bool stopped = !ntm::Stops().empty();
    if (!ntm::Shutdown().empty() || stopped)
        __builtin_trap();
    return 0;
}
