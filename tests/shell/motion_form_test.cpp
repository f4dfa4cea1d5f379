// The page's form of motion from what the shell reads at start: the override, WebKit's compositing
// switch and the display's GL renderer, in that order.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/linux/motion_form.h"

namespace manager::platform {
namespace {

constexpr auto kFull = MotionForm::Full;
constexpr auto kLean = MotionForm::Lean;
const std::optional<std::string> kUnset;

// Renderer strings as the drivers give them.
const std::string kLlvmpipe = "llvmpipe (LLVM 15.0.6, 256 bits)";
const std::string kIntel = "Mesa Intel(R) UHD Graphics 620 (KBL GT2)";
const std::string kRadeon = "AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)";
const std::string kNvidia = "NVIDIA GeForce RTX 3060/PCIe/SSE2";

TEST(MotionForm, TheOverrideThenCompositingThenTheRendererDecide) {
  struct Case {
    const char* what;
    std::optional<std::string> manager_motion;
    std::optional<std::string> disable_compositing;
    std::optional<std::string> gl_renderer;
    MotionForm form;
    const char* reason_holds;
  };
  const Case cases[] = {
      {"a graphics processor", kUnset, kUnset, kIntel, kFull, kIntel.c_str()},
      {"another maker's", kUnset, kUnset, kRadeon, kFull, "AMD Radeon"},
      {"a third maker's", kUnset, kUnset, kNvidia, kFull, "NVIDIA"},
      {"Mesa's llvmpipe", kUnset, kUnset, kLlvmpipe, kLean, "draws in software"},
      {"softpipe", kUnset, kUnset, "softpipe", kLean, "softpipe"},
      {"swrast", kUnset, kUnset, "Gallium 0.4 on swrast", kLean, "swrast"},
      {"the old software rasterizer", kUnset, kUnset, "Software Rasterizer", kLean, "Software Rasterizer"},
      {"SwiftShader", kUnset, kUnset, "Google SwiftShader", kLean, "SwiftShader"},
      {"zink over lavapipe", kUnset, kUnset, "zink Vulkan 1.3(llvmpipe (LLVM 15.0.6, 256 bits) (MESA_LLVMPIPE))", kLean,
       "draws in software"},
      {"upper case", kUnset, kUnset, "LLVMPIPE", kLean, "draws in software"},
      {"no GL renderer", kUnset, kUnset, kUnset, kLean, "no GL renderer"},
      {"compositing off on a graphics processor", kUnset, "1", kIntel, kLean, "WEBKIT_DISABLE_COMPOSITING_MODE"},
      {"compositing off, set empty", kUnset, "", kIntel, kLean, "WEBKIT_DISABLE_COMPOSITING_MODE"},
      {"compositing left on by \"0\"", kUnset, "0", kIntel, kFull, kIntel.c_str()},
      {"\"0\" on a software renderer", kUnset, "0", kLlvmpipe, kLean, "draws in software"},
      {"full forced over a software renderer", "full", kUnset, kLlvmpipe, kFull, "MANAGER_MOTION=full"},
      {"full forced with compositing off", "full", "1", kUnset, kFull, "MANAGER_MOTION=full"},
      {"lean forced on a graphics processor", "lean", kUnset, kIntel, kLean, "MANAGER_MOTION=lean"},
      {"an unknown word is passed over", "fast", kUnset, kIntel, kFull, "MANAGER_MOTION=\"fast\" names no form"},
      {"an unknown word, then the machine", "Full", kUnset, kLlvmpipe, kLean, "draws in software"},
      {"empty is no word", "", "1", kIntel, kLean, "WEBKIT_DISABLE_COMPOSITING_MODE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const MotionChoice choice = choose_motion(MotionFacts{c.manager_motion, c.disable_compositing, c.gl_renderer});
    EXPECT_EQ(choice.form, c.form);
    EXPECT_NE(choice.reason.find(c.reason_holds), std::string::npos) << choice.reason;
  }
}

TEST(MotionForm, ThePagesWords) {
  EXPECT_EQ(motion_word(kFull), "full");
  EXPECT_EQ(motion_word(kLean), "lean");
}

}  // namespace
}  // namespace manager::platform
