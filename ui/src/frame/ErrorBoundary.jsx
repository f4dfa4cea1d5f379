import { Component } from "react";
import ErrorNote from "./ErrorNote.jsx";

const reloadPage = () => window.location.reload();

// A fault while drawing would otherwise leave an empty window: this shows it as the frame's error
// note, with a way to start the page again. `reset` changing (another section) tries again.
export default class ErrorBoundary extends Component {
  state = { error: null, reset: undefined };

  static getDerivedStateFromError(error) {
    return { error };
  }

  static getDerivedStateFromProps(props, state) {
    if (props.reset !== state.reset) return { error: null, reset: props.reset };
    return null;
  }

  render() {
    const { error } = this.state;
    if (error === null) return this.props.children;
    const { reload = reloadPage, className } = this.props;
    return (
      <div className={className}>
        <ErrorNote error={error}>
          <button type="button" className="btn" onClick={() => reload()}>
            Reload the page
          </button>
        </ErrorNote>
      </div>
    );
  }
}
