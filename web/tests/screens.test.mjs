// Every native message renders its screen, in English at 1x and in French at
// 2x, with a screenshot of each kept as a test artefact; every text the page
// asks for is in the dictionary.

import {after, before, describe, test} from 'node:test';
import assert from 'node:assert/strict';
import {Installer, errorPage, launch, pathAlert, readDictionary, suiteProduct} from './harness.mjs';

const progressData = {
  productName: 'Velna Quartz', totalProducts: '3', currProductInProgress: '2',
  productProgress: '40', progress: '57', minutesLeftMin: '4', minutesLeftMax: '6',
  isSuite: 'true', isCoreComponentInstalling: 'false',
};

const suiteDetails = {
  productDetails: {
    'QRTZ-linux64-1.0.0': suiteProduct(0, 'QRTZ', 'Velna Quartz', 1_250_000_000),
    'OPAL-linux64-1.0.0': suiteProduct(1, 'OPAL', 'Velna Opal', 480_000_000, 'false'),
    'JADE-linux64-1.0.0': suiteProduct(2, 'JADE', 'Velna Jade', 90_000_000),
  },
  installLanguages: 'en_US,fr_FR,de_DE', defaultLanguage: 'fr_FR',
};

const suiteFinish = {
  productDetails: {
    0: {...suiteProduct(0, 'QRTZ', 'Velna Quartz', 1), shouldHideProductLaunch: 'false'},
    1: {...suiteProduct(1, 'JADE', 'Velna Jade', 1), shouldHideProductLaunch: 'false',
        isError: 'true', errorType: 'ProductInstallationInitializeFailed', errorParam: 'Velna Jade',
        errorCode: '106', appendParamsAtEnd: '', moreInfoLink: '', showRetry: 'false',
        showContinue: 'false', showLearnMoreButton: 'false', isRetryable: 'false'},
  },
};

// name, mode, messages to send, the screen (or dialog) shown, and for each
// element a dictionary key (with its parameters) whose text it must show.
const cases = [
  ['spinner', 'install', [['showSpinnerScreen']], 'screen-spinner',
   {'#spinner-text': ['PageConnecting']}],
  ['proxy-login', 'install', [['showProxyAlert']], 'screen-proxy',
   {'#proxy-title': ['ProxyTitle'], 'label[for="proxy-remember"]': ['ProxyRememberMe']}],
  ['no-network', 'install', [['showNoNetworkScreen']], 'screen-no-network',
   {'#no-network-title': ['NoNetworkTitle']}],
  ['consent', 'install', [['showPIIScreen']], 'screen-pii', {'#pii-title': ['PIITitle']}],
  ['main', 'install', [['showMainScreen', {isCoreComponentInstalling: 'true', isSuite: 'false'}]],
   'screen-progress',
   {'#progress-title': ['ProgressInstalling', 'Velna Quartz'],
    '#progress-phase-text': ['ProgressCoreComponents']}],
  ['install-options', 'install',
   [['pathSelectedInFileBrowser', {selectedPath: '/opt/Velna/Quartz 4'}],
    ['showInstallOptionScreen', {installLanguages: 'en_US,fr_FR', defaultLanguage: 'en_US',
                                 locationDropdownDisabled: 'true'}]],
   'screen-install-options',
   {'#install-options-title': ['InstallOptionsTitle'],
    '#install-location-fixed': ['InstallOptionsLocationFixed']}],
  ['suite-options', 'install', [['showSuiteOptionsScreen', suiteDetails]], 'screen-suite-options',
   {'#suite-options-title': ['SuiteOptionsTitle']}],
  ['download-options', 'download', [['showDownloadOptionScreen']], 'screen-download-options',
   {'#download-options-title': ['DownloadOptionsTitle', 'Velna Quartz'],
    '#download-location': ['DownloadOptionsDefaultLocation']}],
  ['package-expired', 'download', [['showPackageExpiredScreen']], 'screen-package-expired',
   {'#package-expired-title': ['PackageExpiredTitle']}],
  ['progress', 'install', [['updateProgress', progressData]], 'screen-progress',
   {'#progress-title': ['ProgressInstalling', 'Velna Quartz'], '#progress-percent': ['ProgressPercent', 57],
    '#progress-count': ['ProgressProductCount', 2, 3], '#progress-minutes': ['ProgressMinutesLeft', 4, 6]}],
  ['progress-core-components', 'install',
   [['updateProgress', {...progressData, isSuite: 'false', totalProducts: '1', currProductInProgress: '1',
                        progress: '12', minutesLeftMin: '0', minutesLeftMax: '0',
                        isCoreComponentInstalling: 'true'}]],
   'screen-progress', {'#progress-phase-text': ['ProgressCoreComponents'], '#progress-count': [''],
                       '#progress-minutes': ['']}],
  ['progress-uninstall', 'uninstall',
   [['updateProgress', {...progressData, isSuite: 'false', totalProducts: '1', minutesLeftMin: '0',
                        minutesLeftMax: '2'}]],
   'screen-progress', {'#progress-title': ['ProgressUninstalling', 'Velna Quartz'],
                       '#progress-minutes': ['ProgressMinutesLessThan', 2]}],
  ['progress-download', 'download', [['updateProgress', {progress: '30', minutesLeftMin: '10000',
                                                         minutesLeftMax: '10002', isSuite: 'false',
                                                         isCoreComponentInstalling: 'false'}]],
   'screen-progress', {'#progress-title': ['ProgressDownloading', 'Velna Quartz'],
                       '#progress-minutes': ['']}],
  ['checking-update', 'update', [['showCheckingUpdateScreen']], 'screen-checking-update',
   {'#checking-update-text': ['CheckingUpdateText']}],
  ['update-available', 'update',
   [['updateCodexVersion', {updatedCodexVersion: '4.3.0'}],
    ['showUpdateAvailableScreen',
     {updateDescriptionHTML: '&lt;p&gt;Faster &lt;b&gt;start&lt;/b&gt;&lt;/p&gt;#@##@#Core fixes'}]],
   'screen-update-available',
   {'#update-available-title': ['UpdateAvailableTitle', 'Velna Quartz'],
    '#update-available-version': ['UpdateAvailableVersion', '4.3.0']}],
  ['no-update', 'update', [['showNoUpdateAvailableScreen']], 'screen-no-update',
   {'#no-update-title': ['NoUpdateTitle', 'Velna Quartz']}],
  ['uninstall-preferences', 'uninstall', [['showUninstallPreferencesScreen']],
   'screen-uninstall-preferences',
   {'#uninstall-preferences-text': ['UninstallPreferencesText', 'Velna Quartz']}],
  ['launching', 'install', [['showLaunchingProductScreen']], 'screen-launching',
   {'#launching-text': ['LaunchingText', 'Velna Quartz']}],
  ['quitting', 'install', [['showQuitConfirmation'], ['showQuittingScreen']], 'screen-quitting',
   {'#quitting-text': ['QuittingText']}],
  ['install-finish', 'install', [['showInstallFinishScreen', {shouldHideProductLaunch: 'false'}]],
   'screen-install-finish', {'#install-finish-title': ['InstallFinishTitle', 'Velna Quartz']}],
  ['update-finish', 'update', [['showUpdateFinishScreen', {shouldHideProductLaunch: 'true'}]],
   'screen-install-finish', {'#install-finish-title': ['UpdateFinishTitle', 'Velna Quartz']}],
  ['suite-finish', 'install', [['showSuiteInstallFinishScreen', suiteFinish]], 'screen-suite-finish',
   {'#suite-finish-title': ['SuiteFinishTitle']}],
  ['uninstall-finish', 'uninstall', [['showUninstallFinishScreen']], 'screen-uninstall-finish',
   {'#uninstall-finish-title': ['UninstallFinishTitle', 'Velna Quartz']}],
  ['download-finish', 'download', [['showDownloadFinishScreen', {packageName: 'Design Team Pack'}]],
   'screen-download-finish', {'#download-finish-title': ['DownloadFinishTitle', 'Design Team Pack']}],
  ['error-retry', 'install',
   [['showErrorAlert', errorPage({errorType: 'ZEPInstallAdminError', showRetry: 'true',
                                  errorCode: '24', errorTitle: 'RetryInstallationTitle'})]],
   'screen-error',
   {'#error-title': ['RetryInstallationTitle'], '#error-text': ['ZEPInstallAdminError'],
    '#error-code': ['ErrorCode', '24']}],
  ['error-conflict', 'install',
   [['showErrorAlert', errorPage({errorType: 'ProductInstallationconflictingProcessErr',
                                  showContinue: 'true', errorCode: '131',
                                  errorTitle: 'ProductInstallationTitleConflict',
                                  errorParam: '<br>- Velna Draw<br>- Velna Notes<br>',
                                  appendParamsAtEnd: 'true', showSkipButton: 'true'})]],
   'screen-error', {'#error-title': ['ProductInstallationTitleConflict']}],
  ['error-learn-more', 'install',
   [['showErrorAlert', errorPage({errorType: 'InitErrorIncompatibleHardware', showLearnMoreButton: 'true',
                                  errorCode: '195', errorParam: 'A graphics card with 2 GB',
                                  moreInfoLink: 'https://help.velna.test/requirements'})]],
   'screen-error',
   {'#error-title': ['InstallationFailedTitle'],
    '#error-text': ['InitErrorIncompatibleHardware', 'A graphics card with 2 GB']}],
  ['error-update-mode', 'update',
   [['showErrorAlert', errorPage({errorType: 'ProductUpdateInitializeFailed', errorCode: '106',
                                  errorParam: 'Velna Quartz'})]],
   'screen-error', {'#error-title': ['UpdateFailedTitle'],
                    '#error-text': ['ProductUpdateInitializeFailed', 'Velna Quartz']}],
  ['path-alert', 'install', [['updateProgress', progressData], ['showErrorAlertForPath', pathAlert()]],
   'overlay-path-alert',
   {'#path-alert-title': ['ProductInstallationTitlediskSpaceErr'],
    '#path-alert-location': ['PathAlertLocation', '/opt/Velna/Quartz'],
    '#path-alert-left': ['ButtonQuit'], '#path-alert-right': ['ButtonRetry']}],
  ['location-warning', 'install',
   [['showInstallOptionScreen', {installLanguages: 'en_US', defaultLanguage: 'en_US'}],
    ['showWarningAlert', {errorTitle: 'ProductInstallationTitleInvalidPath',
                          errorType: 'InstallLocationFlashPathErr'}]],
   'overlay-warning',
   {'#warning-title': ['ProductInstallationTitleInvalidPath'],
    '#warning-text': ['InstallLocationFlashPathErr']}],
  ['quit-confirmation', 'install', [['updateProgress', progressData], ['showQuitConfirmation']],
   'overlay-quit', {'#quit-title': ['QuitConfirmationTitle']}],
];

function expectedText(dictionary, [key, ...params]) {
  if (!key) return '';
  const text = dictionary[key].message;
  return text.replace(/\{(\d+)\}/g, (all, n) => String(params[n]));
}

for (const [locale, scale] of [['en_US', 1], ['fr_FR', 2]]) {
  describe(`every screen in ${locale} at ${scale}x`, () => {
    const dictionary = readDictionary(locale);
    let browser;
    before(async () => {
      browser = await launch({scale});
    });
    after(async () => {
      await browser.close();
    });

    for (const [name, mode, messages, shown, texts] of cases) {
      test(name, async () => {
        const installer = await Installer.open(browser, {mode, locale, highDpi: scale > 1});
        try {
          // Record every key the page looks up that the dictionary lacks.
          await installer.page.evaluate(() => {
            window.__missing = [];
            const t = window.Velna.text.t;
            window.Velna.text.t = (key) => {
              const text = t(key);
              if (!text) window.__missing.push(key);
              return text;
            };
          });
          for (const [message, data] of messages) await installer.native(message, data);
          if (shown.startsWith('overlay-')) {
            assert.deepEqual(await installer.openDialogs(), [shown]);
          } else {
            assert.deepEqual(await installer.visibleScreens(), [shown]);
            assert.deepEqual(await installer.openDialogs(), []);
          }
          for (const [selector, expected] of Object.entries(texts)) {
            const actual = (await installer.text(selector)).trim();
            assert.equal(actual, expectedText(dictionary, expected), selector);
          }
          assert.deepEqual(await installer.page.evaluate(() => window.__missing), []);
          await installer.screenshot(`${locale}-${scale}x-${name}`);
          assert.deepEqual(installer.problems, []);
        } finally {
          await installer.close();
        }
      });
    }

    test('every image of the resource table loads', async () => {
      const installer = await Installer.open(browser, {locale, highDpi: scale > 1});
      try {
        await installer.native('showMainScreen', {isCoreComponentInstalling: 'true', isSuite: 'false'});
        const images = await installer.page.evaluate(async () => {
          const result = [];
          for (const key of Object.keys(window.Velna.state.resources)) {
            if (key.endsWith('html')) continue;
            const image = new Image();
            image.src = window.Velna.resourceUrl(key);
            try {
              await image.decode();
              result.push([key, image.naturalWidth > 0]);
            } catch (e) {
              result.push([key, false]);
            }
          }
          return result;
        });
        assert.equal(images.length, 14);
        for (const [key, loaded] of images) assert.ok(loaded, `${key} did not load`);
      } finally {
        await installer.close();
      }
    });
  });
}

describe('screen details', () => {
  let browser;
  before(async () => {
    browser = await launch();
  });
  after(async () => {
    await browser.close();
  });

  test('progress: bar, percent and product count follow the data and stay in range', async () => {
    const installer = await Installer.open(browser);
    try {
      const rows = [
        // progress, current, total, suite, bar value, count line
        ['57', '2', '3', 'true', '57', 'Product 2 of 3'],
        ['250', '9', '3', 'true', '100', 'Product 3 of 3'],
        ['-4', '0', '1', 'false', '0', ''],
        ['abc', '1', '2', 'false', '0', 'Product 1 of 2'],
      ];
      for (const [progress, current, total, suite, bar, count] of rows) {
        await installer.native('updateProgress', {...progressData, progress, currProductInProgress: current,
                                                  totalProducts: total, isSuite: suite});
        const state = await installer.page.evaluate(() => ({
          now: document.getElementById('progress-bar').getAttribute('aria-valuenow'),
          width: document.getElementById('progress-bar-fill').style.width,
          count: document.getElementById('progress-count').textContent,
        }));
        assert.deepEqual(state, {now: bar, width: `${bar}%`, count});
      }
    } finally {
      await installer.close();
    }
  });

  test('progress does not take over a finish or error screen', async () => {
    const installer = await Installer.open(browser);
    try {
      await installer.native('showInstallFinishScreen', {shouldHideProductLaunch: 'false'});
      await installer.native('updateProgress', progressData);
      assert.deepEqual(await installer.visibleScreens(), ['screen-install-finish']);
      await installer.native('showErrorAlert', errorPage({showRetry: 'true'}));
      await installer.native('updateProgress', progressData);
      assert.deepEqual(await installer.visibleScreens(), ['screen-error']);
    } finally {
      await installer.close();
    }
  });

  test('suite options: order by index, selection, sizes and total', async () => {
    const installer = await Installer.open(browser);
    try {
      await installer.native('showSuiteOptionsScreen', suiteDetails);
      const rows = await installer.page.$$eval('#suite-products li', (items) => items.map((li) => [
        li.querySelector('.row-name').textContent, li.querySelector('input').checked,
        li.querySelector('.row-size').textContent]));
      assert.deepEqual(rows, [['Velna Quartz', true, '1.3 GB'], ['Velna Opal', false, '480 MB'],
                              ['Velna Jade', true, '90 MB']]);
      assert.equal(await installer.text('#suite-total'), 'Total size: 1.3 GB');
      assert.equal(await installer.page.inputValue('#suite-language'), 'fr_FR');
      assert.deepEqual(await installer.page.$$eval('#suite-language option', (o) => o.map((x) => x.textContent)),
                       ['American English', 'French (France)', 'German (Germany)']);
      await installer.page.uncheck('#suite-product-0');
      await installer.page.uncheck('#suite-product-2');
      assert.equal(await installer.page.isDisabled('#suite-options-continue'), true);
      assert.equal(await installer.page.isVisible('#suite-none-selected'), true);
    } finally {
      await installer.close();
    }
  });

  test('install options: a folder sent before the screen is kept and shown', async () => {
    const installer = await Installer.open(browser);
    try {
      await installer.native('pathSelectedInFileBrowser', {selectedPath: '/opt/Velna/Quartz & Co'});
      await installer.native('showInstallOptionScreen', {installLanguages: 'en_US', defaultLanguage: 'en_US'});
      assert.equal(await installer.page.inputValue('#install-location'), '/opt/Velna/Quartz & Co');
      assert.equal(await installer.page.isDisabled('#install-location'), false);
      assert.equal(await installer.page.isVisible('#install-location-fixed'), false);
      // Back to the default location and to the chosen folder through the dropdown.
      await installer.page.selectOption('#install-location', '');
      assert.equal(await installer.page.evaluate(() => window.Velna.state.installLocation), '');
      await installer.page.selectOption('#install-location', '/opt/Velna/Quartz & Co');
      assert.equal(await installer.page.evaluate(() => window.Velna.state.installLocation),
                   '/opt/Velna/Quartz & Co');
    } finally {
      await installer.close();
    }
  });

  test('error page: buttons by the data, learn more only for web addresses', async () => {
    const installer = await Installer.open(browser);
    try {
      const visible = () => installer.page.$$eval('#screen-error .actions button',
                                                   (b) => b.filter((x) => !x.hidden).map((x) => x.id));
      const rows = [
        [{showRetry: 'true'}, ['error-quit', 'error-retry']],
        [{showContinue: 'true', showSkipButton: 'true'}, ['error-quit', 'error-skip', 'error-continue']],
        [{showLearnMoreButton: 'true', moreInfoLink: 'https://help.velna.test/a'},
         ['error-quit', 'error-learn-more']],
        [{showLearnMoreButton: 'true', moreInfoLink: 'javascript:alert(1)'}, ['error-quit']],
        [{}, ['error-quit']],
      ];
      for (const [fields, buttons] of rows) {
        await installer.native('showErrorAlert', errorPage(fields));
        assert.deepEqual(await visible(), buttons, JSON.stringify(fields));
      }
      // A key the dictionary lacks falls back to the generic text.
      await installer.native('showErrorAlert', errorPage({errorType: 'NoSuchKey', errorCode: '7'}));
      assert.equal(await installer.text('#error-text'), readDictionary('en_US').InitErrorGeneric.message);
    } finally {
      await installer.close();
    }
  });

  test('suite finish: launch for installed products, error text for failed ones', async () => {
    const installer = await Installer.open(browser);
    try {
      await installer.native('showSuiteInstallFinishScreen', suiteFinish);
      const rows = await installer.page.$$eval('#suite-finish-products li', (items) => items.map((li) => [
        li.querySelector('.row-name').textContent, li.querySelector('.row-status').textContent,
        [...li.querySelectorAll('button')].map((b) => b.textContent)]));
      assert.deepEqual(rows, [
        ['Velna Quartz', 'Installed', ['Launch']],
        ['Velna Jade', 'Velna Jade could not be installed. Try again later.', []],
      ]);
    } finally {
      await installer.close();
    }
  });
});
