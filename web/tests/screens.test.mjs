// Every native message renders its screen in English at 1x (the table is in
// screen-cases.mjs), and the details of the screens built from data.

import {describe, test} from 'node:test';
import assert from 'node:assert/strict';
import {errorPage, readDictionary, sharedBrowser, withInstaller} from './harness.mjs';
import {progressData, screenSuite, suiteDetails, suiteFinish} from './screen-cases.mjs';

screenSuite('en_US', 1);

describe('screen details', () => {
  const browser = sharedBrowser();

  test('progress: bar, percent and product count follow the data and stay in range', async () => {
    await withInstaller(browser(), {}, async (installer) => {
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
    });
  });

  test('the bar shows the percentage beside it at once, also right after the waiting sweep', async () => {
    await withInstaller(browser(), {}, async (installer) => {
      await installer.native('showMainScreen', {isCoreComponentInstalling: 'true', isSuite: 'false'});
      for (const progress of ['6', '0', '41']) {
        await installer.native('updateProgress', {...progressData, progress});
        const drawn = await installer.page.evaluate(() => {
          const track = document.getElementById('progress-bar').getBoundingClientRect().width;
          const fill = document.getElementById('progress-bar-fill').getBoundingClientRect();
          return {share: Math.round(100 * fill.width / track), left: Math.round(fill.left - document
              .getElementById('progress-bar').getBoundingClientRect().left),
                  text: document.getElementById('progress-percent').textContent};
        });
        assert.deepEqual(drawn, {share: Number(progress), left: 0, text: `${progress}%`});
      }
    });
  });

  test('an update without notes shows no "What\'s new" box; one with notes shows it', async () => {
    await withInstaller(browser(), {mode: 'update'}, async (installer) => {
      const boxShown = () => installer.page.evaluate(() => {
        const box = document.getElementById('update-description');
        const heading = document.getElementById('update-whats-new');
        return [box.getClientRects().length > 0, heading.getClientRects().length > 0];
      });
      for (const [notes, shown] of [['', false], ['&lt;p&gt;Faster start&lt;/p&gt;', true],
                                    [' #@##@# &lt;br&gt; ', false], ['Fixes', true]]) {
        await installer.native('showUpdateAvailableScreen', {updateDescriptionHTML: notes});
        assert.deepEqual(await boxShown(), [shown, shown], notes);
      }
      // Without the box, Tab goes from button to button.
      await installer.native('showUpdateAvailableScreen', {updateDescriptionHTML: ''});
      const seen = [];
      for (let i = 0; i < 3; i++) {
        await installer.page.keyboard.press('Tab');
        seen.push(await installer.page.evaluate(() => document.activeElement.id ||
                                                      document.activeElement.dataset.action));
      }
      assert.deepEqual(seen, ['quit', 'update-now', 'quit']);
    });
  });

  test('progress does not take over a finish or error screen', async () => {
    await withInstaller(browser(), {}, async (installer) => {
      await installer.native('showInstallFinishScreen', {shouldHideProductLaunch: 'false'});
      await installer.native('updateProgress', progressData);
      assert.deepEqual(await installer.visibleScreens(), ['screen-install-finish']);
      await installer.native('showErrorAlert', errorPage({showRetry: 'true'}));
      await installer.native('updateProgress', progressData);
      assert.deepEqual(await installer.visibleScreens(), ['screen-error']);
    });
  });

  test('suite options: order by index, selection, sizes and total', async () => {
    await withInstaller(browser(), {}, async (installer) => {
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
    });
  });

  test('install options: a folder sent before the screen is kept and shown', async () => {
    await withInstaller(browser(), {}, async (installer) => {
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
    });
  });

  test('error page: buttons by the data, learn more only for web addresses', async () => {
    await withInstaller(browser(), {}, async (installer) => {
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
    });
  });

  test('suite finish: launch for installed products, error text for failed ones', async () => {
    await withInstaller(browser(), {}, async (installer) => {
      await installer.native('showSuiteInstallFinishScreen', suiteFinish);
      const rows = await installer.page.$$eval('#suite-finish-products li', (items) => items.map((li) => [
        li.querySelector('.row-name').textContent, li.querySelector('.row-status').textContent,
        [...li.querySelectorAll('button')].map((b) => b.textContent)]));
      assert.deepEqual(rows, [
        ['Velna Quartz', 'Installed', ['Launch']],
        ['Velna Jade', 'Velna Jade could not be installed. Try again later.', []],
      ]);
    });
  });
});
