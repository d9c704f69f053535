// The CD-ROM controller through its register window: every command's
// responses with their interrupt times, the parameter and response FIFOs,
// the response queue and the interrupt line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cdrom_fixture.h"

namespace {

using zr4test::CdDriver;
using zr4test::CdIrq;
using Bytes = std::vector<uint8_t>;

struct CommandCase {
    std::string name;
    uint8_t code;
    Bytes params;
    std::vector<CdIrq> expected;  // times counted from the command byte
    bool disc = true;
};

TEST(CdromController, EveryCommandAnswersWithItsResponsesAndTimes) {
    // A fresh drive over a 100-sector disc: motor running, idle, stat 0x02.
    const std::vector<CommandCase> cases = {
        {"GetStat", 0x01, {}, {{4000, 3, {0x02}}}},
        {"GetStat with a parameter", 0x01, {0}, {{4000, 5, {0x03, 0x20}}}},
        {"Setloc 00:02:00", 0x02, {0x00, 0x02, 0x00}, {{4000, 3, {0x02}}}},
        {"Setloc second 60", 0x02, {0x00, 0x60, 0x00}, {{4000, 5, {0x03, 0x10}}}},
        {"Setloc frame 75", 0x02, {0x00, 0x02, 0x75}, {{4000, 5, {0x03, 0x10}}}},
        {"Setloc not BCD", 0x02, {0x1A, 0x02, 0x00}, {{4000, 5, {0x03, 0x10}}}},
        {"Setloc two parameters", 0x02, {0x00, 0x02}, {{4000, 5, {0x03, 0x20}}}},
        {"Forward", 0x04, {}, {{4000, 3, {0x02}}}},
        {"Backward", 0x05, {}, {{4000, 3, {0x02}}}},
        {"MotorOn while running", 0x07, {}, {{4000, 5, {0x03, 0x20}}}},
        {"Stop", 0x08, {}, {{4000, 3, {0x02}}, {5004000, 2, {0x00}}}},
        {"Pause while idle", 0x09, {}, {{4000, 3, {0x02}}, {11000, 2, {0x02}}}},
        {"Init", 0x0A, {}, {{4000, 3, {0x02}}, {84000, 2, {0x02}}}},
        {"Mute", 0x0B, {}, {{4000, 3, {0x02}}}},
        {"Demute", 0x0C, {}, {{4000, 3, {0x02}}}},
        {"Setfilter", 0x0D, {1, 2}, {{4000, 3, {0x02}}}},
        {"Setmode", 0x0E, {0x80}, {{4000, 3, {0x02}}}},
        {"Getparam", 0x0F, {}, {{4000, 3, {0x02, 0x00, 0x00, 0x00, 0x00}}}},
        {"GetlocL before any sector was read", 0x10, {}, {{4000, 5, {0x03, 0x80}}}},
        {"GetlocP before any read", 0x11, {}, {{4000, 3, {0x01, 0x01, 0, 0, 0, 0, 0x02, 0}}}},
        {"SetSession 0", 0x12, {0}, {{4000, 5, {0x03, 0x10}}}},
        {"SetSession 1", 0x12, {1}, {{4000, 3, {0x02}}, {104000, 2, {0x02}}}},
        {"SetSession 2", 0x12, {2}, {{4000, 3, {0x02}}, {104000, 5, {0x03, 0x40}}}},
        {"GetTN", 0x13, {}, {{4000, 3, {0x02, 0x01, 0x01}}}},
        {"GetTD 0 (disc end 00:03)", 0x14, {0x00}, {{4000, 3, {0x02, 0x00, 0x03}}}},
        {"GetTD 1", 0x14, {0x01}, {{4000, 3, {0x02, 0x00, 0x02}}}},
        {"GetTD 2", 0x14, {0x02}, {{4000, 5, {0x03, 0x10}}}},
        {"GetTD not BCD", 0x14, {0x0A}, {{4000, 5, {0x03, 0x10}}}},
        {"SeekL to sector 0", 0x15, {}, {{4000, 3, {0x02}}, {204000, 2, {0x02}}}},
        {"SeekP to sector 0", 0x16, {}, {{4000, 3, {0x02}}, {204000, 2, {0x02}}}},
        {"Test 04", 0x19, {0x04}, {{4000, 3, {0x02}}}},
        {"Test 05", 0x19, {0x05}, {{4000, 3, {0x00, 0x00}}}},
        {"Test 20", 0x19, {0x20}, {{4000, 3, {0x94, 0x09, 0x19, 0xC0}}}},
        {"Test 01", 0x19, {0x01}, {{4000, 5, {0x03, 0x10}}}},
        {"GetID", 0x1A, {}, {{4000, 3, {0x02}}, {24000, 2, {0x02, 0x00, 0x20, 0x00, 'S', 'C', 'E', 'A'}}}},
        {"ReadTOC", 0x1E, {}, {{4000, 3, {0x02}}, {4004000, 2, {0x02}}}},
        {"command 00", 0x00, {}, {{4000, 5, {0x03, 0x40}}}},
        {"command 17", 0x17, {}, {{4000, 5, {0x03, 0x40}}}},
        {"command 1F", 0x1F, {}, {{4000, 5, {0x03, 0x40}}}},
        // Without a disc.
        {"GetStat, no disc", 0x01, {}, {{4000, 3, {0x00}}}, false},
        {"GetID, no disc", 0x1A, {}, {{4000, 3, {0x00}}, {24000, 5, {0x08, 0x40, 0, 0, 0, 0, 0, 0}}}, false},
        {"ReadN, no disc", 0x06, {}, {{4000, 3, {0x00}}, {5000, 5, {0x01, 0x80}}}, false},
        {"ReadS, no disc", 0x1B, {}, {{4000, 3, {0x00}}, {5000, 5, {0x01, 0x80}}}, false},
        {"Play, no disc", 0x03, {}, {{4000, 3, {0x00}}, {5000, 5, {0x01, 0x80}}}, false},
        {"SeekL, no disc", 0x15, {}, {{4000, 3, {0x00}}, {5000, 5, {0x01, 0x80}}}, false},
        {"ReadTOC, no disc", 0x1E, {}, {{4000, 3, {0x00}}, {5000, 5, {0x01, 0x80}}}, false},
        {"GetTD, no disc", 0x14, {0x01}, {{4000, 5, {0x01, 0x80}}}, false},
        {"MotorOn, no disc", 0x07, {}, {{4000, 3, {0x00}}, {4004000, 2, {0x02}}}, false},
        {"Stop, no disc", 0x08, {}, {{4000, 3, {0x00}}, {11000, 2, {0x00}}}, false},
    };
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.name);
        CdDriver d(c.disc);
        d.run_until(1000);
        d.command(c.code, c.params);
        EXPECT_TRUE(d.cd().busy);
        std::vector<CdIrq> got;
        for (size_t i = 0; i < c.expected.size() + 1; ++i) {
            CdIrq irq = d.next_irq(6'000'000);
            if (irq.type == 0) break;
            irq.time -= 1000;
            got.push_back(irq);
        }
        EXPECT_EQ(got, c.expected);
        EXPECT_FALSE(d.cd().busy);
    }
}

TEST(CdromController, FirstResponseRaisesTheInterruptOnlyWhenEnabled) {
    CdDriver d;
    d.write(1, 2, 0x04);  // only INT4 enabled: INT3 stays internal
    d.command(0x01);
    d.run_until(3999);
    EXPECT_EQ(d.flag(), 0);
    d.run_until(4000);
    EXPECT_EQ(d.flag(), 3);
    EXPECT_EQ(d.m->irq.stat & 4, 0u);
    // Enabling it afterwards raises the line on that rising edge.
    d.write(1, 2, 0x01);
    EXPECT_EQ(d.m->irq.stat & 4, 4u);
    d.m->irq.stat = 0;
    d.write(1, 2, 0x03);  // still active: no second edge
    EXPECT_EQ(d.m->irq.stat & 4, 0u);
}

TEST(CdromController, ParameterFifoAndBusyCommand) {
    CdDriver d;
    EXPECT_EQ(d.read(0, 0), 0x18);  // parameters empty, room for more
    for (int i = 0; i < 17; ++i) d.write(0, 2, static_cast<uint8_t>(i));
    EXPECT_EQ(d.cd().params.size(), 16u);
    EXPECT_EQ(d.read(0, 0) & 0x18, 0);
    d.write(1, 3, 0x40);  // acknowledge with bit 6 empties the FIFO, no interrupt pending
    EXPECT_TRUE(d.cd().params.empty());

    // A command written while busy is lost; its parameters wait for the next one.
    d.command(0x01);
    EXPECT_EQ(d.read(0, 0) & 0x80, 0x80);
    d.command(0x0E, {0x80});
    EXPECT_EQ(d.cd().params, (Bytes{0x80}));
    EXPECT_EQ(d.next_irq(), (CdIrq{4000, 3, {0x02}}));
    EXPECT_EQ(d.next_irq(100000).type, 0);  // nothing for the lost Setmode
    d.command(0x0F);                        // Getparam takes the leftover byte: wrong count
    EXPECT_EQ(d.next_irq().bytes, (Bytes{0x03, 0x20}));
}

TEST(CdromController, QueuedResponseWaitsForTheAcknowledgeAndOneFlush) {
    CdDriver d;
    d.command(0x09);  // Pause, idle: INT3 at 4000, INT2 at 11000
    d.run_until(20000);
    EXPECT_EQ(d.flag(), 3);
    ASSERT_EQ(d.cd().queue.size(), 1u);
    d.write(1, 3, 0x07);
    EXPECT_EQ(d.flag(), 0);
    const uint64_t flush = d.cd().flush_event;
    EXPECT_EQ(d.m->scheduler.time_of(flush), 21000);
    const size_t pending = d.m->scheduler.events.size();
    d.run_until(20500);
    d.write(1, 3, 0x07);  // a second acknowledge schedules no second flush
    EXPECT_EQ(d.m->scheduler.events.size(), pending);
    EXPECT_EQ(d.cd().flush_event, flush);
    d.run_until(20999);
    EXPECT_EQ(d.flag(), 0);
    d.run_until(21000);
    EXPECT_EQ(d.flag(), 2);
    EXPECT_TRUE(d.cd().queue.empty());
}

TEST(CdromController, WideAccessesTouchEachByte) {
    CdDriver d;
    d.command(0x13);  // GetTN: 02 01 01
    d.run_until(4000);
    d.cd().data_fifo[0] = 0xAB;
    d.cd().data_size = 2;
    // bank 1: status, a response byte, a data byte, the flag register.
    d.write(1, 0, 1);
    const uint32_t word = d.m->bus.read(zr4::Cdrom::kBase, 4);
    EXPECT_EQ(word, 0xE3u << 24 | 0xABu << 16 | 0x02u << 8 | (0x01 | 0x08 | 0x10 | 0x20 | 0x40));
    EXPECT_EQ(d.cd().response_read, 1);
    EXPECT_EQ(d.cd().data_read, 1u);
    // A halfword at offset 2 takes two data bytes.
    d.cd().data_fifo[1] = 0xCD;
    d.cd().data_fifo[2] = 0xEF;
    d.cd().data_read = 1;
    d.cd().data_size = 3;
    EXPECT_EQ(d.m->bus.read(zr4::Cdrom::kBase + 2, 2), 0xEFCDu);
    // A word write at offset 0 is four byte writes: index 3, then the volumes and the apply bit.
    d.m->bus.write(zr4::Cdrom::kBase, 0x20'11'22'03, 4);
    EXPECT_EQ(d.cd().pending_volume[3], 0x22);  // right-to-right (offset 1, bank 3)
    EXPECT_EQ(d.cd().pending_volume[2], 0x11);  // right-to-left (offset 2, bank 3)
    EXPECT_EQ(d.cd().volume, (std::array<uint8_t, 4>{0x80, 0, 0x11, 0x22}));
    EXPECT_FALSE(d.cd().adpcm_mute);
    d.write(2, 2, 0x33);
    d.write(2, 3, 0x44);
    d.write(3, 3, 0x21);
    EXPECT_EQ(d.cd().volume, (std::array<uint8_t, 4>{0x33, 0x44, 0x11, 0x22}));
    EXPECT_TRUE(d.cd().adpcm_mute);
}

}  // namespace
