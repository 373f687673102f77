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
  for (const m of text.matchAll(addressPattern())) {
    const address = trimAddress(m[0]);
    const href = addressUrl(address);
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

/** A plain-text body as an escaped preformatted block with its addresses linked. */
export function linkifyText(text: string): string {
  const inner = splitAddresses(text)
    .map((p) => (p.href ? anchor(p) : escapeHtml(p.text)))
    .join("");
  return `<pre>${inner}</pre>`;
}

const SKIPPED = new Set(["A", "SCRIPT", "STYLE", "TEXTAREA", "TEMPLATE"]);

function insideSkipped(node: Node, root: Node): boolean {
  for (let p = node.parentNode; p && p !== root; p = p.parentNode) {
    if (p.nodeType === 1 && SKIPPED.has((p as Element).nodeName.toUpperCase())) return true;
  }
  return false;
}

/**
 * An html body with the addresses in its text nodes linked, outside links, scripts, styles, text
 * areas and templates. Html without any address is returned untouched. The html is parsed inert
 * (a template's content loads and runs nothing).
 */
export function linkifyHtml(html: string): string {
  if (!/https?:\/\/|www\./i.test(html)) return html;
  const tpl = document.createElement("template");
  tpl.innerHTML = html;
  const root = tpl.content;
  const doc = root.ownerDocument;
  const walker = doc.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  const targets: Text[] = [];
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const value = n.nodeValue ?? "";
    if (/https?:\/\/|www\./i.test(value) && !insideSkipped(n, root)) targets.push(n as Text);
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
