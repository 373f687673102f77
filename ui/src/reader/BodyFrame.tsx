// The sandboxed inline frame that shows a message body. Its document may run only the link
// catcher; links it posts are accepted only from this frame and only for http, https and mailto.
import { memo, useEffect, useRef } from "react";
import { acceptLinkMessage } from "./frameDocument";

export type BodyFrameProps = {
  title: string;
  /** The whole frame document (see buildFrameDocument). */
  document: string;
  onOpenLink?: (url: string) => void;
};

export const BodyFrame = memo(function BodyFrame({ title, document: doc, onOpenLink }: BodyFrameProps) {
  const frame = useRef<HTMLIFrameElement>(null);
  const onLink = useRef(onOpenLink);
  onLink.current = onOpenLink;
  const listening = onOpenLink !== undefined;

  useEffect(() => {
    if (!listening) return;
    const onMessage = (ev: MessageEvent) => {
      const url = acceptLinkMessage(ev, frame.current?.contentWindow);
      if (url !== undefined) onLink.current?.(url);
    };
    window.addEventListener("message", onMessage);
    return () => window.removeEventListener("message", onMessage);
  }, [listening]);

  return <iframe ref={frame} className="vyr-reader__frame" title={title} sandbox="allow-scripts" srcDoc={doc} />;
});
