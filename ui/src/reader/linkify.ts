// Turns web addresses that stand in plain text into links, for plain-text bodies and for the text
// nodes of html bodies.

// An address starts with a scheme or "www." and runs until white space, markup delimiters, quotes,
// control characters or a full-width punctuation mark.
const ADDRESS_SOURCE = String.raw`(?:https?:\/\/|www\.)[^\s<>"'\u0000-\u001f\u007f-\u009f，。！？；：“”‘’]+`;
const TRAILING_PUNCTUATION = /[.,!?;:、…]+$/u;
const PAIRS: Record<string, string> = { ")": "(", "]": "[", "}": "{" };

export function addressPattern(): RegExp {
  return new RegExp(ADDRESS_SOURCE, "giu");
}

function count(text: string, ch: string): number {
  let n = 0;
  for (const c of text) if (c === ch) n++;
  return n;
}

/** The match without trailing punctuation and without closing brackets that have no opening partner. */
export function trimAddress(match: string): string {
  let s = match.replace(TRAILING_PUNCTUATION, "");
  for (;;) {
    const last = s.at(-1);
    const open = last !== undefined ? PAIRS[last] : undefined;
    if (open === undefined || count(s, last!) <= count(s, open)) return s;
    s = s.slice(0, -1).replace(TRAILING_PUNCTUATION, "");
  }
}

/** The link target of a trimmed address, or undefined when it is no usable http(s) URL. */
export function addressUrl(address: string): string | undefined {
  const href = /^www\./i.test(address) ? `https://${address}` : address;
  try {
    const u = new URL(href);
    if ((u.protocol === "http:" || u.protocol === "https:") && u.hostname !== "") return href;
  } catch {
    /* not a URL: stays text */
  }
  return undefined;
}

export type TextPiece = { text: string; href?: string };

/** Splits a text into plain runs and links. */
export function splitAddresses(text: string): TextPiece[] {
  const out: TextPiece[] = [];
  let at = 0;
  const push = (piece: TextPiece) => {
    if (piece.text === "") return;
    const prev = out.at(-1);
    if (!piece.href && prev && !prev.href) prev.text += piece.text;
    else out.push(piece);
  };
  // Mail repeats its addresses (footers, tracking links): each distinct one is parsed once.
  const seen = new Map<string, string | undefined>();
  for (const m of text.matchAll(addressPattern())) {
    const address = trimAddress(m[0]);
    let href = seen.get(address);
    if (href === undefined && !seen.has(address)) {
      href = addressUrl(address);
      seen.set(address, href);
    }
    if (!href) continue;
    push({ text: text.slice(at, m.index) });
    push({ text: address, href });
    at = m.index + address.length;
  }
  push({ text: text.slice(at) });
  return out;
}

export function escapeHtml(text: string): string {
  return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");
}

function anchor(piece: TextPiece): string {
  const href = escapeHtml(piece.href!);
  return `<a href="${href}" title="${href}" rel="noopener noreferrer">${escapeHtml(piece.text)}</a>`;
}

/** Escaped markup of a text with its addresses linked. */
function linkedMarkup(text: string): string {
  let out = "";
  for (const p of splitAddresses(text)) out += p.href ? anchor(p) : escapeHtml(p.text);
  return out;
}

/**
 * Plain text longer than this is split into blocks of about this many characters, cut at line
 * ends. A block out of view is neither laid out nor painted (the frame styles give it
 * `content-visibility: auto`), so a long message paints its first screen without laying out the
 * rest; each block reserves its estimated height until it is shown, so the scroll bar stays close.
 */
export const TEXT_BLOCK_CHARS = 4096;
/** Characters a wrapped line holds in the estimate of a block's height. */
const ESTIMATED_LINE_CHARS = 75;

/** Where the text is cut into blocks: line ends whose line is not empty, about a block apart. */
export function textBlockCuts(text: string, size: number = TEXT_BLOCK_CHARS): number[] {
  const cuts: number[] = [];
  let from = 0;
  while (text.length - from > size) {
    let cut = text.indexOf("\n", from + size);
    // A block may not end in a line break: the break would be swallowed at the end of the block
    // and the empty line it made would be lost.
    while (cut > 0 && (text[cut - 1] === "\n" || text[cut - 1] === "\r")) cut = text.indexOf("\n", cut + 1);
    if (cut < 0) break;
    cuts.push(cut);
    from = cut + 1;
  }
  return cuts;
}

function estimatedLines(text: string): number {
  let lines = 0;
  for (let at = 0; at <= text.length; ) {
    let end = text.indexOf("\n", at);
    if (end < 0) end = text.length;
    lines += Math.max(1, Math.ceil((end - at) / ESTIMATED_LINE_CHARS));
    at = end + 1;
  }
  return lines;
}

/**
 * A plain-text body as escaped preformatted text with its addresses linked: one block, or for a
 * long text one block per part (the line break between two parts is the block boundary).
 */
export function linkifyText(text: string): string {
  const cuts = textBlockCuts(text);
  if (cuts.length === 0) return `<pre>${linkedMarkup(text)}</pre>`;
  let out = "";
  let from = 0;
  for (const end of [...cuts, text.length]) {
    const part = text.slice(from, end);
    // The parser drops one line break right after <pre>: a part that starts with an empty line
    // gets one more so that its empty line stays.
    const lead = from > 0 && (part[0] === "\n" || part[0] === "\r") ? "\n" : "";
    out += `<pre class="vyr-block" style="contain-intrinsic-block-size:auto ${estimatedLines(part)}lh">${lead}${linkedMarkup(part)}</pre>`;
    from = end + 1;
  }
  return out;
}

/** Elements whose text is never linked: links, templates, and the ones whose content is not markup. */
const RAW_TEXT = new Set(["script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes", "noscript"]);
const ADDRESS_HINT = /https?:\/\/|www\./i;
const COMMENT_END = /--!?>/g;
const endTagPatterns = new Map<string, RegExp>();

function endTagPattern(name: string): RegExp {
  let re = endTagPatterns.get(name);
  if (!re) {
    re = new RegExp(`</${name}[\\s/>]`, "gi");
    endTagPatterns.set(name, re);
  }
  return re;
}

const isAsciiLetter = (c: number) => (c >= 65 && c <= 90) || (c >= 97 && c <= 122);

/** The index after the ">" that closes the tag whose name ends at `i` (quoted values may hold ">"). */
function tagEnd(html: string, i: number): number {
  const n = html.length;
  while (i < n) {
    const c = html.charCodeAt(i);
    if (c === 62) return i + 1; // >
    i++;
    if (c !== 61) continue; // =
    while (i < n && /\s/.test(html[i]!)) i++;
    const q = html[i];
    if (q === '"' || q === "'") {
      const close = html.indexOf(q, i + 1);
      if (close < 0) return n;
      i = close + 1;
    }
  }
  return n;
}

/** The index after the end of the tag name that starts at `i`, and the lower-cased name. */
function tagName(html: string, i: number): [number, string] {
  let j = i;
  while (j < html.length && !/[\s/>]/.test(html[j]!)) j++;
  return [j, html.slice(i, j).toLowerCase()];
}

let decoder: HTMLTextAreaElement | undefined;

/** The text a run of html text stands for (character references resolved). */
function decodeText(raw: string): string {
  if (!raw.includes("&")) return raw;
  decoder ??= document.createElement("textarea");
  decoder.innerHTML = raw;
  return decoder.value;
}

/**
 * An html body with the addresses in its text linked, outside links, templates, foreign content
 * (svg, math) and elements whose content is not markup (scripts, styles, text areas and the
 * like). Html without any address is returned untouched; elsewhere only the text runs that hold
 * an address are rewritten (re-escaped, with their links), the rest stays byte for byte. The
 * markup is scanned, never parsed into a document, so nothing in it loads or runs, and a long
 * body costs one pass over its text.
 */
export function linkifyHtml(html: string): string {
  if (!ADDRESS_HINT.test(html)) return html;
  const n = html.length;
  let out = "";
  let copied = 0;
  let inLink = false;
  let templates = 0;
  let foreign = 0;
  let at = 0;
  const linkRun = (start: number, end: number) => {
    if (inLink || templates > 0 || foreign > 0 || end <= start) return;
    const raw = html.slice(start, end);
    if (!ADDRESS_HINT.test(raw)) return;
    const pieces = splitAddresses(decodeText(raw));
    if (!pieces.some((p) => p.href)) return;
    out += html.slice(copied, start);
    for (const p of pieces) out += p.href ? anchor(p) : escapeHtml(p.text);
    copied = end;
  };
  let textStart = 0;
  while (at < n) {
    const lt = html.indexOf("<", at);
    if (lt < 0) break;
    const c = html.charCodeAt(lt + 1);
    if (c === 33 || c === 63) {
      // <!-- comment -->, <!doctype …>, <?…>: no text inside.
      linkRun(textStart, lt);
      if (html.startsWith("<!--", lt)) {
        const body = lt + 4;
        if (html.startsWith(">", body)) at = body + 1;
        else if (html.startsWith("->", body)) at = body + 2;
        else {
          COMMENT_END.lastIndex = body;
          const m = COMMENT_END.exec(html);
          at = m ? m.index + m[0].length : n;
        }
      } else {
        const gt = html.indexOf(">", lt);
        at = gt < 0 ? n : gt + 1;
      }
      textStart = at;
      continue;
    }
    if (c === 47) {
      // End tag.
      if (!isAsciiLetter(html.charCodeAt(lt + 2))) {
        if (html.charCodeAt(lt + 2) === 62) {
          linkRun(textStart, lt);
          textStart = at = lt + 3;
        } else if (lt + 2 < n) {
          linkRun(textStart, lt);
          const gt = html.indexOf(">", lt);
          textStart = at = gt < 0 ? n : gt + 1;
        } else at = lt + 1;
        continue;
      }
      linkRun(textStart, lt);
      const [afterName, name] = tagName(html, lt + 2);
      if (name === "a") inLink = false;
      else if (name === "template") templates = Math.max(0, templates - 1);
      else if (name === "svg" || name === "math") foreign = Math.max(0, foreign - 1);
      textStart = at = tagEnd(html, afterName);
      continue;
    }
    if (!isAsciiLetter(c)) {
      at = lt + 1; // a "<" that starts no markup is text
      continue;
    }
    linkRun(textStart, lt);
    const [afterName, name] = tagName(html, lt + 1);
    at = tagEnd(html, afterName);
    const selfClosing = html.charCodeAt(at - 2) === 47;
    if (name === "a") inLink = true;
    else if (name === "template") templates++;
    else if ((name === "svg" || name === "math") && !selfClosing) foreign++;
    else if (name === "plaintext" && foreign === 0) at = n;
    else if (RAW_TEXT.has(name) && foreign === 0) {
      const re = endTagPattern(name);
      re.lastIndex = at;
      const m = re.exec(html);
      at = m ? m.index : n;
    }
    textStart = at;
  }
  linkRun(textStart, n);
  return copied === 0 ? html : out + html.slice(copied);
}
