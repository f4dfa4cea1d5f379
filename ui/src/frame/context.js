import { createContext, useContext } from "react";

export const FrameContext = createContext(null);

export function useFrame() {
  return useContext(FrameContext);
}
