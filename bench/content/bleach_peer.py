"""Peer timing: python3-bleach (Debian) sanitizing the same newsletters with the reader's lists.

Runs beside the bench as a co-process, so the two sides alternate message by message: reads one
file path per line on its standard input, cleans that file's HTML and answers one line
"<milliseconds> <bytes of the cleaned HTML>" (timed in this process: the engine, not the start-up).
"""
import sys, time, warnings
import bleach
from bleach.css_sanitizer import CSSSanitizer

warnings.simplefilter("ignore")
TAGS = ["p", "br", "div", "span", "a", "img", "table", "tr", "td", "th", "thead", "tbody", "h1", "h2", "h3",
        "h4", "h5", "h6", "strong", "b", "em", "i", "u", "ul", "ol", "li", "blockquote", "pre", "code", "hr",
        "font", "center", "caption", "col", "colgroup", "tfoot", "small", "sup", "sub", "s", "del"]
GENERIC = ["lang", "title", "class", "id", "style", "align", "dir"]
ATTRS = {"*": GENERIC, "a": GENERIC + ["href"], "img": GENERIC + ["src", "alt", "width", "height"],
         "table": GENERIC + ["width", "height", "bgcolor", "border", "cellpadding", "cellspacing", "role"],
         "tr": GENERIC + ["bgcolor", "valign"],
         "td": GENERIC + ["width", "height", "bgcolor", "valign", "colspan", "rowspan"],
         "th": GENERIC + ["width", "height", "bgcolor", "valign", "colspan", "rowspan", "scope"],
         "col": GENERIC + ["span", "width"], "font": GENERIC + ["face", "color", "size"]}
PROPS = ["gap", "flex", "font", "clear", "color", "float", "order", "width", "border", "height", "margin",
         "display", "opacity", "padding", "row-gap", "grid-row", "mso-hide", "overflow", "direction", "flex-grow",
         "flex-wrap", "font-size", "max-width", "min-width", "align-self", "background", "border-top",
         "box-shadow", "box-sizing", "column-gap", "flex-basis", "font-style", "margin-top", "max-height",
         "min-height", "object-fit", "overflow-x", "overflow-y", "text-align", "visibility", "word-break",
         "align-items", "border-left", "flex-shrink", "font-family", "font-weight", "grid-column",
         "line-height", "margin-left", "padding-top", "text-indent", "white-space", "aspect-ratio",
         "border-color", "border-right", "border-style", "border-width", "margin-right", "padding-left",
         "table-layout", "unicode-bidi", "word-spacing", "border-bottom", "border-radius", "margin-bottom",
         "overflow-wrap", "padding-right", "text-overflow", "border-spacing", "flex-direction",
         "letter-spacing", "padding-bottom", "text-transform", "vertical-align", "border-collapse",
         "justify-content", "list-style-type", "object-position", "text-decoration", "background-color",
         "text-size-adjust", "list-style-position", "text-decoration-line", "grid-template-columns",
         "text-decoration-color", "border-top-left-radius", "border-top-right-radius",
         "-webkit-text-size-adjust", "border-bottom-left-radius", "border-bottom-right-radius"]

def main():
    cleaner = bleach.sanitizer.Cleaner(tags=TAGS, attributes=ATTRS, protocols=["http", "https", "mailto", "cid"],
                                       strip=True, strip_comments=True,
                                       css_sanitizer=CSSSanitizer(allowed_css_properties=PROPS))
    for line in sys.stdin:
        with open(line.rstrip("\n"), encoding="utf-8") as f:
            doc = f.read()
        t0 = time.perf_counter()
        out = cleaner.clean(doc)
        ms = (time.perf_counter() - t0) * 1000.0
        print(f"{ms:.4f} {len(out.encode('utf-8'))}", flush=True)

main()
