// The widescreen canvas: columns right of the emulated VRAM (x 1024 and up)
// where the game's two 320x240 display buffers, at rows 0 and 256, are drawn
// a second time with side columns on both sides. Nothing in it is part of
// the guest VRAM; presentation shows a canvas buffer in place of the game's
// buffer once it has been drawn.
#include "renderer/hw_renderer.h"
#include "renderer/renderer_impl.h"

namespace zr4 {

int32_t HwRenderer::Impl::vram_columns() const {
    return side_columns > 0 ? kVramWidth + base_width + 2 * side_columns : kVramWidth;
}

bool HwRenderer::Impl::in_display_buffer(const DrawState& s) const {
    if (!canvas_on || side_columns <= 0 || s.area_left < 0 || s.area_right >= base_width) return false;
    return (s.area_top >= 0 && s.area_bottom < base_height) ||
           (s.area_top >= 256 && s.area_bottom < base_height + 256);
}

DrawState HwRenderer::Impl::canvas_state(const DrawState& state) {
    DrawState c = state;
    const int32_t shift = side_columns + kVramWidth;
    if (state.area_left > 0 || state.area_right < base_width - 1) {
        c.area_left += shift;
        c.area_right += shift;
    } else {
        // The area spans the buffer: the duplicate may reach the side columns.
        c.area_left = kVramWidth;
        c.area_right = kVramWidth + base_width + 2 * side_columns - 1;
    }
    const int buffer = state.area_top >= 256 ? 1 : 0;
    last_canvas_buffer = buffer;
    canvas_filled[static_cast<size_t>(buffer)] = true;
    if (widescreen_mode == 2 && side_clear_due[static_cast<size_t>(buffer)]) {
        side_clear_due[static_cast<size_t>(buffer)] = false;
        clear_side_columns(c, buffer);
    }
    return c;
}

void HwRenderer::Impl::clear_side_columns(const DrawState& canvas, int buffer) {
    DrawState c = canvas;
    c.area_left = kVramWidth;
    c.area_top = 256 * buffer;
    c.area_right = kVramWidth + base_width + 2 * side_columns - 1;
    c.area_bottom = 256 * buffer + base_height - 1;
    c.dither = 0;
    c.offset_x = 0;
    c.set_mask = 0;
    c.check_mask = 0;
    const PrimFlags flat{};
    GpuVertex corner{};
    corner.y = 256 * buffer;
    corner.x = kVramWidth;
    queue_rect(c, flat, corner, side_columns, base_height, false);
    corner.x = kVramWidth + side_columns + base_width;
    queue_rect(c, flat, corner, side_columns, base_height, false);
}

void HwRenderer::Impl::fill_canvas(const VramRect& rect, const VramOpParams& params) {
    if (!canvas_on || side_columns <= 0 || rect.w <= 0 || rect.h <= 0) return;
    if (rect.x < 0 || rect.x + rect.w > base_width) return;
    const bool top = rect.y >= 0 && rect.y + rect.h <= base_height;
    const bool bottom = rect.y > 255 && rect.y + rect.h <= base_height + 256;
    if (!top && !bottom) return;
    IRect area{rect.x + side_columns + kVramWidth, rect.y, 0, rect.y + rect.h};
    area.x1 = area.x0 + rect.w;
    if (rect.x == 0 && rect.w >= base_width) {
        // A fill of the whole buffer width covers the side columns too.
        area.x0 = kVramWidth;
        area.x1 = kVramWidth + base_width + 2 * side_columns;
    }
    begin_vram_op(params, vram_copy_set, area);
    set_scissor(area, scale);
    vkCmdDraw(cmd(), 3, 1, 0, 0);
    end_vram_op();
    dirty.add(area);
    const int buffer = rect.y >= 256 ? 1 : 0;
    canvas_filled[static_cast<size_t>(buffer)] = true;
    last_canvas_buffer = buffer;
}

DisplayState HwRenderer::Impl::display_state(const DisplayState& d) const {
    DisplayState r = d;
    if (!canvas_on || side_columns <= 0 || !d.enabled || d.color24 || d.width != base_width ||
        d.height != base_height || d.start_x != 0 || (d.start_y != 0 && d.start_y != 256))
        return r;
    const size_t buffer = d.start_y == 256 ? 1 : 0;
    if (!canvas_filled[buffer] || (widescreen_mode == 2 && !stage_shown[buffer])) return r;
    r.start_x = kVramWidth;
    r.width = base_width + 2 * side_columns;
    r.aspect_x = r.width;
    r.aspect_y = r.height;
    return r;
}

DisplayState HwRenderer::display_state(const DisplayState& gpu_display) const {
    return impl_->display_state(gpu_display);
}

void HwRenderer::set_widescreen_mode(int mode) {
    Impl& m = *impl_;
    if (mode == m.widescreen_mode) return;
    m.widescreen_mode = mode;
    m.canvas_on = mode != 0;
    m.canvas_filled = {false, false};
    m.stage_shown = {false, false};
    m.match_frames = 0;
    m.stage_on = false;
}

int HwRenderer::widescreen_mode() const { return impl_->widescreen_mode; }

}  // namespace zr4
