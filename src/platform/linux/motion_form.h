// Which form of the page's motion this machine gets, and whether WebKit composites the page, decided
// once at start from what the shell can read, kept apart from GTK so that the rule is tested without
// a window.
//
// "full" is the page's continuous motion (cross-fades, the photographs settling, the bars filling,
// the season's fog sweeping), which WebKit hands to its compositor: on a graphics processor it costs
// almost nothing. "lean" steps the same motion a few times a photograph: where WebKit composites in
// software (Mesa's llvmpipe and its kin) or not at all, every frame is a fresh picture of the window
// drawn by the processor, and the number of frames is the cost.
//
// Where the rule itself finds that rendering is in software, it also turns WebKit's accelerated
// compositing off: composited in software, the page draws the same as WebKit draws it without
// compositing, at several times the processor time and twice the memory (every layer kept as a
// texture of its own, a compositor thread, a GL context in the web process).
//
// In order: MANAGER_MOTION=full or =lean decides the form and leaves compositing to WebKit (for a
// machine the rule misjudges, and for tests); WebKit told not to composite
// (WEBKIT_DISABLE_COMPOSITING_MODE, read as WebKit reads it: set to anything but "0") is lean; a GL
// renderer that draws in software is lean with compositing off; no GL renderer at all is lean with
// compositing off; any other renderer is full.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace manager::platform {

enum class MotionForm { Full, Lean };

// Whether the shell turns WebKit's accelerated compositing off for the window, or leaves it to
// WebKit (which composites unless WEBKIT_DISABLE_COMPOSITING_MODE says otherwise).
enum class Compositing { LeftToWebKit, Off };

// The page's word for the form: "full" or "lean".
std::string_view motion_word(MotionForm form);

// What the rule reads from the environment. Each text is absent when its variable is not set.
struct MotionFacts {
  std::optional<std::string> manager_motion;
  std::optional<std::string> disable_compositing;
};

// Reads the GL renderer string of the display, absent when no GL context can be made there. Making
// that context is the one step of the choice that goes through the graphics driver (and can crash or
// hang in a driver that misbehaves), so the rule calls it only when the environment leaves the choice
// open.
using RendererProbe = std::function<std::optional<std::string>()>;

struct MotionChoice {
  MotionForm form = MotionForm::Lean;
  Compositing compositing = Compositing::LeftToWebKit;
  // Why, in words for the log.
  std::string reason;
};

MotionChoice choose_motion(const MotionFacts& facts, const RendererProbe& probe);

// The choice in words for the start-up log: the form, whether compositing was turned off, and why.
std::string describe_motion(const MotionChoice& choice);

// Whether a GL renderer string names a renderer that draws on the processor.
bool is_software_renderer(std::string_view renderer);

}  // namespace manager::platform
