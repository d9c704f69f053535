#include "runtime/xa_decoder.h"

#include "runtime/state_io.h"

namespace zr4 {

XaDecoder::XaDecoder(Cdrom* cdrom_) : cdrom(cdrom_) {}

void XaDecoder::push_sector(const uint8_t*) { ++sectors; }

bool XaDecoder::next_frame(int16_t& left, int16_t& right) {
    if (!ring.pop(left, right)) return false;
    if (cdrom != nullptr && cdrom->adpcm_mute) left = right = 0;
    return true;
}

void XaDecoder::io(StateIo& io) {
    StateSection section(io, "XADC", 1, 1);
    io.u32(phase);
    io.u64(sectors);
    ring.io(io);
}

}  // namespace zr4
