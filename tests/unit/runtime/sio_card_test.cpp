// The memory card on the wire: read, write with its checksum, identify, the
// new-card flag, the written listener and the images the kernel shares.
#include <gtest/gtest.h>

#include <numeric>

#include "runtime/bios.h"
#include "tests/unit/runtime/sio_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Bytes per card sector; sector n spans image bytes n*128 up to (n+1)*128.
constexpr uint32_t kSector = 128;

// Select byte, 'R', two filler bytes and the sector number high byte first, padded with zeros to
// 140 bytes so the whole reply is clocked out: 10 header bytes, 128 data bytes, checksum and
// status.
Bytes read_command(uint32_t sector) {
    Bytes b{0x81, 'R', 0x00, 0x00, static_cast<uint8_t>(sector >> 8), static_cast<uint8_t>(sector)};
    b.resize(140, 0x00);
    return b;
}

// The checksum XORs both sector bytes and every data byte; a non-zero checksum_error is XORed in
// to corrupt it. Three zero bytes follow to clock out the last replies, 138 bytes in all.
Bytes write_command(uint32_t sector, const Bytes& data, int checksum_error = 0) {
    const uint8_t msb = static_cast<uint8_t>(sector >> 8);
    const uint8_t lsb = static_cast<uint8_t>(sector);
    Bytes b{0x81, 'W', 0x00, 0x00, msb, lsb};
    uint8_t sum = msb ^ lsb;
    for (uint8_t d : data) {
        b.push_back(d);
        sum ^= d;
    }
    b.push_back(static_cast<uint8_t>(sum ^ checksum_error));
    b.insert(b.end(), {0x00, 0x00, 0x00});
    return b;
}

class SioCard : public zr4test::SioTest {
protected:
    void SetUp() override {
        SioTest::SetUp();
        // Adds the sector number i >> 7 to i * 7, so neighbouring sectors hold different bytes.
        for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + (i >> 7));
        // The card writes into this vector itself, so sector_bytes shows what wire and kernel
        // writes stored.
        ASSERT_TRUE(sio().insert_card(0, image));
        sio().card_written = [this](int32_t slot, uint32_t sector) { written.push_back({slot, sector}); };
    }
    Bytes sector_bytes(uint32_t sector) {
        return Bytes(image.begin() + sector * kSector, image.begin() + (sector + 1) * kSector);
    }
    static Bytes pattern(uint8_t seed) {
        Bytes d(kSector);
        for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(seed + i * 13);
        return d;
    }

    Bytes image = Bytes(zr4::Sio::kCardSize);
    std::vector<std::pair<int32_t, uint32_t>> written;
};

TEST_F(SioCard, ReadOfTheLastSector) {
    const zr4test::Exchanged out = exchange(read_command(0x3FF));
    const Bytes data = sector_bytes(0x3FF);
    Bytes expected{0xFF, 0x08, 0x5A, 0x5D, 0x00, 0x03, 0x5C, 0x5D, 0x03, 0xFF};
    expected.insert(expected.end(), data.begin(), data.end());
    // Starts from 0x03 ^ 0xFF, the two bytes of sector 0x3FF, then XORs in each data byte.
    const uint8_t sum = std::accumulate(data.begin(), data.end(), uint8_t{0x03 ^ 0xFF},
                                        [](uint8_t a, uint8_t b) { return static_cast<uint8_t>(a ^ b); });
    expected.insert(expected.end(), {sum, 'G'});
    EXPECT_EQ(out.rx, expected);
    EXPECT_EQ(out.ack, zr4test::acked_but_last(140));
}

TEST_F(SioCard, ReadBeyondTheCardEndsAfterTheConfirmation) {
    // Past the end the card still sends 5C 5D, then FF where the sector echo would be, stops
    // acknowledging from byte 9, and all 130 bytes from index 10 read FF.
    const zr4test::Exchanged out = exchange(read_command(0x400));
    EXPECT_EQ(Bytes(out.rx.begin(), out.rx.begin() + 12),
              (Bytes{0xFF, 0x08, 0x5A, 0x5D, 0x00, 0x04, 0x5C, 0x5D, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_FALSE(out.ack[9]);
    EXPECT_FALSE(out.ack[10]);
    EXPECT_EQ(std::count(out.rx.begin() + 10, out.rx.end(), 0xFF), 130);
}

TEST_F(SioCard, GoodWriteStoresClearsTheNewFlagAndTellsTheListener) {
    const Bytes data = pattern(0x21);
    const zr4test::Exchanged out = exchange(write_command(0x3FF, data));
    // Each data byte comes back one byte later.
    Bytes expected{0xFF, 0x08, 0x5A, 0x5D, 0x00, 0x03, 0xFF};
    expected.insert(expected.end(), data.begin(), data.end());
    expected.insert(expected.end(), {0x5C, 0x5D, 'G'});
    EXPECT_EQ(out.rx, expected);
    EXPECT_EQ(out.ack, zr4test::acked_but_last(138));
    EXPECT_EQ(sector_bytes(0x3FF), data);
    // A good write clears the new-card flag from the 0x08 a fresh card reports.
    EXPECT_EQ(sio().cards[0].flag, 0x00);
    EXPECT_EQ(written, (std::vector<std::pair<int32_t, uint32_t>>{{0, 0x3FF}}));
    // The next command reports the cleared flag.
    EXPECT_EQ(exchange({0x81, 'S'}).rx[1], 0x00);
}

TEST_F(SioCard, RefusedWritesStoreNothing) {
    struct Case {
        uint32_t sector;
        int checksum_error;
        uint8_t status;
    };
    const Bytes before = image;
    // A checksum off in its lowest or highest bit is answered 'N'; sectors 0x400 and 0xFFFF lie
    // past the card and end in FF; each leaves the last byte unacknowledged.
    for (const Case& c : {Case{5, 0x01, 'N'}, Case{5, 0x80, 'N'}, Case{0x400, 0, 0xFF}, Case{0xFFFF, 0, 0xFF}}) {
        const zr4test::Exchanged out = exchange(write_command(c.sector, pattern(0x40), c.checksum_error));
        EXPECT_EQ(out.rx.back(), c.status) << c.sector;
        EXPECT_FALSE(out.ack.back()) << c.sector;
    }
    // None of the four wrote the image, cleared the 0x08 flag or called the listener.
    EXPECT_TRUE(image == before);
    EXPECT_EQ(sio().cards[0].flag, 0x08);
    EXPECT_TRUE(written.empty());
}

TEST_F(SioCard, IdentifyUnknownCommandsAndEmptySlots) {
    // Byte 1 of the reply is the flag, 0x08 here; the last two of the 11 bytes are not
    // acknowledged.
    const zr4test::Exchanged id = exchange({0x81, 'S', 0, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(id.rx, (Bytes{0xFF, 0x08, 0x5A, 0x5D, 0x5C, 0x5D, 0x04, 0x00, 0x00, 0x80, 0xFF}));
    std::vector<bool> id_ack(11, true);
    id_ack[9] = id_ack[10] = false;
    EXPECT_EQ(id.ack, id_ack);
    // After an unknown command byte the card answers FF and stops acknowledging.
    const zr4test::Exchanged unknown = exchange({0x81, 'X', 0x00});
    EXPECT_EQ(unknown.rx, (Bytes{0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(unknown.ack, (std::vector<bool>{true, false, false}));
    // Slot 2 is empty: the select byte is not acknowledged.
    const zr4test::Exchanged empty = exchange({0x81, 'S', 0x00}, 1);
    EXPECT_EQ(empty.rx, (Bytes{0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(empty.ack, (std::vector<bool>{false, false, false}));
    // Ejected: the slot is empty and its next card is new.
    sio().cards[0].flag = 0;
    // eject_card(2) empties cards[0], in the same numbering where insert_card(3) fills cards[1].
    sio().eject_card(2);
    EXPECT_TRUE(sio().cards[0].image.empty());
    EXPECT_EQ(sio().cards[0].flag, 0x08);
    EXPECT_FALSE(exchange({0x81, 'S'}).ack[0]);
}

TEST_F(SioCard, SecondSlotIsReachedThroughThePortBit) {
    Bytes second(zr4::Sio::kCardSize, 0x5A);
    ASSERT_TRUE(sio().insert_card(3, second));  // slot 3 is slot 1
    const Bytes data = pattern(0x77);
    // Port 1 sets bit 0x2000 in the control register and reaches cards[1]; sector 2 lands at byte
    // 256 of second.
    EXPECT_EQ(exchange(write_command(2, data), 1).rx.back(), 'G');
    EXPECT_TRUE(std::equal(data.begin(), data.end(), second.begin() + 2 * kSector));
    EXPECT_EQ(written, (std::vector<std::pair<int32_t, uint32_t>>{{1, 2}}));
    EXPECT_EQ(sio().cards[1].flag, 0x00);
    EXPECT_EQ(sio().cards[0].flag, 0x08);
}

// The kernel's card calls work on the very images and flags the port holds.
TEST_F(SioCard, KernelCardCallsShareTheImagesAndFlags) {
    zr4::Bios bios(*machine);
    RecompContext& c = machine->ctx();
    // Passes a0 to a2 in r4 to r6, runs the call for vector and function, and returns r2, which is
    // 1 for both calls below.
    auto call = [&](uint32_t vector, uint32_t function, uint32_t a0, uint32_t a1, uint32_t a2) {
        c.r[4] = a0;
        c.r[5] = a1;
        c.r[6] = a2;
        bios.call(c, vector, function);
        return c.r[2];
    };
    // Written on the wire, read by the kernel's raw sector read.
    const Bytes data = pattern(0x3C);
    ASSERT_EQ(exchange(write_command(9, data)).rx.back(), 'G');
    // Reads sector 9 to guest address 0x80010000, which the test finds at offset 0x10000 of bus
    // RAM.
    EXPECT_EQ(call(0xB0, 0x4F, 0x00, 9, 0x80010000), 1u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), machine->bus.ram.begin() + 0x10000));
    // A kernel write is seen on the wire, and the flag it clears too.
    sio().cards[0].flag = 0x08;
    for (uint32_t i = 0; i < kSector; ++i) machine->bus.ram[0x10000 + i] = static_cast<uint8_t>(0xA0 + i);
    EXPECT_EQ(call(0xB0, 0x4E, 0x00, 10, 0x80010000), 1u);
    // In the read reply data starts at byte 10, so bytes 10 and 137 are the first and last of the
    // 128 written.
    const zr4test::Exchanged out = exchange(read_command(10));
    EXPECT_EQ(out.rx[1], 0x00);
    EXPECT_EQ(out.rx[10], 0xA0);
    EXPECT_EQ(out.rx[137], static_cast<uint8_t>(0xA0 + 127));
}

}  // namespace
