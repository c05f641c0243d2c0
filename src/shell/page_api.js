// The page API: installs the frozen global object `quilby` in the main frame
// of every page, before the page's own scripts run.
//
// It talks to the shell through a private channel: a detached element that
// only this script and the shell's relay (relay.js, a script in an isolated
// world of the same document) hold. The relay adds the caller's identity (its
// own self.origin and location.href, which page script cannot reach) and
// passes the request to the shell. Page script never sees the channel: the
// two scripts meet at document start, before any page script runs.
//
// Page script may change any built-in object, before or after a call. This
// script therefore takes every intrinsic it uses at document start, builds
// its own objects without a prototype (so that nothing is read through the
// page's Object.prototype: no getters, no toJSON), and writes the request's
// envelope itself. Only the arguments are serialised by JSON.stringify, and
// they are the page's own data.
//
// Wire form on the channel (all texts are JSON):
//   page -> relay   "quilby:request"  {"id":n,"op":"name","args":value}
//   relay -> page   "quilby:reply"    {"id": n, "ok": true, "value": value}
//                                     {"id": n, "ok": false, "error": "text"}
//   relay -> page   "quilby:event"    {"event": "name", "payload": value}
(function () {
  "use strict";
  if (window !== window.top || Object.prototype.hasOwnProperty.call(window, "quilby")) return;

  const apply = Reflect.apply;
  const jsonParse = JSON.parse;
  const jsonStringify = JSON.stringify;
  const freeze = Object.freeze;
  const defineProperty = Object.defineProperty;
  const createObject = Object.create;
  const PromiseCtor = Promise;
  const CustomEventCtor = CustomEvent;
  const MouseEventCtor = MouseEvent;
  const StringCtor = String;
  const charCodeAt = String.prototype.charCodeAt;
  const dispatchEvent = EventTarget.prototype.dispatchEvent;
  const addEventListener = EventTarget.prototype.addEventListener;
  const removeEventListener = EventTarget.prototype.removeEventListener;
  const stopImmediatePropagation = Event.prototype.stopImmediatePropagation;
  const eventDetail = Object.getOwnPropertyDescriptor(CustomEvent.prototype, "detail").get;
  const reportError = typeof window.reportError === "function" ? window.reportError : null;
  const consoleError = console.error;

  // A request larger than this (in UTF-8) is refused before it is sent; the
  // relay and the shell refuse larger ones too.
  const MAX_REQUEST_BYTES = 8 * 1024 * 1024;
  // The shell reads command names of at most 256 bytes.
  const MAX_COMMAND_LENGTH = 256;
  const encoder = new TextEncoder();
  const encode = TextEncoder.prototype.encode;

  const channel = document.createElement("quilby-channel");
  const pending = createObject(null);    // request id -> {resolve, reject}
  const listeners = createObject(null);  // event name -> (listener id -> handler)
  let nextRequest = 1;

  // A dictionary for the engine (event init, request arguments) that has no
  // prototype, so that reading it runs no page code.
  function dict(members) {
    const object = createObject(null);
    for (let i = 0; i < members.length; i += 2) object[members[i]] = members[i + 1];
    return object;
  }

  function send(id, op, args, resolve, reject) {
    let argsText;
    try {
      argsText = jsonStringify(args === undefined ? null : args);
    } catch (error) {
      let reason;
      try { reason = StringCtor(error && error.message); } catch (_) { reason = "unknown error"; }
      reject("The arguments of " + op + " cannot be sent as JSON: " + reason);
      return;
    }
    if (typeof argsText !== "string") {
      reject("The arguments of " + op + " cannot be sent as JSON");
      return;
    }
    const text = '{"id":' + id + ',"op":' + jsonStringify(op) + ',"args":' + argsText + "}";
    // Each UTF-16 unit takes at most three bytes of UTF-8.
    if (text.length > MAX_REQUEST_BYTES ||
        (text.length * 3 > MAX_REQUEST_BYTES &&
         apply(encode, encoder, [text]).length > MAX_REQUEST_BYTES)) {
      reject("The request for " + op + " is too large: at most " + MAX_REQUEST_BYTES +
             " bytes of JSON");
      return;
    }
    pending[id] = dict(["resolve", resolve, "reject", reject]);
    apply(dispatchEvent, channel, [new CustomEventCtor("quilby:request", dict(["detail", text]))]);
  }

  // Calls a command; the promise settles with its JSON result or rejects
  // with its error text.
  function invoke(command, args) {
    return new PromiseCtor(function (resolve, reject) {
      if (typeof command !== "string" || command === "") {
        reject("The command name must be a non-empty string");
        return;
      }
      if (command.length > MAX_COMMAND_LENGTH) {
        reject("The command name is longer than " + MAX_COMMAND_LENGTH + " characters");
        return;
      }
      send(nextRequest++, command, args, resolve, reject);
    });
  }

  // Event names: letters, digits, '-', '/', ':' and '_'.
  function checkEventName(event) {
    let ok = typeof event === "string" && event.length > 0;
    for (let i = 0; ok && i < event.length; ++i) {
      const c = apply(charCodeAt, event, [i]);
      ok = (c >= 97 && c <= 122) || (c >= 65 && c <= 90) || (c >= 48 && c <= 58) ||
           c === 45 || c === 47 || c === 95;
    }
    return ok ? null
              : "Event names are non-empty and contain only letters, digits, '-', '/', ':' and '_'";
  }

  function removeListener(event, id) {
    const handlers = listeners[event];
    if (handlers === undefined || handlers[id] === undefined) return false;
    delete handlers[id];
    return true;
  }

  // Stops a listener. Resolves once the shell has accepted it; the handler is
  // not called again either way.
  function unlisten(event, id) {
    return new PromiseCtor(function (resolve, reject) {
      const problem = checkEventName(event);
      if (problem !== null) { reject(problem); return; }
      if (typeof id !== "number") { reject("The listener id must be a number"); return; }
      removeListener(event, id);
      send(nextRequest++, "event.unlisten", dict(["event", event, "id", id]),
           function () { resolve(undefined); }, reject);
    });
  }

  // Listens to a named event; the promise gives the function that stops
  // listening. The handler gets {event, id, payload}.
  function listen(event, handler) {
    return new PromiseCtor(function (resolve, reject) {
      const problem = checkEventName(event);
      if (problem !== null) { reject(problem); return; }
      if (typeof handler !== "function") { reject("The event handler must be a function"); return; }
      send(nextRequest++, "event.listen", dict(["event", event]), function (id) {
        if (typeof id !== "number") { reject("The shell gave no listener id"); return; }
        let handlers = listeners[event];
        if (handlers === undefined) handlers = listeners[event] = createObject(null);
        handlers[id] = handler;
        resolve(freeze(function () { return unlisten(event, id); }));
      }, reject);
    });
  }

  // Sends an event to every listener, in every page of every web view.
  function emit(event, payload) {
    return new PromiseCtor(function (resolve, reject) {
      const problem = checkEventName(event);
      if (problem !== null) { reject(problem); return; }
      send(nextRequest++, "event.emit",
           dict(["event", event, "payload", payload === undefined ? null : payload]),
           function () { resolve(undefined); }, reject);
    });
  }

  // Sends an event to the listeners in the web view of one window.
  function emitTo(target, event, payload) {
    return new PromiseCtor(function (resolve, reject) {
      if (typeof target !== "string" || target === "") {
        reject("The target must be a non-empty window label");
        return;
      }
      const problem = checkEventName(event);
      if (problem !== null) { reject(problem); return; }
      send(nextRequest++, "event.emit_to",
           dict(["target", target, "event", event,
                 "payload", payload === undefined ? null : payload]),
           function () { resolve(undefined); }, reject);
    });
  }

  // Replies and events are parsed here: JSON.parse defines the members it
  // reads on the objects it makes, so no getter of the page runs.
  function onReply(e) {
    apply(stopImmediatePropagation, e, []);
    let message;
    try { message = jsonParse(apply(eventDetail, e, [])); } catch (error) { return; }
    if (message === null || typeof message !== "object" || typeof message.id !== "number") return;
    const waiting = pending[message.id];
    if (waiting === undefined) return;
    delete pending[message.id];
    if (message.ok === true) waiting.resolve(message.value);
    else waiting.reject(typeof message.error === "string" ? message.error : "The shell failed");
  }

  function onEvent(e) {
    apply(stopImmediatePropagation, e, []);
    const text = apply(eventDetail, e, []);
    let message;
    try { message = jsonParse(text); } catch (error) { return; }
    if (message === null || typeof message !== "object" || typeof message.event !== "string") return;
    const handlers = listeners[message.event];
    if (handlers === undefined) return;
    let first = true;
    for (const id in handlers) {
      const handler = handlers[id];
      if (handler === undefined) continue;
      // Each handler gets a payload of its own.
      const payload = first ? message.payload : jsonParse(text).payload;
      first = false;
      const delivered = freeze({ event: message.event, id: +id, payload: payload });
      try {
        apply(handler, undefined, [delivered]);
      } catch (error) {
        if (reportError !== null) apply(reportError, window, [error]);
        else apply(consoleError, console, [error]);
      }
    }
  }

  // The relay announces itself on the channel once it holds it; until then
  // this script answers its hello with the channel.
  function announce() {
    apply(dispatchEvent, window, [new MouseEventCtor("quilby:ready", dict(["relatedTarget", channel]))]);
  }
  function onHello(e) {
    apply(stopImmediatePropagation, e, []);
    announce();
  }
  function onConnected(e) {
    apply(stopImmediatePropagation, e, []);
    apply(removeEventListener, window, ["quilby:hello", onHello, true]);
    apply(removeEventListener, channel, ["quilby:connected", onConnected]);
  }
  apply(addEventListener, channel, ["quilby:reply", onReply]);
  apply(addEventListener, channel, ["quilby:event", onEvent]);
  apply(addEventListener, channel, ["quilby:connected", onConnected]);
  apply(addEventListener, window, ["quilby:hello", onHello, true]);
  announce();

  // Object literals define their members directly: no setter of the page
  // runs (and none has been defined yet).
  const api = freeze({
    invoke: freeze(invoke),
    listen: freeze(listen),
    unlisten: freeze(unlisten),
    emit: freeze(emit),
    emitTo: freeze(emitTo),
  });
  defineProperty(window, "quilby", dict(["value", api, "writable", false, "enumerable", false,
                                         "configurable", false]));
})();
