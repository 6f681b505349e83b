// The page's dispatch: every message of the native side, by name, and the
// buttons of the simple screens. The page says "documentReady" once it is
// built and gets "initialize" back with the dictionary and the resources.
'use strict';

(function (Velna) {
  const byId = (id) => document.getElementById(id);
  const {t, setText, renderText} = Velna.text;
  const state = Velna.state;
  const get = Velna.data.get;
  const xmlGet = (data, key) => Velna.data.get(data, key, {xml: true});
  const send = (message, data) => Velna.bridge.send(message, data);

  // ---- "initialize" ----

  // Members that the native side writes as objects (or, defensively, as
  // JSON text).
  function objectMember(data, key) {
    const value = data[key];
    if (typeof value === 'string') return Velna.data.parse(value);
    return value && typeof value === 'object' && !Array.isArray(value) ? value : {};
  }

  function localeOf(contentUrl) {
    const q = contentUrl.indexOf('?');
    if (q < 0) return '';
    for (const pair of contentUrl.slice(q + 1).split('&')) {
      if (pair.startsWith('locale=')) return pair.slice(7);
    }
    return '';
  }

  function applyDictionary() {
    for (const element of document.querySelectorAll('[data-i18n]')) {
      renderText(element, t(element.dataset.i18n));
    }
  }

  function applyResources() {
    for (const image of document.querySelectorAll('img[data-resource]')) {
      const url = Velna.resourceUrl(image.dataset.resource);
      if (url) image.src = url;
    }
    const root = document.documentElement.style;
    for (const [name, key] of [['--dropdown-image', 'dropdownsvg'],
                               ['--check-empty-image', 'checkEmpty'],
                               ['--check-full-image', 'checkFull']]) {
      const url = Velna.resourceUrl(key);
      if (url) root.setProperty(name, 'url("' + url + '")');
    }
  }

  function initialize(data) {
    state.resources = objectMember(data, 'resourcePathMap');
    Velna.text.setDictionary(objectMember(data, 'localizationStringMap'));
    const contentUrl = get(data, 'contentURL');
    Velna.text.setLocale(localeOf(contentUrl) || 'en_US');
    state.mode = get(data, 'isVoxrPackageDownloading') === 'true' ? 'download'
               : get(data, 'isUpdate') === 'true' ? 'update'
               : get(data, 'isUninstall') === 'true' ? 'uninstall' : 'install';
    state.isHighDpi = get(data, 'isHighDpi') === 'true';
    state.entityName = get(data, 'entityName');
    state.applicationName = get(data, 'applicationName') || state.entityName;
    document.body.dataset.mode = state.mode;

    applyDictionary();
    applyResources();
    byId('app-name').textContent = state.applicationName;
    // An uninstall cannot stop once it runs: its progress offers no Cancel.
    byId('progress-cancel').hidden = state.mode === 'uninstall';
    document.title = state.applicationName || document.title;
    Velna.options.renderLocations();
    Velna.progress.loadContentFrame(contentUrl);
  }

  // ---- the simple screens ----

  function titled(screen, titleId, key) {
    setText(byId(titleId), key, state.applicationName);
    Velna.screens.show(screen);
  }

  function showSpinner() {
    setText(byId('spinner-text'), 'PageConnecting');
    Velna.screens.show('spinner');
  }

  function showFinish(data, key) {
    byId('install-finish-launch').hidden = xmlGet(data, 'shouldHideProductLaunch') === 'true';
    setText(byId('install-finish-title'), key, state.applicationName);
    const primary = byId('install-finish-launch').hidden ? 'install-finish-close'
                                                         : 'install-finish-launch';
    for (const id of ['install-finish-launch', 'install-finish-close']) {
      byId(id).toggleAttribute('data-autofocus', id === primary);
    }
    Velna.screens.show('install-finish');
  }

  function showUninstallPreferences() {
    setText(byId('uninstall-preferences-text'), 'UninstallPreferencesText', state.applicationName);
    titled('uninstall-preferences', 'uninstall-preferences-title', 'UninstallPreferencesTitle');
  }

  // The file the package was saved as stands on a line of its own: a second
  // download of a package is saved under another name ("Kit(1).zip").
  function showDownloadFinish(data) {
    setText(byId('download-finish-title'), 'DownloadFinishTitle',
            xmlGet(data, 'packageName') || state.applicationName);
    const file = xmlGet(data, 'downloadFilePath');
    const line = byId('download-finish-file');
    line.hidden = !file;
    Velna.text.renderPath(line, file);
    Velna.screens.show('download-finish');
  }

  function showUpdateAvailable(data) {
    const notes = byId('update-description');
    Velna.text.renderRichText(notes, xmlGet(data, 'updateDescriptionHTML'));
    // An update without notes shows no empty "What's new" box.
    const noNotes = notes.textContent.trim() === '';
    notes.hidden = noNotes;
    byId('update-whats-new').hidden = noNotes;
    const version = byId('update-available-version');
    version.hidden = !state.updatedVersion;
    if (state.updatedVersion) setText(version, 'UpdateAvailableVersion', state.updatedVersion);
    titled('update-available', 'update-available-title', 'UpdateAvailableTitle');
  }

  function showQuitting() {
    Velna.screens.closeAll();
    Velna.screens.show('quitting');
  }

  // ---- the suite finish screen ----

  function suiteFinishRow(product) {
    const item = document.createElement('li');
    item.className = 'product-row finish-row';
    const icon = document.createElement('img');
    icon.className = 'row-icon';
    icon.alt = '';
    icon.width = 20;
    icon.height = 20;
    const path = get(product, state.isHighDpi ? 'iconPath2x' : 'iconPath') || get(product, 'iconPath');
    icon.src = Velna.text.fileUrl(path) || Velna.resourceUrl('productIcon');
    const body = document.createElement('div');
    body.className = 'row-body';
    const name = document.createElement('span');
    name.className = 'row-name';
    name.textContent = get(product, 'productName');
    const status = document.createElement('div');
    status.className = 'row-status';
    body.append(name, status);
    item.append(icon, body);

    if (get(product, 'isError') === 'true') {
      item.classList.add('failed');
      renderText(status, Velna.errors.compose(get(product, 'errorType'), get(product, 'errorParam'),
                                              get(product, 'appendParamsAtEnd') === 'true'));
      const code = get(product, 'errorCode');
      if (code) {
        const line = document.createElement('div');
        line.className = 'error-code';
        setText(line, 'ErrorCode', code);
        body.appendChild(line);
      }
      const link = get(product, 'moreInfoLink');
      if (get(product, 'showLearnMoreButton') === 'true' && Velna.text.isWebUrl(link)) {
        item.appendChild(rowButton('ButtonLearnMore', () => send('learnMoreClicked', {url: link})));
      }
    } else {
      setText(status, 'SuiteFinishInstalled');
      if (get(product, 'shouldHideProductLaunch') !== 'true') {
        item.appendChild(rowButton('ButtonLaunch', () => send('suiteProductLaunchClicked', {
          SapCode: get(product, 'sapCode'),
          CodexVersion: get(product, 'codexVersion'),
          Platform: get(product, 'productPlatform'),
        }), name.textContent));
      }
    }
    return item;
  }

  function rowButton(key, action, productName) {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'secondary small';
    button.textContent = t(key);
    if (productName) button.setAttribute('aria-label', t(key) + ' ' + productName);
    button.addEventListener('click', action);
    return button;
  }

  function showSuiteFinish(data) {
    const details = data.productDetails;
    const list = byId('suite-finish-products');
    list.textContent = '';
    if (details && typeof details === 'object' && !Array.isArray(details)) {
      Object.keys(details)
          .filter((key) => details[key] && typeof details[key] === 'object')
          .sort((a, b) => Velna.text.toInt(a, 1e9) - Velna.text.toInt(b, 1e9))
          .forEach((key) => list.appendChild(suiteFinishRow(details[key])));
    }
    Velna.screens.show('suite-finish');
  }

  // ---- the dispatch ----

  const handlers = {
    initialize,
    showSpinnerScreen: showSpinner,
    showProxyAlert: () => Velna.options.showProxy(),
    showNoNetworkScreen: () => Velna.screens.show('no-network'),
    showPIIScreen: () => Velna.screens.show('pii'),
    showMainScreen: (data) => Velna.progress.showMain(data),
    showInstallOptionScreen: (data) => Velna.options.showInstallOptions(data),
    pathSelectedInFileBrowser: (data) => Velna.options.pathSelected(data),
    showSuiteOptionsScreen: (data) => Velna.options.showSuiteOptions(data),
    showDownloadOptionScreen: () => Velna.options.showDownloadOptions(),
    showPackageExpiredScreen: () => Velna.screens.show('package-expired'),
    updateProgress: (data) => Velna.progress.updateProgress(data),
    showCheckingUpdateScreen: () => Velna.screens.show('checking-update'),
    updateCodexVersion: (data) => {
      state.updatedVersion = xmlGet(data, 'updatedCodexVersion');
      Velna.progress.refreshContent();
    },
    showUpdateAvailableScreen: showUpdateAvailable,
    showNoUpdateAvailableScreen: () => titled('no-update', 'no-update-title', 'NoUpdateTitle'),
    showUninstallPreferencesScreen: showUninstallPreferences,
    showLaunchingProductScreen: () => titled('launching', 'launching-text', 'LaunchingText'),
    showQuittingScreen: showQuitting,
    showInstallFinishScreen: (data) => showFinish(data, 'InstallFinishTitle'),
    showUpdateFinishScreen: (data) => showFinish(data, 'UpdateFinishTitle'),
    showSuiteInstallFinishScreen: showSuiteFinish,
    showUninstallFinishScreen: () =>
        titled('uninstall-finish', 'uninstall-finish-title', 'UninstallFinishTitle'),
    showDownloadFinishScreen: showDownloadFinish,
    showErrorAlert: (data) => Velna.errors.showError(data),
    showErrorAlertForPath: (data) => Velna.errors.showPathAlert(data),
    showWarningAlert: (data) => Velna.errors.showWarning(data),
    showQuitConfirmation: (data) => Velna.errors.showQuitConfirmation(data),
  };

  // Called by the native side with two strings: the message name and its
  // data (JSON object text, or empty).
  window.messageFromNative = function messageFromNative(message, data) {
    const name = String(message);
    if (!Object.prototype.hasOwnProperty.call(handlers, name)) {
      Velna.bridge.logWarn('Unknown message from native: ' + name.slice(0, 100));
      return;
    }
    try {
      handlers[name](Velna.data.parse(data));
    } catch (e) {
      Velna.bridge.logError('Failed to handle ' + name + ': ' + (e && e.message));
    }
  };

  // ---- buttons of the simple screens ----

  function on(id, action) {
    byId(id).addEventListener('click', action);
  }

  function wire() {
    for (const button of document.querySelectorAll('[data-action="quit"]')) {
      button.addEventListener('click', () => send('quitClicked'));
    }
    on('no-network-retry', () => Velna.waitFor('retryClicked'));
    on('pii-continue', (event) =>
        Velna.waitFor('piiContinueButtonClicked', {consentButtonLabel: event.currentTarget.textContent}));
    on('package-expired-console', () => send('packageExpiredOpenAdminConsoleClicked'));
    on('update-now', () => Velna.waitFor('updateNowClicked'));
    on('no-update-close', () => Velna.waitFor('noUpdateAvailableCloseClicked'));
    on('uninstall-keep', () => Velna.waitFor('keepUninstallPreferencesClicked'));
    on('uninstall-remove', () => Velna.waitFor('removeUninstallPreferencesClicked'));
    on('install-finish-launch', () => Velna.waitFor('installFinishLaunchClicked'));
    on('install-finish-close', () => Velna.waitFor('installFinishCloseClicked'));
    on('suite-finish-close', () => Velna.waitFor('installFinishCloseClicked'));
    on('uninstall-finish-close', () => Velna.waitFor('UninstallFinishCloseClicked'));
    on('download-finish-close', () => Velna.waitFor('installFinishCloseClicked'));
    on('download-finish-show', () => send('downloadFinishOpenInFinderClicked'));
    Velna.options.wire();
    Velna.errors.wire();
    document.addEventListener('keydown', (event) => {
      if (event.key === 'Escape') Velna.errors.onEscape();
      else if (event.key === 'Enter') pressMainButton(event);
    });
  }

  // Return answers the main button of the open dialog, else of the screen
  // (the one the screen gives the focus to, else its primary button), unless
  // the focus is on a control that takes Return itself (a button, a link, a
  // field, a list). A screen without one (the progress) ignores it.
  function pressMainButton(event) {
    if (event.defaultPrevented || event.altKey || event.ctrlKey || event.metaKey) return;
    if (event.target.closest && event.target.closest('button, a[href], input, select, textarea')) {
      return;
    }
    const top = Velna.screens.topOverlay();
    const container = top ? byId(top) : byId('screen-' + Velna.screens.current);
    if (!container) return;
    const main = Velna.screens.mainButton(container);
    if (!main) return;
    event.preventDefault();
    main.click();
  }

  function start() {
    wire();
    Velna.screens.show('spinner');
    send('documentReady');
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})(window.Velna);
