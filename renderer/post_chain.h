// The post-processing chain: SMAA, contrast-adaptive sharpening, the colour
// grade, FSR 1 (EASU upscaling and RCAS sharpening), the CRT look and the HDR
// encoding of the final colour. The chain records its passes into a command
// buffer the renderer has opened; the last pass (plain output, RCAS or CRT)
// goes straight into the caller's colour target from the Plan that `run`
// leaves behind.
#pragma once

#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "renderer/post_fx.h"
#include "renderer/post_plan.h"
#include "renderer/vk_layer.h"

namespace zr4 {

// One render target of the chain: its image (with tracked use) and a set
// holding it as binding 0. A target without an image is absent.
struct PostTarget {
    vkl::Image image;
    VkDescriptorSet set = VK_NULL_HANDLE;
    explicit operator bool() const { return static_cast<bool>(image); }
};

class PostChain {
public:
    struct Plan {
        int32_t shader = 0;  // 0 Output, 1 Rcas, 2 Crt
        PostTarget* source = nullptr;
        bool linear = false;
        float rcas_stops = 0.0f;
        std::array<float, 4> crt{};
        float lines = 240.0f;
        uint8_t hdr_mode = 0;
        float peak_nits = 1000.0f;
        float paper_white = 203.0f;
    };

    // Push constants shared by every pass (80 bytes).
    struct Params {
        float dest[4];
        float window[2];
        float src_size[2];
        float a[4];
        float b[4];
        float c[4];
    };
    static_assert(sizeof(Params) == 80);

    // The size caches keep at most this many earlier sizes of each group.
    static constexpr size_t kCachedSizes = 6;

    PostChain(vkl::Context& ctx, VkFormat target_format);
    ~PostChain();
    PostChain(const PostChain&) = delete;
    PostChain& operator=(const PostChain&) = delete;

    // Makes every target, lookup table and set that `run` needs for an input
    // of in_w x in_h and an output rectangle of out_w x out_h. `wait_idle`
    // blocks until the GPU is done with everything submitted; it is called
    // before anything the GPU may still use is destroyed.
    bool configure(VkCommandBuffer cmd, const PostFx& fx, uint32_t in_w, uint32_t in_h, uint32_t out_w, uint32_t out_h,
                   const std::function<void()>& wait_idle);
    // color_a in colour-write use: the caller draws the displayed picture into it.
    PostTarget& input_target(VkCommandBuffer cmd);
    // Records every pass before the output pass and fills `plan` (always).
    bool run(VkCommandBuffer cmd, const PostFx& fx, uint32_t out_w, uint32_t out_h, float lines, Plan& plan);
    // Records the output pass into `target` (null: into the rendering already
    // begun, viewport set) of width x height, over the rectangle (x, y, w, h).
    void final_pass(VkCommandBuffer cmd, const Plan& plan, vkl::Image* target, uint32_t width, uint32_t height,
                    int32_t x, int32_t y, int32_t w, int32_t h);

    VkFormat target_format() const { return format_; }
    PostTarget& target(PostSlot slot);
    bool luts_ready() const { return luts_ready_; }
    vkl::Image& area_tex() { return area_tex_; }
    vkl::Image& search_tex() { return search_tex_; }
    bool smaa_sets_exist() const { return weights_set_ != VK_NULL_HANDLE && blend_set_ != VK_NULL_HANDLE; }
    size_t cached_input_sizes() const { return input_cache_.size(); }
    size_t cached_output_sizes() const { return output_cache_.size(); }
    // Images created since the chain was made (to show that cached sizes are reused).
    uint64_t images_created() const { return images_created_; }

private:
    struct InputSet {
        uint32_t w = 0, h = 0;
        PostTarget color_a, color_b, edges, weights;
        VkDescriptorSet weights_set = VK_NULL_HANDLE, blend_set = VK_NULL_HANDLE;
    };
    struct OutputSet {
        uint32_t w = 0, h = 0;
        PostTarget upscaled, sharpened;
    };

    bool ensure_target(PostTarget& t, uint32_t w, uint32_t h, const std::function<void()>& wait_idle);
    void destroy_target(PostTarget& t);
    void free_set(VkDescriptorSet& set);
    void drop_smaa_sets();
    void stash_input_set(uint32_t w, uint32_t h, const std::function<void()>& wait_idle);
    void stash_output_set(uint32_t w, uint32_t h, const std::function<void()>& wait_idle);
    void destroy_input_set(InputSet& s);
    bool upload_smaa_luts(VkCommandBuffer cmd);
    bool create_smaa_sets();
    bool create_pass(PostPass pass);
    bool draw_pass(VkCommandBuffer cmd, PostPass pass, vkl::Image* target, uint32_t width, uint32_t height,
                   const float dest[4], VkDescriptorSet set, uint32_t src_w, uint32_t src_h,
                   const std::array<float, 4>& a, const std::array<float, 4>& b, const std::array<float, 4>& c);
    bool record_pass(VkCommandBuffer cmd, PostPass pass, PostTarget& dest, VkDescriptorSet set,
                     std::initializer_list<vkl::Image*> sources, uint32_t src_w, uint32_t src_h,
                     const std::array<float, 4>& a, const std::array<float, 4>& b = {});
    VkDescriptorSet make_set(std::initializer_list<const vkl::Image*> images);

    vkl::Context& ctx_;
    VkFormat format_;
    VkDescriptorPool pool_ = VK_NULL_HANDLE;
    std::array<vkl::SetLayout, 3> set_layouts_{};  // 1, 2, 3 textures
    std::array<VkPipelineLayout, 3> layouts_{};
    std::array<VkPipeline, kPostPassCount> pipelines_{};

    PostTarget color_a_, color_b_, edges_, weights_, upscaled_, sharpened_;
    vkl::Image area_tex_, search_tex_;
    vkl::Buffer lut_upload_;
    bool luts_ready_ = false;
    VkDescriptorSet weights_set_ = VK_NULL_HANDLE, blend_set_ = VK_NULL_HANDLE;
    std::vector<InputSet> input_cache_;
    std::vector<OutputSet> output_cache_;
    uint64_t images_created_ = 0;
};

// Texture count of each pass's layout.
uint32_t post_pass_textures(PostPass pass);

}  // namespace zr4
