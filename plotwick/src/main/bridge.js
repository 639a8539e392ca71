// The page's bridge to the program, placed in the page before its own script
// runs. The page sees one frozen global, `plotwick`:
//   invoke(cmd, args)      a promise of the command's answer; rejected with
//                          the program's error text
//   listen(event, cb)      cb({event, payload}) for every event of that name;
//                          a promise of a function that stops listening
//   onDragDropEvent(cb)    cb({event: "drag-drop", payload: {type, paths,
//                          position}}) for the window's drag-and-drop events
// Calls go to the program through the script-message handler "plotwick" as
// JSON text; answers, events and drops come back through the non-writable
// global `__plotwickNative`, which only the program calls.
(() => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, 'plotwick')) return;

  const pending = new Map();
  const listeners = new Map();
  const dropListeners = new Set();
  let nextId = 1;

  const deliver = (callback, value) => {
    try {
      callback(value);
    } catch (err) {
      console.error(err);
    }
  };

  const post = (message) => {
    const handlers = window.webkit && window.webkit.messageHandlers;
    if (!handlers || !handlers.plotwick) throw new Error('the program cannot be reached from this page');
    handlers.plotwick.postMessage(JSON.stringify(message));
  };

  const native = Object.freeze({
    settle(id, ok, value) {
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      if (ok) call.resolve(value);
      else call.reject(value);
    },
    emit(event, payload) {
      const set = listeners.get(event);
      if (!set) return;
      for (const callback of [...set]) deliver(callback, { event, payload });
    },
    dragDrop(payload) {
      for (const callback of [...dropListeners]) deliver(callback, { event: 'drag-drop', payload });
    },
  });

  const invoke = (cmd, args) =>
    new Promise((resolve, reject) => {
      if (typeof cmd !== 'string') {
        reject('a command name must be a string');
        return;
      }
      const id = nextId++;
      pending.set(id, { resolve, reject });
      try {
        post({ id, cmd, args: args === undefined ? {} : args });
      } catch (err) {
        pending.delete(id);
        reject(String(err && err.message ? err.message : err));
      }
    });

  const listen = (event, callback) => {
    if (typeof event !== 'string' || typeof callback !== 'function')
      return Promise.reject('listen needs an event name and a function');
    if (!listeners.has(event)) listeners.set(event, new Set());
    const set = listeners.get(event);
    const entry = (value) => callback(value);
    set.add(entry);
    return Promise.resolve(() => set.delete(entry));
  };

  const onDragDropEvent = (callback) => {
    if (typeof callback !== 'function') return Promise.reject('onDragDropEvent needs a function');
    const entry = (value) => callback(value);
    dropListeners.add(entry);
    return Promise.resolve(() => dropListeners.delete(entry));
  };

  Object.defineProperty(window, '__plotwickNative', { value: native });
  Object.defineProperty(window, 'plotwick', { value: Object.freeze({ invoke, listen, onDragDropEvent }) });
})();
