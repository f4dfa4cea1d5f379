import { Component, createRef } from "react";
import ErrorNote from "./ErrorNote.jsx";

const reloadPage = () => window.location.reload();

// The focus is nowhere in particular: on the body, where it also falls when the element that had it
// was drawn by the screen that failed and is gone.
const focusIsFree = () => {
  const active = document.activeElement;
  return active === null || active === document.body || active === document.documentElement;
};

// A fault while drawing would otherwise leave an empty window: this shows it as the frame's error
// note, with a way to start the page again. `reset` changing (any navigation: a section, a listing
// opened or closed) tries again; `onFault` hears of each fault. The note takes the focus as it shows
// when the focus was in the screen that failed (then gone) or nowhere, so a keyboard or a reader
// starts from the note; never from the rest of the frame, such as the masthead's search the user is
// typing in while a background event makes a screen fail.
export default class ErrorBoundary extends Component {
  state = { error: null, reset: undefined };
  note = createRef();

  static getDerivedStateFromError(error) {
    return { error };
  }

  static getDerivedStateFromProps(props, state) {
    if (props.reset !== state.reset) return { error: null, reset: props.reset };
    return null;
  }

  componentDidMount() {
    if (this.state.error !== null && focusIsFree()) this.note.current?.focus();
  }

  componentDidUpdate(_props, before) {
    if (this.state.error !== null && before.error !== this.state.error && focusIsFree()) this.note.current?.focus();
  }

  componentDidCatch(error) {
    this.props.onFault?.(error);
  }

  render() {
    const { error } = this.state;
    if (error === null) return this.props.children;
    const { reload = reloadPage, className } = this.props;
    return (
      <div className={className}>
        <ErrorNote error={error} ref={this.note} tabIndex={-1}>
          <button type="button" className="btn" onClick={() => reload()}>
            Reload the page
          </button>
        </ErrorNote>
      </div>
    );
  }
}
