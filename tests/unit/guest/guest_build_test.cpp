// The guest-program build: the executable writer's header and the code the
// cross compiler produced for the console's CPU.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "disc/disc.h"
#include "disc/iso9660.h"
#include "tests/support/disc_maker.h"
#include "tests/support/psx_exe_writer.h"

namespace {
// Directory of the built guest programs, fixed at build time; each program sits under it as
// name/name.cue and name/name.elf.
const std::string kGuest = ZR4_TEST_GUEST_DIR;
}

// The header takes 2048 bytes, and the 3000 bytes of text are stored in 4096, so the file is 2048
// + 4096 bytes.
TEST(PsxExeWriter, HeaderFieldsReadBack) {
    zr4test::PsxExeLayout layout;
    layout.pc = 0x80010040;
    layout.gp = 0x80018000;
    layout.text_addr = 0x80010000;
    layout.bss_addr = 0x80012000;
    layout.bss_size = 0x340;
    std::vector<uint8_t> text(3000, 0x5A);
    auto exe = zr4test::make_psx_exe(layout, text);
    ASSERT_EQ(exe.size(), 2048u + 4096u);
    EXPECT_EQ(std::string(exe.begin(), exe.begin() + 8), "PS-X EXE");
    // Ten little-endian words from offset 0x10: entry pc, gp, text address, the stored text size
    // (4096, not 3000), two zeros, bss address and size, two zeros.
    const uint32_t expected[] = {0x80010040, 0x80018000, 0x80010000, 4096, 0, 0, 0x80012000, 0x340, 0, 0};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(zr4test::le32(&exe[0x10 + 4 * i]), expected[i]) << i;
    // Text starts right after the header; byte 3000 of it is the first padding byte, which must be
    // zero.
    EXPECT_EQ(exe[2048], 0x5A);
    EXPECT_EQ(exe[2048 + 3000], 0);
}

TEST(GuestBuild, HelloDiscHoldsItsExecutable) {
    auto disc = psxdisc::Disc::open(kGuest + "/hello/hello.cue");
    ASSERT_TRUE(disc);
    auto root = psxdisc::read_root_directory(*disc);
    ASSERT_TRUE(root);
    auto files = psxdisc::list_files(*disc, root->lba, root->size, "");
    // Keyed by path so the two files can be fetched by name whatever order the directory lists
    // them in.
    std::map<std::string, psxdisc::FileEntry> by_path;
    for (auto& f : files) by_path[f.path] = f;
    ASSERT_TRUE(by_path.count("SYSTEM.CNF"));
    ASSERT_TRUE(by_path.count("SLUS_099.17"));
    auto cnf = disc->read_extent(by_path["SYSTEM.CNF"].lba, by_path["SYSTEM.CNF"].size);
    EXPECT_NE(std::string(cnf.begin(), cnf.end()).find("BOOT = cdrom:\\SLUS_099.17;1"), std::string::npos);
    auto exe = disc->read_extent(by_path["SLUS_099.17"].lba, by_path["SLUS_099.17"].size);
    ASSERT_GE(exe.size(), 2048u);
    EXPECT_EQ(std::string(exe.begin(), exe.begin() + 8), "PS-X EXE");
    EXPECT_EQ(zr4test::le32(&exe[0x10]), 0x80010000u);  // entry: _start
    EXPECT_EQ(zr4test::le32(&exe[0x18]), 0x80010000u);  // text address
    // The size field counts only the text, so it plus the 2048-byte header equals the whole file.
    EXPECT_EQ(zr4test::le32(&exe[0x1C]) + 2048, exe.size());
    EXPECT_EQ(zr4test::le32(&exe[0x30]), 0u);           // default stack
}

// Rejects any printed mnemonic outside the set; the set also holds the aliases objdump prints,
// such as nop, move, li, b and beqz, next to the real opcodes.
TEST(GuestBuild, CodeUsesOnlyR3000Instructions) {
    // The MIPS I instruction set plus the GTE's coprocessor-2 forms.
    static const std::set<std::string> allowed = {
        "add", "addu", "addi", "addiu", "sub", "subu", "and", "andi", "or", "ori", "xor", "xori", "nor",
        "slt", "sltu", "slti", "sltiu", "sll", "srl", "sra", "sllv", "srlv", "srav", "lui", "mult", "multu",
        "div", "divu", "mfhi", "mflo", "mthi", "mtlo", "j", "jal", "jr", "jalr", "beq", "bne", "blez", "bgtz",
        "bltz", "bgez", "bltzal", "bgezal", "lb", "lbu", "lh", "lhu", "lw", "lwl", "lwr", "sb", "sh", "sw",
        "swl", "swr", "syscall", "break", "mfc0", "mtc0", "rfe", "mfc2", "mtc2", "cfc2", "ctc2", "lwc2", "c2",
        "swc2", "nop", "move", "li", "b", "beqz", "bnez", "bal", "negu", "not", "neg", };
    for (const std::string name : {"hello", "compute", "asmtest", "brk", "overlay", "tick", "vsync", "hwcheck", "card", "fault"}) {
        std::string out;
        // Without the raw instruction bytes, the mnemonic comes right after the address's colon
        // and tab.
        ASSERT_EQ(zr4test::run_program({"mipsel-linux-gnu-objdump", "-d", "--no-show-raw-insn",
                                        kGuest + "/" + name + "/" + name + ".elf"},
                                       &out),
                  0);
        std::istringstream lines(out);
        std::string line;
        int count = 0;
        while (std::getline(lines, line)) {
            // "80010000:\taddiu\tsp,sp,-24"
            auto tab = line.find(":\t");
            if (tab == std::string::npos) continue;
            std::istringstream rest(line.substr(tab + 2));
            std::string mnemonic;
            rest >> mnemonic;
            // Blank mnemonics and objdump's "..." marker for skipped zero runs are not
            // instructions.
            if (mnemonic.empty() || mnemonic == "...") continue;
            ++count;
            EXPECT_TRUE(allowed.count(mnemonic)) << name << ": " << line;
        }
        // More than ten counted instructions shows that lines were actually matched; if the output
        // format changed, nothing would be checked and the test would still pass.
        EXPECT_GT(count, 10) << name;
    }
}
