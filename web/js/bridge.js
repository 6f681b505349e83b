// The page's side of the script bridge. The native side exposes
// window.JSObject with messageFromHtml(message, data) and the five log
// methods; it calls the global messageFromNative(message, data) (main.js).
//
// Every message goes out with exactly two string arguments. A message sent
// before the bridge object is there waits in order for up to ten seconds.
'use strict';

window.Velna = window.Velna || {};

(function (Velna) {
  const pending = [];
  let timer = null;
  const kWaitStepMs = 50;
  const kWaitSteps = 200;

  function bridge() {
    const object = window.JSObject;
    return object && typeof object.messageFromHtml === 'function' ? object : null;
  }

  function flush() {
    const object = bridge();
    if (!object) return false;
    while (pending.length) {
      const [message, data] = pending.shift();
      try {
        object.messageFromHtml(message, data);
      } catch (e) {
        console.error('messageFromHtml failed', e);
      }
    }
    return true;
  }

  // data: undefined or null (empty text), a string (sent as it is: the two
  // XML answers and bare texts) or an object (sent as JSON text).
  function encode(data) {
    if (data === undefined || data === null) return '';
    if (typeof data === 'string') return data;
    return JSON.stringify(data);
  }

  function send(message, data) {
    pending.push([String(message), encode(data)]);
    if (flush() || timer) return;
    let steps = 0;
    timer = setInterval(() => {
      if (flush() || ++steps >= kWaitSteps) {
        clearInterval(timer);
        timer = null;
      }
    }, kWaitStepMs);
  }

  const kMaxLogText = 2000;

  function log(method, text) {
    const object = window.JSObject;
    const fn = object && object[method];
    if (typeof fn !== 'function') return;
    try {
      fn.call(object, String(text).slice(0, kMaxLogText));
    } catch (e) {
      console.error('log failed', e);
    }
  }

  Velna.bridge = {
    send,
    logError: (text) => log('logError', text),
    logWarn: (text) => log('logWarn', text),
    logInfo: (text) => log('logInfo', text),
    logDebug: (text) => log('logDebug', text),
    logTrace: (text) => log('logTrace', text),
  };
})(window.Velna);
