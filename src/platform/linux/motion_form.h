// Which form of the page's motion this machine gets, decided once at start from what the shell can
// read, kept apart from GTK so that the rule is tested without a window.
//
// "full" is the page's continuous motion (cross-fades, the photographs settling, the bars filling,
// the season's fog sweeping), which WebKit hands to its compositor: on a graphics processor it costs
// almost nothing. "lean" steps the same motion a few times a photograph: where WebKit composites in
// software (Mesa's llvmpipe and its kin) or not at all, every frame is a fresh picture of the window
// drawn by the processor, and the number of frames is the cost.
//
// In order: MANAGER_MOTION=full or =lean decides (for a machine the rule misjudges, and for tests);
// WebKit told not to composite (WEBKIT_DISABLE_COMPOSITING_MODE, read as WebKit reads it: set to
// anything but "0") is lean; a GL renderer that draws in software is lean; no GL renderer at all is
// lean; any other renderer is full.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace manager::platform {

enum class MotionForm { Full, Lean };

// The page's word for the form: "full" or "lean".
std::string_view motion_word(MotionForm form);

// What the rule reads. Each text is absent when its variable is not set; the renderer is the GL
// renderer string of the display, absent when no GL context could be made there.
struct MotionFacts {
  std::optional<std::string> manager_motion;
  std::optional<std::string> disable_compositing;
  std::optional<std::string> gl_renderer;
};

struct MotionChoice {
  MotionForm form = MotionForm::Lean;
  // Why, in words for the log.
  std::string reason;
};

MotionChoice choose_motion(const MotionFacts& facts);

// Whether a GL renderer string names a renderer that draws on the processor.
bool is_software_renderer(std::string_view renderer);

}  // namespace manager::platform
