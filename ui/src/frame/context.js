// What the app shell hands every screen: the command wrapper, the data that several screens share
// and the shell's operations (see Frame.jsx for what each member is).
import { createContext, useContext } from "react";

export const FrameContext = createContext(null);

export function useFrame() {
  const frame = useContext(FrameContext);
  if (!frame) throw new Error("useFrame is used outside the app shell");
  return frame;
}
