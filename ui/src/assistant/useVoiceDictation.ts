// Voice dictation for the assistant panel: data terms, start, a recording that finishes on its own
// after 20 s, the transcript appended to the input, and cancellation from every way out.
import { useCallback, useEffect, useRef, useState } from "react";
import { IDENTITY_CHANGED } from "../ipc/hooks";
import { call } from "./ai";

export type VoicePhase = "idle" | "checking" | "starting" | "recording" | "sending";
export type VoiceDisclosure = { reviewId: string; provider: string; termsUrl: string; processingRegion?: string; retention?: string; deletion?: string };
export const VOICE_MAX_MS = 20000;

const FORGET = new Set(["VYR_MAIL_DATA_CONSENT_REQUIRED", "VYR_MAIL_DATA_POLICY_UNAVAILABLE", "AUTH_INVALID_TOKEN"]);

export function voiceNoticeKey(code: string): string {
  switch (code) {
    case "VOICE_MICROPHONE":
      return "ai.voice.microphone";
    case "VOICE_EMPTY":
      return "ai.voice.empty";
    case "VYR_MANAGED_PENDING":
      return "ai.voice.pending";
    case "VYR_MAIL_DATA_CONSENT_REQUIRED":
      return "ai.voice.reviewChanged";
    default:
      return "ai.voice.failed";
  }
}

function uuid(): string {
  if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  const b = new Uint8Array(16);
  crypto.getRandomValues(b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

type Session = { id?: string; cancelled: boolean; timer?: ReturnType<typeof setTimeout> };

/**
 * `active` is true while the panel is open with a mailbox; `resetKey` changes with the mailbox.
 * `onText` receives a non-empty transcript.
 */
export function useVoiceDictation(active: boolean, resetKey: string, onText: (text: string) => void) {
  const [phase, setPhase] = useState<VoicePhase>("idle");
  const [disclosures, setDisclosures] = useState<VoiceDisclosure[] | undefined>();
  const [error, setError] = useState<string | undefined>();
  const accepted = useRef<VoiceDisclosure[] | undefined>(undefined);
  const session = useRef<Session | undefined>(undefined);
  const onTextRef = useRef(onText);
  onTextRef.current = onText;
  const showing = useRef(false);
  showing.current = disclosures !== undefined;

  const end = useCallback((s: Session | undefined, code?: string) => {
    if (s && session.current !== s) return;
    if (s?.timer) clearTimeout(s.timer);
    session.current = undefined;
    setPhase("idle");
    if (code) {
      if (FORGET.has(code)) accepted.current = undefined;
      setError(code);
    }
  }, []);

  const cancel = useCallback(() => {
    const s = session.current;
    if (s) {
      s.cancelled = true;
      if (s.timer) clearTimeout(s.timer);
      if (s.id) void call("ai_voice_cancel", { id: s.id });
    }
    session.current = undefined;
    setPhase("idle");
    setDisclosures(undefined);
    setError(undefined);
  }, []);

  const finish = useCallback(async () => {
    const s = session.current;
    if (!s?.id) return;
    if (s.timer) clearTimeout(s.timer);
    setPhase("sending");
    const r = await call<unknown>("ai_voice_finish", { id: s.id });
    if (s.cancelled || session.current !== s) return;
    if (!r.ok) {
      end(s, r.error.code);
      return;
    }
    const text = (typeof r.data === "string" ? r.data : "").trim();
    if (!text) {
      end(s, "VOICE_EMPTY");
      return;
    }
    end(s);
    onTextRef.current(text);
  }, [end]);

  const startWith = useCallback(
    async (list: VoiceDisclosure[]) => {
      const s: Session = { cancelled: false };
      session.current = s;
      setPhase("starting");
      const id = uuid();
      const r = await call("ai_voice_start", { id, reviews: list.map((d) => d.reviewId) });
      if (s.cancelled || session.current !== s) {
        if (r.ok) void call("ai_voice_cancel", { id });
        return;
      }
      if (!r.ok) {
        end(s, r.error.code);
        return;
      }
      s.id = id;
      setPhase("recording");
      s.timer = setTimeout(() => void finish(), VOICE_MAX_MS);
    },
    [end, finish],
  );

  const press = useCallback(async () => {
    if (phase === "recording") {
      void finish();
      return;
    }
    if (phase !== "idle" || disclosures) return;
    setError(undefined);
    if (accepted.current) {
      void startWith(accepted.current);
      return;
    }
    const s: Session = { cancelled: false };
    session.current = s;
    setPhase("checking");
    const r = await call<unknown>("ai_voice_disclosures");
    if (s.cancelled || session.current !== s) return;
    if (!r.ok) {
      end(s, r.error.code);
      return;
    }
    const list = (Array.isArray(r.data) ? r.data : []) as VoiceDisclosure[];
    if (list.length === 0) {
      end(s, "VYR_MAIL_DATA_POLICY_UNAVAILABLE");
      return;
    }
    session.current = undefined;
    setPhase("idle");
    setDisclosures(list);
  }, [phase, disclosures, finish, startWith, end]);

  const accept = useCallback(() => {
    if (!disclosures) return;
    accepted.current = disclosures;
    const list = disclosures;
    setDisclosures(undefined);
    void startWith(list);
  }, [disclosures, startWith]);

  const dismiss = useCallback(() => {
    setDisclosures(undefined);
    setError(undefined);
  }, []);

  // Escape anywhere cancels an active session and goes no further (a surrounding dialog stays open).
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || (!session.current && !showing.current)) return;
      e.preventDefault();
      e.stopImmediatePropagation();
      cancel();
    };
    const onHidden = () => {
      if (document.visibilityState === "hidden") cancel();
    };
    const onIdentity = () => {
      accepted.current = undefined;
      cancel();
    };
    window.addEventListener("keydown", onKey, true);
    document.addEventListener("visibilitychange", onHidden);
    window.addEventListener(IDENTITY_CHANGED, onIdentity);
    return () => {
      window.removeEventListener("keydown", onKey, true);
      document.removeEventListener("visibilitychange", onHidden);
      window.removeEventListener(IDENTITY_CHANGED, onIdentity);
    };
  }, [cancel]);

  // Closing the panel or changing the mailbox cancels.
  useEffect(() => {
    if (!active) cancel();
    return () => cancel();
  }, [active, resetKey, cancel]);

  return { phase, disclosures, error, press, accept, dismiss, cancel, busy: phase !== "idle" };
}
