// What the page knows of the run, and how it reads the data of a native
// message.
'use strict';

(function (Velna) {
  Velna.state = {
    mode: 'install',  // install, update, uninstall or download
    isSuite: false,
    isHighDpi: false,
    applicationName: '',
    entityName: '',
    resources: {},
    installLocation: '',
    defaultInstallLocation: '',  // the folder of the default location
    downloadLocation: '',
    updatedVersion: '',
  };

  // A message's data: JSON object text (or an object); anything else reads
  // as an object without members.
  function parse(raw) {
    if (raw && typeof raw === 'object' && !Array.isArray(raw)) return raw;
    if (typeof raw !== 'string' || raw.trim() === '') return {};
    try {
      const value = JSON.parse(raw);
      return value && typeof value === 'object' && !Array.isArray(value) ? value : {};
    } catch (e) {
      return {};
    }
  }

  // A member as text ('' when absent or not a scalar). With xml set, the
  // value came from messageData and its XML escapes are undone.
  function get(data, key, {xml = false} = {}) {
    const value = data && Object.prototype.hasOwnProperty.call(data, key) ? data[key] : undefined;
    let text = '';
    if (typeof value === 'string') text = value;
    else if (typeof value === 'number' || typeof value === 'boolean') text = String(value);
    return xml ? Velna.text.decodeXmlText(text) : text;
  }

  Velna.data = {parse, get};

  // The address of a resource of the "initialize" map ('' when unknown).
  Velna.resourceUrl = (key) => {
    const path = Velna.state.resources[key];
    return typeof path === 'string' ? Velna.text.fileUrl(path) : '';
  };

  // Sends an answer that the workflow acts on, and shows the waiting screen
  // until its next screen arrives (so an answer cannot be given twice).
  Velna.waitFor = (message, data) => {
    Velna.bridge.send(message, data);
    Velna.text.setText(document.getElementById('spinner-text'), 'PageWaiting');
    Velna.screens.show('spinner');
  };
})(window.Velna);
