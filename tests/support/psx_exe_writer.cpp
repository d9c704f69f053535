/*
 * Writes PS-X EXE images for the guest programs. make_psx_exe fills the 2048-byte header fields in
 * little-endian order and appends the text padded to whole 2048-byte blocks. elf_to_psx_exe walks
 * an ELF file's program headers, gathers the loadable segments into one text image and derives the
 * bss from the memory that lies past the padded text. It gets gp from elf_symbol, which searches
 * the section headers for the symbol table.
 */
#include "tests/support/psx_exe_writer.h"

#include <algorithm>
#include <cstring>

namespace zr4test {

uint32_t le32(const uint8_t* p) {
    // p[3] is widened before the shift by 24, so a top byte of 0x80 or more does not shift into
    // the sign bit of int.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void put_le32(uint8_t* p, uint32_t v) {
    p[0] = v & 0xFF;
    p[1] = (v >> 8) & 0xFF;
    p[2] = (v >> 16) & 0xFF;
    p[3] = (v >> 24) & 0xFF;
}

std::vector<uint8_t> make_psx_exe(const PsxExeLayout& layout, const std::vector<uint8_t>& text) {
    // The text size is rounded up to whole blocks: 1 byte gives 2048, 2048 stays 2048, and empty
    // text gives a header-only file.
    const size_t padded = (text.size() + 2047) / 2048 * 2048;
    std::vector<uint8_t> out(2048 + padded, 0);
    std::memcpy(out.data(), "PS-X EXE", 8);
    put_le32(&out[0x10], layout.pc);
    put_le32(&out[0x14], layout.gp);
    put_le32(&out[0x18], layout.text_addr);
    // The header records the padded size, not text.size().
    put_le32(&out[0x1C], static_cast<uint32_t>(padded));
    put_le32(&out[0x28], layout.bss_addr);
    put_le32(&out[0x2C], layout.bss_size);
    put_le32(&out[0x30], layout.stack_addr);
    put_le32(&out[0x34], layout.stack_size);
    const char* marker = "Sony Computer Entertainment Inc. for North America area";
    // The marker is copied without its terminator; the bytes around it stay zero from the vector's
    // fill.
    std::memcpy(&out[0x4C], marker, std::strlen(marker));
    std::copy(text.begin(), text.end(), out.begin() + 2048);
    return out;
}

namespace {
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
}  // namespace

std::optional<std::vector<uint8_t>> elf_to_psx_exe(const std::vector<uint8_t>& elf, std::string& error) {
    // The check adds in 64 bits, so an offset near 4 GiB plus a length cannot wrap around and
    // pass.
    auto in_range = [&](uint64_t off, uint64_t len) { return off + len <= elf.size(); };
    // 52 bytes is the size of an ELF32 header. Byte 4 equal to 1 means 32-bit class and byte 5
    // equal to 1 means little-endian.
    if (elf.size() < 52 || std::memcmp(elf.data(), "\x7F" "ELF", 4) != 0 || elf[4] != 1 || elf[5] != 1) {
        error = "not a 32-bit little-endian ELF file";
        return std::nullopt;
    }
    const uint32_t entry = le32(&elf[24]);
    const uint32_t phoff = le32(&elf[28]);
    const uint16_t phentsize = le16(&elf[42]), phnum = le16(&elf[44]);
    if (!in_range(phoff, static_cast<uint64_t>(phentsize) * phnum)) {
        error = "program headers out of range";
        return std::nullopt;
    }
    uint32_t lo = UINT32_MAX, file_end = 0, mem_end = 0;
    struct Load { uint32_t vaddr, offset, filesz; };
    std::vector<Load> loads;
    for (uint16_t i = 0; i < phnum; ++i) {
        const uint8_t* ph = &elf[phoff + static_cast<size_t>(i) * phentsize];
        if (le32(ph) != 1 /* PT_LOAD */) continue;
        const uint32_t offset = le32(ph + 4), vaddr = le32(ph + 8), filesz = le32(ph + 16), memsz = le32(ph + 20);
        // Segments with no memory size are skipped entirely, so they affect neither the text span
        // nor the bss.
        if (memsz == 0) continue;
        if (!in_range(offset, filesz)) {
            error = "segment data out of range";
            return std::nullopt;
        }
        loads.push_back({vaddr, offset, filesz});
        lo = std::min(lo, vaddr);
        file_end = std::max(file_end, vaddr + filesz);
        mem_end = std::max(mem_end, vaddr + memsz);
    }
    if (loads.empty()) {
        error = "no loadable segment";
        return std::nullopt;
    }
    // The text runs from the lowest segment address to the highest end of file data, and any gaps
    // between segments stay zero. For example, segments at 0x80010000 (0x100 bytes) and 0x80010200
    // (0x50 bytes) give 0x250 bytes, with zeros at 0x100..0x1FF.
    std::vector<uint8_t> text(file_end - lo, 0);
    for (const Load& l : loads)
        std::copy_n(elf.begin() + l.offset, l.filesz, text.begin() + (l.vaddr - lo));

    PsxExeLayout layout;
    layout.pc = entry;
    layout.text_addr = lo;
    // The text is padded to whole 2048-byte blocks; the bss starts after it.
    const uint32_t padded_end = lo + static_cast<uint32_t>((text.size() + 2047) / 2048 * 2048);
    if (mem_end > padded_end) {
        layout.bss_addr = padded_end;
        layout.bss_size = mem_end - padded_end;
    }
    // _gp from the symbol table, when the program has one.
    if (auto gp = elf_symbol(elf, "_gp")) layout.gp = *gp;
    return make_psx_exe(layout, text);
}

std::optional<uint32_t> elf_symbol(const std::vector<uint8_t>& elf, const std::string& wanted) {
    auto in_range = [&](uint64_t off, uint64_t len) { return off + len <= elf.size(); };
    if (elf.size() < 52) return std::nullopt;
    const uint32_t shoff = le32(&elf[32]);
    const uint16_t shentsize = le16(&elf[46]), shnum = le16(&elf[48]);
    // A zero section-header offset means the file has no section table, so the symbol is reported
    // absent.
    if (shoff == 0 || !in_range(shoff, static_cast<uint64_t>(shentsize) * shnum)) return std::nullopt;
    for (uint16_t i = 0; i < shnum; ++i) {
        const uint8_t* sh = &elf[shoff + static_cast<size_t>(i) * shentsize];
        if (le32(sh + 4) != 2 /* SHT_SYMTAB */) continue;
        const uint32_t off = le32(sh + 16), size = le32(sh + 20), link = le32(sh + 24);
        // link is the index of the symbol table's string section. Tables whose link or data fall
        // outside the file are skipped rather than failing.
        if (link >= shnum || !in_range(off, size)) continue;
        const uint8_t* strsh = &elf[shoff + static_cast<size_t>(link) * shentsize];
        const uint32_t stroff = le32(strsh + 16), strsize = le32(strsh + 20);
        if (!in_range(stroff, strsize)) continue;
        // Symbols are 16-byte entries with the name offset at 0 and the value at 4; a trailing
        // partial entry is ignored.
        for (uint32_t s = 0; s + 16 <= size; s += 16) {
            const uint32_t name = le32(&elf[off + s]);
            if (name >= strsize) continue;
            const char* n = reinterpret_cast<const char*>(&elf[stroff + name]);
            const size_t max = strsize - name;
            // strnlen is bounded by the rest of the string table, so an unterminated name cannot
            // read past it. The exact length test keeps "_gp" from matching a longer name that
            // starts with it.
            if (strnlen(n, max) == wanted.size() && std::memcmp(n, wanted.data(), wanted.size()) == 0)
                return le32(&elf[off + s + 4]);
        }
    }
    return std::nullopt;
}

}  // namespace zr4test
