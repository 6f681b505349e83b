// The table of every native message and the screen it renders, run by
// screens.test.mjs (English at 1x) and screens-2x.test.mjs (French at 2x):
// the screen or dialog shown, its texts from the dictionary, no text the
// page asks for missing, a screenshot of each kept as a test artefact.

import {describe, test} from 'node:test';
import assert from 'node:assert/strict';
import {errorPage, pathAlert, readDictionary, sharedBrowser, suiteProduct, withInstaller} from './harness.mjs';

export const progressData = {
  productName: 'Velna Quartz', totalProducts: '3', currProductInProgress: '2',
  productProgress: '40', progress: '57', minutesLeftMin: '4', minutesLeftMax: '6',
  isSuite: 'true', isCoreComponentInstalling: 'false',
};

export const suiteDetails = {
  productDetails: {
    'QRTZ-linux64-1.0.0': suiteProduct(0, 'QRTZ', 'Velna Quartz', 1_250_000_000),
    'OPAL-linux64-1.0.0': suiteProduct(1, 'OPAL', 'Velna Opal', 480_000_000, 'false'),
    'JADE-linux64-1.0.0': suiteProduct(2, 'JADE', 'Velna Jade', 90_000_000),
  },
  installLanguages: 'en_US,fr_FR,de_DE', defaultLanguage: 'fr_FR',
};

export const suiteFinish = {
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
  // Only an install installs the core components: an update prepares itself
  // and a package download downloads, also when the flag says otherwise.
  ['main-update', 'update', [['showMainScreen', {isCoreComponentInstalling: 'false', isSuite: 'false'}]],
   'screen-progress',
   {'#progress-title': ['ProgressUpdating', 'Velna Quartz'],
    '#progress-phase-text': ['ProgressPreparingUpdate']}],
  ['main-update-flag', 'update', [['showMainScreen', {isCoreComponentInstalling: 'true', isSuite: 'false'}]],
   'screen-progress', {'#progress-phase-text': ['ProgressPreparingUpdate']}],
  ['main-download', 'download',
   [['showMainScreen', {isCoreComponentInstalling: 'true', isSuite: 'false'}]], 'screen-progress',
   {'#progress-title': ['ProgressDownloading', 'Velna Quartz'],
    '#progress-phase-text': ['ProgressDownloadingPackage']}],
  ['main-uninstall', 'uninstall',
   [['showMainScreen', {isCoreComponentInstalling: 'false', isSuite: 'false'}]], 'screen-progress',
   {'#progress-title': ['ProgressUninstalling', 'Velna Quartz'],
    '#progress-phase-text': ['ProgressPreparing']}],
  ['install-options', 'install',
   [['pathSelectedInFileBrowser', {selectedPath: '/opt/Velna/Quartz 4'}],
    ['showInstallOptionScreen', {installLanguages: 'en_US,fr_FR', defaultLanguage: 'en_US',
                                 locationDropdownDisabled: 'true'}]],
   'screen-install-options',
   {'#install-options-title': ['InstallOptionsTitle'],
    '#install-location-fixed': ['InstallOptionsLocationFixed']}],
  ['install-options-default-location', 'install',
   [['showInstallOptionScreen', {installLanguages: 'en_US', defaultLanguage: 'en_US',
                                 defaultInstallLocation: '/opt/Velna'}]],
   'screen-install-options',
   {'#install-location option:first-child': ['InstallOptionsDefaultLocationAt', '/opt/Velna']}],
  ['suite-options', 'install', [['showSuiteOptionsScreen', suiteDetails]], 'screen-suite-options',
   {'#suite-options-title': ['SuiteOptionsTitle']}],
  ['download-options', 'download', [['showDownloadOptionScreen']], 'screen-download-options',
   {'#download-options-title': ['DownloadOptionsTitle', 'Velna Quartz'],
    '#download-location': ['DownloadOptionsDefaultLocation']}],
  ['download-options-folder', 'download',
   [['pathSelectedInFileBrowser', {selectedPath: '/home/ana/Downloads'}], ['showDownloadOptionScreen']],
   'screen-download-options', {'#download-options-title': ['DownloadOptionsTitle', 'Velna Quartz']}],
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
                       '#progress-phase-text': ['ProgressDownloadingPackage'],
                       '#progress-minutes': ['']}],
  ['progress-update', 'update',
   [['showMainScreen', {isCoreComponentInstalling: 'false', isSuite: 'false'}],
    ['updateProgress', {...progressData, isSuite: 'false', totalProducts: '1', progress: '8',
                        isCoreComponentInstalling: 'false'}]],
   'screen-progress', {'#progress-title': ['ProgressUpdating', 'Velna Quartz'],
                       '#progress-phase-text': ['']}],
  ['checking-update', 'update', [['showCheckingUpdateScreen']], 'screen-checking-update',
   {'#checking-update-text': ['CheckingUpdateText']}],
  ['update-available', 'update',
   [['updateCodexVersion', {updatedCodexVersion: '4.3.0'}],
    ['showUpdateAvailableScreen',
     {updateDescriptionHTML: '&lt;p&gt;Faster &lt;b&gt;start&lt;/b&gt;&lt;/p&gt;#@##@#Core fixes'}]],
   'screen-update-available',
   {'#update-available-title': ['UpdateAvailableTitle', 'Velna Quartz'],
    '#update-available-version': ['UpdateAvailableVersion', '4.3.0']}],
  // An update without notes shows no "What's new" box.
  ['update-available-no-notes', 'update',
   [['updateCodexVersion', {updatedCodexVersion: '4.3.0'}],
    ['showUpdateAvailableScreen', {updateDescriptionHTML: ' #@##@# &lt;p&gt; &lt;/p&gt;'}]],
   'screen-update-available',
   {'#update-available-title': ['UpdateAvailableTitle', 'Velna Quartz']}],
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
  ['download-finish', 'download',
   [['showDownloadFinishScreen', {packageName: 'Design Team Pack',
                                  downloadFilePath: '/home/ana/Downloads/Design Team Pack(1).zip'}]],
   'screen-download-finish', {'#download-finish-title': ['DownloadFinishTitle', 'Design Team Pack'],
                              '#download-finish-file': '/home/ana/Downloads/Design Team Pack(1).zip'}],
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
  ['folder-not-shown', 'download',
   [['showDownloadFinishScreen', {packageName: 'Design Team Pack'}],
    ['showWarningAlert', {errorTitle: 'FolderNotShownTitle', errorType: 'FolderNotShownText',
                          filePath: '/home/ana/Downloads/Design Team/Design Team Pack(1).zip'}]],
   'overlay-warning',
   {'#warning-title': ['FolderNotShownTitle'], '#warning-text': ['FolderNotShownText']}],
  // What quitting leaves, in each kind of run.
  ['quit-confirmation', 'install', [['updateProgress', progressData], ['showQuitConfirmation']],
   'overlay-quit', {'#quit-title': ['QuitConfirmationTitle'], '#quit-text': ['QuitConfirmationText']}],
  // The native side names the text by what quitting leaves at that point:
  // before the work began nothing is kept or changed (an update stopped by
  // "No internet connection" at its start, the sign-in behind its spinner, a
  // package's options); a download that began is kept, an install from the
  // media keeps nothing.
  ['quit-confirmation-no-network', 'update',
   [['showNoNetworkScreen'], ['showQuitConfirmation', {textKey: 'QuitConfirmationTextBeforeUpdate'}]],
   'overlay-quit', {'#quit-text': ['QuitConfirmationTextBeforeUpdate', 'Velna Quartz']}],
  ['quit-confirmation-sign-in', 'install',
   [['showSpinnerScreen'], ['showQuitConfirmation', {textKey: 'QuitConfirmationTextBeforeInstall'}]],
   'overlay-quit', {'#quit-text': ['QuitConfirmationTextBeforeInstall']}],
  ['quit-confirmation-download-options', 'download',
   [['showDownloadOptionScreen'], ['showQuitConfirmation', {textKey: 'QuitConfirmationTextBeforeDownload'}]],
   'overlay-quit', {'#quit-text': ['QuitConfirmationTextBeforeDownload']}],
  ['quit-confirmation-media', 'install',
   [['updateProgress', progressData], ['showQuitConfirmation', {textKey: 'QuitConfirmationTextMedia'}]],
   'overlay-quit', {'#quit-text': ['QuitConfirmationTextMedia']}],
  ['quit-confirmation-downloading', 'update',
   [['updateProgress', progressData], ['showQuitConfirmation', {textKey: 'QuitConfirmationText'}]],
   'overlay-quit', {'#quit-text': ['QuitConfirmationText']}],
  // A name that is no quit text leaves the page's own choice.
  ['quit-confirmation-other-key', 'download',
   [['showMainScreen', {isCoreComponentInstalling: 'false', isSuite: 'false'}],
    ['showQuitConfirmation', {textKey: 'InitErrorGeneric'}]],
   'overlay-quit', {'#quit-text': ['QuitConfirmationTextDownload']}],
  ['quit-confirmation-download', 'download',
   [['showMainScreen', {isCoreComponentInstalling: 'false', isSuite: 'false'}], ['showQuitConfirmation']],
   'overlay-quit', {'#quit-text': ['QuitConfirmationTextDownload']}],
  ['quit-confirmation-uninstall', 'uninstall',
   [['showUninstallPreferencesScreen'], ['showQuitConfirmation']],
   'overlay-quit', {'#quit-text': ['QuitConfirmationTextUninstall', 'Velna Quartz']}],
  // Before anything has begun, nothing is downloaded that could be kept.
  ['quit-confirmation-privacy', 'install', [['showPIIScreen'], ['showQuitConfirmation']],
   'overlay-quit', {'#quit-text': ['QuitConfirmationTextBeforeInstall']}],
  ['quit-confirmation-update-offered', 'update',
   [['showUpdateAvailableScreen', {updateDescriptionHTML: 'Fixes'}], ['showQuitConfirmation']],
   'overlay-quit', {'#quit-text': ['QuitConfirmationTextBeforeUpdate', 'Velna Quartz']}],
  // Closing the window while an uninstall runs: it closes when the removal
  // has finished.
  ['removal-runs', 'uninstall',
   [['updateProgress', {...progressData, isSuite: 'false'}],
    ['showWarningAlert', {errorTitle: 'UninstallRunningTitle', errorType: 'UninstallRunningText'}],
    ['updateProgress', {...progressData, progress: '58', isSuite: 'false'}]],
   'overlay-warning',
   {'#warning-title': ['UninstallRunningTitle'], '#warning-text': ['UninstallRunningText']}],
];

// The text of [key, ...params], or a literal text as it is.
function expectedText(dictionary, expected) {
  if (typeof expected === 'string') return expected;
  const [key, ...params] = expected;
  if (!key) return '';
  const text = dictionary[key].message;
  return text.replace(/\{(\d+)\}/g, (all, n) => String(params[n]));
}

export function screenSuite(locale, scale) {
  describe(`every screen in ${locale} at ${scale}x`, () => {
    const dictionary = readDictionary(locale);
    const browser = sharedBrowser({scale});

    for (const [name, mode, messages, shown, texts] of cases) {
      test(name, async () => {
        await withInstaller(browser(), {mode, locale, highDpi: scale > 1}, async (installer) => {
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
        });
      });
    }

    test('every image of the resource table loads', async () => {
      await withInstaller(browser(), {locale, highDpi: scale > 1}, async (installer) => {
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
      });
    });
  });
}

