#include "framework/bridge_script.hpp"

#include "framework/wire.hpp"

namespace framework {
namespace {

// The page side of the command channel and of events. Kept as plain
// script: it is the one piece of code every page runs before its own.
constexpr std::string_view source = R"js((function (windowLabel, mediaBase) {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__BREVIMARK__')) return;

  const channel = 'ipc://localhost/';
  // Our web process extension's transport: only in the main frame of an
  // interface page, and only when the extension is loaded.
  const transport = Object.prototype.hasOwnProperty.call(window, '__BREVIMARK_TRANSPORT__')
    ? window.__BREVIMARK_TRANSPORT__ : null;
  const callbacks = new Map();
  let nextCallback = 1;

  function transformCallback(callback, once) {
    const id = nextCallback++;
    callbacks.set(id, { callback, once: Boolean(once) });
    return id;
  }
  function unregisterCallback(id) {
    callbacks.delete(id);
  }

  function isBytes(value) {
    return value instanceof ArrayBuffer || ArrayBuffer.isView(value);
  }

  function answer(command, status, type, value, resolve, reject) {
    type = String(type || '').split(';')[0].trim().toLowerCase();
    try {
      if (status === 200) resolve(type === 'application/octet-stream' ? value.buffer : JSON.parse(value));
      else if (status === 400 && type === 'application/json') reject(JSON.parse(value));
      else if (status === 0) reject('command ' + command + ' could not reach the application: ' + value);
      else reject('command ' + command + ' failed with status ' + status);
    } catch (error) {
      reject(error);
    }
  }

  function sendThroughTransport(command, headers, body) {
    const named = {};
    headers.forEach((value, name) => { named[name] = value; });
    return new Promise((resolve, reject) => {
      transport.send(command, JSON.stringify(named), body,
        (status, type, value) => answer(command, status, type, value, resolve, reject));
    });
  }

  // Answers: 200 JSON or bytes resolve; 400 JSON rejects with the value.
  async function invoke(command, args, options) {
    const headers = new Headers((options && options.headers) || {});
    let body;
    if (isBytes(args)) {
      body = args;
      headers.set('Content-Type', 'application/octet-stream');
    } else {
      body = JSON.stringify(args === undefined ? {} : args);
      headers.set('Content-Type', 'application/json');
    }
    if (transport) return sendThroughTransport(command, headers, body);
    let response;
    try {
      response = await fetch(channel + encodeURIComponent(command), { method: 'POST', headers, body });
    } catch (error) {
      throw 'command ' + command + ' could not reach the application: ' + error;
    }
    const type = (response.headers.get('Content-Type') || '').split(';')[0].trim().toLowerCase();
    if (response.status === 200) {
      if (type === 'application/octet-stream') return response.arrayBuffer();
      return JSON.parse(await response.text());
    }
    if (response.status === 400 && type === 'application/json') throw JSON.parse(await response.text());
    throw 'command ' + command + ' failed with status ' + response.status;
  }

  function convertFileSrc(filePath, protocol) {
    return (protocol || 'asset') + '://localhost/' + encodeURIComponent(filePath);
  }

  // Events: handlers live here; the host is told which events this
  // window wants and evaluates dispatch() for them. Besides the events
  // pages and the application send, the host sends every listening page
  // the window events, each payload naming its window in `label`
  // (positions and sizes in physical pixels):
  //   brevimark://window-created         {label}
  //   brevimark://window-focused         {label}
  //   brevimark://window-blurred         {label}
  //   brevimark://window-moved           {label, x, y}
  //   brevimark://window-resized         {label, width, height}
  //   brevimark://window-close-requested {label}  (a notice; the close goes on)
  //   brevimark://window-destroyed       {label}
  const listeners = new Map();

  function dispatch(event, payload) {
    const handlers = listeners.get(event);
    if (!handlers) return;
    for (const [id, handler] of [...handlers]) {
      try {
        handler({ event, id, payload });
      } catch (error) {
        console.error(error);
      }
    }
  }

  async function unlisten(event, id) {
    const handlers = listeners.get(event);
    if (handlers) {
      handlers.delete(id);
      if (handlers.size === 0) listeners.delete(event);
    }
    unregisterCallback(id);
    await invoke('plugin:event|unlisten', { event, eventId: id });
  }

  async function listen(event, handler) {
    const id = transformCallback(handler);
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    try {
      await invoke('plugin:event|listen', { event, handler: id });
    } catch (error) {
      const handlers = listeners.get(event);
      if (handlers) handlers.delete(id);
      unregisterCallback(id);
      throw error;
    }
    return () => unlisten(event, id);
  }

  function emit(event, payload) {
    return invoke('plugin:event|emit', { event, payload: payload === undefined ? null : payload });
  }
  function emitTo(target, event, payload) {
    return invoke('plugin:event|emit_to', { target, event, payload: payload === undefined ? null : payload });
  }

  let events = Object.freeze({ listen, unlisten, emit, emitTo });
  // A frame of the same origin listens through its top page, the one the
  // host dispatches to.
  if (window !== window.top) {
    try {
      if (window.top.__BREVIMARK_EVENTS__) events = window.top.__BREVIMARK_EVENTS__;
    } catch (error) {
      // another origin: this frame keeps its own
    }
  }

  const metadata = Object.freeze({
    currentWindow: Object.freeze({ label: windowLabel }),
    currentWebview: Object.freeze({ windowLabel, label: windowLabel }),
  });

  // The media player cannot read the asset scheme; media elements get the
  // same file from the host's loopback stand-in.
  if (mediaBase) {
    const assetPrefix = 'asset://localhost/';
    const rewrite = (value) => {
      const text = String(value);
      return text.startsWith(assetPrefix) ? mediaBase + text.slice(assetPrefix.length) : text;
    };
    for (const type of [HTMLMediaElement, HTMLSourceElement]) {
      const property = Object.getOwnPropertyDescriptor(type.prototype, 'src');
      Object.defineProperty(type.prototype, 'src', {
        ...property,
        set(value) { property.set.call(this, rewrite(value)); },
      });
    }
    const setAttribute = Element.prototype.setAttribute;
    Element.prototype.setAttribute = function (name, value) {
      if ((this instanceof HTMLMediaElement || this instanceof HTMLSourceElement) &&
          String(name).toLowerCase() === 'src') value = rewrite(value);
      return setAttribute.call(this, name, value);
    };
  }

  function define(name, value) {
    Object.defineProperty(window, name, { value, writable: false, configurable: false, enumerable: false });
  }
  define('__BREVIMARK__', Object.freeze({ invoke, transformCallback, unregisterCallback, convertFileSrc, metadata }));
  define('__BREVIMARK_EVENTS__', events);
  define('__BREVIMARK_IPC__', Object.freeze({ dispatch }));
  define('__BREVIMARK_DESKTOP__', true);
}))js";

}  // namespace

// Closes the script's function expression with a call, so it runs as soon as the page evaluates
// it.
std::string bridge_script(std::string_view window_label, std::string_view media_base) {
  // The label goes in as the JSON text of a string value rather than pasted raw, so its quotes,
  // backslashes or line breaks cannot end the argument early. The label main becomes the argument
  // "main" with its quotes.
  std::string label = wire::json_text(nlohmann::json(std::string(window_label)));
  std::string media = media_base.empty() ? "null" : wire::json_text(nlohmann::json(std::string(media_base)));
  std::string script;
  // The 4 is exactly the four characters "(", ",", ")" and ";" appended below, so the whole text
  // fits in one allocation.
  script.reserve(source.size() + label.size() + media.size() + 4);
  // The result reads (function (windowLabel, mediaBase) {...})("main",null); for window main with
  // no media base.
  script.append(source).append("(").append(label).append(",").append(media).append(");");
  return script;
}

}  // namespace framework
