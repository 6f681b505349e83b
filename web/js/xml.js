// The two answers that the native side forwards as they are
// ("suiteOptionsContinueClicked", "downloadOptionsContinueClicked") are
// messageData XML. They are built with the DOM and XMLSerializer, so no
// value can change the document's structure.
'use strict';

(function (Velna) {
  // fields: an array of [name, value] where value is a string (the
  // element's text) or again such an array (child elements). Throws a
  // DOMException when a name is not an XML name; callers check names first
  // with isXmlName.
  function append(doc, parent, fields) {
    for (const [name, value] of fields) {
      const element = doc.createElement(name);
      if (Array.isArray(value)) {
        append(doc, element, value);
      } else {
        element.textContent = value === undefined || value === null ? '' : String(value);
      }
      parent.appendChild(element);
    }
  }

  function messageData(fields) {
    const doc = document.implementation.createDocument(null, 'messageData', null);
    append(doc, doc.documentElement, fields);
    return new XMLSerializer().serializeToString(doc);
  }

  const probe = document.implementation.createDocument(null, 'probe', null);
  function isXmlName(name) {
    try {
      probe.createElement(String(name));
      return String(name).indexOf(':') < 0;
    } catch (e) {
      return false;
    }
  }

  Velna.xml = {messageData, isXmlName};
})(window.Velna);
