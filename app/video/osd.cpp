/*
 * Picks what the overlay shows, a timed message or else the FPS text, and renders it with the
 * bitmap font into a cached RGBA image. The image is redrawn only when the text, scale or
 * available width changes, and version rises on each redraw so the presenter knows when to upload
 * it again.
 */
#include "app/video/osd.h"

#include <algorithm>

namespace zr4app {

void Osd::set_message(std::string text, uint64_t now_ms) {
    message = std::move(text);
    message_time = now_ms;
    message_active = true;
}

void Osd::set_fps(std::string text) { fps_text = std::move(text); }

const RgbaImage* Osd::update(int width, int height, uint64_t now_ms, float& opacity) {
    // A clock earlier than message_time counts as age 0, keeping the message at full opacity.
    const uint64_t age = now_ms >= message_time ? now_ms - message_time : 0;
    if (message_active && age >= kMessageMs) message_active = false;
    showing_fps = !message_active;
    if (!message_active && fps_text.empty()) return nullptr;

    if (message_active) {
        // Worked: at age 1800 ms the opacity is (2000-1800)/400 = 0.5; it stays 1 up to 1600 ms.
        opacity = age <= kMessageMs - kFadeMs ? 1.0f : static_cast<float>(kMessageMs - age) / kFadeMs;
    } else {
        opacity = kFpsOpacity;
    }

    // Scale follows output height: 1080 gives 3, 720 and below give 2.
    const int scale = std::max(2, height / 360);
    margin = 2 * scale;
    const std::string& text = message_active ? message : fps_text;
    const int room = width - 4 * scale;
    if (text != image_text || scale != image_scale || room != image_room) {
        image = render_line(text, scale, room);
        image_text = text;
        image_scale = scale;
        image_room = room;
        ++version;
    }
    // Null when not even one character fits.
    return image.width > 0 ? &image : nullptr;
}

int Osd::x_position(int width) const { return showing_fps ? width - (image.width + margin) : margin; }

RgbaImage Osd::render_line(const std::string& text, int scale, int room) {
    const int s = std::max(1, scale);
    const int border = 2 * s;
    // Worked: scale 2 and room 100 give border 4 and fit (100-8)/16 = 5, an image 88 by 20 pixels.
    const int fit = (room - 2 * border) / (8 * s);
    const int n = std::min(static_cast<int>(std::min<size_t>(text.size(), 1 << 20)), fit);
    RgbaImage out;
    if (n <= 0) return out;
    out.width = 8 * s * n + 2 * border;
    out.height = 8 * s + 2 * border;
    out.pixels.assign(static_cast<size_t>(out.width) * static_cast<size_t>(out.height), kBackground);
    for (int i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[static_cast<size_t>(i)]);
        // Bytes outside 32..126 are drawn as '?'; bit 0 of each row is the leftmost column.
        const uint8_t* glyph = kFont8x8[(c >= 32 && c <= 126 ? c : '?') - 32];
        for (int row = 0; row < 8; ++row) {
            for (int bit = 0; bit < 8; ++bit) {
                if (!((glyph[row] >> bit) & 1)) continue;
                const int x0 = border + 8 * s * i + s * bit;
                const int y0 = border + s * row;
                for (int y = y0; y < y0 + s; ++y)
                    std::fill_n(&out.pixels[static_cast<size_t>(y) * static_cast<size_t>(out.width) + x0], s, kText);
            }
        }
    }
    return out;
}

}  // namespace zr4app
