// The assistant panel at the right edge of the window: a chat about one mailbox streamed through
// "ai://chat-event", voice dictation, drafts to recover and review, and the task history.
import { memo, useCallback, useEffect, useRef, useState } from "react";
import { Bot, Mail, Mic, Square, X } from "lucide-react";
import { Button } from "../components";
import { needsSummarizerModel, translateError, useLocale } from "../i18n";
import { IDENTITY_CHANGED } from "../ipc/hooks";
import { isInShell, listenEvent, openExternalUrl } from "../ipc/client";
import { call, newId } from "./ai";
import {
  applyEvent,
  isAccountError,
  isCurrent,
  markStopped,
  opensSettings,
  readDraft,
  type ChatEventPayload,
  type ChatMessage,
  type PendingDraft,
} from "./chatModel";
import { readAutonomy, type AutonomyLevel, type SlotName } from "./settingsModel";
import { DraftReview, type ReviewResult } from "./DraftReview";
import { ExecutionReceipts } from "./ExecutionReceipts";
import { useVoiceDictation, voiceNoticeKey } from "./useVoiceDictation";
import "./assistant.css";

export type MailboxRef = { id: string; email: string };
export type AssistantPanelProps = {
  open: boolean;
  /** False when this installation has no assistant: the panel says so and offers no input. */
  available?: boolean;
  mailboxes: readonly MailboxRef[];
  currentMailboxId?: string;
  currentEmail?: string;
  onClose: () => void;
  /** Opens the assistant settings, on a model slot's tab when one is named. */
  onOpenSettings: (tab?: SlotName) => void;
};

export const CHAT_EVENT = "ai://chat-event";

/** The mailbox the panel works on, or the e-mail of one the assistant may not use. */
export function panelMailbox(
  choice: string | undefined,
  mailboxes: readonly MailboxRef[],
  currentId: string | undefined,
  currentEmail: string | undefined,
): { id?: string; unavailable?: string } {
  if (choice && mailboxes.some((m) => m.id === choice)) return { id: choice };
  // A named mailbox missing from the list is one the assistant may not use, also when the list is
  // empty because no mailbox is usable at all.
  if (currentEmail && !mailboxes.some((m) => m.email === currentEmail)) return { unavailable: currentEmail };
  if (currentId && (mailboxes.length === 0 || mailboxes.some((m) => m.id === currentId))) return { id: currentId };
  return {};
}

export function AssistantPanel(props: AssistantPanelProps) {
  if (!props.open) return null;
  if (props.available === false) return <UnavailablePanel onClose={props.onClose} />;
  return <OpenPanel {...props} />;
}

function PanelHeader({ onClose }: { onClose: () => void }) {
  const { t } = useLocale();
  return (
    <header className="ai-panel__header">
      <Bot size={20} strokeWidth={1.5} aria-hidden />
      <div className="ai-panel__titles">
        <strong>{t("ai.panel.title")}</strong>
        <small>{t("ai.panel.subtitle")}</small>
      </div>
      <Button icon aria-label={t("common.close")} title={t("common.close")} onClick={onClose}>
        <X size={16} aria-hidden />
      </Button>
    </header>
  );
}

/** The panel of an installation without an assistant: it says so, and asks the native side nothing. */
function UnavailablePanel({ onClose }: { onClose: () => void }) {
  const { t } = useLocale();
  return (
    <aside id="mail-assistant" className="ai-panel" aria-label={t("ai.panel.aria")} data-testid="ai-panel">
      <PanelHeader onClose={onClose} />
      <div className="ai-panel__unavailable">
        <p role="status" data-testid="ai-unavailable">
          {t("ai.panel.notInstalled")}
        </p>
      </div>
    </aside>
  );
}

function OpenPanel({ mailboxes, currentMailboxId, currentEmail, onClose, onOpenSettings }: AssistantPanelProps) {
  const { t } = useLocale();
  const [choice, setChoice] = useState<string | undefined>();
  const resolved = panelMailbox(choice, mailboxes, currentMailboxId, currentEmail);
  const mailbox = resolved.id;
  const [messages, setMessages] = useState<ChatMessage[]>([]);
  const [running, setRunning] = useState(false);
  const [input, setInput] = useState("");
  const [queued, setQueued] = useState(false);
  const [review, setReview] = useState<PendingDraft | undefined>();
  const [drafts, setDrafts] = useState<PendingDraft[]>([]);
  const [recoveryError, setRecoveryError] = useState(false);
  const [level, setLevel] = useState<AutonomyLevel>("confirmAll");
  const [revision, setRevision] = useState(0);
  const ids = useRef({ sessionId: newId(), operationId: newId() });
  const turn = useRef<{ sessionId: string; operationId: string; accountId: string } | undefined>(undefined);
  const runningRef = useRef(false);
  runningRef.current = running;
  const mailboxRef = useRef(mailbox);
  mailboxRef.current = mailbox;
  const inputEl = useRef<HTMLTextAreaElement>(null);
  const log = useRef<HTMLDivElement>(null);
  const draftRead = useRef(0);

  const readDrafts = useCallback(async () => {
    const n = ++draftRead.current;
    const r = await call<unknown>("ai_pending_drafts");
    if (n !== draftRead.current) return;
    setRecoveryError(!r.ok);
    setDrafts(r.ok && Array.isArray(r.data) ? r.data.map(readDraft) : []);
    setRevision((v) => v + 1);
  }, []);

  // The autonomy level for the review, read each time the panel opens.
  useEffect(() => {
    void (async () => {
      const r = await call("ai_autonomy_get");
      if (r.ok) setLevel(readAutonomy(r.data).level);
    })();
  }, []);

  // A mailbox change: cancel the running turn, start a new session, clear the conversation.
  const firstMailbox = useRef(true);
  useEffect(() => {
    if (!firstMailbox.current) {
      const running = turn.current;
      if (runningRef.current && running) void call("ai_execution_cancel", { operationId: running.operationId });
      ids.current = { sessionId: newId(), operationId: newId() };
      turn.current = undefined;
      setRunning(false);
      setMessages([]);
      setInput("");
      setQueued(false);
      setReview(undefined);
    }
    firstMailbox.current = false;
    if (mailbox) {
      inputEl.current?.focus();
      void readDrafts();
    }
  }, [mailbox, readDrafts]);

  // Events of the current turn only. Events that arrive before React renders are applied in one
  // render; the conversation scrolls once per frame (below), so no event forces a layout of its own.
  useEffect(() => {
    if (!isInShell()) return;
    return listenEvent<ChatEventPayload>(CHAT_EVENT, (p) => {
      const cur = turn.current;
      if (!cur || !p || !isCurrent(p, cur)) return;
      const draft = applyEvent([], p.event).draft;
      if (draft) setReview(draft);
      else setMessages((m) => applyEvent(m, p.event).messages);
    });
  }, []);

  // An identity change resets the panel.
  useEffect(() => {
    const onIdentity = () => {
      ids.current = { sessionId: newId(), operationId: newId() };
      turn.current = undefined;
      setRunning(false);
      setMessages([]);
      setReview(undefined);
      void readDrafts();
    };
    window.addEventListener(IDENTITY_CHANGED, onIdentity);
    return () => window.removeEventListener(IDENTITY_CHANGED, onIdentity);
  }, [readDrafts]);

  // The conversation follows its end, once per frame however many changes the frame brought.
  const scrollFrame = useRef(0);
  useEffect(() => {
    if (scrollFrame.current) return;
    scrollFrame.current = requestAnimationFrame(() => {
      scrollFrame.current = 0;
      const el = log.current;
      if (el) el.scrollTop = el.scrollHeight;
    });
  }, [messages, running]);
  useEffect(() => () => cancelAnimationFrame(scrollFrame.current), []);

  const voice = useVoiceDictation(!!mailbox, mailbox ?? "", (text) => {
    setInput((cur) => {
      const head = cur.trimEnd();
      return head ? `${head} ${text}` : text;
    });
    inputEl.current?.focus();
  });

  const send = async (raw: string) => {
    const text = raw.trim();
    if (!text || runningRef.current || voice.busy || !mailbox) return;
    const operationId = newId();
    ids.current.operationId = operationId;
    const cur = { sessionId: ids.current.sessionId, operationId, accountId: mailbox };
    turn.current = cur;
    runningRef.current = true;
    setRunning(true);
    setInput("");
    setQueued(false);
    setMessages((m) => [...m, { role: "user", text }]);
    const r = await call("ai_chat", { request: { turn: { userMessage: text, sessionId: cur.sessionId, operationId }, accountId: mailbox } });
    const now = turn.current;
    if (!now || now.sessionId !== cur.sessionId || now.operationId !== cur.operationId || mailboxRef.current !== cur.accountId) return;
    if (!r.ok) setMessages((m) => [...m, { role: "assistant", text: "", error: r.error }]);
    runningRef.current = false;
    setRunning(false);
    void readDrafts();
  };

  /** Stops the running turn; resolves true when the native side confirmed it. */
  const stop = async (): Promise<boolean> => {
    const cur = turn.current;
    if (!cur) return true;
    const r = await call<unknown>("ai_execution_cancel", { operationId: cur.operationId });
    if (turn.current?.operationId !== cur.operationId) return false;
    if (!r.ok || r.data !== true) {
      setMessages((m) => [...m, r.ok ? { role: "assistant", text: t("ai.panel.stopUnconfirmed") } : { role: "assistant", text: "", error: r.error }]);
      return false;
    }
    const operationId = newId();
    ids.current.operationId = operationId;
    turn.current = { ...cur, operationId };
    runningRef.current = false;
    setRunning(false);
    setReview(undefined);
    setMessages((m) => markStopped(m));
    void readDrafts();
    return true;
  };

  const close = async () => {
    if (runningRef.current && !(await stop())) return;
    voice.cancel();
    onClose();
  };

  const onReviewClosed = (result?: ReviewResult) => {
    setReview(undefined);
    if (result === "queued") setQueued(true);
    void readDrafts();
  };

  const myDrafts = drafts.filter((d) => d.accountId === mailbox);

  return (
    <aside id="mail-assistant" className="ai-panel" aria-label={t("ai.panel.aria")} data-testid="ai-panel">
      <PanelHeader onClose={() => void close()} />
      <div className="ai-panel__mailbox">
        <div className="ai-panel__mailbox-line">
          <Mail size={16} strokeWidth={1.5} aria-hidden />
          {mailboxes.length > 0 ? (
            <select
              aria-label={t("ai.panel.selectMailbox")}
              // The select is as wide as the panel allows; a longer address shows whole on hover.
              title={mailboxes.find((m) => m.id === mailbox)?.email ?? t("ai.panel.noMailbox")}
              data-testid="ai-mailbox"
              value={mailbox ?? ""}
              disabled={running}
              onChange={(e) => setChoice(e.target.value)}
            >
              {!mailbox && (
                <option value="" disabled>
                  {t("ai.panel.noMailbox")}
                </option>
              )}
              {mailboxes.map((m) => (
                <option key={m.id} value={m.id}>
                  {m.email}
                </option>
              ))}
            </select>
          ) : (
            <span className="ai-panel__mailbox-name">{currentEmail || (mailbox ? t("ai.panel.currentMailbox") : t("ai.panel.noMailbox"))}</span>
          )}
        </div>
        {resolved.unavailable && (
          <p className="ai-notice ai-notice--error" role="alert">
            {t("ai.panel.mailboxUnavailable", { email: resolved.unavailable })}
          </p>
        )}
        {queued && (
          <p className="ai-notice ai-notice--ok" role="status">
            {t("ai.panel.sendQueued")}
          </p>
        )}
      </div>
      <div className="ai-panel__log" role="log" aria-live="polite" aria-label={t("ai.panel.conversation")} ref={log} data-testid="ai-log">
        {messages.length === 0 ? (
          <div className="ai-welcome">
            <p>{t("ai.panel.welcome")}</p>
            <p className="ai-hint">{t("ai.panel.hint")}</p>
            <div className="ai-row">
              {(["example1", "example2", "example3"] as const).map((k) => (
                <Button key={k} size="sm" disabled={!mailbox} onClick={() => setInput(t(`ai.panel.${k}`))}>
                  {t(`ai.panel.${k}`)}
                </Button>
              ))}
            </div>
          </div>
        ) : (
          blocks(messages).map(({ start, items }) => (
            <MessageBlock
              key={start}
              start={start}
              items={items}
              before={start > 0 ? messages[start - 1] : undefined}
              running={items.some((m) => m.error) && running}
              onOpenSettings={onOpenSettings}
              onEdit={setInput}
            />
          ))
        )}
        {running && (
          <div className="ai-meta" data-testid="ai-thinking">
            {t("ai.panel.thinking")}
          </div>
        )}
        {recoveryError && (
          <p className="ai-notice ai-notice--error" role="alert">
            {t("ai.panel.recoveryError")}
          </p>
        )}
        {myDrafts.map((d) => (
          <Button key={d.id} size="sm" onClick={() => setReview(d)}>
            {t("ai.panel.recoverDraft", { subject: d.subject })}
          </Button>
        ))}
      </div>
      <ExecutionReceipts mailbox={mailbox} revision={revision} />
      <div className="ai-panel__input">
        <textarea
          ref={inputEl}
          rows={3}
          data-testid="ai-input"
          aria-label={t("ai.panel.inputLabel")}
          placeholder={mailbox ? t("ai.panel.placeholder") : t("ai.panel.noMailbox")}
          disabled={!mailbox}
          value={input}
          onChange={(e) => setInput(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
              e.preventDefault();
              void send(input);
            }
          }}
        />
        <div className="ai-row">
          <small className="ai-hint" style={{ flex: 1 }}>
            {t("ai.panel.keyboardHint")}
          </small>
          {mailbox && (
            <Button
              icon
              data-testid="ai-mic"
              aria-label={voice.phase === "recording" ? t("ai.voice.stop") : t("ai.voice.start")}
              title={voice.phase === "recording" ? t("ai.voice.stop") : t("ai.voice.start")}
              disabled={voice.phase === "checking" || voice.phase === "starting" || voice.phase === "sending" || running || !!voice.disclosures}
              onClick={() => void voice.press()}
            >
              {voice.phase === "recording" ? <Square size={14} aria-hidden /> : <Mic size={16} aria-hidden />}
            </Button>
          )}
          {running ? (
            <Button data-testid="ai-stop" onClick={() => void stop()}>
              {t("ai.panel.stop")}
            </Button>
          ) : (
            <Button variant="primary" data-testid="ai-send" disabled={!mailbox || !input.trim() || voice.busy} onClick={() => void send(input)}>
              {t("ai.panel.send")}
            </Button>
          )}
        </div>
        {mailbox && <VoiceNotice voice={voice} running={running} />}
      </div>
      {review && (
        <DraftReview
          draft={review}
          mailboxes={mailboxes}
          mailboxId={mailbox ?? review.accountId}
          level={level}
          onClose={onReviewClosed}
        />
      )}
    </aside>
  );
}

/** Messages per block of the conversation. */
export const BLOCK = 32;

/** The conversation cut into blocks of BLOCK messages, each with the index of its first message. */
export function blocks(messages: readonly ChatMessage[]): { start: number; items: readonly ChatMessage[] }[] {
  const out: { start: number; items: readonly ChatMessage[] }[] = [];
  for (let start = 0; start < messages.length; start += BLOCK) out.push({ start, items: messages.slice(start, start + BLOCK) });
  return out;
}

type BlockProps = {
  start: number;
  items: readonly ChatMessage[];
  before?: ChatMessage;
  running: boolean; // only read by error cards: false for a block without one

  onOpenSettings: (tab?: SlotName) => void;
  onEdit: (text: string) => void;
};

const sameBlock = (a: BlockProps, b: BlockProps) =>
  a.start === b.start &&
  a.before === b.before &&
  a.running === b.running &&
  a.onOpenSettings === b.onOpenSettings &&
  a.onEdit === b.onEdit &&
  a.items.length === b.items.length &&
  a.items.every((m, i) => m === b.items[i]);

/**
 * A block of the conversation. A streamed delta replaces only the last message, so only the last
 * block renders again: the work per event does not grow with the length of the conversation. The
 * messages stay direct children of the log (a fragment, no wrapper element).
 */
const MessageBlock = memo(function MessageBlock({ start, items, before, running, onOpenSettings, onEdit }: BlockProps) {
  const { t } = useLocale();
  return (
    <>
      {items.map((m, k) => {
        const i = start + k;
        const prev = k > 0 ? items[k - 1] : before;
        const lastUser = prev && prev.role === "user" ? prev.text : undefined;
        return m.error ? (
          <div key={i} className="ai-error-card" role="alert" data-testid="ai-error">
            <strong>{t("ai.panel.errorTitle")}</strong>
            <ErrorText error={m.error} />
            <div className="ai-row">
              {opensSettings(m.error) && (
                <Button size="sm" onClick={() => onOpenSettings(needsSummarizerModel(m.error) ? "summarizer" : undefined)}>
                  {t("ai.panel.openSettings")}
                </Button>
              )}
              {!running && lastUser !== undefined && (
                <Button size="sm" onClick={() => onEdit(lastUser)}>
                  {t("ai.panel.editQuestion")}
                </Button>
              )}
            </div>
          </div>
        ) : (
          <Bubble key={i} message={m} />
        );
      })}
    </>
  );
}, sameBlock);

/**
 * A failed turn in the page's words (the account text, else the error code's text), with the native
 * side's own message underneath as its detail unless the first line already carries it.
 */
function ErrorText({ error }: { error: NonNullable<ChatMessage["error"]> }) {
  const { t, locale } = useLocale();
  const text = isAccountError(error) ? t("ai.panel.accountError") : translateError(error, locale);
  const detail = String(error.message ?? "").trim();
  return (
    <>
      <span>{text}</span>
      {detail && !text.includes(detail) && (
        <small className="ai-error-card__detail" data-testid="ai-error-detail">
          {detail}
        </small>
      )}
    </>
  );
}

/** One message of the conversation; unchanged messages are not rendered again while a turn streams. */
const Bubble = memo(function Bubble({ message: m }: { message: ChatMessage }) {
  const { t } = useLocale();
  return (
    <div className={`ai-bubble ai-bubble--${m.role}`} data-testid={`ai-msg-${m.role}`}>
      {m.text}
      {m.role === "assistant" && m.stopped && <div className="ai-meta">{t("ai.panel.stopped")}</div>}
      {m.role === "assistant" && m.egress && <div className="ai-meta">{t("ai.panel.egress", { ...m.egress })}</div>}
    </div>
  );
});

function VoiceNotice({ voice, running }: { voice: ReturnType<typeof useVoiceDictation>; running: boolean }) {
  const { t } = useLocale();
  return (
    <div className="ai-voice" data-testid="ai-voice">
      {voice.phase !== "idle" && (
        <p className="ai-hint" role="status" data-testid="ai-voice-phase">
          {t(`ai.voice.${voice.phase}`)}
        </p>
      )}
      {voice.disclosures && (
        <section className="ai-voice-terms" aria-label={t("ai.voice.dataTerms")} data-testid="ai-voice-terms">
          <strong>{t("ai.voice.dataTerms")}</strong>
          <p>{t("ai.voice.disclosure")}</p>
          <ul className="ai-list">
            {voice.disclosures.map((d) => (
              <li key={d.reviewId}>
                <a
                  href={d.termsUrl}
                  target="_blank"
                  rel="noreferrer noopener"
                  onClick={(e) => {
                    e.preventDefault();
                    void openExternalUrl(d.termsUrl);
                  }}
                >
                  {d.provider}
                </a>
                {[d.processingRegion, d.retention, d.deletion].filter((x) => x && x.trim()).map((x, i) => (
                  <span key={i}> · {x}</span>
                ))}
              </li>
            ))}
          </ul>
          <div className="ai-row">
            <Button size="sm" onClick={voice.dismiss}>
              {t("ai.voice.dismiss")}
            </Button>
            <Button size="sm" variant="primary" disabled={running} onClick={voice.accept}>
              {t("ai.voice.accept")}
            </Button>
          </div>
        </section>
      )}
      {voice.error && (
        <div className="ai-row" role="alert" data-testid="ai-voice-error">
          <span className="ai-notice ai-notice--error">{t(voiceNoticeKey(voice.error))}</span>
          <Button size="sm" onClick={voice.dismiss}>
            {t("ai.voice.dismiss")}
          </Button>
        </div>
      )}
    </div>
  );
}
