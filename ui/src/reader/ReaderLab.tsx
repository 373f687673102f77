// A page for test drivers only (automation mode, "#reader-lab"): shows the reader and the composer
// with scripted messages so the real engine's handling of the body frame can be checked and timed.
import { useEffect, useLayoutEffect, useState } from "react";
import { Modal } from "../components";
import { ComposerForm } from "../composer/ComposerForm";
import type { ComposerFormProps } from "../composer/types";
import { useT } from "../i18n";
import { applyTheme, readThemeChoice } from "../theme/theme";
import { Reader } from "./Reader";
import type { ReaderProps } from "./types";

type Fixture = Omit<ReaderProps, `on${string}`> & { handlers?: boolean };

type LabApi = {
  /** Shows a message; resolves with the milliseconds from the call until the frame was loaded and painted. */
  show: (f: Fixture) => Promise<number>;
  /** Links the reader handed to its open-link handler. */
  opened: string[];
  allowRemoteCalls: number;
  /** Milliseconds from the last show() until the page had rendered the reader (before the frame's own work). */
  lastRenderMs: number;
  /** Milliseconds from the last show() until the body frame's load event. */
  lastLoadMs: number;
  /** Milliseconds from the last show() until the first rendering update after the load had run. */
  lastFirstPaintMs: number;
  /** Opens the composer form with initial values (no native side behind it). */
  compose: (initial: Partial<ComposerFormProps>) => void;
};

declare global {
  interface Window {
    __vyrReaderLab?: LabApi;
  }
}

const afterPaint = () => new Promise<void>((res) => requestAnimationFrame(() => requestAnimationFrame(() => res())));

/** Resolves in the first task after the next rendering update (a task posted from its frame callback). */
const afterNextRenderingUpdate = () =>
  new Promise<void>((res) =>
    requestAnimationFrame(() => {
      const ch = new MessageChannel();
      ch.port1.onmessage = () => res();
      ch.port2.postMessage(null);
    }),
  );

export default function ReaderLab() {
  const t = useT();
  const [fixture, setFixture] = useState<(Fixture & { started: number; resolve: (ms: number) => void }) | null>(null);
  const [composer, setComposer] = useState<Partial<ComposerFormProps> | null>(null);

  useEffect(() => {
    applyTheme(readThemeChoice());
    const api: LabApi = {
      opened: [],
      allowRemoteCalls: 0,
      lastRenderMs: 0,
      lastLoadMs: 0,
      lastFirstPaintMs: 0,
      show: (f) => new Promise((resolve) => setFixture({ ...f, started: performance.now(), resolve })),
      compose: (initial) => setComposer(initial),
    };
    Object.defineProperty(window, "__vyrReaderLab", { value: api, configurable: true });
  }, []);

  useLayoutEffect(() => {
    const lab = window.__vyrReaderLab;
    if (fixture && lab) lab.lastRenderMs = performance.now() - fixture.started;
  }, [fixture]);

  // Resolves the pending show() once the new frame document has loaded and two frames were painted.
  // A layout effect: the listener is in place before the frame's load task can run.
  useLayoutEffect(() => {
    if (!fixture) return;
    const frame = document.querySelector<HTMLIFrameElement>(".vyr-reader__frame");
    if (!frame) return;
    const done = () => {
      const lab = window.__vyrReaderLab;
      if (lab) lab.lastLoadMs = performance.now() - fixture.started;
      void afterNextRenderingUpdate().then(() => {
        if (lab) lab.lastFirstPaintMs = performance.now() - fixture.started;
      });
      void afterPaint().then(() => fixture.resolve(performance.now() - fixture.started));
    };
    frame.addEventListener("load", done, { once: true });
    return () => frame.removeEventListener("load", done);
  }, [fixture]);

  const lab = window.__vyrReaderLab;
  const handlers: Partial<ReaderProps> = fixture?.handlers
    ? {
        onOpenLink: (url) => lab?.opened.push(url),
        onAllowRemote: () => {
          if (lab) lab.allowRemoteCalls += 1;
          setFixture((f) => (f ? { ...f, body: { ...f.body, remoteImagesBlocked: false } } : f));
        },
        onReply: () => {},
        onReplyAll: () => {},
        onForward: () => {},
        onStar: () => {},
        onDelete: () => {},
        onSaveAttachment: () => {},
      }
    : {};

  return (
    <div className="app">
      {/* The reader pane at its width in the main window: beside a 264 px sidebar and a 400 px list. */}
      <main style={{ display: "grid", gridTemplateColumns: "264px 400px minmax(0, 1fr)", height: "100vh" }}>
        <aside style={{ background: "var(--color-bg-surface)", borderRight: "1px solid var(--color-border-1)" }} />
        <section style={{ background: "var(--color-bg-surface)", borderRight: "1px solid var(--color-border-1)" }} />
        <section style={{ minWidth: 0, minHeight: 0 }}>{fixture && <Reader {...fixture} {...handlers} />}</section>
      </main>
      {composer && (
        <Modal open wide title={t("composer.title")} onClose={() => setComposer(null)}>
          <ComposerForm
            accounts={[{ id: "lab", email: "me@example.com" }]}
            accountId="lab"
            onSaveDraft={() => true}
            onSend={() => undefined}
            onClose={() => setComposer(null)}
            onAddAttachments={async () => []}
            {...composer}
          />
        </Modal>
      )}
    </div>
  );
}
