import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { said } from "../test/frame.jsx";
import { createAnnouncer } from "./announce.js";
import Avatar from "./Avatar.jsx";
import ConfirmDialog from "./ConfirmDialog.jsx";
import { FrameContext } from "./context.js";
import ErrorNote from "./ErrorNote.jsx";
import LiveRegions from "./LiveRegions.jsx";
import NoteBox from "./NoteBox.jsx";
import StatusRing from "./StatusRing.jsx";

afterEach(cleanup);

describe("confirmation dialog", () => {
  function open(props = {}) {
    const onConfirm = vi.fn();
    const onClose = vi.fn();
    render(
      <ConfirmDialog open title="Remove A321?" body="Its files leave the simulator." action="Remove" onConfirm={onConfirm} onClose={onClose} {...props} />,
    );
    return { onConfirm, onClose, dialog: screen.getByRole("dialog", { hidden: true }) };
  }

  it("is named by its title and has the focus on the cancel button", () => {
    const { dialog } = open();
    expect(dialog.getAttribute("aria-labelledby")).toBe(screen.getByText("Remove A321?").id);
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Keep it", hidden: true }));
  });

  it("confirms only through its action; cancel, Escape and a click outside close it", () => {
    const { onConfirm, onClose, dialog } = open({ cancel: "Not now" });
    fireEvent.click(screen.getByRole("button", { name: "Not now", hidden: true }));
    fireEvent.keyDown(dialog, { key: "Escape" });
    fireEvent.click(dialog);
    fireEvent.click(screen.getByText("Its files leave the simulator."));
    expect(onClose).toHaveBeenCalledTimes(3);
    expect(onConfirm).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("button", { name: "Remove", hidden: true }));
    expect(onConfirm).toHaveBeenCalledTimes(1);
  });
});

describe("status ring", () => {
  const arc = (ring) => ring.querySelectorAll("circle")[1].getAttribute("stroke-dasharray").split(" ").map(Number);

  it("a progress ring is a progress bar with its rounded percent", () => {
    render(<StatusRing tone="progress" percent={33.4} />);
    const bar = screen.getByRole("progressbar");
    expect(bar.getAttribute("aria-valuenow")).toBe("33");
    const [drawn, whole] = arc(bar);
    expect(drawn / whole).toBeCloseTo(0.334, 3);
    expect(bar.classList.contains("ring-spin")).toBe(false);
  });

  it("without a percent the arc is 28 % of the circle, spinning for progress only", () => {
    const { container } = render(
      <>
        <StatusRing tone="progress" />
        <StatusRing tone="warn" glyph="pause" />
      </>,
    );
    const [progress, warn] = container.querySelectorAll(".ring");
    const [drawn, whole] = arc(warn);
    expect(drawn / whole).toBeCloseTo(0.28, 3);
    expect(progress.classList.contains("ring-spin")).toBe(true);
    expect(progress.hasAttribute("aria-valuenow")).toBe(false);
    expect(warn.classList.contains("ring-spin")).toBe(false);
    expect(warn.getAttribute("aria-hidden")).toBe("true");
    expect(warn.style.width).toBe("36px");
  });
});

describe("avatar", () => {
  it("falls back to the initial when the picture fails, and remembers it for that address", () => {
    const { container, rerender } = render(<Avatar src="https://shop/a.png" initial="A" size={28} />);
    fireEvent.error(container.querySelector("img"));
    expect(container.querySelector("img")).toBeNull();
    expect(container.textContent).toBe("A");
    rerender(<Avatar src="https://shop/b.png" initial="A" size={28} />);
    expect(container.querySelector("img")).toBeTruthy();
    cleanup();
    const again = render(<Avatar src="https://shop/a.png" initial="B" size={46} />);
    expect(again.container.querySelector("img")).toBeNull();
    expect(again.container.textContent).toBe("B");
  });
});

describe("error note", () => {
  it.each([
    [{ kind: "network", message: "timeout" }, "Offline"],
    [{ kind: "not-live", message: "no endpoint" }, "Not live yet"],
    [{ kind: "io", message: "disk full" }, "Something went wrong"],
    [new Error("boom"), "Something went wrong"],
  ])("a group named by its title (%o: %s), which axe-core finds nothing to fault in", async (error, title) => {
    const { container } = render(<ErrorNote error={error} />);
    expect(screen.getByRole("group", { name: title })).toBeTruthy();
    const { default: axe } = await import("axe-core");
    const { violations } = await axe.run(container, { rules: { region: { enabled: false } } });
    expect(violations).toEqual([]);
  });

  it("is told at once, once each time it shows: drawn again it says nothing, gone it leaves the region", () => {
    const announcer = createAnnouncer();
    const draw = (note) => (
      <FrameContext.Provider value={{ announcer }}>
        {note}
        <LiveRegions announcer={announcer} />
      </FrameContext.Provider>
    );
    const offline = { kind: "network", message: "could not reach the shop" };
    const TOLD = "Offline. Could not reach the shop. Your move is paused.";
    const { rerender } = render(draw(<ErrorNote error={offline} detail="Your move is paused." />));
    expect(said("assertive")).toEqual([TOLD]);
    rerender(draw(<ErrorNote error={{ ...offline }} detail="Your move is paused." />));
    expect(said("assertive")).toEqual([TOLD]);
    rerender(draw(null));
    expect(said("assertive")).toEqual([]);
    // "Try again" failed once more: the same failure is news again.
    rerender(draw(<ErrorNote error={offline} detail="Your move is paused." />));
    expect(said("assertive")).toEqual([TOLD]);
    expect(said("polite")).toEqual([]);
  });

  it("a note without a role has no name of its own", () => {
    const { container } = render(<NoteBox tone="info" title="Finishing your move">text</NoteBox>);
    expect(container.firstChild.hasAttribute("aria-labelledby")).toBe(false);
  });
});
