// The reader pane's message view: header, notices, the sandboxed body frame and the attachments.
import { useT } from "../i18n";
import type { ReaderProps } from "./types";

export function Reader({ message, body }: ReaderProps) {
  const t = useT();
  return (
    <article className="vyr-reader">
      <header className="vyr-reader__header">
        <h1 className="vyr-reader__subject">{message.subject || t("reader.noSubject")}</h1>
      </header>
      <pre className="vyr-reader__text">{body.text ?? ""}</pre>
    </article>
  );
}
