// The screens that ask before the work starts: proxy sign-in, install
// options, suite options and download options, with the folder chosen in
// the native folder chooser.
'use strict';

(function (Velna) {
  const byId = (id) => document.getElementById(id);
  const {t, setText} = Velna.text;
  const state = Velna.state;

  // ---- locations ----

  // Folders the user chose in this run, so that the dropdown can go back to
  // one of them or to the default location.
  const chosenFolders = [];

  function rememberFolder(path) {
    if (path && !chosenFolders.includes(path)) chosenFolders.push(path);
  }

  function fillLocationSelect(select) {
    select.textContent = '';
    const byDefault = document.createElement('option');
    byDefault.value = '';
    // The default location is named with its folder when the native side
    // gave it.
    byDefault.textContent = state.defaultInstallLocation
        ? Velna.text.format(t('InstallOptionsDefaultLocationAt'), state.defaultInstallLocation)
        : t('InstallOptionsDefaultLocation');
    select.appendChild(byDefault);
    for (const path of chosenFolders) {
      const option = document.createElement('option');
      option.value = path;
      option.textContent = path;
      select.appendChild(option);
    }
    select.value = state.installLocation;
  }

  function renderLocations() {
    fillLocationSelect(byId('install-location'));
    fillLocationSelect(byId('suite-location'));
    const download = byId('download-location');
    if (state.downloadLocation) {
      renderFolderLine(download, state.downloadLocation);
    } else {
      const text = document.createElement('span');
      text.className = 'path-head';
      text.textContent = t('DownloadOptionsDefaultLocation');
      download.replaceChildren(text);
      download.removeAttribute('title');
    }
  }

  // A folder on one line too narrow for it gives way in its middle: the
  // folders above it are cut first ("/home/ana/Dow…/shared-packs"), so the
  // folder's own name stays whole; only a name wider than the line is cut
  // itself. The whole path stays the element's text, and its title.
  function renderFolderLine(element, path) {
    element.textContent = '';
    element.title = path;
    const last = path.replace(/\/+$/, '').lastIndexOf('/');
    const head = document.createElement('span');
    head.className = 'path-head';
    head.textContent = last > 0 ? path.slice(0, last) : '';
    const tail = document.createElement('span');
    tail.className = 'path-tail';
    tail.textContent = last > 0 ? path.slice(last) : path;
    element.append(head, tail);
  }

  // The screen whose Browse opened the folder chooser, until its answer.
  let browsingFrom = null;

  // "pathSelectedInFileBrowser": the folder chooser's answer, the folder of
  // an installed version before the install options show, or the download
  // folder before the download options show. Kept until the options screen
  // needs it. The default location's own folder stays the default entry.
  function pathSelected(data) {
    const path = Velna.data.get(data, 'selectedPath');
    if (state.mode === 'download') {
      state.downloadLocation = path;
    } else if (path && path === state.defaultInstallLocation) {
      state.installLocation = '';
    } else {
      rememberFolder(path);
      state.installLocation = path;
    }
    renderLocations();
    // The chooser's answer: the screen goes on from its main button
    // (Continue), shown, so that Return continues rather than browsing
    // again.
    const answered = browsingFrom === Velna.screens.current;
    browsingFrom = null;
    if (answered) Velna.screens.focusMainButton();
  }

  // The folder chooser starts in the folder the screen shows.
  function browse(defaultPath) {
    browsingFrom = Velna.screens.current;
    Velna.bridge.send('loadFileBrowser', {defaultPath});
  }

  function installBrowseStart() {
    return state.installLocation || state.defaultInstallLocation;
  }

  // ---- languages ----

  function fillLanguages(select, data) {
    const listed = Velna.data.get(data, 'installLanguages', {xml: true}).split(',')
                       .map((code) => code.trim()).filter((code) => code);
    const codes = [...new Set(listed)];
    const preferred = Velna.data.get(data, 'defaultLanguage', {xml: true}).trim();
    if (!codes.length && preferred) codes.push(preferred);
    select.textContent = '';
    for (const code of codes) {
      const option = document.createElement('option');
      option.value = code;
      option.textContent = Velna.text.languageName(code);
      select.appendChild(option);
    }
    select.value = codes.includes(preferred) ? preferred : codes[0] || '';
    select.closest('.field').hidden = codes.length === 0;
  }

  // ---- install options ----

  function showInstallOptions(data) {
    const fixed = Velna.data.get(data, 'locationDropdownDisabled', {xml: true}) === 'true';
    state.defaultInstallLocation = Velna.data.get(data, 'defaultInstallLocation', {xml: true});
    renderLocations();
    byId('install-location').disabled = fixed;
    byId('install-browse').disabled = fixed;
    byId('install-location-fixed').hidden = !fixed;
    fillLanguages(byId('install-language'), data);
    Velna.screens.show('install-options');
  }

  function continueInstallOptions() {
    Velna.waitFor('installOptionsContinueClicked', {
      installLocation: state.installLocation,
      installLanguage: byId('install-language').value,
    });
  }

  // ---- suite options ----

  let suiteProducts = [];

  function iconUrl(product) {
    const path = Velna.data.get(product, state.isHighDpi ? 'iconPath2x' : 'iconPath') ||
                 Velna.data.get(product, 'iconPath');
    return Velna.text.fileUrl(path) || Velna.resourceUrl('productIcon');
  }

  function productsOf(details) {
    if (!details || typeof details !== 'object' || Array.isArray(details)) return [];
    return Object.entries(details)
        .filter(([, product]) => product && typeof product === 'object')
        .map(([key, product], order) => ({key, product, order,
                                          index: Velna.text.toInt(product.productIndex, 1e9)}))
        .sort((a, b) => a.index - b.index || a.order - b.order);
  }

  function productRow(entry, i) {
    const {product} = entry;
    const item = document.createElement('li');
    item.className = 'product-row';
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.className = 'check';
    box.id = 'suite-product-' + i;
    box.checked = Velna.data.get(product, 'isSelected') === 'true';
    box.addEventListener('change', updateSuiteSummary);
    const label = document.createElement('label');
    label.htmlFor = box.id;
    const icon = document.createElement('img');
    icon.className = 'row-icon';
    icon.alt = '';
    icon.width = 20;
    icon.height = 20;
    icon.src = iconUrl(product);
    const name = document.createElement('span');
    name.className = 'row-name';
    name.textContent = Velna.data.get(product, 'productName');
    const size = document.createElement('span');
    size.className = 'row-size';
    size.textContent = Velna.text.formatSize(Velna.data.get(product, 'productSize'));
    label.append(icon, name, size);
    item.append(box, label);
    entry.box = box;
    return item;
  }

  function updateSuiteSummary() {
    let bytes = 0;
    let selected = 0;
    for (const entry of suiteProducts) {
      if (!entry.box.checked) continue;
      selected++;
      const size = Number(Velna.data.get(entry.product, 'productSize'));
      if (Number.isFinite(size) && size > 0) bytes += size;
    }
    setText(byId('suite-total'), 'SuiteOptionsTotalSize', Velna.text.formatSize(bytes));
    byId('suite-none-selected').hidden = selected > 0;
    byId('suite-options-continue').disabled = selected === 0;
  }

  function showSuiteOptions(data) {
    state.isSuite = true;
    suiteProducts = productsOf(data.productDetails);
    const list = byId('suite-products');
    list.textContent = '';
    suiteProducts.forEach((entry, i) => list.appendChild(productRow(entry, i)));
    updateSuiteSummary();
    state.defaultInstallLocation = Velna.data.get(data, 'defaultInstallLocation');
    renderLocations();
    fillLanguages(byId('suite-language'), data);
    Velna.screens.show('suite-options');
  }

  function continueSuiteOptions() {
    const details = [];
    for (const entry of suiteProducts) {
      // The native side finds each product by its key as an element name; a
      // key that cannot be one is left out (the product keeps its choice).
      if (!Velna.xml.isXmlName(entry.key)) {
        Velna.bridge.logWarn('Suite product key is not an XML name; left out of the answer.');
        continue;
      }
      details.push([entry.key, [['isSelected', entry.box.checked ? 'true' : 'false']]]);
    }
    Velna.waitFor('suiteOptionsContinueClicked', Velna.xml.messageData([
      ['installLocation', state.installLocation],
      ['installLanguage', byId('suite-language').value],
      ['productDetails', details],
    ]));
  }

  // ---- download options ----

  function showDownloadOptions() {
    setText(byId('download-options-title'), 'DownloadOptionsTitle', state.applicationName);
    renderLocations();
    Velna.screens.show('download-options');
  }

  function continueDownloadOptions() {
    Velna.waitFor('downloadOptionsContinueClicked',
                  Velna.xml.messageData([['downloadLocation', state.downloadLocation]]));
  }

  // ---- proxy sign-in ----

  function showProxy() {
    byId('proxy-password').value = '';
    byId('proxy-user-hint').hidden = true;
    byId('proxy-user').removeAttribute('aria-invalid');
    Velna.screens.show('proxy');
    byId('proxy-user').focus();
  }

  function submitProxy() {
    const user = byId('proxy-user');
    const password = byId('proxy-password');
    if (!user.value) {
      byId('proxy-user-hint').hidden = false;
      user.setAttribute('aria-invalid', 'true');
      user.focus();
      return;
    }
    const data = {
      userName: user.value,
      password: password.value,
      rememberMe: byId('proxy-remember').checked ? 'true' : 'false',
    };
    password.value = '';
    Velna.waitFor('proxyAlertLoginButtonClicked', data);
  }

  function onSubmit(id, handler) {
    byId(id).addEventListener('submit', (event) => {
      event.preventDefault();
      handler();
    });
  }

  function wire() {
    onSubmit('install-options-form', continueInstallOptions);
    onSubmit('suite-options-form', continueSuiteOptions);
    onSubmit('download-options-form', continueDownloadOptions);
    onSubmit('proxy-form', submitProxy);
    for (const id of ['install-location', 'suite-location']) {
      byId(id).addEventListener('change', (event) => {
        state.installLocation = event.target.value;
        renderLocations();
      });
    }
    byId('install-browse').addEventListener('click', () => browse(installBrowseStart()));
    byId('suite-browse').addEventListener('click', () => browse(installBrowseStart()));
    byId('download-browse').addEventListener('click', () => browse(state.downloadLocation));
  }

  Velna.options = {
    wire, pathSelected, renderLocations, showInstallOptions, showSuiteOptions,
    showDownloadOptions, showProxy,
  };
})(window.Velna);
