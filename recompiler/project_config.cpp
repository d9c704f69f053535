#include "recompiler/project.h"

namespace mipsloom {

namespace {

// The built-in game configuration.
//
// PLACEHOLDER VALUES: the executable's code end and extra entry points, the
// overlay slots' load addresses, file lists and patterns, and the other
// values below are data of the one supported retail disc, which is not at
// hand here. They are best-informed stand-ins kept in this one place. The
// overlay paths begin with the hidden tree's folder prefix of the disc file
// source (file_source.cpp), through which those files are found.
//
// A code_end of 0 means the end of the executable's text.
constexpr const char* kBuiltinGameConfig = R"toml(# Game configuration for the recompiler (placeholder values).

[game]
name = "ZR4"
serial = "SLUS-09917"
disc_sectors = 0
bin_sha1 = ""

[paths]
extracted = "extracted"

[exe]
path = "SLUS_099.17"
code_end = 0x0
functions = []
entry = 0x80010000
text_addr = 0x80010000
text_size = 0x0

[disc]
hidden_root_lba = 0x1D9

[[overlay_slot]]
name = "stage"
base = 0x80100000
files = [
    "DATA/STAGE00.BIN",
    "DATA/STAGE01.BIN",
    "DATA/STAGE02.BIN",
    "DATA/STAGE03.BIN",
    "DATA/STAGE04.BIN",
    "DATA/STAGE05.BIN",
    "DATA/STAGE06.BIN",
    "DATA/STAGE07.BIN",
    "DATA/STAGE08.BIN",
    "DATA/STAGE09.BIN",
    "DATA/STAGE10.BIN",
    "DATA/STAGE11.BIN",
    "DATA/STAGE12.BIN",
    "DATA/STAGE13.BIN",
    "DATA/STAGE14.BIN",
    "DATA/STAGE15.BIN",
    "DATA/STAGE16.BIN",
    "DATA/STAGE17.BIN",
    "DATA/STAGE18.BIN",
]

[[overlay_slot]]
name = "menu"
base = 0x801C0000
files_glob = ["DATA/MENU*.BIN", "DATA/SEL*.BIN"]

[[resident_segment]]
start = 0x80010000
end = 0x80100000

[overlay_data]
files = ["DATA/COMMON.DAT"]

[dispatch]
# Functions the in-game layer overrides; the generated code reaches them
# through the runtime lookup. These are exact addresses in the retail code.
functions = [0x800126FC, 0x80017ECC, 0x8001A890, 0x80084170, 0x80084B68, 0x8008C0BC, 0x80091910]
)toml";

}  // namespace

const char* builtin_game_config()
{
    return kBuiltinGameConfig;
}

}  // namespace mipsloom
