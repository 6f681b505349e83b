// Test support for the page tests: Debian's Chromium driven by
// playwright-core, a stand-in for the native bridge object, the messages the
// native side sends, and screenshots kept under the build tree.
//
// Environment (set by the CTest registration):
//   VELNA_WEB_NODE_MODULES  folder whose node_modules holds playwright-core
//   VELNA_WEB_ARTIFACTS     folder for the screenshots (made when missing)
//   VELNA_CHROMIUM          the browser (default /usr/bin/chromium)

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {after, before} from 'node:test';
import {createRequire} from 'node:module';
import {fileURLToPath, pathToFileURL} from 'node:url';

export const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

function playwright() {
  const modules = process.env.VELNA_WEB_NODE_MODULES;
  if (!modules) throw new Error('VELNA_WEB_NODE_MODULES is not set (run the tests through ctest)');
  return createRequire(path.join(modules, 'package.json'))('playwright-core');
}

export const artifactsDir = process.env.VELNA_WEB_ARTIFACTS ||
                            fs.mkdtempSync(path.join(os.tmpdir(), 'velna-web-artifacts-'));

export function readDictionary(locale) {
  return JSON.parse(fs.readFileSync(path.join(webDir, 'Dictionary', `${locale}.json`), 'utf8'));
}

// The resource table the native side sends, with the files of web/images;
// the ten rows with a 2x variant take it on a high-resolution screen.
export function resourcePathMap(highDpi, extra = {}) {
  const at = (...parts) => path.join(webDir, ...parts);
  const two = (name, ext) => at('images', `${name}${highDpi ? '2x' : ''}.${ext}`);
  return {
    mainhtml: at('main.html'),
    contenthtml: at('content.html'),
    dropdownsvg: at('images', 'dropdown.svg'),
    folderopen: at('images', 'folder-open.svg'),
    velnalogo: at('images', 'velnalogo.svg'),
    alert: at('images', 'alert.svg'),
    appIcon: two('appIcon', 'png'),
    productIcon: two('productIcon', 'png'),
    qvIcon: two('qvIcon', 'png'),
    cancelButton: two('cancelButton', 'png'),
    errorIcon: two('errorIcon', 'png'),
    checkEmpty: two('checkEmpty', 'png'),
    checkFull: two('checkFull', 'png'),
    dropdown: two('dropdown', 'png'),
    spinner: two('spinner', 'gif'),
    transparent: at('images', 'transparent.gif'),
    ...extra,
  };
}

export const kProductName = 'Velna Quartz';
export const kProductVersion = '4.2.0';

// The "initialize" object for a run of the given mode.
export function initializeData({mode = 'install', locale = 'en_US', highDpi = false,
                                name = kProductName, extraResources = {}} = {}) {
  const query = mode === 'download'
      ? `?locale=${locale}&isHighDpi=${highDpi}&packageName=${encodeURIComponent(name)}`
      : `?sapCode=QRTZ&locale=${locale}&isHighDpi=${highDpi}&hideVersion=false` +
        `&productName=${encodeURIComponent(name)}&productVersion=${kProductVersion}&carouselType=`;
  return {
    entityName: name,
    platform: 'mac',
    contentURL: path.join(webDir, 'content.html') + query,
    resourcePathMap: resourcePathMap(highDpi, extraResources),
    localizationStringMap: readDictionary(locale),
    isUninstall: String(mode === 'uninstall'),
    isUpdate: String(mode === 'update'),
    isVoxrPackageDownloading: String(mode === 'download'),
    applicationName: name,
    isHighDpi: String(highDpi),
    isNonQV: 'false',
  };
}

// Stand-in for the native bridge object: records every call.
function bridgeShim() {
  window.__velna = {sent: [], logs: []};
  const log = (level) => function (text) {
    window.__velna.logs.push({level, text, argc: arguments.length});
  };
  window.JSObject = {
    messageFromHtml: function (message, data) {
      window.__velna.sent.push({message, data, argc: arguments.length,
                                types: [typeof message, typeof data]});
    },
    logError: log('error'),
    logWarn: log('warn'),
    logInfo: log('info'),
    logDebug: log('debug'),
    logTrace: log('trace'),
  };
}

function chromiumArgs(userDataDir) {
  return ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
          '--disable-component-update', '--disable-sync', `--user-data-dir=${userDataDir}`];
}

// One browser with its own fresh profile. scale: the device pixel ratio.
export async function launch({scale = 1, width = 720, height = 520} = {}) {
  const {chromium} = playwright();
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'velna-web-profile-'));
  const isRoot = typeof process.getuid === 'function' && process.getuid() === 0;
  // launchPersistentContext passes the profile as --user-data-dir itself.
  const args = chromiumArgs(profile).filter((a) => !a.startsWith('--user-data-dir='));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.VELNA_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    chromiumSandbox: !isRoot,  // --no-sandbox only as root
    args,
    // The browser's home, cache and settings stay in the temporary profile.
    env: {...process.env, HOME: profile, XDG_CACHE_HOME: path.join(profile, 'cache'),
          XDG_CONFIG_HOME: path.join(profile, 'config')},
    deviceScaleFactor: scale,
    viewport: {width, height},
    offline: false,
  });
  // Nothing leaves the machine: the pages only ever load files.
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (url.startsWith('file:') || url.startsWith('data:') || url.startsWith('about:')) {
      return route.continue();
    }
    return route.abort();
  });
  await context.addInitScript(bridgeShim);
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profile, {recursive: true, force: true});
    },
  };
}

export class Installer {
  constructor(page) {
    this.page = page;
    this.problems = [];
    page.on('pageerror', (error) => this.problems.push(`page error: ${error.message}`));
    page.on('console', (message) => {
      if (message.type() === 'error') this.problems.push(`console: ${message.text()}`);
    });
  }

  // Opens main.html, waits for "documentReady" and answers with "initialize".
  static async open(browser, options = {}) {
    const page = await browser.context.newPage();
    const installer = new Installer(page);
    await page.goto(pathToFileURL(path.join(webDir, 'main.html')).href);
    await installer.waitForSent('documentReady');
    if (options.initialize !== false) {
      await installer.native('initialize', initializeData(options));
    }
    return installer;
  }

  // As the native side calls the page: both arguments strings, the data a
  // compact JSON text ending in a new line (or empty).
  async native(message, data) {
    const text = data === undefined ? '' : typeof data === 'string' ? data
                                                                     : JSON.stringify(data) + '\n';
    await this.page.evaluate(([m, d]) => window.messageFromNative(m, d), [message, text]);
  }

  async sent() {
    return this.page.evaluate(() => window.__velna.sent);
  }

  async logs() {
    return this.page.evaluate(() => window.__velna.logs);
  }

  async clearSent() {
    await this.page.evaluate(() => {
      window.__velna.sent.length = 0;
    });
  }

  async waitForSent(message) {
    await this.page.waitForFunction(
        (m) => window.__velna && window.__velna.sent.some((s) => s.message === m), message);
  }

  // The id of the one visible screen ("screen-…"), and the open dialogs.
  async visibleScreens() {
    return this.page.evaluate(() =>
        [...document.querySelectorAll('#screens > .screen')].filter((s) => !s.hidden).map((s) => s.id));
  }

  async openDialogs() {
    return this.page.evaluate(() =>
        [...document.querySelectorAll('.overlay')].filter((o) => !o.hidden).map((o) => o.id));
  }

  async text(selector) {
    return this.page.locator(selector).innerText();
  }

  async screenshot(name) {
    fs.mkdirSync(artifactsDir, {recursive: true});
    // Let images and frames settle; the spinner and the bar keep moving.
    await this.page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));
    await this.page.screenshot({path: path.join(artifactsDir, `${name}.png`), animations: 'disabled'});
  }

  async close() {
    await this.page.close();
  }
}

// An error's page data as the native side builds it.
export function errorPage(fields = {}) {
  return {
    errorType: 'InitErrorGeneric', showRetry: 'false', showContinue: 'false',
    showLearnMoreButton: 'false', errorCode: '', errorParam: '', errorTitle: '',
    moreInfoLink: '', appendParamsAtEnd: '', ...fields,
  };
}

export function pathAlert(fields = {}) {
  return {
    errorCode: '133', alertTitle: 'ProductInstallationTitlediskSpaceErr',
    alertText: 'ProductInstallationdiskSpaceErr3', leftBtnText: 'Quit', rightBtnText: 'Retry',
    installLocation: '/opt/Velna/Quartz', showAlertIcon: 'true', errorParam: '2.1 GB more needed',
    moreInfoLink: '', errorParamType: '1', ...fields,
  };
}

// A suite's product details as the native side builds them.
export function suiteProduct(index, sapCode, name, size, selected = 'true', extra = {}) {
  return {
    productName: name, productSize: String(size), productPlatform: 'linux64', sapCode,
    codexVersion: '1.0.0', iconPath: '', iconPath2x: '', isSelected: selected,
    productIndex: String(index), ...extra,
  };
}

// One browser for the tests of a describe block: call inside describe; the
// returned function gives the browser inside the tests.
export function sharedBrowser(options = {}) {
  let browser = null;
  before(async () => {
    browser = await launch(options);
  });
  after(async () => {
    await browser.close();
  });
  return () => browser;
}

// Opens the installer page, runs body with it and closes the page, also when
// body fails.
export async function withInstaller(browser, options, body) {
  const installer = await Installer.open(browser, options);
  try {
    await body(installer);
  } finally {
    await installer.close();
  }
}
