// The document of the mail-body frame: a strict policy, styles from the current theme, the link
// catcher as its only script, and the content.
import { escapeHtml } from "./linkify";

export type FrameMode = "html" | "text";

/** Theme values the frame's styles use, read from the page's variables. */
export type FrameTheme = {
  surface: string;
  textPrimary: string;
  border2: string;
  brand: string;
  brandHover: string;
  fontReading: string;
  space1: string;
  space4: string;
  fontMdLg: string;
  lineLg: string;
};

export const FALLBACK_THEME: FrameTheme = {
  surface: "#ffffff",
  textPrimary: "#101828",
  border2: "#d0d5dd",
  brand: "#2563eb",
  brandHover: "#1d4ed8",
  fontReading: "Georgia, serif",
  space1: "4px",
  space4: "16px",
  fontMdLg: "15px",
  lineLg: "1.5",
};

const VARIABLES: Record<keyof FrameTheme, string> = {
  surface: "--color-bg-surface",
  textPrimary: "--color-text-primary",
  border2: "--color-border-2",
  brand: "--color-brand",
  brandHover: "--color-brand-hover",
  fontReading: "--font-reading",
  space1: "--space-1",
  space4: "--space-4",
  fontMdLg: "--font-md-lg",
  lineLg: "--line-lg",
};

/** A theme value may not close the style element or start a new rule. */
function safeValue(v: string, fallback: string): string {
  const s = v.trim();
  return s === "" || /[<>{};\\]/.test(s) ? fallback : s;
}

export function currentFrameTheme(): FrameTheme {
  if (typeof document === "undefined") return FALLBACK_THEME;
  const cs = getComputedStyle(document.documentElement);
  const out = { ...FALLBACK_THEME };
  for (const k of Object.keys(VARIABLES) as (keyof FrameTheme)[]) out[k] = safeValue(cs.getPropertyValue(VARIABLES[k]), FALLBACK_THEME[k]);
  return out;
}

/** The image sources the frame's policy admits. */
export function imageSources(mode: FrameMode, remoteAllowed: boolean): string {
  return mode === "html" && remoteAllowed ? "cid: data: https:" : "cid: data:";
}

/** The frame's policy: nothing but inline styles, the given images and the one link-catcher script. */
export function framePolicy(imgSrc: string, catcherUrl: string): string {
  return `default-src 'none'; script-src ${catcherUrl}; style-src 'unsafe-inline'; img-src ${imgSrc}; base-uri 'none'; form-action 'none'`;
}

export function frameStyles(mode: FrameMode, th: FrameTheme): string {
  const common =
    `pre{white-space:pre-wrap;font:inherit;overflow-wrap:anywhere;margin:0}` +
    `img{max-width:100%}` +
    `a:focus-visible{outline:2px solid ${th.brand};outline-offset:${th.space1}}` +
    `::-webkit-scrollbar{width:12px;height:12px}` +
    `::-webkit-scrollbar-track{background:transparent}` +
    `::-webkit-scrollbar-thumb{background:${th.border2};border:4px solid transparent;border-radius:999px;background-clip:content-box}`;
  if (mode === "html") {
    // Zero-specificity rules: the message's own styles win.
    return (
      `:where(html){color-scheme:light}` +
      `:where(body){margin:0;padding:${th.space4};background:Canvas;color:CanvasText;font-size:${th.fontMdLg};` +
      `line-height:${th.lineLg};font-family:Arial,sans-serif;overflow-wrap:break-word}` +
      `:where(a){cursor:pointer;overflow-wrap:anywhere}` +
      `:where(img){height:auto}` +
      common
    );
  }
  return (
    `html{background:${th.surface}}` +
    `body{margin:0;padding:16px 20px;font-family:${th.fontReading};font-size:${th.fontMdLg};line-height:1.7;` +
    `color:${th.textPrimary};overflow-wrap:break-word}` +
    `blockquote{margin:8px 0;padding:2px 12px;border-left:3px solid ${th.border2};opacity:.85}` +
    `a{color:${th.brand};text-decoration:underline;text-underline-offset:.15em;overflow-wrap:anywhere;cursor:pointer}` +
    `a:hover{color:${th.brandHover}}` +
    // Blocks of a long text (see linkifyText): laid out and painted only near the view.
    `pre.vyr-block{content-visibility:auto}` +
    common
  );
}

export type FrameDocumentInput = {
  /** Html in html mode; already escaped, linked markup in text mode. */
  content: string;
  mode: FrameMode;
  remoteAllowed: boolean;
  theme: FrameTheme;
  /** The absolute address of the link catcher on the page's own origin. */
  catcherUrl: string;
};

export function buildFrameDocument({ content, mode, remoteAllowed, theme, catcherUrl }: FrameDocumentInput): string {
  const policy = framePolicy(imageSources(mode, remoteAllowed), catcherUrl);
  return (
    `<!doctype html><html><head><meta charset="utf-8">` +
    `<meta name="viewport" content="width=device-width, initial-scale=1">` +
    `<meta http-equiv="Content-Security-Policy" content="${escapeHtml(policy)}">` +
    `<style>${frameStyles(mode, theme)}</style>` +
    // Deferred: the body is parsed and painted without waiting for the script to arrive.
    `<script src="${escapeHtml(catcherUrl)}" defer></script>` +
    `</head><body>${content}</body></html>`
  );
}

/** The link catcher's address on the page's own origin. */
export function catcherUrl(base: string = typeof location === "undefined" ? "http://localhost/" : location.href): string {
  return new URL("/link-catcher.js", base).href;
}

const LINK_BASE = "https://reader.invalid/";
const OPENABLE = new Set(["http:", "https:", "mailto:"]);

/**
 * The link a window message asks to open, or undefined. Only messages sent by this reader's own
 * frame count; the link must be http, https or mailto (relative references pass and are handed on
 * as they came: the native opener refuses them).
 */
export function acceptLinkMessage(event: Pick<MessageEvent, "source" | "data">, frame: Window | null | undefined): string | undefined {
  if (!frame || event.source !== frame) return undefined;
  const data: unknown = event.data;
  if (data === null || typeof data !== "object") return undefined;
  const link = (data as { vyrMailLink?: unknown }).vyrMailLink;
  if (typeof link !== "string") return undefined;
  try {
    if (!OPENABLE.has(new URL(link, LINK_BASE).protocol)) return undefined;
  } catch {
    return undefined;
  }
  return link;
}
