// The script the shell injects into the top frame of the page: the IPC bridge (window.__VYR_IPC__).
#include "app/shell/ipc_script.hpp"

namespace vyr::shell {

// The bridge gives up when the native handler is missing or __VYR_IPC__ already exists, then
// defines it frozen, non-writable and non-configurable. invoke posts {token, id, cmd, args} with
// args as JSON text, the shape parse_ipc_message expects. A string reply settles at once; any
// other reply leaves the call in `calls` until __settle. Ids are a random base-36 prefix plus a
// counter, e.g. prefix "-3". listen stores the callback before asking the native side and removes
// it if that request is rejected. __dispatch parses the payload once and logs each listener's
// exception.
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
  // Calls waiting for their answer, by id. The native side answers a message at once when it can;
  // otherwise its reply is null and the answer comes later through __settle with the same id. The
  // ids of one page load never match those of another, so an answer meant for an earlier page is
  // dropped.
  const calls = new Map();
  const prefix = Array.from(crypto.getRandomValues(new Uint32Array(2)), (n) => n.toString(36)).join("");
  let nextCall = 1;
  const settle = (id, ok, text) => {
    const call = calls.get(id);
    if (!call) return;
    calls.delete(id);
    if (!ok) {
      call.reject(new Error(text));
      return;
    }
    try { call.resolve(JSON.parse(text)); } catch (e) { call.reject(e); }
  };
  const invoke = (cmd, args) => new Promise((resolve, reject) => {
    const id = prefix + "-" + nextCall++;
    const message = JSON.stringify({ token, id, cmd: String(cmd), args: JSON.stringify(args === undefined ? {} : args) });
    calls.set(id, { resolve, reject });
    post(message).then(
      (text) => { if (typeof text === "string") settle(id, true, text); },
      (e) => { if (calls.delete(id)) reject(e); });
  });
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
      __settle: settle,
    }),
    writable: false,
    configurable: false,
  });
})();
)JS";

}  // namespace vyr::shell
