/*
 * Bus time on the virtual clock. A full-speed frame lasts 1 ms and carries at most 19
 * bulk packets of 64 bytes; a high-speed microframe lasts 125 us and carries at most
 * 13 packets of 512 bytes. Each packet costs its data plus a fixed protocol overhead
 * against the (micro)frame's budget, so smaller packets fit more often; a transfer
 * completes at the end of the (micro)frame that carries its last packet (with the boot's seed,
 * somewhere after that packet within the same (micro)frame).
 */
#include "hub_internal.h"

#include <ntmodel/model.h>

#include <algorithm>

namespace usbsim {

namespace {

constexpr LONGLONG kFullSpeedFrame = ntm::kMillisecond;          // 1 ms
constexpr LONGLONG kHighSpeedMicroframe = ntm::kMillisecond / 8; // 125 us
constexpr int kFullSpeedBulkPackets = 19;
constexpr int kHighSpeedBulkPackets = 13;
constexpr size_t kFullSpeedBulkSize = 64;
constexpr size_t kHighSpeedBulkSize = 512;
constexpr size_t kFullSpeedOverhead = 13;   // token, data PID and CRC, handshake, gaps (bytes)
constexpr size_t kHighSpeedOverhead = 38;

size_t Overhead(Speed speed) { return speed == Speed::High ? kHighSpeedOverhead : kFullSpeedOverhead; }

LONGLONG Budget(Speed speed)
{
    return speed == Speed::High ? (LONGLONG)(kHighSpeedBulkPackets * (kHighSpeedBulkSize + kHighSpeedOverhead))
                                : (LONGLONG)(kFullSpeedBulkPackets * (kFullSpeedBulkSize + kFullSpeedOverhead));
}

}  // namespace

LONGLONG FrameTime(Speed speed) { return speed == Speed::High ? kHighSpeedMicroframe : kFullSpeedFrame; }

int MaxBulkPacketsPerFrame(Speed speed) { return speed == Speed::High ? kHighSpeedBulkPackets : kFullSpeedBulkPackets; }

std::vector<size_t> Bus::Packets(size_t length, size_t maxPacket)
{
    std::vector<size_t> packets;
    if (maxPacket == 0)
        maxPacket = kFullSpeedBulkSize;
    for (size_t pos = 0; pos < length; pos += maxPacket)
        packets.push_back(std::min(maxPacket, length - pos));
    if (packets.empty())
        packets.push_back(0);
    return packets;
}

LONGLONG Bus::Reserve(LONGLONG now, const std::vector<size_t> &packetSizes)
{
    LONGLONG frameTime = FrameTime(speed_);
    LONGLONG budget = Budget(speed_);
    LONGLONG current = now / frameTime;
    if (current > frame_) {
        frame_ = current;
        used_ = 0;
    }
    for (size_t size : packetSizes) {
        LONGLONG cost = (LONGLONG)(size + Overhead(speed_));
        if (used_ + cost > budget) {
            frame_++;
            used_ = 0;
        }
        used_ += cost;
    }
    LONGLONG end = (frame_ + 1) * frameTime;
    LONGLONG lastPacket = frame_ * frameTime + (used_ * frameTime + budget - 1) / budget;
    LONGLONG earliest = std::min(end, std::max({lastPacket, lastCompletion_, now + 1}));
    lastCompletion_ = end - (LONGLONG)ntm::PerturbedChoice((uint64_t)(end - earliest + 1));
    return lastCompletion_;
}

LONGLONG Bus::NextPoll(LONGLONG now, uint8_t interval) const
{
    LONGLONG period;
    if (speed_ == Speed::High) {
        int exponent = std::min(std::max<int>(interval, 1), 16) - 1;
        period = kHighSpeedMicroframe << exponent;
    } else {
        period = kFullSpeedFrame * std::max<int>(interval, 1);
    }
    return (now / period + 1) * period;
}

}  // namespace usbsim
