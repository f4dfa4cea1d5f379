#include "platform/linux/motion_form.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

namespace manager::platform {
namespace {

struct FormWord {
  MotionForm form;
  std::string_view word;
};
constexpr std::array<FormWord, 2> kFormWords{{{MotionForm::Full, "full"}, {MotionForm::Lean, "lean"}}};

// Words that Mesa's and other software renderers put in their renderer string, in lower case:
// Mesa's llvmpipe, softpipe and swrast (and the "Software Rasterizer" of older Mesa and of other
// systems' fallbacks), and Google's SwiftShader. A renderer layered over one of them (zink over
// lavapipe names llvmpipe) is caught by the same word.
constexpr std::array<std::string_view, 5> kSoftwareWords{"llvmpipe", "softpipe", "swrast", "software rasterizer",
                                                         "swiftshader"};

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::optional<MotionForm> form_named(std::string_view word) {
  for (const auto& entry : kFormWords) {
    if (entry.word == word) return entry.form;
  }
  return std::nullopt;
}

MotionChoice from_the_machine(const MotionFacts& facts, const RendererProbe& probe) {
  // WebKit's own reading of the variable: "0" leaves compositing on. Already off, there is nothing
  // for the renderer to decide.
  if (facts.disable_compositing && *facts.disable_compositing != "0") {
    return {MotionForm::Lean, Compositing::LeftToWebKit,
            "WEBKIT_DISABLE_COMPOSITING_MODE is set: WebKit does not composite"};
  }
  const std::optional<std::string> renderer = probe();
  if (!renderer) return {MotionForm::Lean, Compositing::Off, "no GL renderer found on the display"};
  if (is_software_renderer(*renderer)) {
    return {MotionForm::Lean, Compositing::Off, fmt::format("the GL renderer \"{}\" draws in software", *renderer)};
  }
  return {MotionForm::Full, Compositing::LeftToWebKit, fmt::format("the GL renderer is \"{}\"", *renderer)};
}

}  // namespace

std::string_view motion_word(MotionForm form) {
  for (const auto& entry : kFormWords) {
    if (entry.form == form) return entry.word;
  }
  return "lean";
}

bool is_software_renderer(std::string_view renderer) {
  const std::string text = lower(renderer);
  return std::any_of(kSoftwareWords.begin(), kSoftwareWords.end(),
                     [&](std::string_view word) { return text.find(word) != std::string::npos; });
}

MotionChoice choose_motion(const MotionFacts& facts, const RendererProbe& probe) {
  if (facts.manager_motion) {
    if (const auto named = form_named(*facts.manager_motion)) {
      // Compositing stays WebKit's: the way back for a machine the rule misjudges takes nothing away.
      return {*named, Compositing::LeftToWebKit, fmt::format("MANAGER_MOTION={}", *facts.manager_motion)};
    }
    // A word the rule does not know is not taken as either form; the log says it was passed over.
    MotionChoice choice = from_the_machine(facts, probe);
    choice.reason =
        fmt::format("MANAGER_MOTION=\"{}\" names no form (full or lean), so {}", *facts.manager_motion, choice.reason);
    return choice;
  }
  return from_the_machine(facts, probe);
}

std::string describe_motion(const MotionChoice& choice) {
  return fmt::format("{}{}: {}", motion_word(choice.form),
                     choice.compositing == Compositing::Off ? ", WebKit's compositing turned off" : "", choice.reason);
}

}  // namespace manager::platform
