// The content page beside the progress: product name and version from its
// address, texts and icon from the main page, all of it as text.

import {describe, test} from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import {initializeData, sharedBrowser, webDir, withInstaller} from './harness.mjs';

async function contentOf(installer) {
  const frame = installer.page.frameLocator('#content-frame');
  await frame.locator('#content-tagline:not(:empty)').waitFor({state: 'attached'});
  return {
    name: await frame.locator('#content-name').textContent(),
    version: await frame.locator('#content-version').evaluate((e) => !e.hidden)
        ? await frame.locator('#content-version').textContent() : null,
    tagline: await frame.locator('#content-tagline').textContent(),
    icon: await frame.locator('#content-icon').getAttribute('src'),
  };
}

describe('content page', () => {
  const browser = sharedBrowser();

  test('product, version and tagline in the interface language', async () => {
    await withInstaller(browser(), {locale: 'fr_FR'}, async (installer) => {
      const content = await contentOf(installer);
      assert.deepEqual({...content, icon: path.basename(content.icon)},
                       {name: 'Velna Quartz', version: 'Version 4.2.0',
                        tagline: 'Merci d’avoir choisi Velna Quartz.', icon: 'productIcon.png'});
      assert.deepEqual(installer.problems, []);
    });
  });

  test('hidden version, and a name with markup written without escapes', async () => {
    await withInstaller(browser(), {initialize: false}, async (installer) => {
      const name = '<b>Quartz</b> 50% "fast"';
      const data = initializeData({name});
      // As the native side may write it: values not escaped at all.
      data.contentURL = path.join(webDir, 'content.html') +
                        `?sapCode=QRTZ&locale=en_US&isHighDpi=false&hideVersion=true` +
                        `&productName=${name}&productVersion=4.2.0&carouselType=`;
      await installer.native('initialize', data);
      const content = await contentOf(installer);
      assert.equal(content.name, name);
      assert.equal(content.version, null);
      assert.equal(await installer.page.frameLocator('#content-frame').locator('b').count(), 0);
    });
  });

  test('an update shows the version it installs once the native side names it', async () => {
    await withInstaller(browser(), {mode: 'update'}, async (installer) => {
      assert.equal((await contentOf(installer)).version, 'Version 4.2.0');
      await installer.native('updateCodexVersion', {updatedCodexVersion: '5.0 &amp; more'});
      await installer.native('showMainScreen', {isCoreComponentInstalling: 'true', isSuite: 'false'});
      await installer.page.frameLocator('#content-frame')
          .locator('#content-version', {hasText: 'Version 5.0 & more'}).waitFor();
    });
  });

  test('an uninstall says that the product is being removed', async () => {
    await withInstaller(browser(), {mode: 'uninstall'}, async (installer) => {
      assert.equal((await contentOf(installer)).tagline,
                   'Velna Quartz is being removed from this computer.');
    });
  });

  test('a package download shows the package with the installer icon', async () => {
    await withInstaller(browser(), {mode: 'download', name: 'Design Team Pack'}, async (installer) => {
      const content = await contentOf(installer);
      assert.deepEqual({...content, icon: path.basename(content.icon)},
                       {name: 'Design Team Pack', version: null,
                        tagline: 'Your administrator prepared Design Team Pack for you.', icon: 'appIcon.png'});
    });
  });
});
