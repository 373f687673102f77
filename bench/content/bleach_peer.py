"""Peer timing: python3-bleach (Debian) sanitizing the same newsletters with the reader's lists.

Usage: bleach_peer.py <file>... ; prints one line per file group: size_kb p50_ms p99_ms.
"""
import sys, time, statistics, collections, warnings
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
    groups = collections.OrderedDict()
    for path in sys.argv[1:]:
        size_kb = path.rsplit("-", 2)[-2]
        with open(path, encoding="utf-8") as f:
            groups.setdefault(size_kb, []).append(f.read())
    for size_kb, docs in groups.items():
        times = []
        for doc in docs:
            t0 = time.perf_counter()
            cleaner.clean(doc)
            times.append((time.perf_counter() - t0) * 1000.0)
        times.sort()
        p50 = times[len(times) // 2]
        p99 = times[min(len(times) - 1, int(len(times) * 0.99))]
        print(f"{size_kb} {p50:.3f} {p99:.3f}", flush=True)

main()
