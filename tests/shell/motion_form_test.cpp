// The page's form of motion, and whether WebKit composites, from what the shell reads at start: the
// override, WebKit's compositing switch and the display's GL renderer, in that order.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/linux/motion_form.h"

namespace manager::platform {
namespace {

constexpr auto kFull = MotionForm::Full;
constexpr auto kLean = MotionForm::Lean;
// An empty optional stands for an unset variable or a probe that finds no GL renderer. An empty
// string counts as set, as the "set empty" case shows.
const std::optional<std::string> kUnset;

// Renderer strings as the drivers give them.
const std::string kLlvmpipe = "llvmpipe (LLVM 15.0.6, 256 bits)";
// Hardware renderers from three makers. Each of their cases expects the full form with compositing
// left to WebKit.
const std::string kIntel = "Mesa Intel(R) UHD Graphics 620 (KBL GT2)";
const std::string kRadeon = "AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)";
const std::string kNvidia = "NVIDIA GeForce RTX 3060/PCIe/SSE2";

// Each case gives what the environment says and what the display's GL renderer would be; the probe
// that reads the renderer counts its calls, since a choice the environment makes must not reach the
// graphics driver at all.
TEST(MotionForm, TheOverrideThenCompositingThenTheRendererDecide) {
  // One row of the table: the two environment values, what the probe returns, and the choice and
  // log line expected from them.
  struct Case {
    const char* what;
    std::optional<std::string> manager_motion;
    std::optional<std::string> disable_compositing;
    std::optional<std::string> gl_renderer;
    // Whether choose_motion must call the renderer probe exactly once (true) or never (false).
    bool probed;
    MotionForm form;
    Compositing compositing;
    const char* line_begins;  // the start-up log's words for the choice
    // A piece of text that must appear somewhere in describe_motion's line, not only at its start.
    const char* reason_holds;
  };
  // In the table, compositing is turned off only when the renderer itself chose lean. A lean
  // choice from the compositing switch or from the override leaves compositing to WebKit.
  constexpr auto kLeft = Compositing::LeftToWebKit;
  constexpr auto kOff = Compositing::Off;
  // The line's opening for each lean choice the renderer makes, including when the probe finds no
  // renderer at all.
  constexpr const char* kLeanOff = "lean, WebKit's compositing turned off: ";
  // The rows fix the order of the rules. An override of "full" or "lean" wins, and no probe is
  // made. An override of "Full" or "fast" is passed over, so matching the override is
  // case-sensitive, while "LLVMPIPE" shows the renderer match ignores case. Any compositing value
  // but "0", even "", means lean without a probe.
  const Case cases[] = {
      {"a graphics processor", kUnset, kUnset, kIntel, true, kFull, kLeft, "full: the GL renderer is", kIntel.c_str()},
      {"another maker's", kUnset, kUnset, kRadeon, true, kFull, kLeft, "full: ", "AMD Radeon"},
      {"a third maker's", kUnset, kUnset, kNvidia, true, kFull, kLeft, "full: ", "NVIDIA"},
      {"Mesa's llvmpipe", kUnset, kUnset, kLlvmpipe, true, kLean, kOff, kLeanOff,
       "llvmpipe (LLVM 15.0.6, 256 bits)\" draws in software"},
      {"softpipe", kUnset, kUnset, "softpipe", true, kLean, kOff, kLeanOff, "softpipe"},
      {"swrast", kUnset, kUnset, "Gallium 0.4 on swrast", true, kLean, kOff, kLeanOff, "swrast"},
      {"the old software rasterizer", kUnset, kUnset, "Software Rasterizer", true, kLean, kOff, kLeanOff,
       "Software Rasterizer"},
      {"SwiftShader", kUnset, kUnset, "Google SwiftShader", true, kLean, kOff, kLeanOff, "SwiftShader"},
      {"zink over lavapipe", kUnset, kUnset, "zink Vulkan 1.3(llvmpipe (LLVM 15.0.6, 256 bits) (MESA_LLVMPIPE))", true,
       kLean, kOff, kLeanOff, "draws in software"},
      {"upper case", kUnset, kUnset, "LLVMPIPE", true, kLean, kOff, kLeanOff, "draws in software"},
      {"no GL renderer", kUnset, kUnset, kUnset, true, kLean, kOff, kLeanOff, "no GL renderer"},
      {"compositing off on a graphics processor", kUnset, "1", kIntel, false, kLean, kLeft,
       "lean: ", "WEBKIT_DISABLE_COMPOSITING_MODE"},
      {"compositing off on a software renderer", kUnset, "1", kLlvmpipe, false, kLean, kLeft,
       "lean: ", "WEBKIT_DISABLE_COMPOSITING_MODE"},
      {"compositing off, set empty", kUnset, "", kIntel, false, kLean, kLeft,
       "lean: ", "WEBKIT_DISABLE_COMPOSITING_MODE"},
      {"compositing left on by \"0\"", kUnset, "0", kIntel, true, kFull, kLeft, "full: ", kIntel.c_str()},
      {"\"0\" on a software renderer", kUnset, "0", kLlvmpipe, true, kLean, kOff, kLeanOff, "draws in software"},
      {"full forced over a software renderer", "full", kUnset, kLlvmpipe, false, kFull, kLeft,
       "full: ", "MANAGER_MOTION=full"},
      {"full forced with compositing off", "full", "1", kUnset, false, kFull, kLeft, "full: ", "MANAGER_MOTION=full"},
      {"lean forced on a graphics processor", "lean", kUnset, kIntel, false, kLean, kLeft,
       "lean: ", "MANAGER_MOTION=lean"},
      {"lean forced over a software renderer", "lean", kUnset, kLlvmpipe, false, kLean, kLeft,
       "lean: ", "MANAGER_MOTION=lean"},
      {"an unknown word is passed over", "fast", kUnset, kIntel, true, kFull, kLeft,
       "full: ", "MANAGER_MOTION=\"fast\" names no form"},
      {"an unknown word, then the machine", "Full", kUnset, kLlvmpipe, true, kLean, kOff, kLeanOff,
       "draws in software"},
      {"empty is no word", "", "1", kIntel, false, kLean, kLeft, "lean: ", "WEBKIT_DISABLE_COMPOSITING_MODE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int probes = 0;
    // The probe is a lambda that captures the counter by reference and returns the row's renderer,
    // so the test sees each time choose_motion reaches for the driver.
    const MotionChoice choice = choose_motion(MotionFacts{c.manager_motion, c.disable_compositing}, [&] {
      ++probes;
      return c.gl_renderer;
    });
    // A choice made from the environment must leave the count at zero.
    EXPECT_EQ(probes, c.probed ? 1 : 0);
    EXPECT_EQ(choice.form, c.form);
    EXPECT_EQ(choice.compositing, c.compositing);
    const std::string line = describe_motion(choice);
    // rfind with a start position of 0 can match only at 0, so this line tests that the log line
    // begins with the expected words.
    EXPECT_EQ(line.rfind(c.line_begins, 0), 0U) << line;
    EXPECT_NE(line.find(c.reason_holds), std::string::npos) << line;
  }
}

// The words for each form are the same ones the override accepts ("full", "lean").
TEST(MotionForm, ThePagesWords) {
  EXPECT_EQ(motion_word(kFull), "full");
  EXPECT_EQ(motion_word(kLean), "lean");
}

}  // namespace
}  // namespace manager::platform
