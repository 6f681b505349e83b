// The content page: what it shows comes from its address (product name and
// version, or the package name) and from one message of the main page (the
// texts in the interface's language and the icon). All of it as text.
'use strict';

(function () {
  const params = new URLSearchParams(window.location.search);
  const byId = (id) => document.getElementById(id);
  const packageName = params.get('packageName');
  const productName = packageName !== null ? packageName : params.get('productName') || '';
  const listedVersion = packageName !== null ? '' : params.get('productVersion') || '';
  const hideVersion = params.get('hideVersion') === 'true';
  const locale = (params.get('locale') || '').replace(/_/g, '-');
  const highDpi = params.get('isHighDpi') === 'true';

  try {
    document.documentElement.lang = Intl.getCanonicalLocales(locale)[0] || 'en-US';
  } catch (e) {
    document.documentElement.lang = 'en-US';
  }
  document.body.classList.toggle('high-dpi', highDpi);

  byId('content-name').textContent = productName;

  const format = (text, value) => String(text).replace(/\{0\}/g, () => value);

  // Only a file address may become the icon.
  const isFileUrl = (text) => {
    try {
      return new URL(text).protocol === 'file:';
    } catch (e) {
      return false;
    }
  };

  window.addEventListener('message', (event) => {
    if (event.source !== window.parent) return;
    const data = event.data;
    if (!data || typeof data !== 'object' || data.kind !== 'velna-content') return;
    const strings = data.strings && typeof data.strings === 'object' ? data.strings : {};
    const text = (key) => (typeof strings[key] === 'string' ? strings[key] : '');
    // An update names the version it installs; the address names the one
    // the run started from.
    const version = packageName === null && typeof data.version === 'string' && data.version
        ? data.version : listedVersion;
    const versionLine = byId('content-version');
    versionLine.hidden = !version || hideVersion;
    if (!versionLine.hidden) versionLine.textContent = format(text('ContentVersion'), version);
    byId('content-tagline').textContent =
        format(text(packageName !== null ? 'ContentPackage' : 'ContentTagline'), productName);
    const icon = packageName !== null ? data.appIcon : data.productIcon;
    if (typeof icon === 'string' && isFileUrl(icon)) byId('content-icon').src = icon;
  });
})();
