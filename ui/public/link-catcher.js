// The only script the mail-body frame may run: it hands clicked links to the page, which checks
// the sending frame and the scheme before anything is opened.
(function () {
  "use strict";
  if (window.__vyrMailLinkCatcher) return;
  window.__vyrMailLinkCatcher = true;
  document.addEventListener(
    "click",
    function (ev) {
      var start = ev.target;
      if (start && start.nodeType !== 1) start = start.parentElement;
      var link = start && start.closest ? start.closest("a[href]") : null;
      if (!link) return;
      var href = link.getAttribute("href");
      if (!href) return;
      ev.preventDefault();
      ev.stopPropagation();
      window.parent.postMessage({ vyrMailLink: href }, "*");
    },
    true,
  );
})();
