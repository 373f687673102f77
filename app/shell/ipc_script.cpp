// The script the shell injects into the top frame of the page: the IPC bridge (window.__VYR_IPC__).
#include "app/shell/ipc_script.hpp"

namespace vyr::shell {

const char* const kIpcBridgeScript = R"JS(
(() => {
  "use strict";
  const token = "@TOKEN@";
  const automation = @AUTOMATION@;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vyrIpc;
  if (!handler || window.__VYR_IPC__) return;
  const post = handler.postMessage.bind(handler);
  const listeners = new Map();
  let nextId = 1;
  const invoke = (cmd, args) =>
    post(JSON.stringify({ token, cmd: String(cmd), args: JSON.stringify(args === undefined ? {} : args) }))
      .then((text) => JSON.parse(text));
  const listen = (event, fn) => {
    const id = nextId++;
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Map()));
    set.set(id, fn);
    return invoke("plugin:event|listen", { event }).then(
      () => () => { set.delete(id); },
      (e) => { set.delete(id); throw e; });
  };
  const dispatch = (event, text) => {
    const set = listeners.get(event);
    if (!set) return;
    const payload = JSON.parse(text);
    for (const fn of Array.from(set.values())) {
      try { fn({ event, payload }); } catch (e) { console.error(e); }
    }
  };
  Object.defineProperty(window, "__VYR_IPC__", {
    value: Object.freeze({
      automation,
      invoke,
      listen,
      emit: (event, payload) => invoke("plugin:event|emit", { event, payload: payload === undefined ? null : payload }),
      __dispatch: dispatch,
    }),
    writable: false,
    configurable: false,
  });
})();
)JS";

}  // namespace vyr::shell
