// The only script the mail-body frame may run: it hands clicked links to the page, which checks
// the sending frame and the scheme before anything is opened.
//
// The mail's markup can put names on `window` (an element's id becomes a window property) and on
// its own elements, but no markup can make a symbol-keyed property or change a prototype's
// methods: the catcher's "already installed" mark is a symbol-keyed property, and the DOM methods
// it calls are taken from their prototypes before anything else runs.
(function () {
  "use strict";
  var mark = Symbol.for("vyr.mailLinkCatcher");
  if (Object.prototype.hasOwnProperty.call(window, mark)) return;
  Object.defineProperty(window, mark, { value: true });
  var listen = EventTarget.prototype.addEventListener;
  var closest = Element.prototype.closest;
  var getAttribute = Element.prototype.getAttribute;
  var nodeType = Object.getOwnPropertyDescriptor(Node.prototype, "nodeType").get;
  var parentElement = Object.getOwnPropertyDescriptor(Node.prototype, "parentElement").get;
  var preventDefault = Event.prototype.preventDefault;
  var stopPropagation = Event.prototype.stopPropagation;
  var target = Object.getOwnPropertyDescriptor(Event.prototype, "target").get;
  var parent = window.parent;
  listen.call(
    document,
    "click",
    function (ev) {
      var start = target.call(ev);
      if (start && nodeType.call(start) !== 1) start = parentElement.call(start);
      var link = start ? closest.call(start, "a[href]") : null;
      if (!link) return;
      var href = getAttribute.call(link, "href");
      if (!href) return;
      preventDefault.call(ev);
      stopPropagation.call(ev);
      parent.postMessage({ vyrMailLink: href }, "*");
    },
    true,
  );
})();
