import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import App from "./App";
import "./styles.css";
import { invokeCenter, invokeCommand, listenEvent } from "./ipc/client";

// Under a test driver the page's client is reachable from the driver's scripts.
if (window.__VYR_IPC__?.automation) {
  Object.defineProperty(window, "__vyrTest", { value: Object.freeze({ invokeCommand, invokeCenter, listenEvent }) });
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
