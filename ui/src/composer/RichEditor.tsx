// The rich-text body: an editable region with a small formatting toolbar. Buttons keep the focus in
// the editor and act on the selection last made there.
import { useEffect, useRef, useState } from "react";
import { Bold, Italic, Link2, List, Underline } from "lucide-react";
import { Button } from "../components";
import { useT } from "../i18n";
import { validLinkUrl } from "./text";

export type RichEditorProps = {
  value: string;
  disabled?: boolean;
  onChange: (html: string) => void;
  onBlur?: () => void;
};

export function RichEditor({ value, disabled, onChange, onBlur }: RichEditorProps) {
  const t = useT();
  const editor = useRef<HTMLDivElement>(null);
  const saved = useRef<Range | null>(null);
  const [linkOpen, setLinkOpen] = useState(false);
  const [url, setUrl] = useState("");

  // Only a differing value is written back, so typing keeps the caret.
  useEffect(() => {
    const el = editor.current;
    if (el && el.innerHTML !== value) el.innerHTML = value;
  }, [value]);

  const selectionInEditor = (): Range | null => {
    const sel = window.getSelection();
    if (!sel || sel.rangeCount === 0 || !editor.current) return null;
    const r = sel.getRangeAt(0);
    return editor.current.contains(r.commonAncestorContainer) ? r : null;
  };
  const remember = () => {
    const r = selectionInEditor();
    if (r) saved.current = r.cloneRange();
  };
  const restore = () => {
    const el = editor.current;
    if (!el) return;
    el.focus();
    const sel = window.getSelection();
    if (sel && saved.current) {
      sel.removeAllRanges();
      sel.addRange(saved.current);
    }
  };
  const report = () => {
    if (editor.current) onChange(editor.current.innerHTML);
  };
  const apply = (command: string, arg?: string) => {
    restore();
    document.execCommand(command, false, arg);
    remember();
    report();
  };

  const tool = (label: string, icon: React.ReactNode, run: () => void, pressed?: boolean) => (
    <Button
      size="sm"
      icon
      aria-label={label}
      title={label}
      aria-pressed={pressed}
      disabled={disabled}
      onMouseDown={(e) => e.preventDefault()}
      onClick={run}
    >
      {icon}
    </Button>
  );

  return (
    <div className="vyr-rich">
      <div className="vyr-rich__toolbar" role="toolbar" aria-label={t("composer.formatting")}>
        {tool(t("composer.bold"), <Bold size={14} aria-hidden />, () => apply("bold"))}
        {tool(t("composer.italic"), <Italic size={14} aria-hidden />, () => apply("italic"))}
        {tool(t("composer.underline"), <Underline size={14} aria-hidden />, () => apply("underline"))}
        {tool(t("composer.list"), <List size={14} aria-hidden />, () => apply("insertUnorderedList"))}
        {tool(
          t("composer.link"),
          <Link2 size={14} aria-hidden />,
          () => {
            remember();
            setUrl("");
            setLinkOpen(true);
          },
          linkOpen,
        )}
      </div>
      {linkOpen && (
        <div className="vyr-rich__link">
          <input
            className="vyr-field__control vyr-rich__link-url"
            aria-label={t("composer.linkUrl")}
            placeholder="https://"
            value={url}
            autoFocus
            onChange={(e) => setUrl(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter" && validLinkUrl(url)) {
                e.preventDefault();
                setLinkOpen(false);
                apply("createLink", url);
              }
            }}
          />
          <Button
            size="sm"
            variant="primary"
            disabled={!validLinkUrl(url)}
            onClick={() => {
              setLinkOpen(false);
              apply("createLink", url);
            }}
          >
            {t("composer.insertLink")}
          </Button>
          <Button size="sm" onClick={() => setLinkOpen(false)}>
            {t("common.cancel")}
          </Button>
        </div>
      )}
      <div
        ref={editor}
        className="vyr-rich__editor"
        role="textbox"
        aria-multiline="true"
        aria-label={t("composer.body")}
        contentEditable={!disabled}
        suppressContentEditableWarning
        onInput={report}
        onKeyUp={remember}
        onMouseUp={remember}
        onBlur={() => {
          remember();
          onBlur?.();
        }}
        onPaste={(e) => {
          // Files are taken by the form; text is inserted as plain text only.
          if (e.clipboardData.files.length > 0) return;
          e.preventDefault();
          document.execCommand("insertText", false, e.clipboardData.getData("text/plain"));
          report();
        }}
      />
    </div>
  );
}
