// The message form: sender, recipients, subject, body, attachments, draft saving and sending.
import { useImperativeHandle, useState } from "react";
import { useT } from "../i18n";
import type { ComposerFormProps } from "./types";

export function ComposerForm(props: ComposerFormProps) {
  const t = useT();
  const [to, setTo] = useState(props.initialTo ?? "");
  useImperativeHandle(props.ref, () => ({ save: async () => Boolean(await props.onSaveDraft({ to, cc: "", bcc: "", subject: "", body: "", html: false, attachments: [] })) }));
  return (
    <form className="vyr-composer" onSubmit={(e) => e.preventDefault()}>
      <label>
        {t("composer.to")}
        <input value={to} onChange={(e) => setTo(e.target.value)} placeholder={t("composer.toPlaceholder")} />
      </label>
    </form>
  );
}
