import { describe, expect, it } from "vitest";
import { formatEventWhen, formatSize } from "./format";
import { acceptLinkMessage, buildFrameDocument, FALLBACK_THEME, framePolicy, imageSources } from "./frameDocument";
import { linkifyHtml, linkifyText, splitAddresses, TEXT_BLOCK_CHARS, textBlockCuts } from "./linkify";
import {
  chunkText,
  detectWith,
  detectionText,
  languageName,
  defaultTarget,
  protectLinks,
  restoreLinks,
  translationBodyText,
  type Detector,
} from "./translation";
import { mailtoSeed, unsubscribeHost } from "./Unsubscribe";

const links = (text: string) => splitAddresses(text).filter((p) => p.href).map((p) => [p.text, p.href]);

describe("linkify", () => {
  it.each([
    ["see http://a.example/x).", [["http://a.example/x", "http://a.example/x"]]],
    ["(https://en.example.org/wiki/Foo_(bar)) end", [["https://en.example.org/wiki/Foo_(bar)", "https://en.example.org/wiki/Foo_(bar)"]]],
    ["go to www.Example.com, now", [["www.Example.com", "https://www.Example.com"]]],
    ["WWW.example.com/a?b=1&c=2!?", [["WWW.example.com/a?b=1&c=2", "https://WWW.example.com/a?b=1&c=2"]]],
    ["访问https://例子.测试/路径，谢谢", [["https://例子.测试/路径", "https://例子.测试/路径"]]],
    ["quoted \"http://q.example/a\" and 'https://s.example'", [["http://q.example/a", "http://q.example/a"], ["https://s.example", "https://s.example"]]],
    ["list [http://b.example/]] and {http://c.example/{x}}}", [["http://b.example/", "http://b.example/"], ["http://c.example/{x}", "http://c.example/{x}"]]],
    ["ellipsis http://d.example/…、", [["http://d.example/", "http://d.example/"]]],
    ["no host http:// or https://. or www.", []],
    ["ftp://e.example and javascript:alert(1)", []],
  ])("%s", (text, expected) => {
    expect(links(text)).toEqual(expected);
  });

  it("escapes plain text and keeps the trimmed tail outside the link", () => {
    expect(linkifyText('a<b>&"c" http://x.example/?q=1&r=2).')).toBe(
      '<pre>a&lt;b&gt;&amp;&quot;c&quot; <a href="http://x.example/?q=1&amp;r=2" title="http://x.example/?q=1&amp;r=2" rel="noopener noreferrer">http://x.example/?q=1&amp;r=2</a>).</pre>',
    );
  });

  it("rewrites only html text outside links, scripts, styles, text areas and templates", () => {
    const html =
      '<p>read http://a.example/ now</p><a href="http://b.example/">http://b.example/ <b>www.c.example</b></a>' +
      "<style>/* http://d.example/ */</style><textarea>http://e.example/</textarea><template>http://f.example/</template>";
    const out = document.createElement("div");
    out.innerHTML = linkifyHtml(html);
    const hrefs = Array.from(out.querySelectorAll("a")).map((a) => a.getAttribute("href"));
    expect(hrefs).toEqual(["http://a.example/", "http://b.example/"]);
    expect(out.querySelector("p a")?.getAttribute("rel")).toBe("noopener noreferrer");
    expect(out.querySelector("p")?.textContent).toBe("read http://a.example/ now");
  });

  it("leaves html without addresses byte for byte", () => {
    const html = "<P class=x>Hello<br>world &amp; more</P><img src=cid:1>";
    expect(linkifyHtml(html)).toBe(html);
  });

  it("parses html inert and never turns text into markup", () => {
    const out = linkifyHtml('<p>http://a.example/&lt;img src=x onerror=alert(1)&gt;</p>');
    expect(out).not.toContain("<img");
  });

  // Each case: html in, then the links (text, href) the result holds and its text, which must
  // equal the text of the html given.
  it.each([
    ["entities resolve in the address", "<p>see http://a.example/?x=1&amp;y=2&nbsp;now</p>", [["http://a.example/?x=1&y=2", "http://a.example/?x=1&y=2"]]],
    ["quoted > in an attribute", '<p title="a > http://t.example/">x http://b.example/</p>', [["http://b.example/", "http://b.example/"]]],
    ["single quotes and unquoted values", "<p title='http://t.example/ >' class=x>http://c.example/</p>", [["http://c.example/", "http://c.example/"]]],
    ["comments", "<!-- http://c.example/ --><p>http://d.example/<!--> http://e.example/</p><!---->", [["http://d.example/", "http://d.example/"], ["http://e.example/", "http://e.example/"]]],
    ["raw text elements", "<style>b{}</style><title>http://t.example/</title><xmp>http://x.example/</xmp><noscript>http://n.example/</noscript><p>http://p.example/</p><plaintext>http://z.example/", [["http://p.example/", "http://p.example/"]]],
    ["raw text elements beside a script", "<script>var u='http://s.example/'</script><title>http://t.example/</title><xmp>http://x.example/</xmp><noscript>http://n.example/</noscript><p>http://p.example/</p>", [["http://p.example/", "http://p.example/"]]],
    ["an end tag inside a script is text until the real one", "<style>a::after{content:'</p>'} http://s.example/</STYLE >http://f.example/", [["http://f.example/", "http://f.example/"]]],
    ["foreign content", "<svg><text>http://v.example/</text></svg><svg/><p>http://w.example/</p>", [["http://w.example/", "http://w.example/"]]],
    ["nested templates", "<template><template>http://a.example/</template>http://b.example/</template>http://c.example/", [["http://c.example/", "http://c.example/"]]],
    ["a quote opens a value only after =", '<p a=b=" c="x>y http://in.example/">http://out.example/</p>', [["http://out.example/", "http://out.example/"]]],
    ["> ends a tag after a bare attribute and after =", "<p hidden>http://h.example/</p><p a= >http://e.example/</p>", [["http://h.example/", "http://h.example/"], ["http://e.example/", "http://e.example/"]]],
    ["a name is not cut at other white space", "<a\u00a0x>http://nbsp.example/</a\u00a0x>", [["http://nbsp.example/", "http://nbsp.example/"]]],
    ["bogus comments and dropped end tags", "<?x http://q.example/?></>http://r.example/</1 http://s.example/>", [["http://r.example/", "http://r.example/"]]],
    ["a lone < is text", "<p>1 < 2 http://lt.example/ 3 </ 4</p>", [["http://lt.example/", "http://lt.example/"]]],
    ["upper-case tags", "<A HREF='http://a.example/'>http://a.example/</A> www.b.example", [["www.b.example", "https://www.b.example"]]],
  ])("html: %s", (_name, html, expected) => {
    const out = document.createElement("div");
    out.innerHTML = linkifyHtml(html);
    const made = Array.from(out.querySelectorAll("a[rel]")).map((a) => [a.textContent, a.getAttribute("href")]);
    expect(made).toEqual(expected);
    const given = document.createElement("div");
    given.innerHTML = html;
    expect(out.textContent).toBe(given.textContent);
  });

  it("keeps the markup around the linked text byte for byte", () => {
    const html = '<table width="100%"><tr><td style="color:#333">Read http://a.example/x. More</td></tr></table><img src="cid:1">';
    expect(linkifyHtml(html)).toBe(
      '<table width="100%"><tr><td style="color:#333">Read <a href="http://a.example/x" title="http://a.example/x" rel="noopener noreferrer">http://a.example/x</a>. More</td></tr></table><img src="cid:1">',
    );
  });

  it.each([["\n"], ["\r\n"]])("splits long text into blocks at line ends without losing a line (%j)", (eol) => {
    const line = (i: number) => `line ${i} see http://l.example/${i}${eol}`;
    const lines = Array.from({ length: 600 }, (_, i) => (i % 50 === 49 ? eol : line(i)));
    const text = eol + lines.join("") + "tail";
    const cuts = textBlockCuts(text);
    expect(cuts.length).toBeGreaterThan(2);
    for (const c of cuts) {
      expect(text[c]).toBe("\n");
      expect(text[c - eol.length]).not.toMatch(/[\r\n]/); // no block ends on an empty line
    }
    const out = document.createElement("div");
    out.innerHTML = linkifyText(text);
    const blocks = Array.from(out.querySelectorAll("pre"));
    expect(blocks).toHaveLength(cuts.length + 1);
    for (const b of blocks) expect(b.getAttribute("style")).toMatch(/^contain-intrinsic-block-size:auto \d+lh$/);
    // Blocks joined by the line break each boundary stands for give the text back (the parser
    // drops the first line break after <pre>, as it always did).
    expect(blocks.map((b) => b.textContent).join("\n")).toBe(text.slice(eol.length).replace(/\r\n/g, "\n"));
    expect(out.querySelectorAll("a")).toHaveLength(600 - 12);
  });

  it("keeps short text and text without line ends in one block", () => {
    expect(textBlockCuts("x".repeat(TEXT_BLOCK_CHARS))).toEqual([]);
    expect(textBlockCuts("word ".repeat(TEXT_BLOCK_CHARS))).toEqual([]);
    expect(textBlockCuts("\n".repeat(3 * TEXT_BLOCK_CHARS))).toEqual([]);
    expect(linkifyText("a\nb")).toBe("<pre>a\nb</pre>");
  });
});

describe("sizes and times", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1024 * 1024 - 1, "1024.0 KB"],
    [1024 * 1024, "1.0 MB"],
    [5.25 * 1024 * 1024, "5.3 MB"],
  ])("%d bytes", (n, text) => expect(formatSize(n)).toBe(text));

  it("writes event times in local time with two-digit fields", () => {
    const at = new Date(2026, 2, 5, 9, 7).getTime() / 1000;
    expect(formatEventWhen(at, false)).toBe("03-05 09:07");
    expect(formatEventWhen(at, true)).toBe("2026-03-05");
  });
});

describe("the body frame document", () => {
  const catcher = "vyr://localhost/link-catcher.js";
  it.each([
    ["html", true, "cid: data: https:"],
    ["html", false, "cid: data:"],
    ["text", true, "cid: data:"],
  ] as const)("%s mode, remote allowed %s: images %s", (mode, allowed, src) => {
    expect(imageSources(mode, allowed)).toBe(src);
    const doc = buildFrameDocument({ content: "<p>x</p>", mode, remoteAllowed: allowed, theme: FALLBACK_THEME, catcherUrl: catcher });
    const parsed = new DOMParser().parseFromString(doc, "text/html");
    const csp = parsed.querySelector('meta[http-equiv="Content-Security-Policy"]')?.getAttribute("content");
    expect(csp).toBe(framePolicy(src, catcher));
    expect(csp).toContain(`img-src ${src}; base-uri 'none'; form-action 'none'`);
  });

  it("admits exactly one script: the link catcher by its own address", () => {
    const doc = buildFrameDocument({ content: "", mode: "text", remoteAllowed: false, theme: FALLBACK_THEME, catcherUrl: catcher });
    const parsed = new DOMParser().parseFromString(doc, "text/html");
    expect(Array.from(parsed.querySelectorAll("script")).map((s) => s.getAttribute("src"))).toEqual([catcher]);
    expect(framePolicy("cid:", catcher)).toMatch(/^default-src 'none'; script-src vyr:\/\/localhost\/link-catcher\.js; /);
    expect(doc.startsWith("<!doctype html><html><head><meta charset=\"utf-8\">")).toBe(true);
  });
});

describe("link messages from the frame", () => {
  const frame = {} as Window;
  const other = {} as Window;
  it.each([
    [frame, { vyrMailLink: "https://a.example/" }, "https://a.example/"],
    [frame, { vyrMailLink: "mailto:x@y.example" }, "mailto:x@y.example"],
    [frame, { vyrMailLink: "HTTP://A.EXAMPLE" }, "HTTP://A.EXAMPLE"],
    [frame, { vyrMailLink: "relative/path" }, "relative/path"],
    [frame, { vyrMailLink: "javascript:alert(1)" }, undefined],
    [frame, { vyrMailLink: " JavaScript:alert(1)" }, undefined],
    [frame, { vyrMailLink: "file:///etc/passwd" }, undefined],
    [frame, { vyrMailLink: "data:text/html,x" }, undefined],
    [frame, { vyrMailLink: 42 }, undefined],
    [frame, "https://a.example/", undefined],
    [frame, null, undefined],
    [other, { vyrMailLink: "https://a.example/" }, undefined],
    [null, { vyrMailLink: "https://a.example/" }, undefined],
  ])("source %#", (source, data, expected) => {
    expect(acceptLinkMessage({ source: source as Window | null, data }, frame)).toBe(expected);
  });
});

describe("language detection", () => {
  const fixed =
    (...cands: Array<[string, number]>): Detector =>
    () =>
      cands;
  const words = (n: number) => "abcdefghij klmnopqrst uvwxyzabcd efghijklmn".slice(0, n);

  it("cleans quotes, addresses and non-letters before counting", () => {
    expect(detectionText("> quoted line\nhi http://x.example/a www.y.example a@b.example 42 !", "")).toBe("hi");
    expect(detectionText("", "Subject only")).toBe("Subject only");
  });

  it.each([
    ["one address and 20 letters", "https://example.com/" + " abcdefghijklmnopqrst", fixed(["eng", 1]), undefined],
    ["24 letters is enough", "abcdefghijklmnopqrstuvwx", fixed(["eng", 1]), "en"],
    ["margin below 0.045", words(40), fixed(["eng", 1], ["spa", 0.956]), undefined],
    ["margin of 0.045", words(40), fixed(["eng", 1], ["spa", 0.955]), "en"],
    ["not a target language", words(40), fixed(["nld", 1]), undefined],
    ["undetermined", words(40), fixed(["und", 1]), undefined],
    ["mapped codes", words(40), fixed(["cmn", 1]), "zh"],
  ])("%s", (_name, body, detector, expected) => {
    expect(detectWith(detector, body, "")).toBe(expected);
  });

  it("checks the last window of a text over 650 characters and runs on at most 500", () => {
    const seen: string[] = [];
    const en = "a".repeat(300) + "b".repeat(500);
    const d: Detector = (w) => {
      seen.push(w);
      return [[w.startsWith("a") ? "eng" : "deu", 1]];
    };
    expect(detectWith(d, en, "")).toBeUndefined();
    expect(seen.map((w) => w.length)).toEqual([500, 500]);
    expect(detectWith(fixed(["eng", 1]), "a".repeat(650), "")).toBe("en");
  });

  it("recognises real languages with the bundled detector", async () => {
    const { loadDetector } = await import("./translation");
    const d = await loadDetector();
    expect(detectWith(d, "The quarterly report is attached and the meeting has been moved to Thursday afternoon.", "")).toBe("en");
    expect(detectWith(d, "季度报告已经附上，会议改到星期四下午举行，请大家提前准备好相关的材料和数据。", "")).toBe("zh");
  });

  it("names languages for the interface", () => {
    expect(languageName("en", "zh-CN")).toBe("英文");
    expect(languageName("zh", "zh-CN")).toBe("简体中文");
    expect(languageName("ja", "en-US")).toBe("Japanese");
    expect(defaultTarget("en-US")).toBe("en");
    expect(defaultTarget("nl-NL")).toBe("zh");
  });
});

describe("translation text", () => {
  it.each([
    ["one break at 3000", "a".repeat(3000) + "\n" + "b".repeat(1999), [3000, 1999], ["\n", ""]],
    ["no white space", "c".repeat(8000), [3500, 3500, 1000], ["", "", ""]],
    ["break before the midpoint is ignored", "a".repeat(1000) + "\n" + "b".repeat(3000), [3500, 501], ["", ""]],
    ["white space run after a cut", "a".repeat(2000) + " \n  " + "b".repeat(2000), [2001, 2000], ["\n  ", ""]],
    ["short text", "hello", [5], [""]],
  ])("%s", (_n, text, lengths, separators) => {
    const chunks = chunkText(text);
    expect(chunks.map((c) => Array.from(c.text).length)).toEqual(lengths);
    expect(chunks.map((c) => c.separator)).toEqual(separators);
    expect(chunks.map((c) => c.text + c.separator).join("")).toBe(text);
  });

  it("counts code points, not UTF-16 units", () => {
    const chunks = chunkText("😀".repeat(3600));
    expect(chunks.map((c) => Array.from(c.text).length)).toEqual([3500, 100]);
  });

  it("restores addresses only when every placeholder came back once", () => {
    const p = protectLinks("see https://a.example/x and www.b.example", "1234-5678");
    expect(p.text).toBe("see VYR_LINK_12345678_0_END and VYR_LINK_12345678_1_END");
    expect(restoreLinks("voir VYR_LINK_12345678_0_END et VYR_LINK_12345678_1_END", p)).toBe("voir https://a.example/x et www.b.example");
    expect(restoreLinks("voir VYR_LINK_12345678_0_END", p)).toBeUndefined();
    expect(restoreLinks("VYR_LINK_12345678_0_END VYR_LINK_12345678_0_END VYR_LINK_12345678_1_END", p)).toBeUndefined();
    expect(restoreLinks("VYR_LINK_12345678_0_END VYR_LINK_12345678_1_END VYR_LINK_12345678_2", p)).toBeUndefined();
  });

  it("derives the body text of html mail with its link addresses", () => {
    const html = '<style>x{}</style><p>Hello</p><div>Read <a href="https://a.example/">the post</a></div><a href="https://a.example/">again</a><a href="mailto:x@y">mail</a>';
    expect(translationBodyText(null, html)).toBe("Hello\nRead the post\nagainmail\nthe post: https://a.example/");
    expect(translationBodyText("Given text https://a.example/", html)).toBe("Given text https://a.example/");
    expect(translationBodyText("plain", null)).toBe("plain");
  });
});

describe("unsubscribe", () => {
  it("seeds the composer from a mailto address", () => {
    expect(mailtoSeed("mailto:list@x.example")).toEqual({ to: "list@x.example", subject: "Unsubscribe", body: "" });
    expect(mailtoSeed("MAILTO:a%2Bb@x.example?subject=stop%20it&body=please")).toEqual({ to: "a+b@x.example", subject: "stop it", body: "please" });
    expect(unsubscribeHost("https://news.example.com/u?id=1")).toBe("news.example.com");
  });
});
