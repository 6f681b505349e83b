// Accessible by keyboard and to assistive technology: names for every
// control, a focus order that follows the screen, dialogs that hold and give
// back the focus, Escape as the safe answer.

import {describe, test} from 'node:test';
import assert from 'node:assert/strict';
import {errorPage, pathAlert, sharedBrowser, suiteProduct, withInstaller} from './harness.mjs';

const activeId = (installer) => installer.page.evaluate(() => document.activeElement && document.activeElement.id);

describe('keyboard and names', () => {
  const browser = sharedBrowser();

  test('every control has a name and every image an alt text', async () => {
    await withInstaller(browser(), {}, async (installer) => {
      // Fill the lists that are built from data.
      await installer.native('showSuiteInstallFinishScreen', {productDetails: {
        0: {...suiteProduct(0, 'QRTZ', 'Velna Quartz', 1), shouldHideProductLaunch: 'false'}}});
      await installer.native('showSuiteOptionsScreen', {productDetails: {
        a: suiteProduct(0, 'QRTZ', 'Velna Quartz', 1)}, installLanguages: 'en_US', defaultLanguage: 'en_US'});
      await installer.native('showErrorAlertForPath', pathAlert());
      const unnamed = await installer.page.evaluate(() => {
        const problems = [];
        for (const control of document.querySelectorAll('input, select, output')) {
          if (!control.labels.length && !control.getAttribute('aria-label')) problems.push(control.id);
        }
        for (const button of document.querySelectorAll('button')) {
          if (button.hidden) continue;
          if (!button.textContent.trim() && !button.getAttribute('aria-label')) problems.push(button.id);
        }
        for (const image of document.querySelectorAll('img')) {
          if (!image.hasAttribute('alt')) problems.push(image.outerHTML);
        }
        for (const frame of document.querySelectorAll('iframe')) {
          if (!frame.title) problems.push(frame.id);
        }
        return problems;
    });
    assert.deepEqual(unnamed, []);
    });
  });

  test('install options: the focus order follows the screen and Enter continues', async () => {
    await withInstaller(browser(), {}, async (installer) => {
      await installer.native('showInstallOptionScreen', {installLanguages: 'en_US,fr_FR',
                                                        defaultLanguage: 'en_US'});
      assert.equal(await activeId(installer), 'install-options-title');
      const order = [];
      for (let i = 0; i < 5; i++) {
        await installer.page.keyboard.press('Tab');
        order.push(await activeId(installer));
      }
      assert.deepEqual(order, ['install-location', 'install-browse', 'install-language',
                               'install-options-cancel', 'install-options-continue']);
      await installer.clearSent();
      await installer.page.keyboard.press('Enter');
      assert.deepEqual((await installer.sent()).map((s) => s.message), ['installOptionsContinueClicked']);
    });
  });

  test('a screen takes the focus to its first action or its title', async () => {
    await withInstaller(browser(), {}, async (installer) => {
      const rows = [
        [['showErrorAlert', errorPage({showRetry: 'true'})], 'error-retry'],
        [['showErrorAlert', errorPage({showContinue: 'true'})], 'error-continue'],
        [['showErrorAlert', errorPage()], 'error-quit'],
        [['showProxyAlert'], 'proxy-user'],
        [['showPIIScreen'], 'pii-title'],
        [['showInstallFinishScreen', {shouldHideProductLaunch: 'false'}], 'install-finish-launch'],
        [['showInstallFinishScreen', {shouldHideProductLaunch: 'true'}], 'install-finish-close'],
      ];
      for (const [[message, data], focused] of rows) {
        await installer.native('showSpinnerScreen');
        await installer.native(message, data);
        assert.equal(await activeId(installer), focused, message);
      }
    });
  });

  test('the quit confirmation holds the focus, Escape answers No, the focus comes back', async () => {
    await withInstaller(browser(), {}, async (installer) => {
      await installer.native('showMainScreen', {isCoreComponentInstalling: 'true', isSuite: 'false'});
      await installer.page.focus('#progress-cancel');
      await installer.native('showQuitConfirmation');
      assert.equal(await activeId(installer), 'quit-no');
      for (let i = 0; i < 4; i++) {
        await installer.page.keyboard.press('Tab');
        assert.ok(['quit-yes', 'quit-no'].includes(await activeId(installer)));
      }
      assert.equal(await installer.page.evaluate(() => document.getElementById('screens').inert), true);
      await installer.clearSent();
      await installer.page.keyboard.press('Escape');
      assert.deepEqual((await installer.sent()).map((s) => s.message), ['quitConfirmationNoClicked']);
      assert.deepEqual(await installer.openDialogs(), []);
      assert.equal(await activeId(installer), 'progress-cancel');
      assert.equal(await installer.page.evaluate(() => document.getElementById('screens').inert), false);
    });
  });

  test('Escape closes the location warning; the location alert waits for a choice', async () => {
    await withInstaller(browser(), {}, async (installer) => {
      await installer.native('showInstallOptionScreen', {installLanguages: 'en_US', defaultLanguage: 'en_US'});
      await installer.native('showWarningAlert', {errorTitle: 'ProductInstallationTitleInvalidPath',
                                                  errorType: 'InstallLocationGenericErr'});
      assert.equal(await activeId(installer), 'warning-ok');
      await installer.clearSent();
      await installer.page.keyboard.press('Escape');
      assert.deepEqual((await installer.sent()).map((s) => s.message), ['warningCloseClicked']);

      await installer.native('showErrorAlertForPath', pathAlert());
      assert.equal(await activeId(installer), 'path-alert-right');
      await installer.page.keyboard.press('Escape');
      assert.deepEqual(await installer.openDialogs(), ['overlay-path-alert']);
      assert.deepEqual((await installer.sent()).map((s) => s.message), ['warningCloseClicked']);
    });
  });

  test('a new screen closes the alerts of the old one; the quit confirmation stays until the work is done', async () => {
    await withInstaller(browser(), {}, async (installer) => {
      await installer.native('showErrorAlertForPath', pathAlert());
      await installer.native('showErrorAlert', errorPage({showRetry: 'true'}));
      assert.deepEqual(await installer.openDialogs(), []);
      await installer.native('showQuitConfirmation');
      await installer.native('showErrorAlert', errorPage());
      assert.deepEqual(await installer.openDialogs(), ['overlay-quit']);
      await installer.native('showQuittingScreen');
      assert.deepEqual(await installer.openDialogs(), []);
      assert.deepEqual(await installer.visibleScreens(), ['screen-quitting']);
      // A finish screen answers it: what it would cancel is done, and the
      // question does not stand over the finish.
      for (const [message, data] of [['showInstallFinishScreen', {shouldHideProductLaunch: 'false'}],
                                     ['showUninstallFinishScreen'], ['showDownloadFinishScreen'],
                                     ['showNoUpdateAvailableScreen'],
                                     ['showSuiteInstallFinishScreen', {productDetails: {}}]]) {
        await installer.native('showMainScreen', {isCoreComponentInstalling: 'true', isSuite: 'false'});
        await installer.native('showQuitConfirmation');
        await installer.native(message, data);
        assert.deepEqual(await installer.openDialogs(), [], message);
      }
    });
  });

  test('Return answers the main button of each screen and dialog, not a progress', async () => {
    await withInstaller(browser(), {}, async (installer) => {
      const rows = [
        [[['showPIIScreen']], 'piiContinueButtonClicked'],
        [[['showNoNetworkScreen']], 'retryClicked'],
        [[['showErrorAlert', errorPage({showRetry: 'true'})]], 'retryClicked'],
        [[['showErrorAlert', errorPage({showContinue: 'true'})]], 'retryClicked'],
        [[['showErrorAlert', errorPage()]], 'quitClicked'],
        [[['showInstallOptionScreen', {installLanguages: 'en_US', defaultLanguage: 'en_US'}]],
         'installOptionsContinueClicked'],
        [[['showInstallFinishScreen', {shouldHideProductLaunch: 'false'}]], 'installFinishLaunchClicked'],
        [[['showInstallFinishScreen', {shouldHideProductLaunch: 'true'}]], 'installFinishCloseClicked'],
        [[['showUninstallFinishScreen']], 'UninstallFinishCloseClicked'],
        [[['showNoUpdateAvailableScreen']], 'noUpdateAvailableCloseClicked'],
        [[['showUpdateAvailableScreen', {updateDescriptionHTML: 'New'}]], 'updateNowClicked'],
        [[['showUninstallPreferencesScreen']], 'keepUninstallPreferencesClicked'],
        [[['showPackageExpiredScreen']], 'packageExpiredOpenAdminConsoleClicked'],
        [[['showDownloadFinishScreen']], 'downloadFinishOpenInFinderClicked'],
        [[['showSuiteInstallFinishScreen', {productDetails: {}}]], 'installFinishCloseClicked'],
        [[['showMainScreen', {isCoreComponentInstalling: 'true', isSuite: 'false'}],
          ['showQuitConfirmation']], 'quitConfirmationNoClicked'],
        [[['showMainScreen', {isCoreComponentInstalling: 'true', isSuite: 'false'}]], null],
      ];
      for (const [messages, answer] of rows) {
        await installer.native('showSpinnerScreen');
        for (const [message, data] of messages) await installer.native(message, data);
        // Wherever the focus is (here: nowhere in particular).
        await installer.page.evaluate(() => document.activeElement && document.activeElement.blur());
        await installer.clearSent();
        await installer.page.keyboard.press('Enter');
        const sent = (await installer.sent()).map((s) => s.message);
        assert.deepEqual(sent, answer ? [answer] : [], messages.map((m) => m[0]).join(', '));
        await installer.native('showQuittingScreen');
      }
    });
  });

  test('an uninstall, which cannot stop once it runs, offers no Cancel on its progress', async () => {
    for (const [mode, cancel] of [['uninstall', false], ['install', true], ['update', true],
                                  ['download', true]]) {
      await withInstaller(browser(), {mode}, async (installer) => {
        await installer.native('updateProgress', {progress: '47', isSuite: 'false',
                                                  isCoreComponentInstalling: 'false'});
        const shown = await installer.page.evaluate(() =>
            !document.getElementById('progress-cancel').closest('[hidden]'));
        assert.equal(shown, cancel, mode);
      });
    }
  });
});
