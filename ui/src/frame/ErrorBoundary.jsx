import { Component, createRef } from "react";
import ErrorNote from "./ErrorNote.jsx";

const reloadPage = () => window.location.reload();

// A fault while drawing would otherwise leave an empty window: this shows it as the frame's error
// note, with a way to start the page again. `reset` changing (any navigation: a section, a listing
// opened or closed) tries again. The note takes the focus as it shows: whatever had it was drawn by
// the screen that failed and is gone, and a keyboard or a reader then starts from the note.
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
    if (this.state.error !== null) this.note.current?.focus();
  }

  componentDidUpdate(_props, before) {
    if (this.state.error !== null && before.error !== this.state.error) this.note.current?.focus();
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
