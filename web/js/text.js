// Texts and addresses: the localisation dictionary, texts with parameters,
// the one way data reaches the page (text nodes; never markup), the
// allow-list of the update description, and file addresses of resources.
'use strict';

(function (Velna) {
  let dictionary = {};
  let locale = 'en-US';

  function setDictionary(map) {
    dictionary = map && typeof map === 'object' && !Array.isArray(map) ? map : {};
  }

  // "en_US" (or "en-US") as a language tag; anything odd falls back to en-US.
  function toLanguageTag(name) {
    const tag = String(name || '').replace(/_/g, '-');
    try {
      return Intl.getCanonicalLocales(tag)[0] || 'en-US';
    } catch (e) {
      return 'en-US';
    }
  }

  function setLocale(name) {
    locale = toLanguageTag(name);
    document.documentElement.lang = locale;
  }

  // The dictionary's text of a key: member "message" of member `key`; empty
  // when absent.
  function t(key) {
    const entry = Object.prototype.hasOwnProperty.call(dictionary, key) ? dictionary[key] : null;
    return entry && typeof entry.message === 'string' ? entry.message : '';
  }

  function has(key) {
    return t(key) !== '';
  }

  // Replaces {0}, {1}... by the parameters (plain text in, plain text out).
  function format(text, ...params) {
    return String(text).replace(/\{(\d+)\}/g, (all, n) =>
      n < params.length && params[n] !== undefined && params[n] !== null ? String(params[n]) : '');
  }

  // Writes text into an element as text nodes; "<br>" (the line breaks that
  // native error parameters carry) and new lines become <br> elements.
  // Nothing else is ever read as markup.
  function renderText(element, text) {
    element.textContent = '';
    const parts = String(text).split(/<br\s*\/?>|\r?\n/i);
    parts.forEach((part, i) => {
      if (i > 0) element.appendChild(document.createElement('br'));
      if (part) element.appendChild(document.createTextNode(part));
    });
  }

  function setText(element, key, ...params) {
    renderText(element, format(t(key), ...params));
  }

  // A file's path breaks only after a "/": each folder's name with the "/"
  // that ends it is one piece, which a line never splits (after a hyphen or
  // at a blank of a name, the two halves would read as two paths). Only a
  // name longer than the whole line breaks inside. The text stays the path.
  function appendPath(element, path) {
    for (const piece of String(path).match(/[^/]*\/|[^/]+$/g) || []) {
      const span = document.createElement('span');
      span.className = 'path-piece';
      span.textContent = piece;
      element.appendChild(span);
    }
  }

  function renderPath(element, path) {
    element.textContent = '';
    appendPath(element, path);
  }

  // The text of `key` with `path` in place of its "{0}".
  function setTextWithPath(element, key, path) {
    const text = t(key);
    const at = text.indexOf('{0}');
    if (at < 0) {
      renderText(element, text);
      return;
    }
    element.textContent = '';
    if (at > 0) element.appendChild(document.createTextNode(text.slice(0, at)));
    appendPath(element, path);
    if (at + 3 < text.length) element.appendChild(document.createTextNode(text.slice(at + 3)));
  }

  // Values that came to the page as messageData keep their XML escapes
  // ("&amp;", "&#233;"): this turns them back into the text they stand for.
  const kEntities = {lt: '<', gt: '>', amp: '&', quot: '"', apos: "'"};
  function decodeXmlText(text) {
    return String(text).replace(/&(#x[0-9a-fA-F]{1,6}|#[0-9]{1,7}|lt|gt|amp|quot|apos);/g,
                                (all, name) => {
      if (name[0] !== '#') return kEntities[name];
      const code = name[1] === 'x' ? parseInt(name.slice(2), 16) : parseInt(name.slice(1), 10);
      return code > 0 && code <= 0x10ffff && !(code >= 0xd800 && code <= 0xdfff)
                 ? String.fromCodePoint(code) : all;
    });
  }

  // ---- the update description: a strict allow-list ----

  const kAllowed = new Set(['P', 'BR', 'B', 'STRONG', 'I', 'EM', 'U', 'UL', 'OL', 'LI']);
  // Elements whose content is never text for the reader.
  const kDropped = new Set(['SCRIPT', 'STYLE', 'TEMPLATE', 'IFRAME', 'OBJECT', 'EMBED', 'SVG',
                            'MATH', 'NOSCRIPT', 'HEAD', 'TITLE', 'META', 'LINK', 'FRAME',
                            'FRAMESET', 'NOEMBED', 'XMP', 'TEXTAREA', 'SELECT']);
  const kMaxDepth = 16;

  // Copies the allowed structure of `from` (a node of an inert document)
  // into `to` (a node of this page): allowed elements without any attribute,
  // the text of other elements, nothing of the dropped ones.
  function copyAllowed(from, to, depth) {
    for (const node of from.childNodes) {
      if (node.nodeType === Node.TEXT_NODE) {
        to.appendChild(document.createTextNode(node.nodeValue));
      } else if (node.nodeType === Node.ELEMENT_NODE) {
        const name = node.nodeName.toUpperCase();
        if (kDropped.has(name)) continue;
        if (depth >= kMaxDepth) {
          to.appendChild(document.createTextNode(node.textContent));
        } else if (kAllowed.has(name)) {
          const copy = document.createElement(name.toLowerCase());
          copyAllowed(node, copy, depth + 1);
          to.appendChild(copy);
        } else {
          copyAllowed(node, to, depth + 1);
        }
      }
    }
  }

  // The description is sections joined by "#@##@#" (the product's own text,
  // then its dependencies'); each non-empty section becomes one block.
  function renderRichText(element, html) {
    element.textContent = '';
    const sections = String(html).split('#@##@#').map((s) => s.trim()).filter((s) => s);
    for (const section of sections) {
      // DOMParser documents run no script and load nothing.
      const inert = new DOMParser().parseFromString(section, 'text/html');
      const block = document.createElement('div');
      block.className = 'rich-section';
      copyAllowed(inert.body, block, 0);
      element.appendChild(block);
    }
  }

  // ---- addresses ----

  function encodePath(path) {
    return path.split('/').map(encodeURIComponent).join('/');
  }

  // A resource's file path (absolute, or relative to the page) as an
  // address: every character outside a path segment's own is escaped, so
  // no path can become another scheme, a query or a CSS token.
  function fileUrl(path) {
    if (typeof path !== 'string' || path === '' || path.includes('\0')) return '';
    return path.startsWith('/') ? 'file://' + encodePath(path) : encodePath(path);
  }

  // The content page's address: a file path with a query of key=value pairs.
  // The values are read whether or not the native side escaped them, and
  // written again escaped.
  function contentUrl(text) {
    if (typeof text !== 'string' || text === '') return '';
    const q = text.indexOf('?');
    const base = fileUrl(q < 0 ? text : text.slice(0, q));
    if (!base || q < 0) return base;
    const params = new URLSearchParams();
    for (const pair of text.slice(q + 1).split('&')) {
      if (!pair) continue;
      const eq = pair.indexOf('=');
      const key = eq < 0 ? pair : pair.slice(0, eq);
      const value = eq < 0 ? '' : pair.slice(eq + 1);
      params.append(safeDecode(key), safeDecode(value));
    }
    return base + '?' + params.toString();
  }

  function safeDecode(text) {
    try {
      return decodeURIComponent(text);
    } catch (e) {
      return text;
    }
  }

  // Only web addresses leave the page (learn-more links).
  function isWebUrl(text) {
    try {
      const url = new URL(String(text));
      return url.protocol === 'https:' || url.protocol === 'http:';
    } catch (e) {
      return false;
    }
  }

  // ---- numbers and names ----

  // An install size in bytes, in the locale's own units.
  function formatSize(bytes) {
    const n = Number(bytes);
    if (!Number.isFinite(n) || n < 0 || String(bytes).trim() === '') return '';
    const units = ['byte', 'kilobyte', 'megabyte', 'gigabyte', 'terabyte'];
    let value = n;
    let i = 0;
    while (value >= 1000 && i < units.length - 1) {
      value /= 1000;
      i++;
    }
    try {
      return new Intl.NumberFormat(locale, {style: 'unit', unit: units[i], unitDisplay: 'short',
                                            maximumFractionDigits: i >= 3 ? 1 : 0}).format(value);
    } catch (e) {
      return String(Math.round(value)) + ' ' + units[i];
    }
  }

  // "fr_FR" as the language's name in the interface's language.
  function languageName(code) {
    try {
      const names = new Intl.DisplayNames([locale], {type: 'language'});
      return names.of(toLanguageTag(code)) || String(code);
    } catch (e) {
      return String(code);
    }
  }

  function toInt(text, fallback) {
    const n = Number.parseInt(String(text), 10);
    return Number.isFinite(n) ? n : fallback;
  }

  Velna.text = {
    setDictionary, setLocale, t, has, format, renderText, setText, renderPath, setTextWithPath,
    decodeXmlText,
    renderRichText, fileUrl, contentUrl, isWebUrl, formatSize, languageName, toInt,
    get locale() {
      return locale;
    },
  };
})(window.Velna);
