// The draw path: primitives become DrawVertex records on the CPU, collected
// into a batch of draw ranges (one per run of primitives with the same clip
// rectangle) and drawn when the batch is flushed. A primitive that reads an
// area written earlier in the batch (as texture, colour table or blend
// destination) first brings the sampled copy of VRAM up to date.
#include <algorithm>
#include <cstring>

#include "renderer/hw_renderer.h"
#include "renderer/renderer_impl.h"

namespace zr4 {
namespace {

// Overlap of two half-open rectangles: the larger left and top edges and the smaller right and
// bottom edges. A pair that does not overlap gives a default IRect rather than an inverted one, so
// callers only need to test empty(). For example, {0,0,10,10} with {5,5,20,20} gives {5,5,10,10},
// while {0,0,4,4} with {5,0,9,4} gives x0 5 past x1 4 and returns IRect{}.
IRect intersect(const IRect& a, const IRect& b) {
    IRect r{std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
    return r.empty() ? IRect{} : r;
}

}  // namespace

// Registers the vertices a builder has just appended, from index first to the end, as one
// primitive of the batch. It first checks whether the primitive reads any area already in the
// dirty set. It then adds the vertices to the batch's draw ranges and records the primitive's
// bounds as written. It flushes once the batch reaches kBatchFlushVertices.
void HwRenderer::Impl::queue_primitive(const DrawState& state, const IRect& bounds, bool reads_destination,
                                       const IRect* texture_rect, const IRect* clut, size_t first) {
    // A destination read (mask check or semi-transparency) conflicts inside the primitive's own
    // bounds. A texture read conflicts inside the texel area, and a colour table read inside the
    // table area. clut_rect leaves the table area empty for direct-colour textures, so those never
    // conflict here.
    const bool conflict = (reads_destination && dirty.overlaps(bounds)) ||
                          (texture_rect != nullptr && dirty.overlaps(*texture_rect)) ||
                          (clut != nullptr && !clut->empty() && dirty.overlaps(*clut));
    if (conflict) {
        // The new primitive's vertices are moved aside so that sync_vram_copy runs with only
        // earlier primitives pending. Afterwards the vector holds just this primitive, so its
        // range starts at index 0.
        std::vector<DrawVertex> fresh(vertices.begin() + static_cast<std::ptrdiff_t>(first), vertices.end());
        vertices.resize(first);
        sync_vram_copy();
        vertices = std::move(fresh);
        first = 0;
    }
    const IRect scissor = draw_clip_rect(state);
    const auto count = static_cast<uint32_t>(vertices.size() - first);
    // Consecutive primitives with the same clip share one draw call. With a last range {first 0,
    // count 6, scissor S}, a primitive at first 6 with six vertices and scissor S turns it into
    // count 12. A different scissor or a gap starts a new range.
    if (!ranges.empty() && ranges.back().scissor == scissor && ranges.back().first + ranges.back().count == first)
        ranges.back().count += count;
    else
        ranges.push_back({static_cast<uint32_t>(first), count, scissor});
    note_write(bounds);
    dirty.add(bounds);
    // gpu_written only gets areas that start inside VRAM's width. Copies placed to its right (x0
    // at or past kVramWidth) are recorded in dirty and by note_write but not here.
    if (bounds.x0 < kVramWidth) gpu_written.add(bounds);
    if (vertices.size() >= kBatchFlushVertices) flush_batch();
}

// Uploads the pending vertices into this frame's vertex buffer and records one rendering pass that
// draws each range with its own scissor. On an empty batch only the ranges are dropped and no
// commands are recorded.
void HwRenderer::Impl::flush_batch() {
    if (vertices.empty()) {
        ranges.clear();
        return;
    }
    const uint64_t bytes = vertices.size() * sizeof(DrawVertex);
    // submit() is called first when the batch would run past the end of the buffer; the copy below
    // then goes at whatever vertex_used holds afterwards.
    if (vertex_used + bytes > kVertexBufferBytes) submit();
    open_frame();
    std::memcpy(static_cast<uint8_t*>(slot().vertex_buffer.map) + vertex_used, vertices.data(), bytes);
    // Index of the batch's first vertex within the buffer. With 1240 bytes already used and
    // 124-byte vertices, base is 10, and each range then draws from base + first.
    const auto base = static_cast<uint32_t>(vertex_used / sizeof(DrawVertex));
    vertex_used += bytes;
    VkCommandBuffer c = cmd();
    // Declares the render targets as colour-written and their copies as shader-read before
    // rendering starts, so the batch samples the copies rather than the images it draws into.
    vkl::use_image(c, vram, vkl::Use::color_write);
    vkl::use_image(c, vram_copy, vkl::Use::shader_read);
    if (enhanced) {
        vkl::use_image(c, plane, vkl::Use::color_write);
        vkl::use_image(c, plane_copy, vkl::Use::shader_read);
        vkl::use_image(c, atlas, vkl::Use::shader_read);
    }
    // Only vram is a target unless enhanced is set, which adds plane as a second attachment.
    vkl::Image* targets[] = {&vram, &plane};
    // The render area is the union of every range's scissor, scaled by scale. At least one range
    // must exist whenever vertices are pending.
    IRect area = ranges.front().scissor;
    for (const DrawRange& r : ranges) area = rect_union(area, r.scissor);
    vkl::begin_rendering(c, std::span<vkl::Image* const>(targets, enhanced ? 2 : 1), scaled(area, scale));
    // The viewport spans the whole vram image; drawing is limited per range by the scissor set in
    // the loop below.
    VkViewport vp{0, 0, float(vram.width), float(vram.height), 0, 1};
    vkCmdSetViewport(c, 0, 1, &vp);
    vkCmdBindPipeline(c, VK_PIPELINE_BIND_POINT_GRAPHICS, draw_pipeline);
    vkCmdBindDescriptorSets(c, VK_PIPELINE_BIND_POINT_GRAPHICS, draw_layout, 0, 1, &draw_set, 0, nullptr);
    // Push constants hold the scale, shader mode and VRAM column count, padded to four words; both
    // the vertex and fragment stages receive them.
    const int32_t params[4] = {scale, static_cast<int32_t>(shader_mode), vram_columns(), 0};
    vkCmdPushConstants(c, draw_layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof(params),
                       params);
    const VkDeviceSize offset = 0;
    vkCmdBindVertexBuffers(c, 0, 1, &slot().vertex_buffer.buffer, &offset);
    for (const DrawRange& r : ranges) {
        set_scissor(r.scissor, scale);
        vkCmdDraw(c, r.count, 1, base + r.first, 0);
        ++counters.draw_calls;
    }
    vkl::end_rendering(c);
    // Both lists are emptied together, so the next primitive's range starts at index 0 again.
    vertices.clear();
    ranges.clear();
}

// Bounds are the vertices' box, made half-open by adding one to the maxima, then clipped; a
// triangle entirely outside the clip is dropped before anything is built. Vertices come from the
// precise builder when precise mode is on and at least one corner carries precise data, otherwise
// from the edge-function builder.
void HwRenderer::Impl::queue_triangle(const DrawState& state, const PrimFlags& flags, const GpuVertex v[3],
                                      bool primary) {
    const IRect box{std::min({v[0].x, v[1].x, v[2].x}), std::min({v[0].y, v[1].y, v[2].y}),
                    std::max({v[0].x, v[1].x, v[2].x}) + 1, std::max({v[0].y, v[1].y, v[2].y}) + 1};
    const IRect bounds = intersect(box, draw_clip_rect(state));
    if (bounds.empty()) return;
    // The stage pieces the game left out go under whatever follows the background.
    if (primary) draw_missing_cells();
    const size_t first = vertices.size();
    if (precise && (v[0].has_precise || v[1].has_precise || v[2].has_precise))
        build_precise_triangle_vertices(state, flags, v, scale, vertices);
    else
        build_triangle_vertices(state, flags, v, scale, vertices);
    const bool textured = flags.textured && !state.texture_disable;
    IRect tex, clut;
    if (textured) {
        // Texel and colour table areas come from the same u and v extremes the builders use, so
        // queue_primitive can tell whether this triangle reads something drawn earlier in the
        // batch.
        tex = texture_read_rect(state, std::min({v[0].u, v[1].u, v[2].u}), std::max({v[0].u, v[1].u, v[2].u}),
                                std::min({v[0].v, v[1].v, v[2].v}), std::max({v[0].v, v[1].v, v[2].v}));
        clut = clut_rect(state, flags);
    }
    // Mask checking and semi-transparency both read the destination pixel, so either one marks the
    // primitive as reading its own bounds.
    queue_primitive(state, bounds, state.check_mask || flags.semi_transparent, textured ? &tex : nullptr,
                    textured ? &clut : nullptr, first);
}

// Returns true only when drops_stage_tile drops a primary sprite; then nothing is queued and the
// caller skips the canvas copy. Edge sums are done in 64 bits and capped at 1 << 20, so corner
// plus size cannot overflow int32. drops_stage_tile is consulted even when the sprite lies outside
// the clip, with that fact passed in.
bool HwRenderer::Impl::queue_rect(const DrawState& state, const PrimFlags& flags, const GpuVertex& corner, int32_t width,
                                  int32_t height, bool primary) {
    if (width <= 0 || height <= 0) return false;
    const IRect box{corner.x, corner.y, static_cast<int32_t>(std::min<int64_t>(int64_t{corner.x} + width, 1 << 20)),
                    static_cast<int32_t>(std::min<int64_t>(int64_t{corner.y} + height, 1 << 20))};
    const IRect bounds = intersect(box, draw_clip_rect(state));
    if (primary && drops_stage_tile(state, flags, corner, width, height, bounds.empty())) return true;
    if (bounds.empty()) return false;
    const size_t first = vertices.size();
    build_sprite_vertices(state, flags, corner, width, height, vertices);
    const bool textured = flags.textured && !state.texture_disable;
    IRect tex, clut;
    if (textured) {
        // The texel span is read back from the uv_rect of the last vertex just built. It holds
        // smallest U, largest U, smallest V and largest V in bytes 0 to 3, with flips and page
        // wrap already applied.
        const uint32_t b = vertices.back().uv_rect;
        tex = texture_read_rect(state, b & 255, (b >> 8) & 255, (b >> 16) & 255, b >> 24);
        clut = clut_rect(state, flags);
    }
    queue_primitive(state, bounds, state.check_mask || flags.semi_transparent, textured ? &tex : nullptr,
                    textured ? &clut : nullptr, first);
    // false covers both drawn and clipped-away sprites.
    return false;
}

void HwRenderer::Impl::queue_line(const DrawState& state, const PrimFlags& flags, const GpuVertex& a,
                                  const GpuVertex& b, bool primary) {
    // The clip is passed to the builder, which emits only pixels inside it. A line whose box meets
    // the clip but none of whose pixels do emits nothing and is not queued.
    const IRect clip = draw_clip_rect(state);
    const IRect box{std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x) + 1, std::max(a.y, b.y) + 1};
    const IRect bounds = intersect(box, clip);
    if (bounds.empty()) return;
    if (primary) draw_missing_cells();
    const size_t first = vertices.size();
    if (build_line_vertices(state, flags, a, b, clip, vertices) == 0) return;
    queue_primitive(state, bounds, state.check_mask || flags.semi_transparent, nullptr, nullptr, first);
}

namespace {

// Whether an untextured canvas duplicate is stretched over the side columns:
// drawn with the drawing offset at its buffer's origin.
bool stretches(const DrawState& state, const PrimFlags& flags) {
    // Textured primitives never stretch. The origin row is 256 when the drawing area starts at row
    // 256 or later, else 0; with area_top 240 the offset must be (0, 0).
    if (flags.textured && !state.texture_disable) return false;
    const int32_t origin_y = state.area_top >= 256 ? 256 : 0;
    return state.offset_x == 0 && state.offset_y == origin_y;
}

}  // namespace

// Queues the triangle once in VRAM space, then, when it lands in the displayed buffer, again in
// the canvas with x shifted right by kVramWidth plus the side columns. Take a stretched primitive
// with base_width 320 and 32 side columns: x 0 maps to kVramWidth rather than kVramWidth + 32.
// Likewise x 320 maps to kVramWidth + 384 rather than kVramWidth + 352.
void HwRenderer::draw_triangle(std::span<uint16_t>, const DrawState& state, const PrimFlags& flags,
                               const GpuVertex v[3]) {
    Impl& m = *impl_;
    m.queue_triangle(state, flags, v, true);
    if (!m.in_display_buffer(state)) return;
    const int32_t shift = m.side_columns + kVramWidth;
    const int32_t right_edge = kVramWidth + m.base_width + 2 * m.side_columns;
    const bool stretch = stretches(state, flags);
    GpuVertex d[3] = {v[0], v[1], v[2]};
    for (GpuVertex& p : d) {
        int32_t x = p.x + shift;
        if (stretch) {
            // Backgrounds and full-screen fades reach the canvas's outer edges.
            if (p.x <= 0)
                x = kVramWidth;
            else if (p.x >= m.base_width)
                x = right_edge;
            // A snapped corner's precise position no longer matches its x. The precise builder
            // then uses that corner's integer position and writes no w for the whole triangle.
            if (x != p.x + shift) p.has_precise = 0;
        }
        p.x = x;
        // precise_x moves by the same shift even when x was snapped; it is only used while
        // has_precise remains set.
        p.precise_x += static_cast<float>(shift);
    }
    m.queue_triangle(m.canvas_state(state), flags, d, false);
}

// Replacement candidates first go to note_write, the stage vote and replace_sprite, and a replaced
// sprite is not queued in VRAM space. The canvas copy then follows as for triangles, except that
// stretching maps the two edges separately.
void HwRenderer::draw_rect(std::span<uint16_t> vram, const DrawState& state, const PrimFlags& flags,
                           const GpuVertex& corner, int32_t width, int32_t height) {
    Impl& m = *impl_;
    // Opaque 8-bit sprites without flips or texture window are the ones
    // replacement pictures stand in for and stage backgrounds are cut into.
    const bool candidate = m.replacing() && flags.textured && !state.texture_disable && state.tex_depth == 1 &&
                           !flags.semi_transparent && !state.flip_x && !state.flip_y && state.window_mask_x == 0 &&
                           state.window_mask_y == 0;
    bool replaced = false;
    if (candidate && width > 0 && height > 0) {
        const IRect box{corner.x, corner.y, static_cast<int32_t>(std::min<int64_t>(int64_t{corner.x} + width, 1 << 20)),
                        static_cast<int32_t>(std::min<int64_t>(int64_t{corner.y} + height, 1 << 20))};
        const IRect bounds = intersect(box, draw_clip_rect(state));
        if (!bounds.empty()) {
            m.note_write(bounds);
            if (m.has_stage_library()) m.stage_vote(vram, state, flags, corner, width, height);
            // Replacement is attempted only while a texture pack or texture dumping is active; the
            // final false marks this as the VRAM-space call.
            replaced = (m.residency->texture_pack || m.texture_dump) &&
                       m.replace_sprite(vram, state, flags, corner, width, height, false);
        }
    }
    // A true result from queue_rect means the tile was dropped, so no canvas copy is made either.
    if (!replaced && m.queue_rect(state, flags, corner, width, height, true)) return;
    if (!m.in_display_buffer(state)) return;
    const int32_t shift = m.side_columns + kVramWidth;
    const int32_t right_edge = kVramWidth + m.base_width + 2 * m.side_columns;
    GpuVertex d = corner;
    int32_t w = width;
    const bool stretch = stretches(state, flags);
    if (stretch) {
        const int64_t right = int64_t{corner.x} + width;
        // Each edge maps on its own: at or left of 0 to the canvas's left edge, inside the picture
        // by the plain shift, at or past base_width to the right edge. With base_width 320,
        // side_columns 32, corner 0 and width 320, left is kVramWidth and new_right is right_edge,
        // so w becomes 384.
        const int32_t left = corner.x < 1 ? kVramWidth : corner.x < m.base_width ? corner.x + shift : right_edge;
        const int64_t new_right = right <= 0 ? kVramWidth : right < m.base_width ? right + shift : right_edge;
        d.x = left;
        w = static_cast<int32_t>(new_right - left);
    } else {
        d.x = corner.x + shift;
    }
    // A replaced sprite shows its picture in the canvas too (recorded once).
    if (replaced && m.replace_sprite(vram, m.canvas_state(state), flags, d, w, height, true)) return;
    // primary is false here, so queue_rect cannot report a dropped tile and its result is not
    // needed.
    m.queue_rect(m.canvas_state(state), flags, d, w, height, false);
}

// Lines are copied into the canvas with a plain shift and never stretched.
void HwRenderer::draw_line(std::span<uint16_t>, const DrawState& state, const PrimFlags& flags, const GpuVertex& a,
                           const GpuVertex& b) {
    Impl& m = *impl_;
    m.queue_line(state, flags, a, b, true);
    if (!m.in_display_buffer(state)) return;
    const int32_t shift = m.side_columns + kVramWidth;
    GpuVertex da = a, db = b;
    da.x += shift;
    db.x += shift;
    m.queue_line(m.canvas_state(state), flags, da, db, false);
}

}  // namespace zr4
