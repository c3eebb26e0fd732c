/*
 * The device below a fuzz target's framework device: a lower device object that answers every
 * descriptor read as a USB device would, from what the target's input set (the device descriptor,
 * and one configuration set for every index below its bNumConfigurations).
 */
#pragma once

#include <wdm.h>

#include <cstdint>
#include <vector>

namespace fuzzdevice {

constexpr size_t kDeviceDescriptorLength = 18;
constexpr size_t kNumConfigurationsOffset = 17;

struct Answers {
    std::vector<uint8_t> device;          /* 18 bytes */
    std::vector<uint8_t> configuration;   /* any bytes */
};

/* What the device answers from now on. */
Answers &CurrentAnswers();
/* The device descriptor of a device of the given number of configurations. */
std::vector<uint8_t> DeviceDescriptor(uint8_t configurations);

/* Loads the device's driver and creates the lower device (once per boot). */
PDEVICE_OBJECT CreateLowerDevice();

}  // namespace fuzzdevice
