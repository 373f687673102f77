import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import App from "./App";
import "./theme/tokens.css";
import "./components/controls.css";
import "./styles.css";
import { invokeCenter, invokeCommand, listenEvent } from "./ipc/client";
import { LocaleProvider } from "./i18n";
import { ToastProvider } from "./components";

// Under a test driver the page's client is reachable from the driver's scripts.
if (window.__VYR_IPC__?.automation) {
  Object.defineProperty(window, "__vyrTest", { value: Object.freeze({ invokeCommand, invokeCenter, listenEvent }) });
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <LocaleProvider>
      <ToastProvider>
        <App />
      </ToastProvider>
    </LocaleProvider>
  </StrictMode>,
);
