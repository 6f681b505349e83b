// Every button sends the message the native side expects, with its data:
// JSON objects for the forwarded answers, messageData XML for the two raw
// ones, empty text for the rest; always two string arguments.

import {describe, test} from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {errorPage, pathAlert, resourcePathMap, sharedBrowser, suiteProduct, withInstaller} from './harness.mjs';

const installOptions = {installLanguages: 'en_US,fr_FR', defaultLanguage: 'en_US'};
const suite = {
  productDetails: {
    'QRTZ-linux64-1.0.0': suiteProduct(0, 'QRTZ', 'Velna Quartz', 1000),
    'OPAL-linux64-2.1': suiteProduct(1, 'OPAL', 'Velna Opal', 2000, 'false'),
    'JADE-linux64-1.0.0': suiteProduct(2, 'JADE', 'Velna Jade', 3000),
    // A key that cannot be an element name is left out of the answer.
    '9X Y': suiteProduct(3, '9X', 'Bad key', 10),
  },
  installLanguages: 'en_US,fr_FR', defaultLanguage: 'fr_FR',
};
const suiteFinish = {
  productDetails: {
    0: {...suiteProduct(0, 'QRTZ', 'Velna Quartz', 1), codexVersion: '4.2.0',
        shouldHideProductLaunch: 'false'},
    1: {...suiteProduct(1, 'JADE', 'Velna Jade', 1), shouldHideProductLaunch: 'false', isError: 'true',
        errorType: 'ThirdPartyProductInstallationGenericError', errorParam: '5', errorCode: '',
        moreInfoLink: 'https://help.velna.test/jade', showLearnMoreButton: 'true'},
    2: {...suiteProduct(2, 'OPAL', 'Velna Opal', 1), shouldHideProductLaunch: 'true'},
  },
};

const click = (selector) => async (page) => page.click(selector);

// name, mode, native messages first, what the user does, the messages sent.
const cases = [
  ['proxy login', 'install', [['showProxyAlert']], async (page) => {
    await page.fill('#proxy-user', 'corp\\ana');
    await page.fill('#proxy-password', 'p<&>"\'ss');
    await page.check('#proxy-remember');
    await page.click('#proxy-login');
  }, [['proxyAlertLoginButtonClicked', {userName: 'corp\\ana', password: 'p<&>"\'ss', rememberMe: 'true'}]]],
  ['proxy login with Enter, not remembered', 'install', [['showProxyAlert']], async (page) => {
    await page.fill('#proxy-user', 'ana');
    await page.press('#proxy-password', 'Enter');
  }, [['proxyAlertLoginButtonClicked', {userName: 'ana', password: '', rememberMe: 'false'}]]],
  ['proxy login without a user name', 'install', [['showProxyAlert']], click('#proxy-login'), []],
  ['proxy quit', 'install', [['showProxyAlert']], click('#screen-proxy [data-action="quit"]'),
   [['quitClicked', '']]],
  ['no network retry', 'install', [['showNoNetworkScreen']], click('#no-network-retry'),
   [['retryClicked', '']]],
  ['consent continue', 'install', [['showPIIScreen']], click('#pii-continue'),
   [['piiContinueButtonClicked', {consentButtonLabel: 'Continue'}]]],
  ['install options continue', 'install',
   [['pathSelectedInFileBrowser', {selectedPath: '/opt/Velna/Quartz'}],
    ['showInstallOptionScreen', installOptions]],
   async (page) => {
     await page.selectOption('#install-language', 'fr_FR');
     await page.click('#install-options-continue');
   }, [['installOptionsContinueClicked', {installLocation: '/opt/Velna/Quartz', installLanguage: 'fr_FR'}]]],
  ['install options at the default location', 'install', [['showInstallOptionScreen', installOptions]],
   click('#install-options-continue'),
   [['installOptionsContinueClicked', {installLocation: '', installLanguage: 'en_US'}]]],
  ['install options browse', 'install',
   [['showInstallOptionScreen', installOptions],
    ['pathSelectedInFileBrowser', {selectedPath: '/srv/apps'}]],
   click('#install-browse'), [['loadFileBrowser', {defaultPath: '/srv/apps'}]]],
  ['suite options continue', 'install', [['showSuiteOptionsScreen', suite]], async (page) => {
    await page.uncheck('#suite-product-0');
    await page.check('#suite-product-1');
    await page.click('#suite-options-continue');
  }, [['suiteOptionsContinueClicked',
       '<messageData><installLocation/><installLanguage>fr_FR</installLanguage>' +
       '<productDetails><QRTZ-linux64-1.0.0><isSelected>false</isSelected></QRTZ-linux64-1.0.0>' +
       '<OPAL-linux64-2.1><isSelected>true</isSelected></OPAL-linux64-2.1>' +
       '<JADE-linux64-1.0.0><isSelected>true</isSelected></JADE-linux64-1.0.0></productDetails>' +
       '</messageData>']]],
  ['suite options browse', 'install', [['showSuiteOptionsScreen', suite]], click('#suite-browse'),
   [['loadFileBrowser', {defaultPath: ''}]]],
  ['install options browse from the default location', 'install',
   [['showInstallOptionScreen', {...installOptions, defaultInstallLocation: '/opt/Velna'}]],
   click('#install-browse'), [['loadFileBrowser', {defaultPath: '/opt/Velna'}]]],
  ['suite options browse from the default location', 'install',
   [['showSuiteOptionsScreen', {...suite, defaultInstallLocation: '/srv/apps'}]],
   click('#suite-browse'), [['loadFileBrowser', {defaultPath: '/srv/apps'}]]],
  ['install options: the chooser answering the default folder keeps the default entry', 'install',
   [['showInstallOptionScreen', {...installOptions, defaultInstallLocation: '/opt/Velna'}],
    ['pathSelectedInFileBrowser', {selectedPath: '/opt/Velna'}]],
   async (page) => {
     assert.equal(await page.locator('#install-location option').count(), 1);
     await page.click('#install-options-continue');
   }, [['installOptionsContinueClicked', {installLocation: '', installLanguage: 'en_US'}]]],
  ['download options browse in the folder shown', 'download',
   [['pathSelectedInFileBrowser', {selectedPath: '/home/ana/Downloads'}], ['showDownloadOptionScreen']],
   async (page) => {
     assert.equal(await page.textContent('#download-location'), '/home/ana/Downloads');
     await page.click('#download-browse');
   }, [['loadFileBrowser', {defaultPath: '/home/ana/Downloads'}]]],
  ['download options continue', 'download',
   [['showDownloadOptionScreen'], ['pathSelectedInFileBrowser', {selectedPath: '/home/ana/Down & <loads>'}]],
   click('#download-options-continue'),
   [['downloadOptionsContinueClicked',
     '<messageData><downloadLocation>/home/ana/Down &amp; &lt;loads&gt;</downloadLocation></messageData>']]],
  ['download options at the default folder', 'download', [['showDownloadOptionScreen']],
   click('#download-options-continue'),
   [['downloadOptionsContinueClicked', '<messageData><downloadLocation/></messageData>']]],
  ['download options browse', 'download', [['showDownloadOptionScreen']], click('#download-browse'),
   [['loadFileBrowser', {defaultPath: ''}]]],
  ['package expired admin console', 'download', [['showPackageExpiredScreen']],
   click('#package-expired-console'), [['packageExpiredOpenAdminConsoleClicked', '']]],
  ['package expired quit', 'download', [['showPackageExpiredScreen']],
   click('#screen-package-expired [data-action="quit"]'), [['quitClicked', '']]],
  ['progress cancel', 'install', [['showMainScreen', {isCoreComponentInstalling: 'true', isSuite: 'false'}]],
   click('#progress-cancel'), [['quitClicked', '']]],
  ['update now', 'update', [['showUpdateAvailableScreen', {updateDescriptionHTML: 'Fixes'}]],
   click('#update-now'), [['updateNowClicked', '']]],
  ['no update close', 'update', [['showNoUpdateAvailableScreen']], click('#no-update-close'),
   [['noUpdateAvailableCloseClicked', '']]],
  ['uninstall keep preferences', 'uninstall', [['showUninstallPreferencesScreen']],
   click('#uninstall-keep'), [['keepUninstallPreferencesClicked', '']]],
  ['uninstall remove preferences', 'uninstall', [['showUninstallPreferencesScreen']],
   click('#uninstall-remove'), [['removeUninstallPreferencesClicked', '']]],
  ['install finish launch', 'install', [['showInstallFinishScreen', {shouldHideProductLaunch: 'false'}]],
   click('#install-finish-launch'), [['installFinishLaunchClicked', '']]],
  ['install finish close', 'install', [['showInstallFinishScreen', {shouldHideProductLaunch: 'true'}]],
   click('#install-finish-close'), [['installFinishCloseClicked', '']]],
  ['suite finish launch and learn more', 'install', [['showSuiteInstallFinishScreen', suiteFinish]],
   async (page) => {
     await page.click('#suite-finish-products li:nth-child(1) button');
     await page.click('#suite-finish-products li:nth-child(2) button');
     assert.equal(await page.locator('#suite-finish-products li:nth-child(3) button').count(), 0);
     await page.click('#suite-finish-close');
   },
   [['suiteProductLaunchClicked', {SapCode: 'QRTZ', CodexVersion: '4.2.0', Platform: 'linux64'}],
    ['learnMoreClicked', {url: 'https://help.velna.test/jade'}],
    ['installFinishCloseClicked', '']]],
  ['uninstall finish close', 'uninstall', [['showUninstallFinishScreen']],
   click('#uninstall-finish-close'), [['UninstallFinishCloseClicked', '']]],
  ['download finish', 'download', [['showDownloadFinishScreen', {packageName: 'Team Pack'}]],
   async (page) => {
     await page.click('#download-finish-show');
     await page.click('#download-finish-close');
   }, [['downloadFinishOpenInFinderClicked', ''], ['installFinishCloseClicked', '']]],
  ['error retry', 'install', [['showErrorAlert', errorPage({showRetry: 'true'})]], click('#error-retry'),
   [['retryClicked', '']]],
  ['conflicting programs: Continue asks again', 'install',
   [['showErrorAlert', errorPage({errorType: 'ProductInstallationconflictingProcessErr', showContinue: 'true',
                                  errorCode: '131', errorParam: '<br>- Velna Draw<br>',
                                  appendParamsAtEnd: 'true'})]],
   click('#error-continue'), [['retryClicked', '']]],
  ['error skip', 'install',
   [['showErrorAlert', errorPage({showRetry: 'true', showSkipButton: 'true'})]], click('#error-skip'),
   [['skipClicked', '']]],
  ['error learn more', 'install',
   [['showErrorAlert', errorPage({showLearnMoreButton: 'true',
                                  moreInfoLink: 'https://help.velna.test/hw?a=1&b=2'})]],
   click('#error-learn-more'), [['learnMoreClicked', {url: 'https://help.velna.test/hw?a=1&b=2'}]]],
  ['error more information link', 'install',
   [['showErrorAlert', errorPage({errorType: 'ProductInstallationFileMoveError',
                                  moreInfoLink: 'https://help.velna.test/move'})]],
   click('#error-more-info'), [['learnMoreClicked', {url: 'https://help.velna.test/move'}]]],
  ['error quit', 'install', [['showErrorAlert', errorPage()]], click('#error-quit'), [['quitClicked', '']]],
  ['path alert retry', 'install', [['showErrorAlertForPath', pathAlert()]], click('#path-alert-right'),
   [['locationRetryClicked', {installLocation: '/opt/Velna/Quartz'}]]],
  ['path alert quit', 'install', [['showErrorAlertForPath', pathAlert()]], click('#path-alert-left'),
   [['quitClicked', '']]],
  ['path alert change location', 'install', [['showErrorAlertForPath', pathAlert()]],
   click('#path-alert-change'), [['locationChangeClicked', {installLocation: '/opt/Velna/Quartz'}]]],
  ['path alert skip', 'install', [['showErrorAlertForPath', pathAlert({showSkipButton: 'true'})]],
   click('#path-alert-skip'), [['skipClicked', '']]],
  ['path alert more information', 'install',
   [['showErrorAlertForPath', pathAlert({moreInfoLink: 'https://help.velna.test/space'})]],
   click('#path-alert-more-info'), [['learnMoreClicked', {url: 'https://help.velna.test/space'}]]],
  ['location warning OK', 'install',
   [['showWarningAlert', {errorTitle: 'ProductInstallationTitleInvalidPath',
                          errorType: 'InstallLocationRootPathErr'}]],
   click('#warning-ok'), [['warningCloseClicked', '']]],
  ['quit confirmation yes', 'install', [['showQuitConfirmation']], click('#quit-yes'),
   [['quitConfirmationYesClicked', '']]],
  ['quit confirmation no', 'install', [['showQuitConfirmation']], click('#quit-no'),
   [['quitConfirmationNoClicked', '']]],
];

function decode(expectedData, sentData) {
  if (typeof expectedData === 'string') return sentData;
  return JSON.parse(sentData);
}

describe('buttons', () => {
  const browser = sharedBrowser();

  test('documentReady is sent once, first, with empty data', async () => {
    await withInstaller(browser(), {}, async (installer) => {
      await installer.native('showMainScreen', {isCoreComponentInstalling: 'true', isSuite: 'false'});
      assert.deepEqual(await installer.sent(),
                       [{message: 'documentReady', data: '', argc: 2, types: ['string', 'string']}]);
    });
  });

  for (const [name, mode, setup, act, expected] of cases) {
    test(name, async () => {
      await withInstaller(browser(), {mode}, async (installer) => {
        for (const [message, data] of setup) await installer.native(message, data);
        await installer.clearSent();
        await act(installer.page);
        const sent = await installer.sent();
        for (const s of sent) {
          assert.equal(s.argc, 2, `${s.message}: two arguments`);
          assert.deepEqual(s.types, ['string', 'string']);
        }
        assert.deepEqual(sent.map((s, i) => [s.message, expected[i] ? decode(expected[i][1], s.data) : s.data]),
                         expected);
        assert.deepEqual(installer.problems, []);
      });
    });
  }

  test('an answer that starts work shows the waiting screen, so it cannot be given twice', async () => {
    await withInstaller(browser(), {}, async (installer) => {
      await installer.native('showPIIScreen');
      await installer.page.click('#pii-continue');
      assert.deepEqual(await installer.visibleScreens(), ['screen-spinner']);
      assert.equal(await installer.page.isVisible('#pii-continue'), false);
    });
  });

  test('the sign-in page stays behind the quit question as its picture until the answer', async () => {
    const picture = resourcePathMap(false).appIcon;
    for (const answer of ['#quit-no', '#quit-yes']) {
      await withInstaller(browser(), {}, async (installer) => {
        await installer.native('showSpinnerScreen');
        await installer.native('showQuitConfirmation',
                               {textKey: 'QuitConfirmationTextBeforeInstall', backdrop: picture});
        assert.deepEqual(await installer.openDialogs(), ['overlay-quit']);
        assert.equal(await installer.page.isVisible('#quit-backdrop'), true);
        const loaded = await installer.page.evaluate(async () => {
          const image = document.getElementById('quit-backdrop');
          await image.decode();
          return [image.naturalWidth > 0, image.src];
        });
        assert.equal(loaded[0], true);
        assert.ok(loaded[1].startsWith('file://') && loaded[1].endsWith('/appIcon.png'), loaded[1]);
        await installer.page.click(answer);
        assert.equal(await installer.page.isVisible('#quit-backdrop'), false, answer);
        // A question without a picture shows none.
        await installer.native('showQuitConfirmation', {textKey: 'QuitConfirmationTextBeforeInstall'});
        assert.equal(await installer.page.isVisible('#quit-backdrop'), false);
        assert.deepEqual(installer.problems, []);
      });
    }
  });

  test('the proxy password is cleared once sent and never logged', async () => {
    await withInstaller(browser(), {}, async (installer) => {
      await installer.native('showProxyAlert');
      await installer.page.fill('#proxy-user', 'ana');
      await installer.page.fill('#proxy-password', 'secret-4711');
      await installer.page.click('#proxy-login');
      assert.equal(await installer.page.inputValue('#proxy-password'), '');
      await installer.native('showProxyAlert');
      assert.equal(await installer.page.inputValue('#proxy-password'), '');
      assert.equal(await installer.page.inputValue('#proxy-user'), 'ana');
      assert.ok(!JSON.stringify(await installer.logs()).includes('secret-4711'));
    });
  });

  test('a product carousel loads in the frame and is reported', async () => {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'velna-carousel-'));
    try {
      fs.writeFileSync(path.join(folder, 'index.html'),
                       '<!DOCTYPE html><html><body><p id="slide">Slide one</p></body></html>');
      await withInstaller(browser(), {
        extraResources: {carouselHtml: path.join(folder, 'index.html')}}, async (installer) => {
        await installer.waitForSent('carouselLoadComplete');
        const src = await installer.page.getAttribute('#content-frame', 'src');
        assert.ok(src.startsWith('file://') && src.endsWith('/index.html'), src);
        const frame = installer.page.frameLocator('#content-frame');
        assert.equal(await frame.locator('#slide').innerText(), 'Slide one');
      });
    } finally {
      fs.rmSync(folder, {recursive: true, force: true});
    }
  });

  test('a message sent before the bridge is there goes out when it comes', async () => {
    await withInstaller(browser(), {}, async (installer) => {
      const sent = await installer.page.evaluate(async () => {
        const bridge = window.JSObject;
        const start = window.__velna.sent.length;
        delete window.JSObject;
        window.Velna.bridge.send('quitClicked');
        window.Velna.bridge.send('skipClicked');
        await new Promise((resolve) => setTimeout(resolve, 120));
        const whileAway = window.__velna.sent.length - start;
        window.JSObject = bridge;
        await new Promise((resolve) => setTimeout(resolve, 300));
        return [whileAway, window.__velna.sent.slice(start).map((s) => s.message)];
    });
    assert.deepEqual(sent, [0, ['quitClicked', 'skipClicked']]);
    });
  });
});
