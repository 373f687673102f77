// Language detection and the text work of translation: the body text, chunking and keeping the
// web addresses intact through the model.
import { addressPattern } from "./linkify";

export const TARGET_LANGUAGES = ["en", "zh", "ja", "es", "de", "ko", "pt", "fr", "it", "ru", "id"] as const;
export type TargetLanguage = (typeof TARGET_LANGUAGES)[number];

const DETECTOR_CODES: Record<string, TargetLanguage> = {
  eng: "en",
  cmn: "zh",
  jpn: "ja",
  spa: "es",
  deu: "de",
  kor: "ko",
  por: "pt",
  fra: "fr",
  ita: "it",
  rus: "ru",
  ind: "id",
};

export const DETECT_SCAN_LIMIT = 2400;
export const DETECT_MIN_LETTERS = 24;
export const DETECT_WINDOW = 500;
export const DETECT_SECOND_WINDOW_ABOVE = 650;
export const DETECT_MARGIN = 0.045;
export const CHUNK_LIMIT = 3500;
export const TRANSLATE_MAX = 28000;

export function defaultTarget(locale: string): TargetLanguage {
  const lang = locale.split("-")[0].toLowerCase();
  return (TARGET_LANGUAGES as readonly string[]).includes(lang) ? (lang as TargetLanguage) : "zh";
}

export function languageName(code: string, locale: string): string {
  if (locale.toLowerCase().startsWith("zh")) {
    if (code === "en") return "英文";
    if (code === "zh") return "简体中文";
  }
  try {
    return new Intl.DisplayNames([locale], { type: "language" }).of(code === "zh" ? "zh-Hans" : code) ?? code;
  } catch {
    return code;
  }
}

const codePoints = (s: string) => Array.from(s);

/** The letters the detector looks at: quotes, addresses, mail addresses and non-letters blanked. */
export function detectionText(body: string, subject: string): string {
  const source = body.trim() !== "" ? body : subject;
  return codePoints(source)
    .slice(0, DETECT_SCAN_LIMIT)
    .join("")
    .replace(/^>.*$/gm, " ")
    .replace(addressPattern(), " ")
    .replace(/(?<!\S)www\.\S*/giu, " ")
    .replace(/\S*@\S*/gu, " ")
    .replace(/[^\p{L}\p{M}\s]/gu, " ")
    .trim();
}

/** The detector's candidates: [code, score] with the best first and scores in 0..1. */
export type Detector = (text: string) => Array<[string, number]>;

let detectorPromise: Promise<Detector> | undefined;

/** Loads the detection library on first use (a separate chunk). */
export function loadDetector(): Promise<Detector> {
  detectorPromise ??= import("franc-min").then((m) => (text: string) => m.francAll(text, { minLength: DETECT_MIN_LETTERS }));
  return detectorPromise;
}

function judge(detector: Detector, window: string): TargetLanguage | undefined {
  const [best, second] = detector(window);
  if (!best) return undefined;
  if (second && best[1] - second[1] < DETECT_MARGIN) return undefined;
  return DETECTOR_CODES[best[0]];
}

/** The language of a message, or undefined when it is too short, unclear or not a target language. */
export function detectWith(detector: Detector, body: string, subject: string): TargetLanguage | undefined {
  const cps = codePoints(detectionText(body, subject));
  const letters = cps.filter((c) => /\p{L}/u.test(c)).length;
  if (letters < DETECT_MIN_LETTERS) return undefined;
  const first = judge(detector, cps.slice(0, DETECT_WINDOW).join(""));
  if (!first) return undefined;
  if (cps.length > DETECT_SECOND_WINDOW_ABOVE && judge(detector, cps.slice(-DETECT_WINDOW).join("")) !== first) return undefined;
  return first;
}

export async function detectLanguage(body: string, subject: string): Promise<TargetLanguage | undefined> {
  if (codePoints(detectionText(body, subject)).filter((c) => /\p{L}/u.test(c)).length < DETECT_MIN_LETTERS) return undefined;
  return detectWith(await loadDetector(), body, subject);
}

export type Chunk = { text: string; separator: string };

/**
 * Splits a text into pieces of at most 3500 code points. A cut prefers the last line break in the
 * second half of the piece, then the last white space there, else the limit; the white space at a
 * cut becomes the separator that joins the translated pieces again.
 */
export function chunkText(text: string, limit = CHUNK_LIMIT): Chunk[] {
  const cps = codePoints(text);
  const out: Chunk[] = [];
  let pos = 0;
  while (cps.length - pos > limit) {
    const mid = pos + Math.floor(limit / 2);
    const end = pos + limit;
    let cut = -1;
    for (let i = end; i >= mid && cut < 0; i--) if (cps[i] === "\n") cut = i;
    for (let i = end; i >= mid && cut < 0; i--) if (/\s/u.test(cps[i])) cut = i;
    if (cut < 0) cut = end;
    let next = cut;
    while (next < cps.length && /\s/u.test(cps[next])) next++;
    out.push({ text: cps.slice(pos, cut).join(""), separator: cps.slice(cut, next).join("") });
    pos = next;
  }
  out.push({ text: cps.slice(pos).join(""), separator: "" });
  return out;
}

export type ProtectedText = { text: string; prefix: string; addresses: string[] };

/** Replaces every web address by a placeholder the model leaves alone. */
export function protectLinks(text: string, uuid: string = crypto.randomUUID()): ProtectedText {
  const prefix = `VYR_LINK_${uuid.replace(/-/g, "")}_`;
  const addresses: string[] = [];
  const out = text.replace(addressPattern(), (m) => {
    addresses.push(m);
    return `${prefix}${addresses.length - 1}_END`;
  });
  return { text: out, prefix, addresses };
}

/** Puts the addresses back; undefined when a placeholder went missing, was doubled or was mangled. */
export function restoreLinks(translated: string, p: ProtectedText): string | undefined {
  let out = translated;
  for (let i = 0; i < p.addresses.length; i++) {
    const ph = `${p.prefix}${i}_END`;
    const parts = out.split(ph);
    if (parts.length !== 2) return undefined;
    out = parts.join(p.addresses[i]);
  }
  return out.includes(p.prefix) ? undefined : out;
}

const BLOCKS = new Set(["BR", "P", "DIV", "LI", "TR", "H1", "H2", "H3"]);
const DROPPED = new Set(["SCRIPT", "STYLE", "TEMPLATE"]);

function parseHtml(html: string): DocumentFragment {
  const tpl = document.createElement("template");
  tpl.innerHTML = html;
  return tpl.content;
}

/** The text of a parsed body: scripts, styles and templates dropped, a line break after blocks. */
function readableText(root: Node): string {
  const parts: string[] = [];
  const visit = (node: Node) => {
    for (let c = node.firstChild; c; c = c.nextSibling) {
      if (c.nodeType === 3) parts.push(c.nodeValue ?? "");
      else if (c.nodeType === 1) {
        const name = c.nodeName.toUpperCase();
        if (DROPPED.has(name)) continue;
        visit(c);
        if (BLOCKS.has(name)) parts.push("\n");
      }
    }
  };
  visit(root);
  return parts.join("").trim();
}

/** The readable text of an html body: scripts, styles and templates dropped, a line break after blocks. */
export function htmlText(html: string): string {
  return readableText(parseHtml(html));
}

/** The body text to detect and translate, with the addresses of html links that the text lacks. */
export function translationBodyText(text: string | null | undefined, html: string | null | undefined): string {
  if (!html) return text ?? "";
  const root = parseHtml(html);
  let out = text && text.trim() !== "" ? text : readableText(root);
  const base = out;
  const seen = new Set<string>();
  for (const a of Array.from(root.querySelectorAll("a[href]"))) {
    const href = a.getAttribute("href") ?? "";
    if (!/^https?:\/\//i.test(href) || seen.has(href)) continue;
    seen.add(href);
    if (base.includes(href)) continue;
    out += `\n${(a.textContent ?? "").trim()}: ${href}`;
  }
  return out;
}

export function codePointLength(s: string): number {
  let n = 0;
  for (const _ of s) n++;
  return n;
}
