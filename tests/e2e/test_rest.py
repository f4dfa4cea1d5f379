"""The page's motion and the page at rest in the real window against the sample shop, whose sale turns
the season on, in both forms of motion (forced through MANAGER_MOTION, which leaves WebKit to composite),
and the shell's own choice (here lean, with WebKit's compositing turned off).

In both forms the store's photographs never dim and never snap: in every frame the lowest photograph
drawn is drawn fully and the current one is drawn on top, and at a change the outgoing photograph
stays fully drawn, its scale held, under the incoming one, also from the last photograph back to the
first. In full motion the current photograph's scale and the fog's place change from frame to frame;
in lean motion they hold between rare steps (the photographs' scale only takes the values of its
steps, and the page places the fog). Once the window is closed (hidden) every animation of the page
holds still. How much processor time each form costs is measured by bench/page-idle, not here.

The frames are sampled in the page on every animation frame and checked as they come; the tests wait
for the happenings they need (a change, a step), never for a clock. Screenshots go to
build/test-artifacts/rest-*.png.

Environment: see support.py. Needs scripts/with-session.sh (D-Bus, keyring).
"""
import re
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import support  # noqa: E402

TITLE = "DarodeVev Manager"
# Who draws: WebKit's compositor runs on threads of its own in the web process ("ThreadedCompositor",
# kept by the system as its last 15 characters), and Mesa's software renderer starts threads named
# llvmpipe-<n> in a process that makes a GL context.
def composites(names):
    return any("Compositor" in name for name in names)


def renders_gl(names):
    return any(name.startswith("llvmpipe") for name in names)


RUNNING = ("return document.getAnimations().filter(a => a.playState === 'running')"
           ".map(a => a.animationName || a.transitionProperty);")
PAUSED = "return document.getAnimations().filter(a => a.playState === 'paused').map(a => a.animationName);"

# Records, on every animation frame, its time, each photograph's [opacity, z-index, current, transform]
# and the fog's [transform, animation name] in window.__frames.
SAMPLER = """
const photos = [...document.querySelectorAll('.hero-photo')];
const backdrop = document.querySelector('.backdrop');
window.__frames = [];
const sample = (time) => {
  const fog = getComputedStyle(backdrop, '::after');
  window.__frames.push({
    time,
    photos: photos.map((p) => {
      const style = getComputedStyle(p);
      return [Number(style.opacity), style.zIndex === 'auto' ? 0 : Number(style.zIndex),
              p.classList.contains('is-current'), getComputedStyle(p.querySelector('img')).transform];
    }),
    fog: [fog.transform, fog.animationName],
  });
  requestAnimationFrame(sample);
};
requestAnimationFrame(sample);
return photos.length;
"""

# The scales the lean settle steps through (108 % to 100 %, a step every 1.4 s).
LEAN_SCALES = (1.08, 1.071, 1.061, 1.052, 1.043, 1.033, 1.024, 1.015, 1.005, 1.0)
# How far a photograph's scale may move between two frames: a lean step, or what the full settle covers
# in the time between them at its fastest (8 % over 12 s, at first 6.25 times its mean speed). A snap
# back to 100 % or a settle that starts again moves it further.
LEAN_STEP = 0.0105
SETTLE_SPEED = 0.08 / 12 * 6.25 * 1.1  # per second, with a margin


def scale(transform):
    """The x scale of a computed transform ("matrix(a, b, c, d, e, f)"); None for "none"."""
    numbers = re.findall(r"-?[\d.]+(?:e-?\d+)?", transform)
    return float(numbers[0]) if transform.startswith("matrix") else None


class Frame:
    """One sampled frame."""

    def __init__(self, raw):
        self.opacity = [p[0] for p in raw["photos"]]
        self.order = [(p[1], i) for i, p in enumerate(raw["photos"])]  # paint order: z-index, then the markup's
        currents = [i for i, p in enumerate(raw["photos"]) if p[2]]
        self.current = currents[0] if len(currents) == 1 else None
        self.transform = [p[3] for p in raw["photos"]]
        self.scale = [scale(p[3]) for p in raw["photos"]]
        self.fog, self.fog_animation = raw["fog"]
        self.time = raw["time"] / 1000

    def drawn(self):
        return [i for i, o in enumerate(self.opacity) if o > 0]


class MotionCase(unittest.TestCase):
    """The checks of both forms; a subclass names its form."""
    MOTION = None

    @classmethod
    def setUpClass(cls):
        cls.app = support.start(f"rest-{cls.MOTION}", first_start=False, motion=cls.MOTION)
        # Runs even when the rest of this setup fails.
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_for("the store under a lifted curtain", lambda: cls.app.script(
            "return document.querySelector('.curtain') === null && document.querySelector('.hero') !== null;"))
        cls.app.wait_for("the season's look", lambda: cls.app.script(
            "return document.documentElement.getAttribute('data-season') === 'spooky';"))
        cls.frames = []
        cls.changes = 0

    # ---- the frames ----

    def take_frames(self):
        """Reads the frames sampled since the last call, checks each against the one before it, and
        answers all frames so far."""
        new = self.app.script("return window.__frames.slice(arguments[0]);", len(self.frames))
        for raw in new:
            frame = Frame(raw)
            self.check_frame(frame, self.frames[-1] if self.frames else None)
            self.frames.append(frame)
        return self.frames

    def check_frame(self, frame, before):
        at = f"frame {len(self.frames)}"
        self.assertIsNotNone(frame.current, f"{at}: one current photograph")
        drawn = frame.drawn()
        self.assertTrue(drawn, f"{at}: no photograph drawn")
        lowest = min(drawn, key=lambda i: frame.order[i])
        self.assertEqual(frame.opacity[lowest], 1, f"{at}: the picture dims: opacities {frame.opacity}")
        # On top even in the frame its fade begins in, where it may not show yet.
        top = max(drawn + [frame.current], key=lambda i: frame.order[i])
        self.assertEqual(top, frame.current, f"{at}: the current photograph is not on top: {frame.order}")
        for i in drawn:
            self.assertIsNotNone(frame.scale[i], f"{at}: photograph {i} drawn without its scale")
        if before is None:
            return
        if frame.current != before.current:
            self.__class__.changes += 1
            out = before.current
            if before.opacity[out] == 1:
                self.assertEqual(frame.opacity[out], 1, f"{at}: the outgoing photograph {out} is no longer drawn fully")
                moved = abs(frame.scale[out] - before.scale[out])
                self.assertLessEqual(moved, LEAN_STEP + SETTLE_SPEED * (frame.time - before.time),
                                     f"{at}: the outgoing photograph {out} snapped")
        for i in drawn:
            # Under the current one in both frames: held as it was. Where WebKit composites, the pause
            # reaches its compositor a frame late and the held scale is then set from the compositor's
            # clock: once, in the first frame checked, by less than the settling covers in two frames.
            if i != frame.current and i != before.current and before.opacity[i] > 0:
                was_current = self.frames[-2] if len(self.frames) >= 2 else None
                if was_current is not None and was_current.current == i:
                    self.assertLessEqual(abs(frame.scale[i] - before.scale[i]),
                                         SETTLE_SPEED * (frame.time - was_current.time),
                                         f"{at}: photograph {i} moves under")
                else:
                    self.assertEqual(frame.transform[i], before.transform[i], f"{at}: photograph {i} moves under")

    def wait_frames(self, what, condition):
        """Waits until the frames so far meet `condition` (checking every frame on the way)."""
        return self.app.wait_for(what, lambda: condition(self.take_frames()), every=0.25)

    @staticmethod
    def runs(frames, value, length):
        """Whether `length` frames in a row each show the same current photograph and a `value` other
        than the frame's before them."""
        run = 1
        for before, frame in zip(frames, frames[1:]):
            same = frame.current == before.current and value(frame) != value(before)
            run = run + 1 if same else 1
            if run >= length:
                return True
        return False

    @staticmethod
    def steps_within(frames, value):
        """Whether some value changed between two frames with the same current photograph."""
        return any(frame.current == before.current and value(frame) != value(before)
                   for before, frame in zip(frames, frames[1:]))

    def current_scale(self, frame):
        return frame.scale[frame.current]

    # ---- the tests ----

    def test_1_the_shell_tells_the_page_its_form_and_logs_why_and_webkit_composites(self):
        self.assertEqual(self.app.script("return document.documentElement.dataset.motion;"), self.MOTION)
        self.assertIn(f"window: the page's motion is {self.MOTION}: MANAGER_MOTION={self.MOTION}",
                      self.app.log_lines())
        # A forced form leaves compositing to WebKit, which composites here in software.
        self.app.wait_for("WebKit's compositor", lambda: composites(self.app.thread_names(web=True)))

    def test_2_the_photographs_and_the_fog_move_in_this_form(self):
        self.assertEqual(self.app.script(SAMPLER), 5)
        self.check_motion()
        self.app.picture(f"rest-{self.MOTION}-store")

    def test_3_a_change_never_dims_nor_snaps_the_photographs_also_from_the_last_to_the_first(self):
        self.take_frames()
        changes = self.changes
        self.wait_frames("the carousel steps on by itself", lambda _: self.changes > changes)

        # Held by its button, then to the last photograph and from there to the first. Pressed by script,
        # which moves neither the pointer nor the focus onto the carousel.
        def press(label):
            self.app.script("document.querySelector(`.hero button[aria-label^='${arguments[0]}']`).click();", label)

        def show(number):
            press(f"Photograph {number} of")
            # Once it has come in, the one under it is let go.
            self.wait_frames(f"photograph {number} drawn alone", lambda frames: frames[-1].current == number - 1
                             and frames[-1].drawn() == [number - 1] and frames[-1].opacity[number - 1] == 1)
        press("Pause the photographs")
        self.app.wait_for_css(".hero-pause[aria-pressed=true]", visible=False)
        show(5)
        before = len(self.frames)
        show(1)
        coming_in = [f for f in self.frames[before:] if f.current == 0 and f.opacity[0] < 1]
        self.assertTrue(coming_in, "the first photograph comes in over the last")
        self.assertTrue(all(f.opacity[4] == 1 for f in coming_in), "the last photograph stays drawn under the first")
        self.app.screenshot(f"rest-{self.MOTION}-back-to-the-first")
        press("Play the photographs")
        self.app.wait_for_css(".hero-pause[aria-pressed=false]", visible=False)

    def test_4_a_closed_window_holds_every_animation_still(self):
        window = self.app.display.find(TITLE)[0]
        self.app.display.request_close(window)
        self.app.wait_for("the window hid", lambda: not self.app.display.attributes(window)["viewable"])
        self.app.wait_for("the page is hidden", lambda: self.app.script("return document.visibilityState;") == "hidden")
        # The page marks itself once React has handled the change of visibility, just after it.
        self.app.wait_for("the page marked hidden", lambda: self.app.script(
            "return document.documentElement.getAttribute('data-hidden');") == "")
        # The CSS animations pause at once; a cross-fade that had begun ends by itself.
        self.app.wait_for("nothing runs", lambda: self.app.script(RUNNING) == [])
        paused = self.app.script(PAUSED)
        for name in self.PAUSED_WHEN_HIDDEN:
            self.assertIn(name, paused)


class Full(MotionCase):
    MOTION = "full"
    PAUSED_WHEN_HIDDEN = ("hero-settle", "hero-fill", "fog-drift")

    def check_motion(self):
        # The compositor's sweep, not the page's steps.
        self.assertEqual(self.app.script(
            "return document.querySelector('.backdrop').style.getPropertyValue('--fog-shift');"), "")
        self.wait_frames("the current photograph's scale changing from frame to frame",
                         lambda frames: self.runs(frames, self.current_scale, 4))
        self.wait_frames("the fog moving from frame to frame", lambda frames: self.runs(frames, lambda f: f.fog, 4))
        frames = self.take_frames()
        self.assertEqual({f.fog_animation for f in frames}, {"fog-drift"})
        self.assertTrue(any(all(abs(self.current_scale(f) - s) > 1e-4 for s in LEAN_SCALES) for f in frames),
                        "the scale passes between the lean steps")


class Lean(MotionCase):
    MOTION = "lean"
    PAUSED_WHEN_HIDDEN = ("hero-settle-steps", "hero-fill-steps")

    def check_motion(self):
        self.wait_frames("a step of the current photograph's scale",
                         lambda frames: self.steps_within(frames, self.current_scale))
        self.wait_frames("a step of the fog", lambda frames: self.steps_within(frames, lambda f: f.fog))
        frames = self.take_frames()
        # The page places the fog; no animation moves it.
        self.assertEqual({f.fog_animation for f in frames}, {"none"})
        self.assertTrue(self.app.script(
            "return document.querySelector('.backdrop').style.getPropertyValue('--fog-shift');"))
        for f in frames:
            self.assertTrue(any(abs(self.current_scale(f) - s) < 1e-4 for s in LEAN_SCALES),
                            f"the scale {self.current_scale(f)} is one of the steps")


@unittest.skipIf(support.FORCED_MOTION, "the form is forced on every test (MANAGER_E2E_MOTION)")
class ChosenByTheShell(unittest.TestCase):
    """Without the variable the shell chooses: on this screen (Xvfb draws GL in software) lean, with
    WebKit's compositing turned off, because of the renderer it found."""

    def test_lean_without_compositing_on_a_software_renderer(self):
        app = support.start("rest-chosen", first_start=False)
        self.addCleanup(app.close)
        app.wait_until_ready()
        self.assertEqual(app.script("return document.documentElement.dataset.motion;"), "lean")
        lines = [line for line in app.log_lines() if line.startswith("window: the page's motion is ")]
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0], r"^window: the page's motion is lean, WebKit's compositing turned off: "
                                   r"the GL renderer \".*(llvmpipe|softpipe|swrast).*\" draws in software$")
        # Turned off before the first load: the web process, its frames drawn, never composited nor
        # made a GL context.
        app.screenshot("rest-chosen")
        web = app.thread_names(web=True)
        self.assertFalse(composites(web) or renders_gl(web), web)


@unittest.skipIf(support.FORCED_MOTION, "the form is forced on every test (MANAGER_E2E_MOTION)")
class CompositingOffByTheEnvironment(unittest.TestCase):
    """WEBKIT_DISABLE_COMPOSITING_MODE keeps its meaning and decides on its own: the shell makes no GL
    context to read the renderer, so a driver that misbehaves there is never reached."""

    def test_lean_and_no_gl_probe(self):
        app = support.start("rest-compositing-off", first_start=False, disable_compositing=True)
        self.addCleanup(app.close)
        app.wait_until_ready()
        self.assertEqual(app.script("return document.documentElement.dataset.motion;"), "lean")
        self.assertIn("window: the page's motion is lean: WEBKIT_DISABLE_COMPOSITING_MODE is set: "
                      "WebKit does not composite", app.log_lines())
        app.screenshot("rest-compositing-off")
        manager, web = app.thread_names(), app.thread_names(web=True)
        self.assertFalse(renders_gl(manager), manager)
        self.assertFalse(composites(web) or renders_gl(web), web)


class StilledCase(unittest.TestCase):
    """With reduced motion asked for (the desktop's animations off), nothing moves, in either form."""
    MOTION = None

    def test_nothing_moves(self):
        app = support.start(f"rest-still-{self.MOTION}", first_start=False, motion=self.MOTION,
                            gtk_settings={"gtk-enable-animations": "false"})
        self.addCleanup(app.close)
        app.wait_for("the store under a lifted curtain", lambda: app.script(
            "return document.querySelector('.curtain') === null && document.querySelector('.hero') !== null;"))
        app.wait_for("the season's look", lambda: app.script(
            "return document.documentElement.getAttribute('data-season') === 'spooky';"))
        self.assertEqual(app.script("return document.documentElement.dataset.motion;"), self.MOTION)
        self.assertTrue(app.script("return matchMedia('(prefers-reduced-motion: reduce)').matches;"))
        app.wait_for("nothing runs", lambda: app.script(RUNNING) == [])
        app.script(SAMPLER)
        frames = [Frame(raw) for raw in app.wait_for("frames sampled", lambda: (lambda f: len(f) >= 30 and f)(
            app.script("return window.__frames;")))]
        for frame in frames:
            self.assertEqual(frame.drawn(), [0], "the first photograph alone")
            self.assertEqual(frame.transform[0], "none", "the photograph does not scale")
        self.assertEqual({f.fog for f in frames}, {frames[0].fog}, "the fog holds still")
        self.assertEqual(app.script(RUNNING), [])
        self.assertEqual(app.script(
            "return document.querySelector('.backdrop').style.getPropertyValue('--fog-shift');"), "")
        app.screenshot(f"rest-still-{self.MOTION}")


class StilledFull(StilledCase):
    MOTION = "full"


class StilledLean(StilledCase):
    MOTION = "lean"


# The checks alone name no form: only the forms' classes run.
del MotionCase, StilledCase

if __name__ == "__main__":
    unittest.main()
