// The relay: the shell's half of the page API, run at document start in an
// isolated script world of the top frame. Page script can neither read nor
// change anything here: the objects and prototypes of this world are its own.
//
// It meets the page API on the page's private channel element (see
// page_api.js), then forwards each request text to the shell's message
// handler with this document's own origin and URL, all in one text (see
// read_relay_message), and hands the replies and events back on the channel.
//
// Requests in flight are capped per document: past the cap they wait here, in
// the page's own process, so that a page that floods the bridge pays for it
// itself and the shell only ever has a few of its requests at a time. A
// request text larger than the shell reads is answered here, and a large one
// is first announced by its envelope alone: the shell takes the whole text
// only once it has admitted the request, so that a refused page cannot make
// it copy megabytes.
(function () {
  "use strict";
  if (window !== window.top) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.quilby;
  if (!handler) return;
  // Where the engine's handler cannot answer a message (no reply handlers),
  // the relay runs in the page's own world: the shell says so by the line it
  // puts before this script, then reads a number before each message and
  // answers by calling __quilbyReply(number, text).
  const byCall = globalThis.__quilbyRepliesByCall === true;
  delete globalThis.__quilbyRepliesByCall;

  const MAX_IN_FLIGHT = 16;
  const MAX_REQUEST_BYTES = 8 * 1024 * 1024;
  const PROBE_LENGTH = 64 * 1024;
  const ID_PREFIX = /^\{"id":([0-9]{1,16})[,}]/;
  // As the page API writes it; the name at most as long as the shell reads.
  const ENVELOPE = /^\{"id":[0-9]{1,16},"op":"(?:[^"\\\u0000-\u001f]|\\.){1,1536}","args":/;

  let channel = null;
  let inFlight = 0;
  const waiting = [];
  let head = 0;

  function reply(text) {
    channel.dispatchEvent(new CustomEvent("quilby:reply", { detail: text }));
  }

  function fail(text, message) {
    const match = ID_PREFIX.exec(text);
    reply(JSON.stringify({ id: match ? Number(match[1]) : null, ok: false, error: message }));
  }

  function done() {
    --inFlight;
    while (inFlight < MAX_IN_FLIGHT && head < waiting.length) {
      const text = waiting[head];
      waiting[head++] = undefined;
      post(text);
    }
    if (head === waiting.length) {
      waiting.length = 0;
      head = 0;
    }
  }

  let lastCall = 0;
  const calls = Object.create(null);

  // Posts a message; `answered` gets the shell's answer, `failed` an error.
  function ask(message, answered, failed) {
    if (!byCall) {
      handler.postMessage(message).then(answered, failed);
      return;
    }
    const number = ++lastCall;
    calls[number] = answered;
    handler.postMessage(number + "\n" + message);
  }

  function send(text) {
    ask("request\n" + self.origin + "\n" + location.href + "\n" + text,
      function (answer) { reply(String(answer)); done(); },
      function (error) {
        fail(text, String((error && error.message) || error));
        done();
      });
  }

  function post(text) {
    ++inFlight;
    if (text.length <= PROBE_LENGTH) {
      send(text);
      return;
    }
    // A large text is sent only after its envelope has been admitted; one
    // without the envelope the page API writes is not sent at all.
    const envelope = ENVELOPE.exec(text);
    if (envelope === null) {
      fail(text, "The request is malformed");
      done();
      return;
    }
    // The shell answers an admitted envelope with an empty text.
    ask("probe\n" + self.origin + "\n" + location.href + "\n" + envelope[0] + "null}",
        function (answer) {
          if (answer === "") {
            send(text);
            return;
          }
          reply(String(answer));
          done();
        }, function (error) {
          fail(text, String((error && error.message) || error));
          done();
        });
  }

  function onRequest(e) {
    e.stopImmediatePropagation();
    const text = e.detail;
    if (typeof text !== "string") return;
    // Each UTF-16 unit takes at most three bytes of UTF-8; the shell counts
    // the exact bytes.
    if (text.length > MAX_REQUEST_BYTES) {
      fail(text, "The request is too large: at most " + MAX_REQUEST_BYTES + " bytes");
      return;
    }
    if (inFlight < MAX_IN_FLIGHT) post(text);
    else waiting.push(text);
  }

  function onReady(e) {
    e.stopImmediatePropagation();
    const target = e.relatedTarget;
    if (channel !== null || !(target instanceof Element)) return;
    channel = target;
    window.removeEventListener("quilby:ready", onReady, true);
    channel.addEventListener("quilby:request", onRequest);
    channel.dispatchEvent(new Event("quilby:connected"));
  }
  window.addEventListener("quilby:ready", onReady, true);
  window.dispatchEvent(new Event("quilby:hello"));

  // The shell delivers events through this function.
  function deliver(text) {
    if (channel !== null) channel.dispatchEvent(new CustomEvent("quilby:event", { detail: text }));
  }
  if (!byCall) {
    globalThis.__quilbyDeliver = deliver;
    return;
  }
  // In the page's world, where page script could replace them: fixed.
  Object.defineProperty(globalThis, "__quilbyDeliver", { value: deliver });
  Object.defineProperty(globalThis, "__quilbyReply", {
    value: function (number, text) {
      const answered = calls[number];
      if (answered === undefined) return;
      delete calls[number];
      answered(text);
    },
  });
})();
