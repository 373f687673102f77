// The only script of the mail-body frame: posts clicked links to the page, which checks the
// sending frame and the scheme before opening anything.
(function () {
  "use strict";
  document.addEventListener(
    "click",
    function (ev) {
      var el = ev.target;
      while (el && el.nodeType === 1 && el.tagName !== "A") el = el.parentElement;
      if (!el || el.tagName !== "A") return;
      var href = el.getAttribute("href");
      if (!href) return;
      ev.preventDefault();
      try {
        window.parent.postMessage({ type: "vyr-mail-link", href: el.href }, "*");
      } catch (e) {
        /* nothing to do */
      }
    },
    true,
  );
})();
