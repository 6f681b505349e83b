// Names, details and descriptions from outside render as text: nothing in
// a message's data becomes markup or runs; the update description keeps
// only its allowed structure.

import {describe, test} from 'node:test';
import assert from 'node:assert/strict';
import {errorPage, pathAlert, sharedBrowser, suiteProduct, withInstaller} from './harness.mjs';

const img = '<img src=x onerror="window.__pwned=1">';
const script = '<script>window.__pwned=1</script>';
const hostile = `Quartz ${img}${script}"'&`;
// As the native side sends messageData values: with their XML escapes.
const escaped = hostile.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

// The page holds no injected element: only its own images, no handler
// attributes, only its own scripts; and nothing ran.
async function assertNothingInjected(installer) {
  await installer.page.waitForTimeout(150);
  const report = await installer.page.evaluate(() => ({
    pwned: window.__pwned === 1,
    foreignImages: [...document.querySelectorAll('img')].filter((i) => !i.hasAttribute('data-resource') &&
                                                                  !i.classList.contains('row-icon') &&
                                                                  i.id !== 'quit-backdrop').length,
    handlers: [...document.querySelectorAll('*')].filter((e) =>
        [...e.attributes].some((a) => a.name.startsWith('on'))).length,
    inlineScripts: [...document.scripts].filter((s) => !s.src || !s.src.includes('/js/')).length,
  }));
  assert.deepEqual(report, {pwned: false, foreignImages: 0, handlers: 0, inlineScripts: 0});
}

describe('hostile data', () => {
  const browser = sharedBrowser();

  // name, messages, element, the text it must show.
  const cases = [
    ['application name', [], '#app-name', hostile],
    ['product name in progress', [['updateProgress', {productName: escaped, progress: '5', totalProducts: '1',
                                                      currProductInProgress: '1', isSuite: 'false'}]],
     '#progress-title', `Installing ${hostile}`],
    ['escapes in messageData values', [['updateProgress', {productName: 'AT&amp;T &#233;t&#xE9; &amp;lt;b&amp;gt;',
                                                           progress: '5'}]],
     '#progress-title', 'Installing AT&T été &lt;b&gt;'],
    ['package name on the download finish', [['showDownloadFinishScreen', {packageName: escaped}]],
     '#download-finish-title', `${hostile} is downloaded`],
    ['error parameter: only <br> breaks the line', [['showErrorAlert', errorPage({
      errorType: 'ProductInstallationconflictingProcessErr', appendParamsAtEnd: 'true', showContinue: 'true',
      errorParam: `<br>- ${img}<br>- </div>${script}<br>`})]],
     '#error-text', `Close these programs, then click Continue:\n- ${img}\n- </div>${script}`],
    ['error parameter in place of {0}', [['showErrorAlert', errorPage({
      errorType: 'ProductInstallationInitializeFailed', errorParam: hostile})]],
     '#error-text', `${hostile} could not be installed. Try again later.`],
    ['error code', [['showErrorAlert', errorPage({errorCode: img})]], '#error-code', `Error code: ${img}`],
    ['path alert location and detail', [['showErrorAlertForPath', pathAlert({installLocation: hostile,
                                                                            errorParam: script})]],
     '#path-alert-location', `Location: ${hostile}`],
    ['suite product name', [['showSuiteOptionsScreen', {productDetails: {
      'QRTZ-linux64-1.0.0': suiteProduct(0, 'QRTZ', hostile, 10, 'true',
                                         {iconPath: 'javascript:window.__pwned=1', iconPath2x: '" onerror="x'})}}]],
     '#suite-products .row-name', hostile],
  ];

  for (const [name, messages, selector, text] of cases) {
    test(name, async () => {
      await withInstaller(browser(), {name: hostile}, async (installer) => {
        for (const [message, data] of messages) await installer.native(message, data);
        assert.equal((await installer.page.locator(selector).first().innerText()).trim(), text.trim());
        await assertNothingInjected(installer);
        // Bogus icon paths may fail to load; nothing else may go wrong.
        assert.deepEqual(installer.problems.filter((p) => !p.includes('Failed to load resource')), []);
      });
    });
  }

  test('a product icon path cannot become another kind of address', async () => {
    await withInstaller(browser(), {}, async (installer) => {
      await installer.native('showSuiteOptionsScreen', {productDetails: {
        a: suiteProduct(0, 'QRTZ', 'A', 1, 'true', {iconPath: 'javascript:window.__pwned=1'}),
        b: suiteProduct(1, 'OPAL', 'B', 1, 'true', {iconPath: 'icons/b "x".png?y#z'}),
      }});
      const sources = await installer.page.$$eval('#suite-products img', (i) => i.map((x) => x.getAttribute('src')));
      assert.deepEqual(sources, ['javascript%3Awindow.__pwned%3D1', 'icons/b%20%22x%22.png%3Fy%23z']);
      await assertNothingInjected(installer);
    });
  });

  test('update description: allowed structure only, no attribute, nothing runs', async () => {
    await withInstaller(browser(), {mode: 'update'}, async (installer) => {
      const description =
          '<p onclick="window.__pwned=1">New <b>fast</b> <i>start</i></p>' +
          '<ul><li>One<script>window.__pwned=1</script></li><li><a href="javascript:window.__pwned=1">Two</a></li></ul>' +
          '<img src=x onerror="window.__pwned=1"><iframe src="javascript:window.__pwned=1"></iframe>' +
          '<svg onload="window.__pwned=1"><text>svg text</text></svg><style>body{display:none}</style>' +
          '<div style="color:red">Plain <span class="x">div</span></div>' +
          '#@##@##@##@#<strong>Core</strong> &amp; fixes';
      const asSent = description.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
      await installer.native('showUpdateAvailableScreen', {updateDescriptionHTML: asSent});
      const html = await installer.page.innerHTML('#update-description');
      assert.equal(html,
                   '<div class="rich-section"><p>New <b>fast</b> <i>start</i></p>' +
                   '<ul><li>One</li><li>Two</li></ul>Plain div</div>' +
                   '<div class="rich-section"><strong>Core</strong> &amp; fixes</div>');
      await assertNothingInjected(installer);
    });
  });

  test('the picture behind the quit question is a file, whatever its path holds', async () => {
    await withInstaller(browser(), {}, async (installer) => {
      for (const [backdrop, src] of [['javascript:window.__pwned=1', null], ['https://x.test/a.png', null],
                                     ['/tmp/a b?c#d.png', 'file:///tmp/a%20b%3Fc%23d.png']]) {
        await installer.native('showQuitConfirmation', {textKey: 'QuitConfirmationText', backdrop});
        assert.equal(await installer.page.getAttribute('#quit-backdrop', 'src'), src, backdrop);
        assert.equal(await installer.page.isVisible('#quit-backdrop'), src !== null, backdrop);
        await installer.page.click('#quit-no');
      }
      await assertNothingInjected(installer);
    });
  });

  test('deeply nested description markup is cut to text, not a stack overflow', async () => {
    await withInstaller(browser(), {mode: 'update'}, async (installer) => {
      const deep = '<b>'.repeat(5000) + 'deep' + '</b>'.repeat(5000);
      await installer.native('showUpdateAvailableScreen', {updateDescriptionHTML: deep});
      assert.equal(await installer.page.innerText('#update-description'), 'deep');
      assert.deepEqual(installer.problems, []);
    });
  });

  test('data that is not a JSON object, and unknown messages, change nothing', async () => {
    await withInstaller(browser(), {}, async (installer) => {
      await installer.native('showMainScreen', {isCoreComponentInstalling: 'true', isSuite: 'false'});
      for (const data of ['<messageData/>', '[1,2]', '"text"', 'null', '{"progress": {"a": 1}}']) {
        await installer.native('updateProgress', data);
      }
      assert.equal(await installer.page.getAttribute('#progress-bar', 'aria-valuenow'), '0');
      await installer.native('<img src=x onerror=alert(1)>', {});
      await installer.native('__proto__', {});
      await installer.native('constructor', {});
      const logs = await installer.logs();
      assert.equal(logs.filter((l) => l.level === 'warn' && l.text.startsWith('Unknown message')).length, 3);
      assert.deepEqual(await installer.visibleScreens(), ['screen-progress']);
      await assertNothingInjected(installer);
    });
  });
});
