#include "platform/webapp/runtime/runtime.h"

namespace platform::webapp::runtime {

namespace {
// Kept plain ES2017 so both WebKitGTK and any current browser run it unchanged.
constexpr std::string_view kScript = R"JS((function () {
  "use strict";
  if (window._tarnwick) return;
  var RUNTIME = "/tarnwick/runtime";
  var CHUNK = 512 * 1024;
  var NON_ASCII = /[^\x00-\x7f]/;
  function randomId() {
    var a = new Uint8Array(16);
    (window.crypto || window.msCrypto).getRandomValues(a);
    return Array.prototype.map.call(a, function (b) { return ("0" + b.toString(16)).slice(-2); }).join("");
  }
  var clientId = randomId();
  var seq = 0;
  var listeners = {};
  function headersFor(extra) {
    var h = { "Content-Type": "application/json", "x-tarnwick-client-id": clientId };
    if (rt.windowName) h["x-tarnwick-window-name"] = rt.windowName;
    if (rt.windowId) h["x-tarnwick-window-id"] = String(rt.windowId);
    for (var k in extra) h[k] = extra[k];
    return h;
  }
  function post(body, extra) {
    return fetch(RUNTIME, { method: "POST", headers: headersFor(extra || {}), body: body, credentials: "same-origin", cache: "no-store" });
  }
  async function send(object, method, args) {
    var text = JSON.stringify({ object: object, method: method, args: args });
    var res;
    // A body of CHUNK bytes or fewer goes in one POST. Its UTF-8 size is at most three bytes
    // per UTF-16 unit, and exactly one for ASCII text (every upload chunk's base64); only a
    // text that neither settles is encoded to be measured.
    var bytes = null;
    if (text.length * 3 > CHUNK && (text.length > CHUNK || NON_ASCII.test(text))) {
      bytes = new TextEncoder().encode(text);
    }
    if (!bytes || bytes.length <= CHUNK) {
      res = await post(text);
    } else {
      var total = Math.ceil(bytes.length / CHUNK);
      var id = randomId();
      for (var i = 0; i < total; i++) {
        res = await post(bytes.slice(i * CHUNK, (i + 1) * CHUNK), {
          "x-tarnwick-chunk-id": id,
          "x-tarnwick-chunk-index": String(i),
          "x-tarnwick-chunk-total": String(total)
        });
        if (!res.ok) break;
      }
    }
    var body = await res.text();
    var data = null;
    try { data = body ? JSON.parse(body) : null; } catch (e) { data = body; }
    if (!res.ok) {
      var message;
      if (data && typeof data === "object" && typeof data.message === "string") message = data.message;
      else if (typeof data === "string" && data.trim()) message = data.trim();
      else message = "runtime call failed with status " + res.status;
      var err = new Error(message);
      err.data = data;
      err.status = res.status;
      throw err;
    }
    return data;
  }
  function call(name) {
    var args = Array.prototype.slice.call(arguments, 1);
    var callId = clientId + "-" + (++seq);
    var p = send(0, 0, { callId: callId, name: name, args: args });
    p.callId = callId;
    p.cancel = function () { return send(10, 0, { callId: callId }); };
    return p;
  }
  function on(name, fn) {
    (listeners[name] = listeners[name] || []).push(fn);
    return function () {
      var l = listeners[name] || [];
      var i = l.indexOf(fn);
      if (i >= 0) l.splice(i, 1);
    };
  }
  function dispatchEvent(ev) {
    if (!ev || typeof ev.name !== "string") return;
    var record = { name: ev.name, data: ev.data === undefined ? null : ev.data, sender: ev.sender || "" };
    var targets = (listeners[record.name] || []).concat(listeners["*"] || []);
    for (var i = 0; i < targets.length; i++) {
      try { targets[i](record); } catch (e) { console.error(e); }
    }
  }
  var rt = {
    clientId: clientId,
    windowName: "",
    windowId: 0,
    call: call,
    cancel: function (callId) { return send(10, 0, { callId: callId }); },
    invoke: send,
    on: on,
    // How many listeners an event has (a page that leaks subscriptions shows here).
    listenerCount: function (name) { return (listeners[name] || []).length; },
    dispatchEvent: dispatchEvent
  };
  window._tarnwick = rt;
})();
)JS";
}  // namespace

std::string_view PageRuntimeScript() { return kScript; }

}  // namespace platform::webapp::runtime
