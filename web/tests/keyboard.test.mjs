// Accessible by keyboard and to assistive technology: names for every
// control, a focus order that follows the screen, dialogs that hold and give
// back the focus, Escape as the safe answer.

import {describe, test} from 'node:test';
import assert from 'node:assert/strict';
import {errorPage, pathAlert, sharedBrowser, suiteProduct, withInstaller} from './harness.mjs';

const activeId = (installer) => installer.page.evaluate(() => document.activeElement && document.activeElement.id);
// The id of the focused element and whether a focus ring is drawn on it.
const focusShown = (installer) => installer.page.evaluate(() => {
  const active = document.activeElement;
  return [active && active.id, getComputedStyle(active).outlineStyle !== 'none'];
});
const sentNames = async (installer) => (await installer.sent()).map((s) => s.message);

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

  // Once the folder chooser has answered (a folder, a cancel, a folder it
  // warns about), the options go on from Continue, shown: Return continues
  // instead of opening the chooser again, whether Browse was clicked or
  // pressed.
  test('after the folder chooser, the focus is on Continue, shown', async () => {
    const installOptions = ['showInstallOptionScreen', {installLanguages: 'en_US', defaultLanguage: 'en_US'}];
    const rows = [
      ['download', ['showDownloadOptionScreen'], 'download-browse', 'download-options-continue',
       'downloadOptionsContinueClicked'],
      ['install', installOptions, 'install-browse', 'install-options-continue',
       'installOptionsContinueClicked'],
      ['install', ['showSuiteOptionsScreen', {productDetails: {a: suiteProduct(0, 'QRTZ', 'Velna Quartz', 1)},
                                              installLanguages: 'en_US', defaultLanguage: 'en_US'}],
       'suite-browse', 'suite-options-continue', 'suiteOptionsContinueClicked'],
    ];
    const ways = {
      click: async (installer, browse) => installer.page.click('#' + browse),
      keyboard: async (installer, browse) => {
        await installer.page.focus('#' + browse);
        await installer.page.keyboard.press('Enter');
      },
    };
    for (const [mode, [message, data], browse, focused, answer] of rows) {
      for (const [way, press] of Object.entries(ways)) {
        for (const warned of [false, true]) {
          const what = `${browse} by ${way}${warned ? ', with a warning' : ''}`;
          await withInstaller(browser(), {mode}, async (installer) => {
            await installer.native(message, data);
            await installer.clearSent();
            await press(installer, browse);
            assert.deepEqual(await sentNames(installer), ['loadFileBrowser'], what);
            if (warned) {
              await installer.native('showWarningAlert', {errorTitle: 'ProductInstallationTitleInvalidPath',
                                                          errorType: 'InstallLocationGenericErr'});
            }
            await installer.native('pathSelectedInFileBrowser', {selectedPath: '/srv/apps'});
            if (warned) {
              assert.equal(await activeId(installer), 'warning-ok', what);
              await installer.page.keyboard.press('Enter');
            }
            assert.deepEqual(await focusShown(installer), [focused, true], what);
            await installer.clearSent();
            await installer.page.keyboard.press('Enter');
            assert.deepEqual(await sentNames(installer), [answer], what);
          });
        }
      }
    }
  });

  // The folder a screen is told before it shows is no answer of the chooser:
  // the screen keeps the focus where it gives it.
  test('a folder told before the options show leaves the focus on the title', async () => {
    await withInstaller(browser(), {mode: 'download'}, async (installer) => {
      await installer.native('pathSelectedInFileBrowser', {selectedPath: '/home/ana/Downloads'});
      await installer.native('showDownloadOptionScreen');
      assert.equal(await activeId(installer), 'download-options-title');
    });
  });

  test('a screen takes the focus to its first action or its title', async () => {
    await withInstaller(browser(), {}, async (installer) => {
      const rows = [
        [['showErrorAlert', errorPage({showRetry: 'true'})], 'error-retry'],
        [['showErrorAlert', errorPage({showContinue: 'true'})], 'error-continue'],
        [['showErrorAlert', errorPage()], 'error-quit'],
        [['showProxyAlert'], 'proxy-user'],
        [['showPIIScreen'], 'pii-continue'],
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

  // A screen that gives the focus to its main button shows it there at
  // once, with its ring, also when the screen before was answered with the
  // mouse (after a click the browser draws no ring for a script's move):
  // Return answers that button, and the user sees which.
  test('a screen gives the focus to its main button and shows it, also after a click', async () => {
    const rows = [
      ['update', ['showNoNetworkScreen'], 'no-network-retry'],
      ['uninstall', ['showUninstallPreferencesScreen'], 'uninstall-keep'],
      ['uninstall', ['showUninstallFinishScreen'], 'uninstall-finish-close'],
      ['install', ['showSuiteInstallFinishScreen', {productDetails: {
        0: {...suiteProduct(0, 'QRTZ', 'Velna Quartz', 1), shouldHideProductLaunch: 'false'}}}],
       'suite-finish-close'],
      ['download', ['showDownloadFinishScreen', {packageName: 'Design Team Pack'}],
       'download-finish-show'],
      ['update', ['showNoUpdateAvailableScreen'], 'no-update-close'],
      ['install', ['showInstallFinishScreen', {shouldHideProductLaunch: 'false'}],
       'install-finish-launch'],
    ];
    for (const [mode, [message, data], focused] of rows) {
      await withInstaller(browser(), {mode}, async (installer) => {
        await installer.native('showPIIScreen');
        await installer.page.click('#pii-continue');
        await installer.native(message, data);
        assert.deepEqual(await focusShown(installer), [focused, true], message);
        await installer.clearSent();
        await installer.page.keyboard.press('Enter');
        const sent = await sentNames(installer);
        assert.equal(sent.length, 1, `${message}: ${sent}`);
      });
    }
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

  // Declined with the mouse, the question gives the focus to the screen's
  // main button, shown with its ring, so that Return goes on instead of
  // asking again; a progress has none: Return does nothing there.
  test('after the quit question is declined with the mouse, Return goes on', async () => {
    const rows = [
      ['install', [['showInstallOptionScreen', {installLanguages: 'en_US', defaultLanguage: 'en_US'}]],
       '#install-options-cancel', 'install-options-continue', 'installOptionsContinueClicked'],
      ['update', [['showNoNetworkScreen']], '#screen-no-network [data-action="quit"]',
       'no-network-retry', 'retryClicked'],
      ['install', [['showPIIScreen']], '#screen-pii [data-action="quit"]', 'pii-continue',
       'piiContinueButtonClicked'],
      ['install', [['showMainScreen', {isCoreComponentInstalling: 'true', isSuite: 'false'}]],
       '#progress-cancel', 'progress-title', null],
    ];
    for (const [mode, messages, quitButton, focused, answer] of rows) {
      await withInstaller(browser(), {mode}, async (installer) => {
        for (const [message, data] of messages) await installer.native(message, data);
        await installer.clearSent();
        await installer.page.click(quitButton);
        assert.deepEqual(await sentNames(installer), ['quitClicked'], quitButton);
        await installer.native('showQuitConfirmation');
        await installer.page.click('#quit-no');
        assert.deepEqual(await installer.openDialogs(), []);
        const [id, ring] = await focusShown(installer);
        assert.equal(id, focused, quitButton);
        if (answer) assert.equal(ring, true, `${focused} shows that it has the focus`);
        await installer.screenshot(`focus-after-question-${focused}`);
        await installer.clearSent();
        await installer.page.keyboard.press('Enter');
        assert.deepEqual(await sentNames(installer), answer ? [answer] : [], quitButton);
      });
    }
  });

  // Declined by keyboard, the focus goes back where the user had taken it,
  // and shows there.
  test('after the quit question is declined by keyboard, the focus is back on the shown button', async () => {
    await withInstaller(browser(), {}, async (installer) => {
      await installer.native('showInstallOptionScreen', {installLanguages: 'en_US', defaultLanguage: 'en_US'});
      await installer.page.keyboard.press('Shift+Tab');
      await installer.page.keyboard.press('Shift+Tab');
      assert.equal(await activeId(installer), 'install-options-cancel');
      await installer.clearSent();
      await installer.page.keyboard.press('Enter');
      assert.deepEqual(await sentNames(installer), ['quitClicked']);
      await installer.native('showQuitConfirmation');
      await installer.page.keyboard.press('Escape');
      assert.deepEqual(await focusShown(installer), ['install-options-cancel', true]);
    });
  });

  // Tab never leaves the page: from a screen's last control it goes round to
  // its first, and Shift+Tab from the first to the last.
  test('Tab goes round the controls of a finish screen and never leaves the page', async () => {
    const rows = [
      [['showInstallFinishScreen', {shouldHideProductLaunch: 'false'}],
       ['install-finish-close', 'install-finish-launch']],
      [['showInstallFinishScreen', {shouldHideProductLaunch: 'true'}], ['install-finish-close']],
      [['showDownloadFinishScreen', {packageName: 'Design Team Pack'}],
       ['download-finish-close', 'download-finish-show']],
      [['showUninstallFinishScreen'], ['uninstall-finish-close']],
      [['showNoUpdateAvailableScreen'], ['no-update-close']],
      [['showSuiteInstallFinishScreen', {productDetails: {
        0: {...suiteProduct(0, 'QRTZ', 'Velna Quartz', 1), shouldHideProductLaunch: 'false'}}}],
       ['', 'suite-finish-close']],
    ];
    for (const [[message, data], controls] of rows) {
      await withInstaller(browser(), {}, async (installer) => {
        await installer.native(message, data);
        const seen = [];
        for (let i = 0; i < 2 * controls.length + 1; i++) {
          await installer.page.keyboard.press('Tab');
          seen.push(await activeId(installer));
        }
        // Round and round, from wherever the screen put the focus.
        const start = controls.indexOf(seen[0]);
        assert.ok(start >= 0, `${message}: ${seen}`);
        assert.deepEqual(seen, seen.map((_, i) => controls[(start + i) % controls.length]), message);
        const back = [];
        for (let i = 0; i < 2 * controls.length; i++) {
          await installer.page.keyboard.press('Shift+Tab');
          back.push(await activeId(installer));
        }
        const at = controls.indexOf(seen[seen.length - 1]);
        assert.deepEqual(back, back.map((_, i) =>
            controls[((at - 1 - i) % controls.length + 2 * controls.length) % controls.length]), message);
        const [, ring] = await focusShown(installer);
        assert.equal(ring, true, `${message}: the focus is shown`);
      });
    }
  });

  // Where the page moves the focus round itself (Shift+Tab from the first
  // control, Tab from the last), it draws the ring itself ("focus-shown"):
  // an engine that shows none after a script's move (WebKit, when the focus
  // before came by the mouse or by a script) would leave the user without a
  // visible focus.
  const ringOf = (installer) => installer.page.evaluate(() => {
    const active = document.activeElement;
    return [active.id || active.dataset.action, active.classList.contains('focus-shown'),
            getComputedStyle(active).outlineStyle !== 'none'];
  });
  const finishes = [
    ['install', [['showPIIScreen']], 'quit', 'pii-continue'],
    ['update', [['showUpdateFinishScreen', {shouldHideProductLaunch: 'false'}]],
     'install-finish-close', 'install-finish-launch'],
    ['uninstall', [['showUninstallPreferencesScreen']], 'quit', 'uninstall-keep'],
    ['uninstall', [['showUninstallFinishScreen']], 'uninstall-finish-close', 'uninstall-finish-close'],
    ['install', [['showSuiteInstallFinishScreen', {productDetails: {}}]], 'suite-finish-close',
     'suite-finish-close'],
    ['download', [['showDownloadFinishScreen', {packageName: 'Pack'}]], 'download-finish-close',
     'download-finish-show'],
  ];

  test('Shift+Tab from the first control goes round to the last and shows it', async () => {
    for (const [mode, messages, first, last] of finishes) {
      await withInstaller(browser(), {mode}, async (installer) => {
        for (const [message, data] of messages) await installer.native(message, data);
        // Wherever the screen put the focus, the way to its first control.
        for (let i = 0; i < 4 && (await ringOf(installer))[0] !== first; i++) {
          await installer.page.keyboard.press('Tab');
        }
        assert.equal((await ringOf(installer))[0], first, messages[0][0]);
        await installer.page.keyboard.press('Shift+Tab');
        assert.deepEqual(await ringOf(installer), [last, true, true], messages[0][0]);
      });
    }
  });

  // WebKitGTK sends Shift+Tab as the key "Unidentified" with the code "Tab"
  // (its key is ISO_Left_Tab): it goes round all the same, and the focus
  // does not leave the page.
  test('Shift+Tab as WebKitGTK names it goes round too', async () => {
    for (const [mode, messages, first, last] of finishes) {
      await withInstaller(browser(), {mode}, async (installer) => {
        for (const [message, data] of messages) await installer.native(message, data);
        for (let i = 0; i < 4 && (await ringOf(installer))[0] !== first; i++) {
          await installer.page.keyboard.press('Tab');
        }
        const prevented = await installer.page.evaluate(() => {
          const event = new KeyboardEvent('keydown', {key: 'Unidentified', code: 'Tab', keyCode: 9,
                                                      shiftKey: true, bubbles: true, cancelable: true});
          document.activeElement.dispatchEvent(event);
          return event.defaultPrevented;
        });
        assert.equal(prevented, true, messages[0][0]);
        assert.deepEqual(await ringOf(installer), [last, true, true], messages[0][0]);
      });
    }
  });

  test('the first Tab after the quit question was declined with the mouse shows where it went', async () => {
    const rows = [
      ['install', [['showPIIScreen']], '#screen-pii [data-action="quit"]', 'quit'],
      ['uninstall', [['showUninstallPreferencesScreen']],
       '#screen-uninstall-preferences [data-action="quit"]', 'quit'],
      ['update', [['showUpdateAvailableScreen', {updateDescriptionHTML: ''}]],
       '#screen-update-available [data-action="quit"]', 'quit'],
    ];
    for (const [mode, messages, quitButton, next] of rows) {
      await withInstaller(browser(), {mode}, async (installer) => {
        for (const [message, data] of messages) await installer.native(message, data);
        await installer.page.click(quitButton);
        await installer.native('showQuitConfirmation');
        await installer.page.click('#quit-no');
        await installer.page.keyboard.press('Tab');
        assert.deepEqual(await ringOf(installer), [next, true, true], messages[0][0]);
        await installer.screenshot(`focus-tab-after-question-${mode}`);
      });
    }
  });

  test('the title of a screen hands Tab on to its controls, not out of the page', async () => {
    await withInstaller(browser(), {}, async (installer) => {
      await installer.native('showInstallOptionScreen', {installLanguages: 'en_US', defaultLanguage: 'en_US'});
      assert.equal(await activeId(installer), 'install-options-title');
      await installer.page.keyboard.press('Shift+Tab');
      assert.equal(await activeId(installer), 'install-options-continue');
      await installer.native('showSpinnerScreen');
      await installer.page.keyboard.press('Tab');
      assert.equal(await activeId(installer), 'spinner-text');
    });
  });

  test('the warning of Show in folder names the file; its OK gives the focus back', async () => {
    await withInstaller(browser(), {mode: 'download'}, async (installer) => {
      await installer.native('showDownloadFinishScreen', {packageName: 'Design Team Pack'});
      await installer.clearSent();
      await installer.page.click('#download-finish-show');
      assert.deepEqual(await sentNames(installer), ['downloadFinishOpenInFinderClicked']);
      await installer.native('showWarningAlert', {errorTitle: 'FolderNotShownTitle',
                                                  errorType: 'FolderNotShownText',
                                                  filePath: '/home/ana/Downloads/<b>Team</b>/Kit(1).zip'});
      assert.equal(await installer.text('#warning-path'), '/home/ana/Downloads/<b>Team</b>/Kit(1).zip');
      assert.equal(await activeId(installer), 'warning-ok');
      await installer.clearSent();
      await installer.page.keyboard.press('Enter');
      assert.deepEqual(await sentNames(installer), ['warningCloseClicked']);
      assert.deepEqual(await focusShown(installer), ['download-finish-show', true]);
      // A warning without a file has no such line.
      await installer.native('showWarningAlert', {errorTitle: 'ProductInstallationTitleInvalidPath',
                                                  errorType: 'InstallLocationGenericErr'});
      assert.equal(await installer.page.evaluate(() => document.getElementById('warning-path').hidden), true);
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
