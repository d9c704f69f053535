// Serial port 0: what answers on the wire. The select byte picks the
// controller (0x01) or the memory card (0x81) of the port chosen in CTRL; each
// then runs its command byte by byte until the last byte, after which the
// port ignores the wire until the guest deselects.
#include <algorithm>
#include <cstring>

#include "runtime/sio.h"

namespace zr4 {

namespace {

// Select bytes, taken only as the first byte after the exchange went idle.
constexpr uint8_t kSelectPad = 0x01;
constexpr uint8_t kSelectCard = 0x81;

constexpr uint8_t kPadPoll = 0x42;
constexpr uint8_t kPadConfig = 0x43;
constexpr uint8_t kPadSetMode = 0x44;
constexpr uint8_t kPadStatus = 0x45;
constexpr uint8_t kPadActuatorInfo = 0x46;
constexpr uint8_t kPadActuatorSpecs = 0x47;
constexpr uint8_t kPadModeInfo = 0x4C;
constexpr uint8_t kPadMotorMap = 0x4D;

constexpr uint8_t kCardRead = 'R';
constexpr uint8_t kCardIdentify = 'S';
constexpr uint8_t kCardWrite = 'W';
constexpr uint8_t kCardGood = 'G';
constexpr uint8_t kCardBadChecksum = 'N';

}  // namespace

// A missing source reads as no button pressed, which goes out as 0xFFFF once inverted.
uint16_t Sio::pad_buttons(int p) {
    PadSource* source = pads[static_cast<size_t>(p)];
    return source ? source->buttons(p) : 0;
}

// A running exchange goes straight to its device. From idle, the byte selects a controller only if
// a source is present and connected on the chosen port, and a card only if an image is inserted.
// Anything else leaves the port ignoring the wire, answering 0xFF without /ACK until reset_device
// runs. The select byte itself always answers 0xFF.
Sio::Reply Sio::exchange(uint8_t b) {
    switch (device) {
    case kDevicePad:
        return pad_byte(b);
    case kDeviceCard:
        return card_byte(b);
    case kDeviceIgnore:
        return {0xFF, false};
    default:
        break;
    }
    const int p = port();
    bool ack = false;
    if (b == kSelectPad && pads[static_cast<size_t>(p)] && pads[static_cast<size_t>(p)]->connected(p)) {
        device = kDevicePad;
        ack = true;
    } else if (b == kSelectCard && !cards[static_cast<size_t>(p)].image.empty()) {
        device = kDeviceCard;
        ack = true;
    } else {
        device = kDeviceIgnore;
    }
    byte_index = 1;
    return {0xFF, ack};
}

Sio::Reply Sio::pad_byte(uint8_t b) {
    const int p = port();
    PadState& pad = pad_states[static_cast<size_t>(p)];
    const int32_t i = byte_index++;

    // Byte 1 is the command. The answer is the mode's id, and the count of data bytes is fixed
    // now: 2 for digital, 6 for analog or config mode.
    if (i == 1) {
        command = b;
        const uint16_t pressed = pad_buttons(p);
        const uint8_t id = pad.config ? 0xF3 : pad.analog ? 0x73 : 0x41;
        pad.reply_length = (pad.analog || pad.config) ? 6 : 2;
        pad.reply.fill(0);
        pad.buttons_live = false;
        // Outside config mode, every command is answered as a poll. Buttons go out inverted with
        // centred sticks: Cross (0x4000) pressed gives 0xBFFF, sent as 0xFF and then 0xBF.
        if (b == kPadPoll || !pad.config) {
            const uint16_t wire = static_cast<uint16_t>(~pressed);
            pad.reply = {static_cast<uint8_t>(wire), static_cast<uint8_t>(wire >> 8), 0x80, 0x80, 0x80, 0x80};
            pad.buttons_live = true;
        } else if (b == kPadMotorMap) {
            pad.reply = pad.motor_map;
        } else if (b == kPadActuatorSpecs) {
            pad.reply = {0x00, 0x00, 0x02, 0x00, 0x01, 0x00};
        } else if (b == kPadStatus) {
            pad.reply = {0x01, 0x02, static_cast<uint8_t>(pad.analog ? 1 : 0), 0x02, 0x01, 0x00};
        }
        return {id, true};
    }
    if (i == 2) return {0x5A, true};

    // k counts data bytes from 0; byte 2 was the 0x5A marker.
    const int32_t k = i - 3;
    if (i <= 4 && pad.buttons_live) {
        // The buttons are sampled again as each of their bytes goes out.
        const uint16_t wire = static_cast<uint16_t>(~pad_buttons(p));
        pad.reply[static_cast<size_t>(k)] = static_cast<uint8_t>(k == 0 ? wire : wire >> 8);
    }
    // The requested config state is only noted here and is applied when the exchange ends.
    if (command == kPadConfig && k == 0) pad.config_request = b;
    if (pad.config) {
        // The first parameter picks analog (0x01) or digital unless the mode is locked; the second
        // locks it when it is 0x03.
        if (command == kPadSetMode && k == 0 && !pad.analog_locked) pad.analog = b == 0x01;
        if (command == kPadSetMode && k == 1) pad.analog_locked = b == 0x03;
        // These tables replace the reply before it is read below, so byte k = 0 already comes from
        // the new table.
        if (command == kPadActuatorInfo && k == 0)
            pad.reply = b == 0 ? std::array<uint8_t, 6>{0x00, 0x00, 0x01, 0x02, 0x00, 0x0A}
                               : std::array<uint8_t, 6>{0x00, 0x00, 0x01, 0x01, 0x01, 0x14};
        if (command == kPadModeInfo && k == 0)
            pad.reply = b == 0 ? std::array<uint8_t, 6>{0x00, 0x00, 0x00, 0x04, 0x00, 0x00}
                               : std::array<uint8_t, 6>{0x00, 0x00, 0x00, 0x07, 0x00, 0x00};
    }
    // Bytes past the sixth repeat the last reply byte.
    const uint8_t reply = pad.reply[static_cast<size_t>(std::min(k, 5))];
    if (pad.config && command == kPadMotorMap && i <= 8) pad.motor_map[static_cast<size_t>(k)] = b;

    // /ACK follows every byte but the last. Digital: select, command, 0x5A, then bytes 3 and 4; at
    // i = 4, i - 2 = 2 is not below 2, so byte 4 ends the exchange. In analog mode, byte 8 is the
    // last.
    if (i - 2 < pad.reply_length) return {reply, true};
    if (command == kPadConfig) {
        // Only requests 0 and 1 leave or enter config mode; any other value changes nothing.
        if (pad.config_request <= 1) pad.config = pad.config_request == 1;
        pad.config_request = 0xFF;
    }
    device = kDeviceIgnore;
    return {reply, false};
}

Sio::Reply Sio::card_byte(uint8_t b) {
    const int p = port();
    CardSlot& card = cards[static_cast<size_t>(p)];
    // The image is checked on every byte, since an eject empties it mid-exchange.
    if (card.image.size() != kCardSize) {
        // The card was pulled out in the middle of the exchange.
        device = kDeviceIgnore;
        return {0xFF, false};
    }
    const int32_t i = byte_index++;
    auto last = [this](uint8_t reply) {
        device = kDeviceIgnore;
        return Reply{reply, false};
    };

    // Every known command answers with the card's flag; an unknown one ends the exchange at once.
    if (i == 1) {
        command = b;
        if (b == kCardRead || b == kCardIdentify || b == kCardWrite) return {card.flag, true};
        return last(0xFF);
    }
    if (i == 2) return {0x5A, true};
    if (i == 3) return {0x5D, true};

    // Identify sends the fixed bytes 4-9 and ends on byte 9.
    if (command == kCardIdentify) {
        static constexpr uint8_t kId[6] = {0x5C, 0x5D, 0x04, 0x00, 0x00, 0x80};
        if (i >= 9) return last(i == 9 ? kId[5] : 0xFF);
        return {kId[i - 4], true};
    }

    if (i == 4) {
        addr_msb = b;
        return {0x00, true};
    }
    // Example: address bytes 0x01 and 0x23 give sector 0x123 and a starting checksum of 0x22.
    if (i == 5) {
        addr_lsb = b;
        sector = static_cast<uint32_t>(addr_msb) << 8 | addr_lsb;
        checksum = addr_msb ^ addr_lsb;
        return {addr_msb, true};
    }
    const bool bad_sector = sector >= kCardSectors;

    // Read layout: bytes 8-9 echo the address, bytes 10-137 carry the sector's 128 bytes, byte 138
    // the checksum of address and data, and byte 139 the closing 'G'. A sector at or past 0x400
    // ends the exchange at byte 9 with 0xFF.
    if (command == kCardRead) {
        switch (i) {
        case 6:
            return {0x5C, true};
        case 7:
            return {0x5D, true};
        case 8:
            return {bad_sector ? 0xFF : addr_msb, true};
        case 9:
            if (bad_sector) return last(0xFF);
            return {addr_lsb, true};
        case 138:
            return {checksum, true};
        case 139:
            return last(kCardGood);
        default: {
            if (bad_sector || i > 137) return last(0xFF);
            const uint8_t data = card.image[sector * kSectorSize + static_cast<uint32_t>(i - 10)];
            checksum ^= data;
            return {data, true};
        }
        }
    }

    // Write: each data byte is echoed one byte later.
    if (i >= 6 && i <= 133) {
        // Bytes 6-133 are the 128 data bytes, stored in write_buffer[i - 6] and folded into the
        // checksum. The reply is the byte before, starting with the address's low byte.
        const uint8_t reply = i == 6 ? addr_lsb : write_buffer[static_cast<size_t>(i - 7)];
        write_buffer[static_cast<size_t>(i - 6)] = b;
        checksum ^= b;
        return {reply, true};
    }
    switch (i) {
    case 134:
        // The guest's checksum is compared here but acted on only at byte 137.
        checksum_bad = b != checksum;
        return {write_buffer[127], true};
    case 135:
        return {0x5C, true};
    case 136:
        return {0x5D, true};
    case 137:
        break;
    default:
        return last(0xFF);
    }
    // Nothing is written for a bad sector or a bad checksum, and the bad-sector check runs first.
    // Otherwise the sector is copied into the image, the new-card flag clears and the owner is
    // told which sector changed.
    if (bad_sector) return last(0xFF);
    if (checksum_bad) return last(kCardBadChecksum);
    std::memcpy(card.image.data() + sector * kSectorSize, write_buffer.data(), kSectorSize);
    card.flag &= static_cast<uint8_t>(~kNewCardFlag);
    notify_card_written(p, sector);
    return last(kCardGood);
}

}  // namespace zr4
