// The installation wizard in Chromium, in normal and upgrade mode: the steps and their buttons, the
// action frame with its failure prefixes, the manifests' ids, the next-button rules, the summary's
// icons and the finish; its commands answered by the scripted bridge.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { usePageServer } from './harness.mjs';
import { withScreen } from './screens.mjs';

const env = usePageServer();
const kStatus = {
  native_host_installed: false,
  services_installed: false,
  chrome_manifest_installed: false,
  chromium_manifest_installed: false,
  firefox_manifest_installed: false,
  extensions_extracted: false,
  browsers: [
    { browser_type: 'Chrome', installed: true },
    { browser_type: 'Chromium', installed: true },
    { browser_type: 'Firefox', installed: false },
  ],
  native_host_path: '/home/ann/.local/bin/hollistern-host',
  chrome_extension_path: '/home/ann/.local/share/hollistern/hollistern-chrome.zip',
  firefox_extension_path: null,
};
const kAnswers = {
  is_first_run: { value: true },
  is_enclave_configured: { value: false },
  get_setup_status: { value: kStatus },
  install_native_host: { value: null },
  install_services: { value: null },
  setup_browser_manifest: { value: null },
  extract_extensions: { value: null },
  open_extensions_folder: { value: null },
  mark_setup_complete: { value: null },
  cleanup_appimage: { error: 'Not available yet: cleanup_appimage' },
};

async function withWizard(answers, run) {
  await withScreen(env, { ...kAnswers, ...answers }, '.wizard-container .setup-step-content', run);
}

const title = (page) => page.locator('.wizard-title').textContent();
const next = (page) => page.locator('.wizard-button-primary');
const argsOf = async (t, name) => (await t.calls()).filter((c) => c.name === name).map((c) => c.args);

describe('the installation wizard', () => {
  it("shows the current step's label, at a readable size, inside the window; the others by their numbers", async () => {
    const installed = {
      needs_upgrade: { value: false },
      get_setup_status: { value: { ...kStatus, native_host_installed: true } },
    };
    await withWizard(installed, async ({ page }) => {
      const shown = () =>
        page.locator('.step-label').evaluateAll((labels) =>
          labels
            .filter((label) => getComputedStyle(label).visibility === 'visible')
            .map((label) => {
              const range = document.createRange();
              range.selectNodeContents(label);
              const { left, right } = range.getBoundingClientRect();
              return { text: label.textContent, left, right, size: parseFloat(getComputedStyle(label).fontSize) };
            }),
        );
      for (let step = 0; step < 4; step += 1) {
        const labels = await shown();
        assert.equal(labels.length, 1, JSON.stringify(labels));
        const [label] = labels;
        assert.equal(label.text, await title(page));
        assert.ok(label.size >= 11, `${label.text} at ${label.size} px`);
        assert.ok(label.left >= 0 && label.right <= 340, `${label.text} from ${label.left} to ${label.right}`);
        await next(page).click();
      }
    });
  });

  it('walks the six steps: host first, manifests with their ids, extraction, summary and finish', async () => {
    await withWizard({ needs_upgrade: { value: false } }, async (t) => {
      const { page } = t;
      assert.equal(await title(page), 'Native Host');
      assert.equal(await next(page).isDisabled(), true);
      await page.click('text=Install Native Host');
      await page.waitForSelector('.status-badge.success >> text=Installed');
      assert.equal(await page.locator('.install-path').textContent(), kStatus.native_host_path);
      await next(page).click();
      assert.equal(await title(page), 'Services');
      await next(page).click();
      assert.equal(await title(page), 'Chrome/Chromium');
      assert.deepEqual(await page.locator('.browser-indicator').allTextContents(), ['Detected', 'Detected']);
      assert.equal(await page.locator('text=Setup Chromium Manifest').isDisabled(), true);
      await page.fill('#chrome-extension-id', '  abcdefghijklmnopabcdefghijklmnop ');
      await page.click('text=Setup Chromium Manifest');
      await page.waitForSelector('text=Setup Chromium Manifest', { state: 'detached' });
      assert.deepEqual(await argsOf(t, 'setup_browser_manifest'), [
        { browserType: 'chromium', extensionId: 'abcdefghijklmnopabcdefghijklmnop' },
      ]);
      await next(page).click();
      assert.equal(await title(page), 'Firefox');
      assert.equal(await page.locator('text=Setup Firefox Manifest').count(), 0, 'Firefox is not installed');
      assert.equal(await next(page).isDisabled(), false);
      await next(page).click();
      await page.click('text=Extract Extension Files');
      await page.waitForSelector('.extracted-files >> text=hollistern-chrome.zip');
      await page.click('text=Open Extensions Folder');
      await next(page).click();
      assert.equal(await title(page), 'Complete');
      const words = await page
        .locator('.summary-item .summary-check')
        .evaluateAll((els) => els.map((e) => e.dataset.status));
      assert.deepEqual(words, ['done', 'remove', 'close', 'done', 'remove', 'done']);
      assert.equal(await page.locator('.completion-icon .summary-check').getAttribute('data-status'), 'done');
      assert.equal(await page.locator('.summary-item svg').count(), 6);
      assert.equal(await next(page).textContent(), 'Finish Setup');
      await next(page).click();
      await page.waitForSelector('.wizard-container', { state: 'detached' });
      const names = (await t.calls()).map((c) => c.name);
      assert.ok(names.indexOf('mark_setup_complete') < names.indexOf('cleanup_appimage'));
    });
  });

  it('shows a failed action with its prefix on every step until the next action', async () => {
    const answers = {
      needs_upgrade: { value: false },
      install_native_host: [{ error: 'Permission denied' }, { value: null }],
    };
    await withWizard(answers, async ({ page }) => {
      await page.click('text=Install Native Host');
      await page.waitForSelector('.setup-error >> text=Failed to install native host: Permission denied');
      assert.equal(await next(page).isDisabled(), true);
      await page.click('text=Install Native Host');
      await page.waitForSelector('.setup-error', { state: 'detached' });
      await next(page).click();
      await page.click('text=Install Services');
      await page.waitForSelector('.status-badge >> text=tarnwick-enclave.service');
    });
  });

  it('a failed status read shows its text', async () => {
    await withWizard(
      { needs_upgrade: { value: false }, get_setup_status: { error: 'Not available yet: get_setup_status' } },
      async ({ page }) => {
        await page.waitForSelector(
          '.setup-error >> text=Failed to load setup status: Not available yet: get_setup_status',
        );
      },
    );
  });

  it('in upgrade mode offers the replace first, then jumps to Services with the host and packages in place', async () => {
    const answers = {
      needs_upgrade: { value: true },
      detect_previous_installation: { value: { installed_version: null, current_version: '0.6.0' } },
      remove_previous_installation: [{ error: 'Busy' }, { value: null }],
    };
    await withWizard(answers, async (t) => {
      const { page } = t;
      await page.waitForSelector('.wizard-title >> text=Reinstall');
      assert.deepEqual(await page.locator('.install-status .status-badge').allTextContents(), [
        'Installed: unknown',
        'New: 0.6.0',
      ]);
      assert.equal(await next(page).isDisabled(), true);
      await page.click('text=Replace & Continue');
      await page.waitForSelector('.setup-error >> text=Reinstall failed: Busy');
      assert.equal(await title(page), 'Reinstall');
      await page.click('text=Replace & Continue');
      await page.waitForSelector('.wizard-title >> text=Services');
      const names = (await t.calls())
        .map((c) => c.name)
        .filter((n) => /previous_installation|install_native_host|extract_extensions/.test(n));
      assert.deepEqual(names, [
        'detect_previous_installation',
        'remove_previous_installation',
        'remove_previous_installation',
        'install_native_host',
        'extract_extensions',
      ]);
      await page.click('.wizard-button-secondary');
      assert.equal(await title(page), 'Native Host');
      assert.equal(await next(page).isDisabled(), false);
      await page.click('.wizard-button-secondary');
      await page.waitForSelector('.status-badge >> text=Previous binaries removed — ready to install');
    });
  });
});
