// The one place where the portal talks to the Quilby Portal desktop app.
//
// The app installs the global object `quilby` in every page, before the
// page's own scripts run:
//   quilby.listen(name, handler) -> Promise<unlisten function>
//       the handler gets {event, id, payload}
//   quilby.invoke(command, args) -> Promise<result>, rejected with a text
//   quilby.emit(name, payload)   -> Promise
// In a plain browser there is no such object and every call below is a
// harmless no-op or a rejected promise.

function api() {
  const quilby = window.quilby;
  return quilby && typeof quilby.listen === "function" ? quilby : null;
}

// True when the page runs inside the desktop app.
export function inDesktopApp() {
  return api() !== null;
}

// Calls handler(payload) for every event `name` the app sends while the
// page listens. Resolves to a function that stops listening.
export async function listen(name, handler) {
  const quilby = api();
  if (!quilby) return () => {};
  return quilby.listen(name, (event) => handler(event && typeof event === "object" ? event.payload : event));
}

// Runs a command of the app; rejects with the app's error text.
export function invoke(command, args) {
  const quilby = api();
  if (!quilby) return Promise.reject("Not running in the Quilby Portal desktop app");
  return quilby.invoke(command, args);
}

export function emit(name, payload) {
  const quilby = api();
  if (!quilby) return Promise.resolve();
  return quilby.emit(name, payload);
}
