// The sandboxed inline frame that shows a message body. Its document may run only the link
// catcher; links it posts are accepted only from this frame and only for http, https and mailto.
import { memo, useEffect, useLayoutEffect, useRef } from "react";
import { acceptLinkMessage } from "./frameDocument";

export type BodyFrameProps = {
  title: string;
  /** The whole frame document (see buildFrameDocument). */
  document: string;
  onOpenLink?: (url: string) => void;
  /** The class of the card that holds the frame. */
  className?: string;
};

/** How long a replaced frame may wait for its successor to load before it is let go anyway. */
const RETIRE_FALLBACK_MS = 2000;
/** The pause after the successor was painted before a replaced frame is let go. */
const RETIRE_DELAY_MS = 100;

/**
 * Each document gets a fresh frame. The frame it replaces is hidden at once and removed only after
 * the new one has loaded and been painted: tearing down a long message costs tens of milliseconds,
 * and paying that before the next message is shown would delay its paint by as much.
 */
export const BodyFrame = memo(function BodyFrame({ title, document: doc, onOpenLink, className }: BodyFrameProps) {
  const host = useRef<HTMLDivElement>(null);
  const frame = useRef<HTMLIFrameElement | null>(null);
  const onLink = useRef(onOpenLink);
  onLink.current = onOpenLink;
  const listening = onOpenLink !== undefined;
  const titleRef = useRef(title);
  titleRef.current = title;

  useLayoutEffect(() => {
    const box = host.current;
    if (!box) return;
    const f = window.document.createElement("iframe");
    f.className = "vyr-reader__frame";
    f.title = titleRef.current;
    f.setAttribute("sandbox", "allow-scripts");
    f.srcdoc = doc;
    const old = frame.current;
    box.prepend(f);
    frame.current = f;
    if (!old) return;
    // Hidden and no longer this reader's frame: its links are not accepted any more.
    old.className = "";
    old.style.display = "none";
    let timer = 0;
    let gone = false;
    const retire = () => {
      if (gone) return;
      gone = true;
      window.clearTimeout(timer);
      f.removeEventListener("load", onLoad);
      old.remove();
    };
    const onLoad = () =>
      requestAnimationFrame(() => requestAnimationFrame(() => void (timer = window.setTimeout(retire, RETIRE_DELAY_MS))));
    f.addEventListener("load", onLoad, { once: true });
    timer = window.setTimeout(retire, RETIRE_FALLBACK_MS);
    // Another document before this one was let go, or the reader closes: let it go now.
    return retire;
  }, [doc]);

  useEffect(() => {
    if (frame.current) frame.current.title = title;
  }, [title]);

  useEffect(() => {
    const box = host.current;
    return () => {
      frame.current = null;
      box?.replaceChildren();
    };
  }, []);

  useEffect(() => {
    if (!listening) return;
    const onMessage = (ev: MessageEvent) => {
      const url = acceptLinkMessage(ev, frame.current?.contentWindow);
      if (url !== undefined) onLink.current?.(url);
    };
    window.addEventListener("message", onMessage);
    return () => window.removeEventListener("message", onMessage);
  }, [listening]);

  return <div ref={host} className={className} />;
});
