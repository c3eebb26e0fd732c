/*
 * The KLSI converter's data framing. Receive: each IN transfer asks for two packets into the
 * open's side buffer and begins with a 16-bit length. Transmit: at most 3968 bytes per transfer,
 * in 64-byte frames of a 16-bit length and up to 62 data bytes, built in the context's frame
 * buffer, which one write at a time uses. Up to DISPATCH_LEVEL, in the receive and write paths.
 */
#include "converters.h"

namespace {

USHORT ReadLength(const UCHAR *At) { return (USHORT)(At[0] | At[1] << 8); }

ULONG Lesser(ULONG A, ULONG B) { return A < B ? A : B; }

}  // namespace

extern "C" {

/* Two packets only into the buffer the open allocated for them; any other side buffer holds one. */
BOOLEAN ORVAMODEM_KlsiBuildRxUrb(PortExtension *Port, PURB ReceiveUrb)
{
    const KlsiContext *context = KlsiContextOf(Port);
    const ULONG packet = Port->InPipe->MaximumPacketSize;
    ULONG packets = KLSI_RECEIVE_PACKETS;
    if (context == NULL || Port->SideBuffer != context->ReceiveBuffer || context->ReceiveBufferBytes < packets * packet)
        packets = 1;
    struct _URB_BULK_OR_INTERRUPT_TRANSFER &transfer = ReceiveUrb->UrbBulkOrInterruptTransfer;
    transfer.TransferBuffer = Port->SideBuffer;
    transfer.TransferBufferLength = Port->SideBuffer != NULL ? packets * packet : 0;
    Port->PacketsRequested = packets;
    Port->PacketParity ^= packets;
    return TRUE;
}

/* A malformed frame (one byte, or a length beyond the data) delivers nothing and leaves the IN
 * pipe to be reset before the next transfer; reception goes on. */
NTSTATUS ORVAMODEM_KlsiDecodeRx(PortExtension *Port, PUCHAR Data, ULONG Length, PUCHAR *DataLeft, PULONG LengthLeft,
                                ULONG Reserved)
{
    UNREFERENCED_PARAMETER(Reserved);
    const ULONG packet = Port->InPipe != NULL ? Port->InPipe->MaximumPacketSize : 0;
    if (packet != 0) {
        ULONG packets = Length / packet;
        if (Length % packet == 0)
            packets++;
        if (packets < Port->PacketsRequested && ((packets ^ Port->PacketsRequested) & 1) != 0)
            Port->InPipeNeedsReset = TRUE;
    }
    *DataLeft = Data;
    *LengthLeft = 0;
    if (Length == 0)
        return STATUS_SUCCESS;
    if (Length >= KLSI_FRAME_HEADER_BYTES && ReadLength(Data) <= Length - KLSI_FRAME_HEADER_BYTES) {
        *DataLeft = Data + KLSI_FRAME_HEADER_BYTES;
        *LengthLeft = ReadLength(Data);
        return STATUS_SUCCESS;
    }
    Port->InPipeNeedsReset = TRUE;
    return STATUS_SUCCESS;
}

/* The filler of a short frame is whatever the frame buffer held. */
NTSTATUS ORVAMODEM_KlsiBuildTxUrb(PortExtension *Port, PIRP WriteIrp, PURB TransmitUrb, PUCHAR Data, ULONG Length)
{
    UNREFERENCED_PARAMETER(WriteIrp);
    PUCHAR frames = KlsiContextOf(Port)->FrameBuffer;
    const ULONG n = Data != NULL ? Lesser(Length, KLSI_TRANSFER_DATA_BYTES) : 0;
    ULONG count = 0;
    for (ULONG at = 0; at < n; at += KLSI_FRAME_DATA_BYTES, count++) {
        PUCHAR frame = frames + count * KLSI_FRAME_BYTES;
        const ULONG piece = Lesser(n - at, KLSI_FRAME_DATA_BYTES);
        frame[0] = (UCHAR)piece;
        frame[1] = (UCHAR)(piece >> 8);
        RtlCopyMemory(frame + KLSI_FRAME_HEADER_BYTES, Data + at, piece);
    }
    struct _URB_BULK_OR_INTERRUPT_TRANSFER &transfer = TransmitUrb->UrbBulkOrInterruptTransfer;
    transfer.TransferBuffer = frames;
    transfer.TransferBufferLength = count * KLSI_FRAME_BYTES;
    return STATUS_SUCCESS;
}

VOID ORVAMODEM_KlsiTxDelivered(PortExtension *Port, PIRP WriteIrp, PURB TransmitUrb)
{
    const USBD_STATUS usbd = TransmitUrb->UrbHeader.Status;
    Port->LastOutStatus = usbd;
    const PUCHAR frames = KlsiContextOf(Port)->FrameBuffer;
    const ULONG sent = USBD_PENDING(usbd) ? 0 : TransmitUrb->UrbBulkOrInterruptTransfer.TransferBufferLength;
    ULONG delivered = 0;
    ULONG at = 0;
    for (; at + KLSI_FRAME_BYTES <= sent; at += KLSI_FRAME_BYTES)
        delivered += Lesser(ReadLength(frames + at), KLSI_FRAME_DATA_BYTES);
    const ULONG partial = sent - at;
    if (partial > KLSI_FRAME_HEADER_BYTES)
        delivered += Lesser(ReadLength(frames + at), partial - KLSI_FRAME_HEADER_BYTES);
    WriteIrp->IoStatus.Information = delivered;
}

}  /* extern "C" */
