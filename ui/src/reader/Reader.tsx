// The reader pane's message view: header, phishing banner, actions, detected events, translation,
// notices, the sandboxed body frame and the attachments.
import { useCallback, useEffect, useMemo, useState } from "react";
import { AlertTriangle, Forward, Reply, ReplyAll, Star, Trash2 } from "lucide-react";
import { Avatar, Button } from "../components";
import { useLocale } from "../i18n";
import { AttachmentList } from "./AttachmentList";
import { BodyFrame } from "./BodyFrame";
import { formatHeaderDate, formatSize } from "./format";
import { buildFrameDocument, catcherUrl, currentFrameTheme, type FrameMode } from "./frameDocument";
import { linkifyHtml, linkifyText } from "./linkify";
import { PhishingBanner } from "./PhishingBanner";
import { ScheduleRows } from "./ScheduleRows";
import { ThreadSummaryControl } from "./ThreadSummary";
import { TranslationBar, type TranslationView } from "./TranslationBar";
import { UnsubscribeControl } from "./Unsubscribe";
import type { ReaderProps } from "./types";
import "./reader.css";

/** The key that resets the reader's state: the message id, else sender, date and subject. */
export function readerKey(p: Pick<ReaderProps, "messageId" | "message">): string {
  return p.messageId || [p.message.fromAddr, p.message.date, p.message.subject].join(":");
}

type ShownTranslation = { key: string; view: TranslationView | null };

export function Reader(props: ReaderProps) {
  const { body, emptyBodyPlaceholder = true } = props;
  const key = readerKey(props);
  const { t } = useLocale();
  const themeStamp = useThemeStamp();
  // The translation shown, tagged with its message: another message starts without one.
  const [shown, setShown] = useState<ShownTranslation>({ key, view: null });
  const translation = shown.key === key ? shown.view : null;
  const onTranslationView = useCallback((view: TranslationView | null) => setShown({ key, view }), [key]);

  const hasHtml = typeof body.html === "string" && body.html !== "";
  const mode: FrameMode = translation ? "text" : hasHtml ? "html" : "text";
  const remoteAllowed = !body.remoteImagesBlocked && !translation;
  const content = useMemo(() => {
    if (translation) return linkifyText(translation.text);
    if (hasHtml) return linkifyHtml(body.html!);
    const text = body.text ?? (emptyBodyPlaceholder ? t("reader.noBody") : "");
    return linkifyText(text);
  }, [translation, hasHtml, body.html, body.text, emptyBodyPlaceholder, t]);
  // The theme is read when the document is built; a theme change rebuilds it with the locale.
  const frameDoc = useMemo(
    () => buildFrameDocument({ content, mode, remoteAllowed, theme: currentFrameTheme(), catcherUrl: catcherUrl() }),
    [content, mode, remoteAllowed, themeStamp],
  );

  // Everything but the body card starts afresh for another message (keyed). The card stays, so
  // the frame of the previous message is let go only after the new one has been painted.
  return (
    <article className="vyr-reader">
      <ReaderHead key={`head:${key}`} {...props} translation={translation} onTranslationView={onTranslationView} />
      <BodyFrame
        className={`vyr-reader__body${mode === "html" ? " vyr-reader__body--html" : ""}`}
        title={t("reader.iframeTitle")}
        document={frameDoc}
        onOpenLink={props.onOpenLink}
      />
      {body.attachments.length > 0 && (
        <AttachmentList
          key={`files:${key}`}
          attachments={body.attachments}
          onSaveAttachment={props.onSaveAttachment}
          onSaveAttachmentPart={props.onSaveAttachmentPart}
        />
      )}
    </article>
  );
}

/** Changes whenever the page's theme attribute changes, so theme-dependent output is rebuilt. */
function useThemeStamp(): string {
  const read = () => (typeof document === "undefined" ? "" : (document.documentElement.dataset.theme ?? ""));
  const [stamp, setStamp] = useState(read);
  useEffect(() => {
    const obs = new MutationObserver(() => setStamp(read()));
    obs.observe(document.documentElement, { attributes: true, attributeFilter: ["data-theme", "style", "class"] });
    return () => obs.disconnect();
  }, []);
  return stamp;
}

type ReaderHeadProps = ReaderProps & {
  translation: TranslationView | null;
  onTranslationView: (view: TranslationView | null) => void;
};

/** The reader above the body card: header, banner, actions, events, notices and translation. */
function ReaderHead(props: ReaderHeadProps) {
  const { message, body, aiAllowed = true, outgoingScope, phish, translation } = props;
  // Callers written in plain script may pass null or an empty text for "no message id".
  const messageId = props.messageId || undefined;
  const { t, locale } = useLocale();

  const scope = messageId !== undefined ? { kind: "reader", messageId } : outgoingScope;
  const translationActive = aiAllowed && !body.truncated && scope !== undefined;

  const subject = translation ? translation.subject : message.subject;
  const who = message.fromName || message.fromAddr;
  // The sender line as shown (one line, shortened when long): its whole text is its tooltip.
  const senderLine = [message.fromName, message.fromAddr && `<${message.fromAddr}>`].filter(Boolean).join(" ");
  const meta = [
    message.to ? t("reader.to", { who: message.to }) : undefined,
    formatHeaderDate(message.date, locale),
    message.size !== undefined ? formatSize(message.size) : undefined,
  ].filter((x): x is string => Boolean(x));

  const hasActions = props.onReply || props.onReplyAll || props.onForward || props.onStar || props.onDelete || messageId !== undefined;
  return (
    <>
      <header className="vyr-reader__header">
        <h1 className="vyr-reader__subject">{subject.trim() ? subject : t("reader.noSubject")}</h1>
        <div className="vyr-reader__byline">
          <div className="vyr-reader__from">
            <Avatar name={who} />
            <div className="vyr-reader__from-text">
              {props.onOpenSender && message.fromAddr ? (
                <button
                  type="button"
                  className="vyr-reader__sender vyr-reader__sender--link"
                  title={`${senderLine}\n${t("ai.openProfile")}`}
                  onClick={props.onOpenSender}
                >
                  {message.fromName && <span className="vyr-reader__sender-name">{message.fromName}</span>}
                  {message.fromName && " "}
                  <span className="vyr-reader__sender-addr">&lt;{message.fromAddr}&gt;</span>
                </button>
              ) : (
                <div className="vyr-reader__sender" title={senderLine}>
                  {message.fromName && <span className="vyr-reader__sender-name">{message.fromName}</span>}
                  {message.fromName && " "}
                  {message.fromAddr && <span className="vyr-reader__sender-addr">&lt;{message.fromAddr}&gt;</span>}
                </div>
              )}
              <div className="vyr-reader__meta">{meta.join(" · ")}</div>
            </div>
          </div>
          {hasActions && (
            <div className="vyr-reader__actions">
              {props.onReply && (
                <Button size="sm" title={t("actions.reply")} onClick={props.onReply}>
                  <Reply size={14} aria-hidden />
                  {t("actions.reply")}
                </Button>
              )}
              {props.onReplyAll && (
                <Button size="sm" title={t("actions.replyAll")} onClick={props.onReplyAll}>
                  <ReplyAll size={14} aria-hidden />
                  {t("actions.replyAll")}
                </Button>
              )}
              {props.onForward && (
                <Button size="sm" title={t("actions.forward")} onClick={props.onForward}>
                  <Forward size={14} aria-hidden />
                  {t("actions.forward")}
                </Button>
              )}
              {props.onStar && (
                <Button size="sm" title={t("actions.star")} onClick={props.onStar}>
                  <Star size={14} aria-hidden />
                  {t("actions.star")}
                </Button>
              )}
              {props.onDelete && (
                <Button size="sm" variant="danger" title={t("common.delete")} onClick={props.onDelete}>
                  <Trash2 size={14} aria-hidden />
                  {t("common.delete")}
                </Button>
              )}
              {messageId !== undefined && <UnsubscribeControl messageId={messageId} onCompose={props.onCompose} />}
              {messageId !== undefined && aiAllowed && <ThreadSummaryControl messageId={messageId} onOpenAiSettings={props.onOpenAiSettings} />}
            </div>
          )}
        </div>
      </header>

      <PhishingBanner score={phish} />

      {messageId !== undefined && <ScheduleRows messageId={messageId} />}

      {body.truncated && (
        <div className="vyr-reader__notice" role="status">
          {t("reader.truncated")}
        </div>
      )}

      {body.remoteImagesBlocked && !translation && (
        <div className="vyr-reader__notice vyr-reader__notice--remote">
          <AlertTriangle size={16} aria-hidden className="vyr-reader__notice-icon" />
          <span>{t("reader.remoteBlocked")}</span>
          {props.onAllowRemote && (
            <Button size="sm" onClick={props.onAllowRemote}>
              {t("reader.show")}
            </Button>
          )}
        </div>
      )}

      {translationActive && (
        <TranslationBar
          subject={message.subject}
          text={body.text}
          html={body.html}
          scope={scope!}
          messageKey={readerKey(props)}
          onOpenAiSettings={props.onOpenAiSettings}
          onView={props.onTranslationView}
        />
      )}
    </>
  );
}
