// A bench for the post-processing chain: a Vulkan context on lavapipe with
// validation, one command buffer, pictures uploaded into the chain's input,
// the chain run and its output read back as doubles in 0..1.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "renderer/post_chain.h"
#include "renderer/vk_layer.h"
#include "tests/unit/renderer/renderer_fixture.h"

namespace zr4test {

using Rgb = std::array<double, 3>;

// A picture of w x h colours (0..1), rows top first.
struct Picture {
    uint32_t w = 0, h = 0;
    std::vector<Rgb> px;
    // The index is computed as y * w + x in size_t, so a large picture cannot overflow int; there
    // is no bounds check, and clamped exists for reads that may fall outside.
    Rgb& at(int x, int y) { return px[static_cast<size_t>(y) * w + static_cast<size_t>(x)]; }
    const Rgb& at(int x, int y) const { return px[static_cast<size_t>(y) * w + static_cast<size_t>(x)]; }
    // Clamped to the edges.
    const Rgb& clamped(int x, int y) const {
        // Each coordinate is pulled into range on its own: on a 4 x 4 picture, clamped(-3, 5)
        // reads at(0, 3).
        return at(std::clamp(x, 0, static_cast<int>(w) - 1), std::clamp(y, 0, static_cast<int>(h) - 1));
    }
};

// Calls f exactly once per pixel, row by row from the top, so a stateful f such as
// random_picture's generator always fills the picture in the same order.
inline Picture make_picture(uint32_t w, uint32_t h, const std::function<Rgb(int, int)>& f) {
    Picture p{w, h, std::vector<Rgb>(static_cast<size_t>(w) * h)};
    for (int y = 0; y < static_cast<int>(h); ++y)
        for (int x = 0; x < static_cast<int>(w); ++x) {
            Rgb c = f(x, y);
            // Stored as 8-bit in the chain's targets.
            for (double& v : c) v = std::round(std::clamp(v, 0.0, 1.0) * 255.0) / 255.0;
            p.at(x, y) = c;
        }
    return p;
}

inline Picture random_picture(uint32_t w, uint32_t h, uint32_t seed) {
    std::mt19937 rng(seed);
    // A braced list evaluates left to right, so each pixel takes three draws in red, green, blue
    // order and a seed always gives the same picture; the values are already multiples of 1/255,
    // so quantising leaves them unchanged.
    return make_picture(w, h, [&](int, int) { return Rgb{(rng() & 255) / 255.0, (rng() & 255) / 255.0, (rng() & 255) / 255.0}; });
}

inline Picture flat_picture(uint32_t w, uint32_t h, Rgb c) {
    // The colour goes through the same 8-bit quantisation, so the stored colour can differ
    // slightly from c.
    return make_picture(w, h, [&](int, int) { return c; });
}

class PostBench {
public:
    // Null context (after GTEST_SKIP in the caller) when no Vulkan device exists.
    static std::unique_ptr<PostBench> create(VkFormat format, std::string& error) {
        prepare_vulkan_environment();
        auto b = std::unique_ptr<PostBench>(new PostBench());
        b->ctx = zr4::vkl::Context::create({}, error);
        if (!b->ctx) return nullptr;
        if (!zr4::vkl::create_command_slot(*b->ctx, b->slot)) return nullptr;
        b->chain = std::make_unique<zr4::PostChain>(*b->ctx, format);
        b->format = format;
        return b;
    }
    // With no context, the bench was never usable and nothing is freed. Otherwise the device goes
    // idle before the chain, output and scratch buffers are destroyed, and every validation
    // message gathered over the bench's life becomes a test failure.
    ~PostBench() {
        if (!ctx) return;
        vkDeviceWaitIdle(ctx->device);
        chain.reset();
        zr4::vkl::destroy_image(*ctx, output);
        for (auto& buf : buffers) zr4::vkl::destroy_buffer(*ctx, buf);
        zr4::vkl::destroy_command_slot(*ctx, slot);
        for (const std::string& m : ctx->take_validation_messages()) ADD_FAILURE() << "validation: " << m;
    }

    // Runs the chain on `input` for an output rectangle of out_w x out_h that
    // fills the output image; returns the output picture.
    Picture run(const zr4::PostFx& fx, const Picture& input, uint32_t out_w, uint32_t out_h, float lines = 0.0f) {
        begin();
        // The chain gets wait_idle_fn, so each queue wait it asks for during reconfiguration is
        // counted in waits.
        if (!chain->configure(slot.cmd, fx, input.w, input.h, out_w, out_h, wait_idle_fn())) {
            ADD_FAILURE() << "configure failed";
            end();
            return {};
        }
        // The upload is recorded into the same command buffer ahead of the chain's passes, so the
        // copy lands before run samples the input.
        zr4::PostTarget& in = chain->input_target(slot.cmd);
        upload(in.image, input);
        zr4::PostChain::Plan plan;
        // A lines value of zero or below means the input's own height.
        EXPECT_TRUE(chain->run(slot.cmd, fx, out_w, out_h, lines > 0 ? lines : static_cast<float>(input.h), plan));
        last_plan = plan;
        // Before the output image is replaced, the recording is submitted and its fence waited on,
        // so the old image is destroyed only after the recorded work is done. A new recording then
        // continues the run.
        if (!output || output.width != out_w || output.height != out_h) {
            end();
            zr4::vkl::destroy_image(*ctx, output);
            zr4::vkl::create_image(*ctx, out_w, out_h, format,
                                   VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT, output);
            begin();
        }
        chain->final_pass(slot.cmd, plan, &output, out_w, out_h, 0, 0, static_cast<int32_t>(out_w),
                          static_cast<int32_t>(out_h));
        // read's begin does nothing while recording, so the chain, final pass and readback go out
        // as one submission.
        Picture out = read(output);
        return out;
    }

    // Reads any image back (ends the recording and waits).
    Picture read(zr4::vkl::Image& image) {
        begin();
        const bool half = image.format == VK_FORMAT_R16G16B16A16_SFLOAT;
        // 8 bytes per pixel for RGBA16F; every other format is read as 4 bytes.
        const uint32_t bpp = half ? 8 : 4;
        zr4::vkl::Buffer& buf = scratch(static_cast<VkDeviceSize>(image.width) * image.height * bpp, false);
        zr4::vkl::use_image(slot.cmd, image, zr4::vkl::Use::copy_src);
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {image.width, image.height, 1};
        vkCmdCopyImageToBuffer(slot.cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buf.buffer, 1, &region);
        // The barrier makes the copy's writes visible to host reads, and the invalidate after the
        // fence wait makes them visible in the mapping.
        zr4::vkl::buffer_barrier(slot.cmd, buf, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                                 VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
        end();
        zr4::vkl::invalidate_buffer(*ctx, buf);
        Picture p{image.width, image.height, std::vector<Rgb>(static_cast<size_t>(image.width) * image.height)};
        const bool bgra = image.format == VK_FORMAT_B8G8R8A8_UNORM;
        for (size_t i = 0; i < p.px.size(); ++i) {
            if (half) {
                const auto* h = static_cast<const uint16_t*>(buf.map) + i * 4;
                p.px[i] = {half_to_double(h[0]), half_to_double(h[1]), half_to_double(h[2])};
            } else {
                const auto* b = static_cast<const uint8_t*>(buf.map) + i * 4;
                // For B8G8R8A8, bytes 2 and 0 swap to give red and blue; alpha is dropped in both
                // layouts.
                p.px[i] = bgra ? Rgb{b[2] / 255.0, b[1] / 255.0, b[0] / 255.0} : Rgb{b[0] / 255.0, b[1] / 255.0, b[2] / 255.0};
            }
        }
        return p;
    }

    std::function<void()> wait_idle_fn() {
        return [this] {
            ++waits;
            vkQueueWaitIdle(ctx->queue);
        };
    }

    void begin() {
        // Calling begin twice is harmless, which lets run and read share one recording.
        if (recording) return;
        zr4::vkl::begin_commands(*ctx, slot);
        recording = true;
    }
    void end() {
        // end blocks on the fence, so buffers and images used by the recording can be read or
        // freed afterwards.
        if (!recording) return;
        zr4::vkl::submit_commands(*ctx, slot);
        ctx->wait_fence(slot.fence);
        recording = false;
    }

    std::unique_ptr<zr4::vkl::Context> ctx;
    zr4::vkl::CommandSlot slot;
    std::unique_ptr<zr4::PostChain> chain;
    zr4::vkl::Image output;
    VkFormat format = VK_FORMAT_B8G8R8A8_UNORM;
    zr4::PostChain::Plan last_plan;
    // Counts calls made through wait_idle_fn.
    int waits = 0;
    bool recording = false;

private:
    PostBench() = default;

    static double half_to_double(uint16_t h) {
        // Reinterprets the 16 raw bits as a half float through the compiler's _Float16 type.
        _Float16 f;
        std::memcpy(&f, &h, 2);
        return static_cast<double>(f);
    }

    // Each call appends a new buffer that lives until the destructor, because a recorded copy may
    // still read it after upload returns. emplace_back can move earlier buffers, so each returned
    // reference is used only before the next call.
    zr4::vkl::Buffer& scratch(VkDeviceSize bytes, bool upload_kind) {
        buffers.emplace_back();
        zr4::vkl::create_buffer(*ctx, bytes,
                                upload_kind ? VK_BUFFER_USAGE_TRANSFER_SRC_BIT : VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                upload_kind ? zr4::vkl::MemoryKind::upload : zr4::vkl::MemoryKind::readback,
                                buffers.back());
        return buffers.back();
    }

    // Writes `p` into `image` (8-bit formats) within the open recording.
    void upload(zr4::vkl::Image& image, const Picture& p) {
        const bool half = image.format == VK_FORMAT_R16G16B16A16_SFLOAT;
        zr4::vkl::Buffer& buf = scratch(static_cast<VkDeviceSize>(p.w) * p.h * (half ? 8 : 4), true);
        const bool bgra = image.format == VK_FORMAT_B8G8R8A8_UNORM;
        auto* out = static_cast<uint8_t*>(buf.map);
        // The two loops are exclusive by format: half pixels get alpha 1.0, and 8-bit pixels get
        // alpha 255 with the bytes in red, green, blue or swapped order.
        for (size_t i = 0; i < p.px.size() && half; ++i) {
            const _Float16 v[4] = {static_cast<_Float16>(p.px[i][0]), static_cast<_Float16>(p.px[i][1]),
                                   static_cast<_Float16>(p.px[i][2]), static_cast<_Float16>(1.0)};
            std::memcpy(out + i * 8, v, 8);
        }
        for (size_t i = 0; i < p.px.size() && !half; ++i) {
            uint8_t v[3];
            // Picture values are multiples of 1/255, so lround recovers the exact byte; 128/255
            // gives 128.
            for (int c = 0; c < 3; ++c) v[c] = static_cast<uint8_t>(std::lround(p.px[i][static_cast<size_t>(c)] * 255.0));
            out[i * 4 + 0] = bgra ? v[2] : v[0];
            out[i * 4 + 1] = v[1];
            out[i * 4 + 2] = bgra ? v[0] : v[2];
            out[i * 4 + 3] = 255;
        }
        // The host writes are flushed before the copy is recorded to read them.
        zr4::vkl::flush_buffer(*ctx, buf);
        zr4::vkl::use_image(slot.cmd, image, zr4::vkl::Use::copy_dst);
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {image.width, image.height, 1};
        vkCmdCopyBufferToImage(slot.cmd, buf.buffer, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    }

    std::vector<zr4::vkl::Buffer> buffers;
};

// Only the two no-device messages skip the test; any other creation error fails it. The macro must
// be used in a test body, because GTEST_SKIP and FAIL return from the enclosing function.
#define ZR4_POST_BENCH_OR_SKIP(var, format)                                           \
    std::string var##_error;                                                          \
    auto var = ::zr4test::PostBench::create(format, var##_error);                     \
    if (!var) {                                                                       \
        if (var##_error.rfind("no usable", 0) == 0 || var##_error == "Vulkan is not available") \
            GTEST_SKIP() << "no Vulkan device: " << var##_error;                      \
        FAIL() << var##_error;                                                        \
    }

}  // namespace zr4test
