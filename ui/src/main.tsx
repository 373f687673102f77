import { StrictMode, Suspense, lazy } from "react";
import { createRoot } from "react-dom/client";
import App from "./App";
import "./theme/tokens.css";
import "./components/controls.css";
import "./styles.css";
import { invokeCenter, invokeCommand, listenEvent } from "./ipc/client";
import { LocaleProvider } from "./i18n";
import { ToastProvider } from "./components";

// Start-up timing: when the bundle began to run (read by the shell's start-up trace).
performance.mark("vyr-main");

// Under a test driver the page's client is reachable from the driver's scripts.
if (window.__VYR_IPC__?.automation) {
  Object.defineProperty(window, "__vyrTest", { value: Object.freeze({ invokeCommand, invokeCenter, listenEvent }) });
}

// A driver may open the reader alone with scripted messages; it is a separate chunk, never loaded otherwise.
const ReaderLab = lazy(() => import("./reader/ReaderLab"));
const readerLab = window.__VYR_IPC__?.automation === true && window.location.hash === "#reader-lab";

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <LocaleProvider>
      <ToastProvider>
        {readerLab ? (
          <Suspense fallback={null}>
            <ReaderLab />
          </Suspense>
        ) : (
          <App />
        )}
      </ToastProvider>
    </LocaleProvider>
  </StrictMode>,
);
