// One table over every stateful device: each row drives a device into a busy
// state on one machine, the machine is saved at a safe point, the bytes are
// loaded into a fresh machine, and both run on while their guest-visible
// behaviour is compared step by step. Because a device's io() writes and reads
// the same fields, a field left out of both still gives identical bytes on a
// second save; only running the loaded machine on shows it. Rows register
// themselves from any test file of this executable with ZR4_DEVICE_STATE_ROW.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "runtime/machine.h"

namespace zr4test {

struct DeviceStateRow {
    std::string name;
    // Called on both machines before anything else: attaches what the host
    // would attach (a disc, cards, a pad source, ...). May be empty.
    std::function<void(zr4::Machine&)> prepare;
    // Puts the saved machine's device into a busy state: transfer pending,
    // interrupt raised, FIFO part-full, event scheduled, registers changed.
    std::function<void(zr4::Machine&)> drive;
    // What the guest can observe now; called on both machines after every
    // step, and the two results must be equal.
    std::function<std::vector<uint64_t>(zr4::Machine&)> observe;
    int64_t run_cycles = 1'000'000;
    int64_t step_cycles = 500;
};

std::vector<DeviceStateRow>& device_state_rows();

struct DeviceStateRowRegistrar {
    explicit DeviceStateRowRegistrar(DeviceStateRow (*make)()) { device_state_rows().push_back(make()); }
};

}  // namespace zr4test

#define ZR4_DEVICE_STATE_ROW(id)                                                           \
    static zr4test::DeviceStateRow zr4_device_state_row_##id();                            \
    static const zr4test::DeviceStateRowRegistrar zr4_device_state_registrar_##id(         \
        &zr4_device_state_row_##id);                                                       \
    static zr4test::DeviceStateRow zr4_device_state_row_##id()
