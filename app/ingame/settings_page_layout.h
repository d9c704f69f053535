// Where the settings page meets the game: the guest addresses of the game's
// functions and data, the offsets inside its menu and window objects, the
// argument values it is called with and the guard words that tell the page
// it is in the place it expects. They belong to this one game.
#pragma once

#include <cstdint>

namespace zr4app::ingame::layout {

// --- The game's pad state (read and written directly in main memory) ---
inline constexpr uint32_t kPressMask = 0x8004AFC0;   // 16 bits
inline constexpr uint32_t kRepeatMask = 0x8004AFC2;  // 16 bits
inline constexpr uint32_t kButtonBits = 0x8004B01C;  // 8-bit bit numbers by logical button

// Logical buttons of the game.
inline constexpr uint32_t kButtonOpen = 0;
inline constexpr uint32_t kButtonUp = 4;
inline constexpr uint32_t kButtonRight = 5;
inline constexpr uint32_t kButtonDown = 6;
inline constexpr uint32_t kButtonLeft = 7;
inline constexpr uint32_t kButtonPrevGroup = 10;
inline constexpr uint32_t kButtonNextGroup = 11;
inline constexpr uint32_t kButtonClose = 12;
inline constexpr uint32_t kButtonActivate = 13;
inline constexpr uint32_t kButtonCloseAlt = 14;

// --- Feedback cues: the function whose address is stored at kCueFunction ---
inline constexpr uint32_t kCueFunction = 0x800553F0;  // read directly in main memory
inline constexpr uint32_t kCueMove = 0x8004513E;      // a move or a change
inline constexpr uint32_t kCueOpen = 0x8004503C;      // opening, capture start, reset
inline constexpr uint32_t kCueClose = 0x800450BD;

// --- Text windows ---
inline constexpr uint32_t kWindowUpdate = 0x48;  // 0x8001A890 while it is a text window
inline constexpr uint32_t kWindowDraw = 0x4C;    // 0x800142E0 while it is a text window
inline constexpr uint32_t kTextWindowUpdate = 0x8001A890;
inline constexpr uint32_t kTextWindowDraw = 0x800142E0;
inline constexpr uint32_t kWindowText = 0x5C;     // address of the text shown, 0 for none
inline constexpr uint32_t kWindowX = 0xB0;        // 16 bits
inline constexpr uint32_t kWindowWidth = 0xBC;    // 16 bits, set by the layout function
inline constexpr uint32_t kWindowSetText = 0x114;
inline constexpr uint32_t kWindowLayout = 0x148;

// --- The cursor window ---
inline constexpr uint32_t kCursorX = 0x58;
inline constexpr uint32_t kCursorY = 0x5C;
inline constexpr uint32_t kCursorShow = 0x80;
inline constexpr uint32_t kCursorMove = 0x84;

// Screen geometry of the page: rows 14 lines apart from y 49, centred on a
// 320-pixel screen, the cursor 13 pixels left of the texts.
inline constexpr int32_t kRowTop = 49;
inline constexpr int32_t kRowPitch = 14;
inline constexpr int32_t kScreenWidth = 320;
inline constexpr int32_t kCursorGap = 13;
inline constexpr uint32_t kDefaultTextX = 176;

// Texts are copied below the guest stack pointer and the call runs with the
// stack lowered past them.
inline constexpr uint32_t kTextStackOffset = 224;
inline constexpr uint32_t kTextStackFrame = 256;

// The mark written into a menu object while the page is open ("STES").
inline constexpr uint32_t kOpenMark = 0x53455453;

// --- Path A: the menu updated by 0x800126FC (a0 menu, a1 window list) ---
inline constexpr uint32_t kMenuUpdateA = 0x800126FC;
inline constexpr uint32_t kMenuAState0 = 0x0C;  // 1 while the page may act
inline constexpr uint32_t kMenuAState1 = 0x10;  // 3 while the page may act
inline constexpr uint32_t kMenuAStateValue0 = 1;
inline constexpr uint32_t kMenuAStateValue1 = 3;
inline constexpr uint32_t kMenuARow = 0x58;     // the menu's own cursor row
inline constexpr uint32_t kMenuACount = 0x5C;   // number of items
inline constexpr uint32_t kMenuATextRow = 0x60; // its row in the text table
inline constexpr uint32_t kMenuACursor = 0x68;  // the page's cursor while open
inline constexpr uint32_t kMenuAMark = 0x6C;
inline constexpr uint32_t kListHelp = 0;        // window list: help window
inline constexpr uint32_t kListItems = 12;      // six item windows
inline constexpr uint32_t kListCursor = 36;
inline constexpr uint32_t kMenuTextTable = 0x8003EB20;  // 24 bytes (six words) per menu
inline constexpr uint32_t kMenuTextStride = 24;
inline constexpr uint32_t kTextBankFunction = 0x80044B58;  // word read directly in main memory
inline constexpr uint32_t kTextBankArgument = 177;
inline constexpr uint32_t kHelpButtonGlyph = 52;  // the game's own close-button glyph

// --- Path B: the field menu updated by 0x80084B68 ---
inline constexpr uint32_t kFieldMenuUpdate = 0x80084B68;
inline constexpr uint32_t kSceneWord = 0x800554D0;  // read directly in main memory
inline constexpr uint32_t kFieldScene = 14;
inline constexpr uint32_t kFieldMenuGuard = 0x80084B88;  // read directly in main memory
inline constexpr uint32_t kFieldMenuGuardWord = 0x10650017;
inline constexpr uint32_t kMenuBState0 = 0x0C;
inline constexpr uint32_t kMenuBState1 = 0x10;
inline constexpr uint32_t kMenuBStateValue0 = 2;
inline constexpr uint32_t kMenuBStateValue1 = 1;
inline constexpr uint32_t kMenuBUpdate = 0x48;  // kFieldMenuUpdate while it is this menu
inline constexpr uint32_t kMenuBMark = 0x74;
inline constexpr uint32_t kMenuBCursor = 0x78;
inline constexpr uint32_t kFrameHook = 0x80017ECC;
inline constexpr uint32_t kCreateTextWindow = 0x8001AAB4;
inline constexpr uint32_t kCreateCursorWindow = 0x8001AFE0;
inline constexpr uint32_t kCreatePanelWindow = 0x80012070;
inline constexpr uint32_t kDrawWindow = 0x80017DDC;
inline constexpr uint32_t kWindowArgument = 0x1000;
inline constexpr uint32_t kPanelMode = 0x0C;  // written 2
inline constexpr uint32_t kPanelModeValue = 2;
inline constexpr uint32_t kPanelFlags = 0x5C;  // written 0x8800
inline constexpr uint32_t kPanelFlagsValue = 0x8800;

// Path B's own windows.
inline constexpr int32_t kHintX = 100, kHintY = 8;
inline constexpr int32_t kHeaderX = 126, kHeaderY = 19;
inline constexpr int32_t kFieldRowX = 104;
inline constexpr uint32_t kFieldRowCount = 5;
inline constexpr int32_t kFieldCursorX = 91, kFieldCursorY = 49;

}  // namespace zr4app::ingame::layout
