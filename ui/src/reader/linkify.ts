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

const MARKUP_CHARS = /[&<>"]/;

export function escapeHtml(text: string): string {
  // Most runs of mail text hold none of the four: they are returned as they are, without four passes.
  if (!MARKUP_CHARS.test(text)) return text;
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

const isBreak = (c: string | undefined) => c === "\n" || c === "\r";

/**
 * Where the text is cut into blocks, about a block apart: the line feeds (of "\n" or "\r\n") that
 * end a line that is not empty. A block never ends in a line break of its own: at the end of a
 * block the break would be swallowed and the empty line it made would be lost.
 */
export function textBlockCuts(text: string, size: number = TEXT_BLOCK_CHARS): number[] {
  const cuts: number[] = [];
  let from = 0;
  while (text.length - from > size) {
    let cut = text.indexOf("\n", from + size);
    while (cut > 0 && isBreak(text[text[cut - 1] === "\r" ? cut - 2 : cut - 1])) cut = text.indexOf("\n", cut + 1);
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
    // The cut's own line feed (and the carriage return before it) is the block boundary.
    const part = text.slice(from, end < text.length && text[end - 1] === "\r" ? end - 1 : end);
    // The parser drops one line break right after <pre>: a part that starts with an empty line
    // gets one more so that its empty line stays.
    const lead = from > 0 && isBreak(part[0]) ? "\n" : "";
    out += `<pre class="vyr-block" style="contain-intrinsic-block-size:auto ${estimatedLines(part)}lh">${lead}${linkedMarkup(part)}</pre>`;
    from = end + 1;
  }
  return out;
}

/** Elements whose content is text, not markup, up to their end tag; none of it is linked. */
const RAW_TEXT = new Set(["style", "textarea", "title", "xmp", "iframe", "noembed", "noframes", "noscript"]);
const ADDRESS_HINT = /https?:\/\/|www\./i;
/**
 * Markup the scan leaves to a parsed document: scripts (their content has states of its own) and
 * svg or math (foreign content ends at tags the scan would have to know).
 */
const NEEDS_PARSE = /<(?:script|svg|math)[\t\n\f\r />]/i;
const COMMENT_END = /--!?>/g;
const endTagPatterns = new Map<string, RegExp>();

function endTagPattern(name: string): RegExp {
  let re = endTagPatterns.get(name);
  if (!re) {
    re = new RegExp(`</${name}[\\t\\n\\f\\r />]`, "gi");
    endTagPatterns.set(name, re);
  }
  return re;
}

const isAsciiLetter = (c: number) => (c >= 65 && c <= 90) || (c >= 97 && c <= 122);
/** White space as the html tokenizer knows it: tab, line feed, form feed, carriage return, space. */
const isSpace = (c: number) => c === 32 || c === 10 || c === 9 || c === 12 || c === 13;

/** The index after the end of the tag name that starts at `i`, and the lower-cased name. */
function tagName(html: string, i: number): [number, string] {
  let j = i;
  for (let c = html.charCodeAt(j); j < html.length && !isSpace(c) && c !== 47 && c !== 62; c = html.charCodeAt(++j));
  return [j, html.slice(i, j).toLowerCase()];
}

/**
 * The index after the ">" that closes a tag whose name ends at `i`, found the way the html
 * tokenizer finds it: a quote opens a value only right after "=" (and white space), so a ">"
 * inside a quoted value never ends the tag and a stray quote elsewhere opens nothing.
 */
function tagEnd(html: string, i: number): number {
  const n = html.length;
  // 0 before an attribute name, 1 in a name, 2 after a name, 3 before a value, 4 in an unquoted value.
  let state = 0;
  for (; i < n; i++) {
    const c = html.charCodeAt(i);
    if (c === 62) return i + 1; // >
    const space = isSpace(c);
    switch (state) {
      case 0:
        if (!space && c !== 47) state = 1;
        break;
      case 1:
        if (space) state = 2;
        else if (c === 47) state = 0;
        else if (c === 61) state = 3;
        break;
      case 2:
        if (c === 47) state = 0;
        else if (c === 61) state = 3;
        else if (!space) state = 1;
        break;
      case 3:
        if (c === 34 || c === 39) {
          const close = html.indexOf(c === 34 ? '"' : "'", i + 1);
          if (close < 0) return n;
          i = close;
          state = 0;
        } else if (!space) state = 4;
        break;
      case 4:
        if (space) state = 0;
        break;
    }
  }
  return n;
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
 * An html body with the addresses in its text linked, outside links, templates, scripts, styles,
 * text areas and the other elements whose content is not markup. Html without any address is
 * returned untouched. Otherwise the markup is scanned the way the html tokenizer reads it and only
 * the text runs that hold an address are rewritten (re-escaped, with their links); everything else
 * stays byte for byte. Nothing is parsed into a document, so nothing loads or runs, and a long
 * body costs one pass.
 */
export function linkifyHtml(html: string): string {
  if (!ADDRESS_HINT.test(html)) return html;
  if (NEEDS_PARSE.test(html)) return linkifyParsedHtml(html);
  const n = html.length;
  let out = "";
  let copied = 0;
  let inLink = false;
  let templates = 0;
  const linkRun = (start: number, end: number) => {
    if (inLink || templates > 0 || end <= start) return;
    const raw = html.slice(start, end);
    if (!ADDRESS_HINT.test(raw)) return;
    const pieces = splitAddresses(decodeText(raw));
    if (!pieces.some((p) => p.href)) return;
    out += html.slice(copied, start);
    for (const p of pieces) out += p.href ? anchor(p) : escapeHtml(p.text);
    copied = end;
  };
  let text = 0; // where the current text run starts
  let at = 0;
  while (at < n) {
    const lt = html.indexOf("<", at);
    if (lt < 0) break;
    const c = html.charCodeAt(lt + 1);
    if (c === 33 || c === 63) {
      // <!-- comment -->, <!doctype …>, <?…>: markup without text.
      linkRun(text, lt);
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
      text = at;
    } else if (c === 47) {
      const c2 = html.charCodeAt(lt + 2);
      if (lt + 2 >= n) {
        at = n; // "</" at the very end is text
      } else if (isAsciiLetter(c2)) {
        linkRun(text, lt);
        const [afterName, name] = tagName(html, lt + 2);
        if (name === "a") inLink = false;
        else if (name === "template") templates = Math.max(0, templates - 1);
        text = at = tagEnd(html, afterName);
      } else {
        // "</>" is dropped; "</" before anything else opens a comment up to ">".
        linkRun(text, lt);
        const gt = c2 === 62 ? lt + 2 : html.indexOf(">", lt);
        text = at = gt < 0 ? n : gt + 1;
      }
    } else if (isAsciiLetter(c)) {
      linkRun(text, lt);
      const [afterName, name] = tagName(html, lt + 1);
      at = tagEnd(html, afterName);
      if (name === "a") inLink = true;
      else if (name === "template") templates++;
      else if (name === "plaintext") at = n;
      else if (RAW_TEXT.has(name)) {
        const re = endTagPattern(name);
        re.lastIndex = at;
        const m = re.exec(html);
        at = m ? m.index : n;
      }
      text = at;
    } else {
      at = lt + 1; // a "<" that opens no markup is text
    }
  }
  linkRun(text, n);
  return copied === 0 ? html : out + html.slice(copied);
}

// Elements whose content is written out as text (markup put into it would show as text), and svg
// and math (links in them would be foreign elements, not links).
const SKIPPED = new Set(["A", "TEMPLATE", "SCRIPT", "PLAINTEXT", "SVG", "MATH", ...[...RAW_TEXT].map((t) => t.toUpperCase())]);

function insideSkipped(node: Node, root: Node): boolean {
  for (let p = node.parentNode; p && p !== root; p = p.parentNode) {
    if (p.nodeType === 1 && SKIPPED.has((p as Element).nodeName.toUpperCase())) return true;
  }
  return false;
}

/** linkifyHtml for markup with scripts or foreign content: parsed inert into a template, rewritten and written out again. */
function linkifyParsedHtml(html: string): string {
  const tpl = document.createElement("template");
  tpl.innerHTML = html;
  const root = tpl.content;
  const doc = root.ownerDocument;
  const walker = doc.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  const targets: Text[] = [];
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const value = n.nodeValue ?? "";
    if (ADDRESS_HINT.test(value) && !insideSkipped(n, root)) targets.push(n as Text);
  }
  if (targets.length === 0) return html;
  for (const node of targets) {
    const pieces = splitAddresses(node.nodeValue ?? "");
    if (!pieces.some((p) => p.href)) continue;
    const frag = doc.createDocumentFragment();
    for (const p of pieces) {
      if (!p.href) {
        frag.appendChild(doc.createTextNode(p.text));
        continue;
      }
      const a = doc.createElement("a");
      a.setAttribute("href", p.href);
      a.setAttribute("title", p.href);
      a.setAttribute("rel", "noopener noreferrer");
      a.textContent = p.text;
      frag.appendChild(a);
    }
    node.replaceWith(frag);
  }
  return tpl.innerHTML;
}
