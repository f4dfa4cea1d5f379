import { createContext, useContext } from "react";

// Placeholder until the app shell lands: the frame object the screens read.
export const FrameContext = createContext(null);

export function useFrame() {
  return useContext(FrameContext);
}
