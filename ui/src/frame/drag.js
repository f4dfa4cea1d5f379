// Drag regions: a press on the masthead or the curtain moves the window, a double press toggles
// maximize, as on a title bar. Presses on the controls inside a region stay theirs.
const CONTROLS = "button, a, input, select, textarea, [role='button'], [role='option'], [role='listbox'], [data-no-drag]";

export function dragRegion(windowOps) {
  return (event) => {
    if (event.button !== 0) return;
    if (event.target instanceof Element && event.target.closest(CONTROLS)) return;
    // No focus change and no text selection from a press that moves the window.
    event.preventDefault();
    if (event.detail === 2) windowOps.toggleMaximize();
    else windowOps.startDragging();
  };
}
